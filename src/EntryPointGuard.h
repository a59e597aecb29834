// Exceptions never cross into the host: an exception leaving an entry point would end the host
// process. Every exported entry point is a function-try-block whose last handler is
//
//     catch (...) { return EntryPointFailed("stspi_..."); }
//
// after any handler the entry point has of its own.
#ifndef VELMORA_ENTRY_POINT_GUARD_H
#define VELMORA_ENTRY_POINT_GUARD_H

// Logs the exception being handled (call only inside a catch block) and gives 2060022.
// Never throws.
int EntryPointFailed(const char* entryPoint) noexcept;

#endif  // VELMORA_ENTRY_POINT_GUARD_H
