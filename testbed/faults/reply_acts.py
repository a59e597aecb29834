"""A lost or late reply of the appliance, as an act of the fault sweep (kind "reply").

The copy roads talk to the simulated appliances; each request of their act (a login, the task's
start, each status query, the task's and the relation's DELETE) is a reply that can go missing.
The clean pass notes the act's requests in order (the simulator's request log); case `ROAD reply N
ACT` acts on the Nth of them, `ROAD reply@TEXT N ACT` on the Nth whose path holds TEXT, and `ROAD
reply@=PATH N ACT` on the Nth on exactly that path (the same request whatever the number of status
queries before it: a status query's path holds the task's). Acts, with the simulator's own rules:

  drop   the request read and the connection closed with no answer: the appliance did nothing
  lose   the appliance acted (a task started, a relation removed), then the connection closed
         with no byte of its answer
  late   the answer held past the client's limit (30 s for a GET, 50 s for the rest): the
         appliance acts after the client gave up

Checked after the act, once the appliance's tasks ended: the source image intact; after a copy
reported failed, no image and no task temporary on the target; then the road's own check (a retry
completes the copy), and for the file copies one event, not two, for the replicated set on the
target's channel. `copy-queued` is the copy road with the appliance queuing each task a few seconds
before it runs.
"""
import glob
import os
import re
import sys
import time


class _Sweep:
    """The sweep's module, looked up when used (it imports this one while it loads)."""
    def __getattr__(self, name):
        return getattr(sys.modules.get("sweep") or sys.modules["__main__"], name)


s = _Sweep()

KIND = "reply"
ACTS = [("drop", ""), ("lose", ""), ("late", "")]
ROADS = ("copy", "copy-session", "copy-queued", "extent-copy")
LATE_SECONDS = 75          # past the client's limit for every method (a GET's 30 s, the rest's 50 s),
                           # by more than a stall of a loaded machine can make up
ACT_LIMIT = 400            # a copy whose task's end was not seen watches the target until nothing
                           # changed there for 3 minutes
EXTRA_SECONDS = 2 * ACT_LIMIT  # beyond sweep.CASE_LIMIT: the act, a late reply, the check's retry
QUEUED_SECONDS = 3         # copy-queued: how long the appliance holds each task before running it
# The CI subset's reply cases (bounded: a copy that did not see its task end watches the target for
# 3 minutes): the task's start lost after the appliance acted, dropped, and late; a status query and
# the task's DELETE lost; the second task's start (the event set's first) dropped; the same start lost with no session
# stored for the target and with the task queued; the extent copy's start dropped and its relation's
# DELETE lost.
TASK_START = "/arrayDesk/rest/SIMDEV0000000A/file_copy_task"  # a copy task's start on the source appliance
CI_CASES = [
    ["copy-session", "reply@file_copy_task", "1", "lose", "-"],
    ["copy-session", "reply@file_copy_task", "1", "drop", "-"],
    ["copy-session", "reply@file_copy_task", "1", "late", "-"],
    ["copy-session", "reply@file_copy_task", "2", "lose", "-"],
    ["copy-session", "reply@file_copy_task/1", "1", "lose", "-"],
    ["copy-session", "reply@=" + TASK_START, "2", "drop", "-"],
    ["copy", "reply@file_copy_task", "1", "lose", "-"],
    ["copy-queued", "reply@file_copy_task", "2", "lose", "-"],
    ["extent-copy", "reply@file_copy_task", "1", "drop", "-"],
    ["extent-copy", "reply@file_copy/", "1", "lose", "-"],
]


def _rule(act):
    return {"drop": {"action": "drop"}, "lose": {"action": "lose_reply"},
            "late": {"action": "delay", "seconds": LATE_SECONDS}}[act]


def rule_match(text):
    """The simulator rule's members for a kind's @TEXT: the request's path holds TEXT, or is PATH
    exactly for "=PATH"; none for no TEXT."""
    if not text:
        return {}
    if text.startswith("="):
        return {"path_regex": "^%s$" % re.escape(text[1:])}
    return {"path_contains": text}


def request_path(line_rest):
    """The path of a request line's "METHOD APPLIANCE PATH" (replies_of_act's lines after N)."""
    return line_rest.split(" ", 2)[-1]


def requests_mark(road, ctx):
    """The simulator's last request number before the act (None when the road has no replies)."""
    if road not in ROADS:
        return None
    log = _requests(ctx, 0)
    return log[-1]["seq"] if log else 0


def _requests(ctx, since):
    return s.simctl(ctx, "GET", "/requests?since=%d" % since)


def replies_of_act(road, ctx, mark):
    """The act's requests, in order, as "reply N METHOD PATH" lines (the calls list's form), and
    their count; nothing for a road with no replies."""
    if mark is None:
        return {}, []
    log = [e for e in _requests(ctx, mark) if e["seq"] > mark]
    lines = ["%s %d %s %s %s" % (KIND, i + 1, e["method"], e["appliance"], e["path"]) for i, e in enumerate(log)]
    return {KIND: len(lines)}, lines


def copy_queued_setup(ctx):
    s.copy_session_setup(ctx)
    s.simctl(ctx, "POST", "/task-behaviour", {"queued": QUEUED_SECONDS})


def target_names():
    """The names on the copy target's LSU (B's OST_FS9) on the simulated appliance."""
    found = glob.glob(os.path.join(os.environ["VELMORA_TESTBED_STATE"], "appliance-*/fs/B/OST_FS9"))
    return sorted(os.listdir(found[0])) if found else []


def _source_file(road):
    name = s.IMAGE if road == "extent-copy" else s.IM_IMAGE
    found = glob.glob(os.path.join(os.environ["VELMORA_TESTBED_STATE"], "appliance-*/fs/A", s.LSU,
                                   name + ":" + s.DATE + ":velmora_ost_img"))
    return found[0] if found else ""


def run_case(road, kind, n, act):
    """One reply case inside a sandbox: the road's set-up, a rule on the Nth request, the act, the
    checks."""
    setup, do, check, faults = s.ROADS[road]
    ctx = s.Ctx()
    ctx.notes["case"] = (kind, n, act)  # a check may ask what the act's fault was
    result = {"road": road, "kind": kind, "n": n, "act": act, "errno": ""}
    setup(ctx)
    source = s.file_bytes(_source_file(road))
    rule = dict(_rule(act), skip=n - 1, count=1, **rule_match(kind.partition("@")[2]))
    s.simctl(ctx, "POST", "/faults", rule)
    sites = dict(faults, VELMORA_FAULT_SITES=s.scratch("sites")) if os.environ.get(s.CASE_SITES) else None
    rc, out = _act(road, sites)
    if sites:  # --sites: the places this case's act passes
        result["sites"] = sorted(set(open(s.scratch("sites")).read().splitlines())) if os.path.exists(s.scratch("sites")) else []
    hit = _handled(ctx)
    s.simctl(ctx, "DELETE", "/faults", {})
    result["rc"] = rc
    result["hit"] = ("%s %s %s" % (hit[0]["method"], hit[0]["path"], hit[0]["status"])) if hit else ""
    held, why = _check(road, ctx, rc, out, check, source)
    result.update(held=held, why=why)
    return result


def _handled(ctx):
    """The requests the rule acted on, once the appliance handled each (a late one acts only after
    its delay, perhaps after the act returned: its task must be seen by the checks)."""
    end = time.time() + LATE_SECONDS + 30
    while True:
        hit = [e for e in _requests(ctx, 0) if e.get("fault") is not None]
        if all(e.get("status") is not None for e in hit) or time.time() > end:
            return hit
        time.sleep(0.5)


def _act(road, fault=None):
    if road == "extent-copy":
        argv = ("copy-extent", s.SERVER, s.LSU, s.IMAGE, s.DATE, s.EXTENT_TO, s.EXTENT_LSU)
    else:
        argv = ("copy", s.SERVER, s.LSU, s.IM_IMAGE, s.DATE, "Velmora:127.0.0.21", "OST_FS9")
    rc, out, err = s.ost_host(*argv, fault=fault, timeout=ACT_LIMIT)
    return rc, out + err


def _check(road, ctx, rc, out, check, source):
    # A late request acts only after LATE_SECONDS: its task, if any, must have ended too.
    if not s.copy_tasks_ended(ctx, limit=LATE_SECONDS + 30):
        return False, "a copy task still runs on the appliance after the act and the late reply"
    if s.file_bytes(_source_file(road)) != source:
        return False, "the source image changed"
    if road != "extent-copy":
        left = [n for n in target_names() if s.IM_IMAGE in n and (rc != 0 or ".copying-" in n)]
        if left:
            return False, "the copy %s; on the target once the appliance's tasks ended: %s" % (
                "reported failure" if rc != 0 else "reported done", ", ".join(left))
    held, why = check(ctx, rc, out)
    if not held or road == "extent-copy":
        return held, why
    return s.refresh_check(ctx, 0, "")  # the replicated set: one event on the target's channel


def extra_seconds(case):
    return EXTRA_SECONDS if case[1].partition("@")[0] == KIND else 0


def register(sweep):
    """Adds the kind, its acts and the queued road to the sweep's tables."""
    sweep.ACTS[KIND] = ACTS
    sweep.ROADS["copy-queued"] = (copy_queued_setup, sweep.copy_act, sweep.copy_check, sweep.SHARE_FAULTS)
    sweep.REACH["copy-queued"] = list(sweep.REACH["copy-session"])
