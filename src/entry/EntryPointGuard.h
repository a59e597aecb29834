// Exceptions never cross into the host: an exception leaving an entry point would end the host
// process. Every exported entry point is a function-try-block whose last handler is
//
//     catch (...) { return EntryPointFailed("stspi_..."); }
//
// after any handler the entry point has of its own.
#ifndef VELMORA_ENTRY_POINT_GUARD_H
#define VELMORA_ENTRY_POINT_GUARD_H

#include "ost/stsp_handles.h"

class VelmoraException;

// Logs the exception being handled (call only inside a catch block) and gives 2060022.
// Never throws.
int EntryPointFailed(const char* entryPoint) noexcept;

// Hands the text of an exception an entry point caught to the host session's log callback
// (none for a null session or callback), then gives the exception's code.
int ReportToHost(const sts_session_def_t* session, const VelmoraException& e);

#endif  // VELMORA_ENTRY_POINT_GUARD_H
