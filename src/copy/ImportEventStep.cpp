// The replication event step of an import copy (see ImportEventStep.h).
#include "copy/ImportEventStep.h"

#include <atomic>

namespace {

// Set while the plug-in is loaded, read by every import copy.
std::atomic<ImportEventStep> importEventStep{nullptr};

}  // namespace

void SetImportEventStep(ImportEventStep step)
{
    importEventStep.store(step);
}

ImportEventStep GetImportEventStep()
{
    return importEventStep.load();
}
