// One file copied to the peer appliance by the appliance's file-copy service, from the relation
// lookup to the deletion of the copy task, on the calling thread.
//
// Every copy between appliances goes through CopyFileExcuteDup: image copies, the event files of
// a replication for import and the extent copy. It blocks for the whole copy: the task is polled
// until the appliance reports an end (first query at once, then FileCopyTiming::pollPeriodMs
// after each unfinished status, without an overall limit; after a failed query it is queried
// again, with RestTiming::reloginPauseMs before each, until queries failed at least three times in
// a row and for the watch's quiet time (CopyTaskWatchTiming::settleMs) since the last answer; an
// empty answer counts as a failed query, as a busy or failing-over appliance gives one too), and
// the task is deleted on every path once it was started, through the same fail-over as the copy's other requests. It takes no lock and never calls back into the asynchronous task manager,
// whose worker may hold its own lock for the whole copy.
#ifndef VELMORA_FILE_COPY_TASK_H
#define VELMORA_FILE_COPY_TASK_H

#include <functional>
#include <string>

#include "appliance/FileCopyRest.h"
#include "ost/sts_types.h"

// Copies task.localPath of task.localFileSystemName on the appliance of `server` to
// task.remotePath of task.remoteFileSystemName on the peer, along the relation of copyDirect 0
// between the two file systems. `relationId` receives the relation's id as soon as it is found
// and keeps it afterwards. 0 only when the appliance reports the copy done, whatever the file (an
// event set's marker included: the peer acts on nothing else); -1 otherwise. No relation found: -1, nothing started. A start without a
// usable task id: -1, nothing polled or deleted. `server`'s address may be replaced by the
// requests (see FileCopyRest.h); every later request of the copy uses the replaced one.
// `*taskMayRun` (when given) is false when no task of this call can still write: none was
// started, or the appliance reported its task's end; true when the end was not seen (the
// start's reply or the status queries were lost).
// `whileUnanswered` (when given) is called after each failed status query, before the pause that
// follows it: a caller that can watch the task's destination looks there meanwhile.
// `*taskStarted` (when given) is true once a start was sent that the appliance may have taken
// (its reply lost included): only then can a task of this call have written anything.
int CopyFileExcuteDup(StartFileCopyInfo& task, ServerRestInfo& server, std::string& relationId,
                      bool* taskMayRun = nullptr, const std::function<void()>& whileUnanswered = {},
                      bool* taskStarted = nullptr);

#endif  // VELMORA_FILE_COPY_TASK_H
