"""File-copy task engine: a task copies one file from a file system of its appliance to a file
system of the peer that its remote-device id names, in a thread of its own, through a temporary
name in the destination directory that is renamed at the end.

Statuses a query reports ("fileCopyStatus"), as the appliance does: the query answers at once,
with 0 while the copy runs, 2 once it is done and 1 once it failed. Task behaviours (control
channel "task-behaviour", matched on the task's paths) script other courses:
  {"mode": "fail"}                    status 1 at once, nothing copied
  {"mode": "stuck"}                   status 0 for ever, nothing copied
  {"sequence": [0, 3, 2]}             the first queries answer these statuses, later ones the copy's
  {"done_after_queries": N}           the first N queries answer 0, later ones the copy's status
  {"throttle": bytes_per_second}      copies slowly, one write of that many bytes a second
  {"throttle": B, "chunk": C}         the same rate in writes of C bytes (a file that changes often)
  {"fail_midway": N}                  fails (status 1) once N bytes are in its temporary, and leaves
                                      that temporary in place, as an appliance's failed task may
  {"queued": true}                    the appliance queues the task before it runs: status 0 and
                                      nothing written until the control channel releases it
                                      ("release-tasks"), then the task runs its course
  {"queued": seconds}                 queued that long (or until released), then runs
A task deleted while queued never runs: it ends failed (status 1), nothing written. "queued" combines with the other members.
A copying task opens its source before its start is answered (a queued one as it leaves the queue), so a
task that runs reads its source whatever becomes of that name afterwards.
A scripted course fixes the number of queries a copy takes, whatever the thread timing: where it
lets the copy's own status through (a 2 of a sequence, the queries after the first N) the query
waits for the copy to end, at most SCRIPTED_WAIT seconds, unless the task is throttled. Only
scripted courses ever wait, and never while the task is queued.
"""

import os
import stat
import threading
import time

CHUNK = 1 << 20
SCRIPTED_WAIT = 10.0   # well below the plug-in's 50-second request limit


class TaskError(Exception):
    pass


def _join(root, path):
    parts = [p for p in path.split("/") if p not in ("", ".")]
    if not path.startswith("/") or not parts or ".." in parts or "\0" in path:
        raise TaskError("invalid path %r" % path)
    return os.path.join(root, *parts)


def start(sim, appliance, task):
    task.behaviour = sim.take_task_behaviour(task)
    queued = task.behaviour.get("queued", False)
    if queued is not False:
        task.queued = True
        threading.Thread(target=_run_after_queue, args=(sim, appliance, task, queued), daemon=True,
                         name="queued-task-%s" % task.ident).start()
    else:
        _begin(sim, appliance, task)


def _run_after_queue(sim, appliance, task, queued):
    limit = None if queued is True else float(queued)
    deadline = None if limit is None else time.monotonic() + limit
    while not task.cancel.is_set() and not task.release.is_set():
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            break
        task.release.wait(0.05 if left is None else min(0.05, left))
    task.queued = False
    if task.cancel.is_set():
        _finish(task, 1, "deleted while queued")  # it never runs, and reports no running copy
    else:
        _begin(sim, appliance, task)


def release(task):
    """Lets a queued task run."""
    task.release.set()


def _begin(sim, appliance, task):
    mode = task.behaviour.get("mode", "copy")
    if mode == "fail":
        _finish(task, 1, "scripted failure")
    elif mode == "stuck":
        pass
    else:
        # The task opens its source before its start is answered: a task that runs holds its
        # source whatever the caller does to that name after the start.
        try:
            source = _open_source(sim, appliance, task)
        except TaskError as e:
            _finish(task, 1, str(e))
            return
        threading.Thread(target=_run_copy, args=(sim, appliance, task, source), daemon=True,
                         name="copy-task-%s" % task.ident).start()


def _finish(task, status, error=""):
    task.status = status
    task.error = error
    if status == 2:
        task.progress = 100
    task.ended = time.time()
    task.finished.set()


def _open_source(sim, appliance, task, now=True):
    """The task's source, opened read-only (no link followed). With `now`, a source that is no
    regular file (a pipe, whose open would wait for a writer) is left to the copy's thread: None."""
    with sim.lock:
        if task.local_fs not in appliance.filesystems:
            raise TaskError("local file system %s does not exist" % task.local_fs)
        source = _join(appliance.fs_dir(task.local_fs), task.local_path)
    try:
        if now and not stat.S_ISREG(os.lstat(source).st_mode):
            return None
        return os.open(source, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        raise TaskError("cannot open source %s: %s" % (task.local_path, e.strerror))


def _run_copy(sim, appliance, task, src):
    tmp = None
    try:
        if src is None:
            src = _open_source(sim, appliance, task, now=False)
        f = os.fdopen(src, "rb")
    except (OSError, TaskError) as e:
        if src is not None:
            os.close(src)
        _finish(task, 1, str(e) if isinstance(e, TaskError) else "copy failed: %s" % e)
        return
    try:
        with sim.lock:
            peer = sim.peer_of(appliance, task.remote_device_id)
            if peer is None:
                raise TaskError("remote device %s is not a simulated appliance" % task.remote_device_id)
            if task.remote_fs not in peer.filesystems:
                raise TaskError("remote file system %s does not exist" % task.remote_fs)
            dest = _join(peer.fs_dir(task.remote_fs), task.remote_path)
            create_dirs = appliance.options["create_dirs"]
            empty_fails = appliance.options["empty_source_fails"]
        throttle = task.behaviour.get("throttle")
        chunk = int(task.behaviour.get("chunk", throttle or CHUNK))
        with f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode):
                raise TaskError("source %s is not a file" % task.local_path)
            if st.st_size == 0 and empty_fails:
                raise TaskError("source %s is empty" % task.local_path)
            directory = os.path.dirname(dest)
            if not os.path.isdir(directory):
                if not create_dirs:
                    raise TaskError("destination directory of %s does not exist" % task.remote_path)
                os.makedirs(directory, exist_ok=True)
            tmp = os.path.join(directory, ".%s.copying-%s" % (os.path.basename(dest), task.ident))
            copied = 0
            started = time.monotonic()
            with open(tmp, "wb") as out:
                while True:
                    if task.cancel.is_set():
                        raise TaskError("cancelled")
                    block = f.read(max(1, min(CHUNK, chunk)) if throttle else CHUNK)
                    if not block:
                        break
                    midway = task.behaviour.get("fail_midway")
                    if midway is not None and copied + len(block) >= midway:
                        out.write(block[:max(0, midway - copied)])
                        out.flush()
                        tmp = None  # left in place
                        raise TaskError("scripted failure midway")
                    out.write(block)
                    copied += len(block)
                    task.progress = int(100 * copied / st.st_size) if st.st_size else 100
                    if throttle:
                        ahead = copied / float(throttle) - (time.monotonic() - started)
                        if ahead > 0 and task.cancel.wait(ahead):
                            raise TaskError("cancelled")
            os.replace(tmp, dest)
            tmp = None
        _finish(task, 2)
    except TaskError as e:
        _finish(task, 1, str(e))
    except OSError as e:
        _finish(task, 1, "copy failed: %s" % e)
    finally:
        f.close()
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass


def query_status(task):
    """Status for one query, by the task's behaviour. Call without the simulator's lock."""
    with task.query_lock:
        return _query_status(task)


def _query_status(task):
    task.queries += 1
    n = task.queries
    behaviour = task.behaviour
    scripted = "sequence" in behaviour or "done_after_queries" in behaviour
    copying = (behaviour.get("mode", "copy") == "copy" and not behaviour.get("throttle") and
               not task.queued)
    sequence = behaviour.get("sequence") or []
    if n <= len(sequence):
        status = int(sequence[n - 1])
        if status == 2:
            if copying:
                task.finished.wait(SCRIPTED_WAIT)
            status = 2 if task.status == 2 else task.status
    elif n <= int(behaviour.get("done_after_queries", 0)):
        status = 0
    else:
        if scripted and copying:
            task.finished.wait(SCRIPTED_WAIT)
        status = task.status if task.finished.is_set() else 0
    task.reported.append(status)
    return status


def cancel(task):
    task.cancel.set()
    task.deleted = True
