// TEMPORARY STAND-IN, until the automatic import service lands and replaces this file. It gives
// only the least plug-in start needs: the one instance, and a start that starts nothing, so
// replicated images are not imported automatically yet (not even inside nbrmms).
#ifndef VELMORA_AUTO_IMPORT_THREAD_H
#define VELMORA_AUTO_IMPORT_THREAD_H

#include "Types.h"

class AutoImportThread {
public:
    static AutoImportThread* getInstance()
    {
        if (m_instance == nullptr) {
            m_instance = new AutoImportThread();
        }
        return m_instance;
    }

    // Would start the import thread inside NetBackup's nbrmms process; starts nothing yet.
    mp_bool StartAutoImportService() { return 0; }

    static inline AutoImportThread* m_instance = nullptr;
};

#endif  // VELMORA_AUTO_IMPORT_THREAD_H
