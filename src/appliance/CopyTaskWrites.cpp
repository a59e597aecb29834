// What a copy task writes into one directory (see CopyTaskWrites.h).
#include "appliance/CopyTaskWrites.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "base/FolderListing.h"
#include "base/ShareAccess.h"
#include "common/Common.h"
#include "common/Log.h"

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameTraces(const CopyTaskTraces& a, const CopyTaskTraces& b)
{
    if (!a.whole || !b.whole || a.entries.size() != b.entries.size()) {
        return false;
    }
    for (const auto& entry : a.entries) {
        auto other = b.entries.find(entry.first);
        if (other == b.entries.end() || !UnchangedFile(entry.second, other->second)) {
            return false;
        }
    }
    return true;
}

}  // namespace

long long MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

CopyTaskWatchTiming& GetCopyTaskWatchTiming()
{
    static CopyTaskWatchTiming* timing = new CopyTaskWatchTiming();
    return *timing;
}

CopyTaskNames NamesOfTaskWritingTo(const std::string& destination)
{
    const std::string derived = "." + destination + ".";
    return [destination, derived](const std::string& name) {
        return name == destination || name.compare(0, derived.size(), derived) == 0;
    };
}

bool UnchangedFile(const struct stat& a, const struct stat& b)
{
    // Links and change time are left out: another call's own name for a copy's source (a hard
    // link it makes and removes) changes both while the file's bytes stay as they were.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim);
}

CopyTaskTraces LookAtCopyTaskTraces(int directory, const std::string& what, const CopyTaskNames& names, bool quiet)
{
    CopyTaskTraces traces;
    std::vector<std::string> found;
    traces.whole = ListDirectoryNames(directory, what, names, found, quiet);
    for (const std::string& name : found) {
        struct stat st;
        if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            traces.entries[name] = st;
        } else if (errno != ENOENT) {
            traces.whole = false;
        }  // a name gone between the listing and the look is no entry
    }
    return traces;
}

namespace {

void AddLook(CopyTaskTraces now, CopyTaskLooks& looks)
{
    const auto at = std::chrono::steady_clock::now();
    looks.lastAt = at;
    if (!looks.started) {
        looks.started = true;
        looks.quietSince = at;
        looks.wholeSince = at;
    }
    // A look that is not whole tells nothing of what changed, nor whether the task wrote and
    // stopped meanwhile: it breaks the watch as a gap does. The quiet time starts again at the
    // next whole look, which is compared with the last whole one for changes.
    if (now.whole) {
        if (looks.failedSinceWhole || !SameTraces(looks.lastWhole, now)) {
            looks.quietSince = at;
        }
        looks.failedSinceWhole = false;
        looks.wholeSince = at;
        looks.lastWhole = now;
    } else {
        looks.failedSinceWhole = true;
    }
    looks.last = std::move(now);
}

void WarnOfTheWait(const std::string& what, CopyTaskWait why)
{
    if (why == CopyTaskWait::EndNotSeen) {
        LOGGER_WARN("The end of the copy task to %s was not seen: the call waits until nothing of that task "
                    "changes for %d ms", what.c_str(), GetCopyTaskWatchTiming().settleMs.load());
    } else {
        LOGGER_WARN("The copy task to %s ended failed and a temporary of that name appeared or changed since it "
                    "started: the call waits until none changes for %d ms (another task to that name may still "
                    "write one) before it removes them", what.c_str(), GetCopyTaskWatchTiming().settleMs.load());
    }
}

// The wait proper: takes its own first look, then looks every look period until the whole looks
// saw nothing change for the quiet time, or it gives up (see CopyTaskLooks). `gap`: nothing was
// watched for more than a look period before the wait's first look, so the quiet time runs from
// it. The first listing failure of the wait is an ERR record, later ones DBG: the administrator is
// told once per wait.
CopyTaskTraces WaitFromLooks(int directory, const std::string& what, const CopyTaskNames& names,
                             CopyTaskLooks& looks, const CopyTaskLookWatcher& onLook, bool gap)
{
    bool failureTold = false;
    bool failedInTheWait = false;
    const auto look = [&] {
        TakeCopyTaskLook(directory, what, names, looks, /*quiet=*/failureTold);
        failureTold = failureTold || !looks.last.whole;
        failedInTheWait = failedInTheWait || !looks.last.whole;
        if (onLook) {
            onLook(looks.last);
        }
    };
    look();
    if (gap) {
        looks.quietSince = looks.lastAt;
        looks.wholeSince = looks.lastAt;
    }
    const auto firstLook = looks.lastAt;
    for (;;) {
        const long long settle = GetCopyTaskWatchTiming().settleMs.load();
        if (looks.last.whole && MsSince(looks.quietSince) >= settle) {
            return looks.last;
        }
        const bool unlisted = !looks.last.whole && MsSince(looks.wholeSince) >= settle;
        if (unlisted || (failedInTheWait && MsSince(firstLook) >= 2 * settle)) {
            LOGGER_ERR("The directory of %s cannot be listed to watch its copy task: what the task writes stays",
                       what.c_str());
            CopyTaskTraces unsettled = looks.last;
            unsettled.whole = false;
            return unsettled;
        }
        ost_common::CommSleep(GetCopyTaskWatchTiming().lookPeriodMs.load());
        look();
    }
}

}  // namespace

void TakeCopyTaskLook(int directory, const std::string& what, const CopyTaskNames& names, CopyTaskLooks& looks,
                      bool quiet)
{
    AddLook(LookAtCopyTaskTraces(directory, what, names, quiet), looks);
}

CopyTaskTraces WaitUntilCopyTaskWritesSettled(int directory, const std::string& what, const CopyTaskNames& names,
                                              const CopyTaskLookWatcher& onLook, CopyTaskWait why)
{
    WarnOfTheWait(what, why);
    CopyTaskLooks looks;
    return WaitFromLooks(directory, what, names, looks, onLook, /*gap=*/false);
}

CopyTaskTraces NothingStoodBeforeTheTask()
{
    CopyTaskTraces traces;
    traces.whole = true;
    return traces;
}

bool RemoveSettledCopyTaskWrites(int directory, const std::string& what, const CopyTaskTraces& settled,
                                 const CopyTaskTraces& before)
{
    if (!before.whole && !settled.entries.empty()) {
        // A file there may have stood before the call: removing it could take another image.
        LOGGER_ERR("What stands at the names of the copy task to %s stays (%zu entries): the look before the task "
                   "could not see that directory, so nothing there is known to be the task's",
                   what.c_str(), settled.entries.size());
        return false;
    }
    bool removed = true;
    for (const auto& entry : settled.entries) {
        auto stood = before.entries.find(entry.first);
        if (stood != before.entries.end() && UnchangedFile(stood->second, entry.second)) {
            LOGGER_INFO("Kept %s: it stood unchanged before the copy task to %s", entry.first.c_str(), what.c_str());
            continue;
        }
        if (unlinkat(directory, entry.first.c_str(), 0) == 0) {
            LOGGER_INFO("Removed %s, written by the copy task to %s whose end was not seen", entry.first.c_str(),
                        what.c_str());
        } else if (errno != ENOENT) {
            LOGGER_ERR("Cannot remove %s, written by the copy task to %s whose end was not seen, errno %d: it stays",
                       entry.first.c_str(), what.c_str(), errno);
            removed = false;
        }
    }
    return removed;
}

bool RemoveCopyTaskWritesOnceSettled(int directory, const std::string& what, const CopyTaskNames& names,
                                     const CopyTaskTraces& before)
{
    CopyTaskLooks looks;
    return RemoveCopyTaskWritesOnceSettled(directory, what, names, before, looks);
}

bool RemoveCopyTaskWritesOnceSettled(int directory, const std::string& what, const CopyTaskNames& names,
                                     const CopyTaskTraces& before, CopyTaskLooks& looks)
{
    // The wait acts on a look of its own, never on one taken before the call's last steps (the
    // task's deletion): a directory that lists again is watched, and a change since starts the
    // quiet time again. When nothing was watched for more than a look period before it, what the
    // task wrote meanwhile, and whether it stopped, is unknown: the quiet time (and the time the
    // directory could not be listed) runs again from the wait's look.
    const bool gap = looks.started && MsSince(looks.lastAt) > GetCopyTaskWatchTiming().lookPeriodMs.load();
    if (gap) {
        LOGGER_WARN("The end of the copy task to %s was not seen: the call waits until nothing of that task "
                    "changes for %d ms, counted from now, as it was not watched for more than %d ms before",
                    what.c_str(), GetCopyTaskWatchTiming().settleMs.load(),
                    GetCopyTaskWatchTiming().lookPeriodMs.load());
    } else if (looks.started) {
        LOGGER_WARN("The end of the copy task to %s was not seen: the call waits until nothing of that task "
                    "changes for %d ms, of which %lld ms passed already while it was watched before",
                    what.c_str(), GetCopyTaskWatchTiming().settleMs.load(),
                    looks.failedSinceWhole ? 0LL : MsSince(looks.quietSince));
    } else {
        WarnOfTheWait(what, CopyTaskWait::EndNotSeen);
    }
    const CopyTaskTraces settled = WaitFromLooks(directory, what, names, looks, CopyTaskLookWatcher(), gap);
    return settled.whole && RemoveSettledCopyTaskWrites(directory, what, settled, before);
}

namespace {

// The directory of the fixed destination `path` and its last component; -1 when it cannot be
// opened (errno set).
int OpenDestinationDirectory(const std::string& path, std::string& name)
{
    const size_t slash = path.rfind('/');
    name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    if (slash != std::string::npos && slash > 0 && !name.empty() && name != "." && name != "..") {
        return share::OpenPath(path.substr(0, slash), O_RDONLY | O_DIRECTORY);
    }
    errno = EINVAL;
    return -1;
}

}  // namespace

CopyTaskTraces LookBeforeCopyTaskTo(const std::string& path)
{
    std::string name;
    int directory = OpenDestinationDirectory(path, name);
    if (directory < 0) {
        return CopyTaskTraces();
    }
    CopyTaskTraces traces = LookAtCopyTaskTraces(directory, path, NamesOfTaskWritingTo(name));
    close(directory);
    return traces;
}

bool RemoveCopyTaskWritesToOnceSettled(const std::string& path, const CopyTaskTraces& before)
{
    std::string name;
    int directory = OpenDestinationDirectory(path, name);
    if (directory < 0) {
        LOGGER_ERR("The directory of %s cannot be opened to watch its copy task, errno %d: what the task writes "
                   "stays", path.c_str(), errno);
        return false;
    }
    const bool watched = RemoveCopyTaskWritesOnceSettled(directory, path, NamesOfTaskWritingTo(name), before);
    close(directory);
    return watched;
}
