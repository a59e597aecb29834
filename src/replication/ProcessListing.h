// Small readers of this host's process list (/proc), shared by the automatic import service and
// the pool import lock. A process that ends while it is looked at reads as "" (or -1): callers
// take such a process for one that is gone.
#ifndef VELMORA_PROCESS_LISTING_H
#define VELMORA_PROCESS_LISTING_H

#include <string>
#include <vector>

namespace replication_event {

// True for a /proc entry name that is a process id (decimal digits only).
bool IsDecimalName(const char* name);
// The process name (/proc/<pid>/comm) without its line end; "" when it cannot be read.
std::string ProcessName(const std::string& pid);
// The parent process id from /proc/<pid>/stat; -1 when it cannot be read.
long ParentPid(const std::string& pid);
// The program a process runs (/proc/<pid>/exe); "" when it cannot be read.
std::string Executable(const std::string& pid);
// The words of a process's command line (/proc/<pid>/cmdline); none for a kernel thread, a
// process that has ended (or a zombie) and one that cannot be read.
std::vector<std::string> CommandWords(const std::string& pid);

}  // namespace replication_event

#endif  // VELMORA_PROCESS_LISTING_H
