// Points where tests step into the plug-in's work or make a step fail, in one record like the
// timing records. The plug-in itself never sets them; unset, each costs one atomic load.
#ifndef VELMORA_TEST_SEAMS_H
#define VELMORA_TEST_SEAMS_H

#include <atomic>

// The flushes of a whole-file replacement (FileReplace.h) that a test can make fail.
enum class ReplaceFlush { None, TemporaryFile, Folder };

struct TestSeams {
    // Called by the image entry points once the LSU's file system was found mounted, before
    // any image file is touched.
    std::atomic<void (*)()> afterMountCheck{nullptr};
    // Called by the LSU's image create, open and delete once the mount directory of the image
    // is open and found to be a mount, before the image file is touched: what follows works
    // through that descriptor, even if the directory is unmounted now.
    std::atomic<void (*)()> afterImageDirectoryOpen{nullptr};
    // While set, the task manager's worker starts no task (it keeps checking every
    // workerWaitMs of the task timing record), so tests can look at queued tasks.
    std::atomic<bool> holdAsyncWorker{false};
    // While set, every store of a number into an event spool's seq.dat fails as a failed write
    // would. A real write of 8 bytes in place into an existing file cannot be made to fail.
    std::atomic<bool> failSeqWrites{false};
    // Called by the LSU's DeleteInvalidImage while it holds the pending-delete list's lock,
    // after its last read and before it removes the list.
    std::atomic<void (*)()> beforePendingDeleteRemove{nullptr};
    // Called by PostTaskStatus before it looks at the server handle of a status event.
    std::atomic<void (*)()> beforeStatusPost{nullptr};
    // Called by SessionManage::UpdateSession while it holds the session file's lock, between
    // reading the file and writing it back, so a test can hold that moment open while another
    // process tries the same.
    std::atomic<void (*)()> duringSessionRewrite{nullptr};
    // Called by the extent copy once its relations are in place, before its copy task starts,
    // and once the appliance reported the copy done, before the target's header goes into it.
    std::atomic<void (*)()> beforeExtentCopyTask{nullptr};
    std::atomic<void (*)()> afterExtentCopyTask{nullptr};
    // While set, every whole-file replacement fails that flush with EIO, as a failing disk
    // would. A flush on tmpfs cannot be made to fail.
    std::atomic<ReplaceFlush> failReplaceFlush{ReplaceFlush::None};
    // While set, the flush of an event's record or payload file, before its number is stored,
    // fails with EIO as a failing disk would.
    std::atomic<bool> failEventFileFlush{false};
    // Called by a lock on a named lock file (NamedLockFile.h) once the file is open, before it
    // is locked, so a test can replace the file in between.
    std::atomic<void (*)()> afterLockFileOpen{nullptr};
    // Called by an event add at each of its steps (event_spool::AddStep), so a test can kill the
    // process between two of them.
    std::atomic<void (*)(int step)> atEventAddStep{nullptr};
    // While 0 or more, the LSU's image listing (and its image count) reads that many folder
    // entries, then its next readdir fails with EIO, as a soft NFS mount's can.
    std::atomic<int> failImageReaddirAfter{-1};
    // Called by AppendWholeLine (LineAppend.h) after its write, before it checks the write (and
    // takes a failed one back), so a test can let another writer in between.
    std::atomic<void (*)()> afterLineAppendWrite{nullptr};
    // Called by the extent copies' relation journal at each pause before it tries a failed take
    // or store of a journal again.
    std::atomic<void (*)()> atJournalRetryPause{nullptr};
    // Called by an LSU's refresh of replicated events once it listed the LSU's event directory,
    // before it reads the sets, so a test can hold the refresh inside its reads of the share as
    // a share that stops answering would.
    std::atomic<void (*)()> whileReadingEventDirectory{nullptr};
};

// The process-wide record (created on first use, never destroyed).
TestSeams& GetTestSeams();

// Calls the seam when one is set.
inline void RunTestSeam(const std::atomic<void (*)()>& seam)
{
    void (*call)() = seam.load();
    if (call != nullptr) {
        call();
    }
}

#endif  // VELMORA_TEST_SEAMS_H
