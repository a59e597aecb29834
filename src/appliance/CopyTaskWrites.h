// What an appliance copy task writes into one directory, watched from this host after a call
// that did not see its task end.
//
// The appliance lists no tasks and the task's id may be unknown (the start's reply or the
// status queries were lost), so no request can tell whether that task still writes. The call
// watches instead: the entries of the destination's directory whose names the task may write
// (its destination's name and the temporary names the appliance derives from it), by inode,
// size, link count and change times, through the directory's descriptor with no link followed.
// Once none of them changed for CopyTaskWatchTiming::settleMs, the task counts as ended and what
// it wrote is removed. Like the copy's own status loop the watch has no overall limit while the
// directory lists: a task that goes on writing keeps it going. The quiet time counts watched time
// only: a look whose listing failed breaks the watch as a gap does, and the quiet time starts
// again at the next whole look (compared with the last whole one for changes). So that a
// directory that lists only now and then cannot hold the call for ever, a wait in which a look
// failed gives up twice the quiet time after its first look, and one that could not list for a
// whole quiet time gives up then (ERR record, nothing removed).
//
// Used by one call on its thread.
#ifndef VELMORA_COPY_TASK_WRITES_H
#define VELMORA_COPY_TASK_WRITES_H

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/FolderListing.h"

// Waits of the watch, shortened by tests.
struct CopyTaskWatchTiming {
    // How long nothing of the task may change before it counts as ended: far above the gaps
    // between the writes of a running copy and the wait of a task's start, and above twice the
    // longest time the share's NFS client keeps a file's or a directory's attributes without
    // asking the server (60 s), so that a change is seen through the cache.
    std::atomic<int> settleMs{180000};
    std::atomic<int> lookPeriodMs{5000};  // between two looks
};
CopyTaskWatchTiming& GetCopyTaskWatchTiming();

// Milliseconds since `start` on the steady clock (the watch's and the status loop's waits).
long long MsSince(std::chrono::steady_clock::time_point start);

// Which entry names of the directory a task may write.
using CopyTaskNames = std::function<bool(const std::string&)>;

// Names a task writing to the fixed name `destination` may write: that name, and the hidden
// temporary name the appliance derives from it (".<destination>.<suffix>"). Other names that
// merely contain it (another host's or image's files and temporaries, a name set aside with
// ".bad" added) are not.
CopyTaskNames NamesOfTaskWritingTo(const std::string& destination);

// One look at what a task may have written: each entry `names` accepts, with its state. Not
// whole when the listing (ERR record naming `what`, DBG when `quiet`) or a look at an entry
// failed.
struct CopyTaskTraces {
    bool whole = false;
    std::map<std::string, struct stat> entries;
};
CopyTaskTraces LookAtCopyTaskTraces(int directory, const std::string& what, const CopyTaskNames& names,
                                    bool quiet = false);

// A look before a task whose names are its call's own (a name no other call uses): nothing
// stood there, which the watch may trust.
CopyTaskTraces NothingStoodBeforeTheTask();

// Waits until nothing `names` accepts in `directory` changed for the quiet time, then removes
// those entries (never through a link) but for those `before` (a look taken before the task
// started) found unchanged: a file that stood there before the call is not the task's. A
// `before` that is not whole (its directory could not be opened or listed, the target was not
// reached) vouches for nothing: every entry is kept, as it may have stood there. `what`
// names the task's destination in records. False (ERR record) when the directory could not be
// listed for a whole quiet time (nothing removed) or an entry could not be removed (named).
bool RemoveCopyTaskWritesOnceSettled(int directory, const std::string& what, const CopyTaskNames& names,
                                     const CopyTaskTraces& before);

// The two halves of RemoveCopyTaskWritesOnceSettled, for a caller that decides from what the
// task left whether to keep it. The wait returns once nothing `names` accepts in `directory`
// changed for the quiet time, with that last look (whole); or a look that is not whole (ERR
// record, as above) when it gave up because the directory could not be listed (see CopyTaskLooks). The removal
// removes the entries of a settled look (never through a link) but for those `before` found
// unchanged: false (ERR record naming it) when an entry could not be removed, or was kept
// because `before` is not whole.
// `onLook`, when given, is called on the wait's thread with every look the wait takes, in order,
// the first and the returned one included, whole or not: what stood at the names between the
// looks (a file that came and went within one look period) is never shown to it.
// `why` says in the wait's WARN record why the call waits: a task whose end was not seen, or a
// temporary of an ended task that another task to the same name may still write.
using CopyTaskLookWatcher = std::function<void(const CopyTaskTraces&)>;
enum class CopyTaskWait { EndNotSeen, TemporaryMayChange };
CopyTaskTraces WaitUntilCopyTaskWritesSettled(int directory, const std::string& what, const CopyTaskNames& names,
                                              const CopyTaskLookWatcher& onLook = CopyTaskLookWatcher(),
                                              CopyTaskWait why = CopyTaskWait::EndNotSeen);

// The looks a watch took so far, for a call that looks while it still follows its task (one
// look at each status query that fails) and then waits: the wait goes on from them instead of
// starting its quiet time again, so time already watched counts once. The wait always starts
// with a look of its own. Each whole look is compared with the last whole one (a change starts
// the quiet time again); a look that is not whole breaks the quiet time (it starts again at the
// next whole look) and does not move the time since the last whole look. The wait ends when
// whole looks saw nothing change for the quiet time, its own last look whole. It gives up (not
// whole, nothing removed) when looks failed for the quiet time, the last of them the wait's own,
// or when one of its own looks failed and twice the quiet time passed since its first look.
// Within one wait only the first listing failure is an ERR record. The gap rule is about one step only: when the step from the last of these looks
// to the wait's own (the call's last steps, as the task's deletion) took more than one look
// period, the quiet time (and the time the directory could not be listed) runs from the wait's
// own look, as a task may have written and stopped unseen in between. The looks taken during
// the status queries are not held to it: they are a new login's pause apart (10 s and more by
// default, above the 5 s look period), and the time between two of them counts as watched.
struct CopyTaskLooks {
    bool started = false;  // no look taken yet
    CopyTaskTraces last;
    CopyTaskTraces lastWhole;  // the last whole look; not whole while none was
    std::chrono::steady_clock::time_point lastAt;      // when the last look was taken
    std::chrono::steady_clock::time_point quietSince;  // since the last change seen between whole looks
    std::chrono::steady_clock::time_point wholeSince;  // since the last whole look
    bool failedSinceWhole = false;  // a look failed since the last whole one: the quiet time starts again
};
// One look at `names` in `directory`, added to `looks`. `quiet`: a listing that fails is a DBG
// record (a look while the call still follows its task, which may yet succeed).
void TakeCopyTaskLook(int directory, const std::string& what, const CopyTaskNames& names, CopyTaskLooks& looks,
                      bool quiet = false);
// RemoveCopyTaskWritesOnceSettled going on from `looks` (taken in `directory` at `names`).
bool RemoveCopyTaskWritesOnceSettled(int directory, const std::string& what, const CopyTaskNames& names,
                                     const CopyTaskTraces& before, CopyTaskLooks& looks);
bool RemoveSettledCopyTaskWrites(int directory, const std::string& what, const CopyTaskTraces& settled,
                                 const CopyTaskTraces& before);

// A look, before the task to the fixed destination `path` starts, at what stands at the names
// it may write (the `before` of RemoveCopyTaskWritesToOnceSettled); not whole, with no
// entries, when the directory cannot be opened.
CopyTaskTraces LookBeforeCopyTaskTo(const std::string& path);

// After a call that did not see the end of its task to the fixed destination `path` (absolute,
// inside the mount of the destination's file system): opens its directory (no link followed on
// the share) and runs RemoveCopyTaskWritesOnceSettled there on NamesOfTaskWritingTo its last
// component. False (ERR record) when the directory cannot be opened or listed (nothing removed)
// or an entry could not be removed.
bool RemoveCopyTaskWritesToOnceSettled(const std::string& path, const CopyTaskTraces& before);

// True when two looks at a name found the same file with the same bytes as far as a look tells:
// device, inode, size and modification time (a new or removed hard link of it is no change).
bool UnchangedFile(const struct stat& a, const struct stat& b);

#endif  // VELMORA_COPY_TASK_WRITES_H
