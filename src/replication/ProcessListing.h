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
// The process name (/proc/<pid>/comm) without its line end into `name`: "" for a process that
// has ended and one of another user that this user may not look at. False (errno set, `name`
// empty) when the name of a process still there cannot be read otherwise: the caller cannot
// tell what it is.
bool ProcessName(const std::string& pid, std::string& name);
// The parent process id from /proc/<pid>/stat into `parent`: -1 for a process that has ended and
// one of another user that this user may not look at. False (errno set, `parent` -1) when the
// parent of a process still there cannot be read otherwise.
bool ParentPid(const std::string& pid, long& parent);
// The program a process runs (/proc/<pid>/exe) into `program`: "" for a process that has let go
// of its memory (one that is ending or has ended, not yet reaped) and one that is gone. False
// (errno set, `program` empty) when the program of a process still there cannot be read
// otherwise (refused included): the caller cannot tell what it runs.
bool Executable(const std::string& pid, std::string& program);
// Where a process's address space holds its code, stack, data, heap, arguments and environment
// (/proc/<pid>/stat) into `layout`: none for a process that has let go of its memory (ending,
// ended, or a zombie), one that has not placed its new program yet (in the middle of starting
// it), one that is gone, and one hidden from this user (/proc mounted with hidepid). A fork that
// has not run a program yet holds (or shares) its parent's address space, and so its parent's
// layout; a process that ran a program has one of its own, placed afresh, at random where the
// host randomises address spaces (the default). False (errno set, `layout` empty) when the layout
// of a process still there cannot be read otherwise; EACCES for one this process may not trace
// (another user's, or one that may not be inspected), whose layout the kernel does not show.
bool AddressLayout(const std::string& pid, std::vector<unsigned long long>& layout);
// The number of threads of process `pid` (/proc/<pid>/stat) into `threads`: 0 for a process that
// is gone or hidden from this user. A process whose first thread ended has no program or memory to
// show through its own entries, and more than one thread, while its other threads run and while
// the last of them ends it (giving its memory back takes a while). False (errno set) when it
// cannot be read otherwise.
bool ThreadCount(const std::string& pid, long& threads);
// Whether the first thread of process `pid` has ended or is ending (/proc/<pid>/stat: a zombie, a
// dead one, or the ending flag; or a kill pending in its status, which a thread held in a wait
// shows before the flag), into `ends`, readable whatever the process lets others trace: true for
// a process that is gone or hidden from this user. Its other threads may still run. False (errno
// set) when its line or status cannot be read otherwise.
bool FirstThreadEnds(const std::string& pid, bool& ends);
// Whether a thread of process `pid` other than its first is running, neither ending
// (/proc/<pid>/task/<tid>/stat, flags field) nor told to end (a kill pending in its status: a
// thread stuck in a wait, or not yet run since), into `runs`: false for a process that is gone.
// A listed thread gone before its line was read counts as running, and so does a thread listed
// again afterwards that the first listing did not hold: one may have started a thread that the
// listing missed, and a process that is ending starts none (the caller looks again; one that is
// ending soon has fewer threads).
// False (errno set) when the threads cannot be listed, or a thread's line or status cannot be
// read otherwise.
bool OtherThreadRuns(const std::string& pid, bool& runs);
// The effective user id of process `pid` (/proc/<pid>/status, readable whatever the process lets
// others trace) into `user`: -1 for a process that is gone or hidden from this user. False (errno
// set) when it cannot be read otherwise.
bool EffectiveUser(const std::string& pid, long& user);
// What only this process and its copies (forks that have not run a program since, and children
// sharing its memory) hold: its address space layout, and the sixteen random bytes the start of
// its program placed in its memory (AT_RANDOM). A process that ran a program, even this one's
// program placed alike (address spaces not randomised), has bytes of its own.
struct ProcessMark {
    std::vector<unsigned long long> layout;
    unsigned long randomAt = 0;
    unsigned char random[16] = {};
};
// This process's mark; false (errno set) when it cannot be read.
bool OwnMark(ProcessMark& mark);
// Whether process `pid` is a copy of the process whose mark is `mark` (its memory read through
// /proc/<pid>/mem where the layouts match): No for a process that ran a program, one without
// memory (ending, ended, gone, or whose first thread ended) and one in the middle of starting a
// program; Unread (errno set) when its layout cannot be read, or its memory cannot be read
// (refused included) while it is laid out as this process.
enum class Copy { Yes, No, Unread };
Copy CopyOf(const std::string& pid, const ProcessMark& mark);
// Whether process `pid` is a child of process `ancestor`, or a child of such a child, and so on:
// Gone when `pid` itself has ended; Other when the line reaches the first process, an ancestor
// that is gone or refused, or no end within 64 steps; Unread (errno set) when a parent on the way
// cannot be read otherwise.
enum class Lineage { Descendant, Other, Gone, Unread };
Lineage LineageOf(const std::string& pid, long ancestor);
// The words of a process's command line (/proc/<pid>/cmdline) into `words`: none for a kernel
// thread, a process that has ended (or a zombie) and one of another user that this user may not
// look at. False (errno set, `words` empty) when the command line of a process still there cannot
// be read otherwise: the caller cannot tell what it runs.
bool CommandWords(const std::string& pid, std::vector<std::string>& words);

}  // namespace replication_event

#endif  // VELMORA_PROCESS_LISTING_H
