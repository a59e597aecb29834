// TEMPORARY STAND-IN, until the automatic import service lands and replaces this file. It gives
// only the least plug-in start needs: the one instance, and a start that starts nothing, so
// replicated images are not imported automatically yet (not even inside nbrmms).
//
// The one instance is created thread-safely: a multi-threaded host may run stspi_init on several
// threads at once, and all of them get the same instance. The real service keeps this creation.
#ifndef VELMORA_AUTO_IMPORT_THREAD_H
#define VELMORA_AUTO_IMPORT_THREAD_H

#include "Types.h"

class AutoImportThread {
public:
    static AutoImportThread* getInstance()
    {
        // Initialised once, by whichever thread comes first; the others wait for it. Never
        // destroyed, so a service thread may use it until the process ends.
        static AutoImportThread* const instance = new AutoImportThread();
        return instance;
    }

    // Would start the import thread inside NetBackup's nbrmms process; starts nothing yet.
    mp_bool StartAutoImportService() { return 0; }

private:
    AutoImportThread() = default;
};

#endif  // VELMORA_AUTO_IMPORT_THREAD_H
