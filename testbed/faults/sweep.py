#!/usr/bin/python3
"""The fault sweep: every road of the table below, through the real deliverable (ost-host) or a
driver program, survives every single failing system call and every kill point.

For each road: a clean pass counts the road's calls of each kind below the watched folders (and
records the order of its writes, flushes and renames, checked against the publishing rule: a file is
flushed before the rename that publishes it, and its folder after); then one case per (kind, N, act):
the road's act with the injector set to act at the Nth call of that kind, then the road's check in
fresh processes with no fault. Every case runs in its own sandbox (testbed/sandbox) with a time
limit.

  sweep.py [--build DIR] [--ci] [--jobs N] [--road NAME]... [--kind KIND]... [--path TEXT]... [--first N]
           [--known FILE] [--list]
  sweep.py --case ROAD KIND N ACT ERRNO      (inside a sandbox: one case, prints its verdict as JSON;
                                             five arguments always: ERRNO is "-" for a kill's act,
                                             e.g. --case delete rename 1 kill-after -)

--ci runs the first calls of each kind only (CI_FIRST per kind) and compares the cases that fell
short with FILE (default testbed/faults/known_short.txt): it fails on a case that fell short and is
not listed, and on a listed case that now holds. Without --ci every call of every kind is swept.
Exit status 0 when nothing fell short (or, with --ci, exactly the listed cases did).
"""
import argparse
import collections
import glob
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import kernel_calls
import ledger as ledger_mod
import power_cut
import reply_acts

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed/appliance"))
import control_client  # noqa: E402
# The tree's own lists of cases known short and of the regressions CI runs: with a ledger they decide
# its case lists and its table, so a run that records or tables takes no others.
KNOWN_SHORT = os.path.join(ROOT, "testbed/faults/known_short.txt")
REGRESSIONS = os.path.join(ROOT, "testbed/faults/regressions.txt")
CASE_LIMIT = 90       # seconds for one case, set-up and check included
CI_FIRST = 1          # --ci: the first calls of each kind ...
CI_CLEAN_PASS_ONLY = ("extent-copy-unreadable-journal", "keys-start-stale-backup", "replication-refresh-repeat",
                      "backup-cut", "replication-refresh-two-sets", "keys-start-after-cut-erase",
                      "replication-refresh-notes-kept")  # --ci: a variant of a road swept there: its
                      # clean pass, places and plants only, no first-call cases (the listed ones still run)
CI_KINDS = ("open", "read", "write", "fsync", "rename", "unlink", "readdir", "stat", "access")  # ... that change,
                      # read or list state, with every act of each; and every case of the known-short
                      # and regression lists
SERVER = "Velmora:127.0.0.11"
EV_SERVER = "Velmora:127.0.0.1"
LSU = "OST_FS1"
IMAGE = "client1_1700000000_C1_HDR"
DATE = "1700000000"
BACKUP_ID = "client1_1700000000"
KEYDIR = "/opt/Velmora/keys"

# Faults that last (act "lasting": the Nth call of the kind on a path holding TEXT and every later
# one fail), which CI runs besides its subset: where the code looks twice, or has a second file to
# fall back on, a single failing call is made up and hides a failure taken for an absent file.
LASTING_CASES = [# the erase mark unreadable for the whole change of a process that loaded the store before
                 # another erased it: never taken for no mark (which would write the erased store back)
                 ["keys-register-after-erase", "stat@master.ksf.erased", "1", "lasting", "EIO"],
                 # the key store's existence unknown at the plug-in's start: never taken for no store
                 ["session-read", "access@torv_store", "1", "lasting", "EIO"]]


# The acts per kind: (act, errno). A kill before or after a call that changes nothing on disk
# (a read, a stat) only repeats the kill of a neighbour, so those kinds only fail. "power-cut":
# the act killed right after the call, then the watched folders rebuilt to each state a power cut
# at that moment could leave (power_cut.states), the road's check run on each.
POWER_CUT = ("power-cut", "")
# The kinds some of whose calls change nothing on disk (an open that neither creates nor truncates):
# a power cut right after such a call leaves what the cut after the last call that changed
# something left, at a moment another thread's timing decides (the spool's monitor reads seq.dat
# every 10 ms), so only the calls the clean pass marked ("open-change" lines: those that create or
# truncate, and the first after an entry point's return or a stream's fclose) get one.
CHANGED_BY_SOME = ("open",)
# The roads whose power-cut cases CI runs (each case runs the road's check once per state, so
# the act costs CI several cases' time per road): the spool's adds, the deletion and its pending
# list, the backup's image, the session file and the key store's changes.
POWER_CUT_CI_ROADS = ("event-add", "delete", "delete-pending", "backup", "session", "keys-register", "keys-remove")
POWER_CUT_STATE = "VELMORA_POWER_CUT_STATE"  # set: a power-cut case checks that state alone (from 1)
# set (even empty): a power-cut run checks one of its states whose digest (what the state holds)
# this comma-separated list lacks (state_to_check), and reports the digests of all it built
POWER_CUT_CHECKED = "VELMORA_POWER_CUT_CHECKED"
POWER_CUT_SEEN = "VELMORA_POWER_CUT_SEEN"  # KEY:RUNS,...: how many earlier runs built each state
POWER_CUT_LEAST_RUNS = 3  # the fewest runs of a power-cut case whose runs all cut at one moment
POWER_CUT_RACING_RUNS = 10  # the fewest runs of one whose runs cut at several moments
POWER_CUT_SHARE = 0.2  # a moment at least this share of the runs cut at (and two runs) is checked whole
# a power-cut case's runs (each a set-up, the act and one check): at most its biggest moment's
# states and POWER_CUT_RUNS, and never more than POWER_CUT_MOST_RUNS
POWER_CUT_RUNS = 40
POWER_CUT_MOST_RUNS = 200
# Power cuts CI runs besides its subset: a cut inside an add of the spool, after seq.dat showed
# the second event and before the folder's flush (a reader may have delivered it): the high-water
# mark's rename must be flushed before seq.dat's, or both may go and the number be given again.
POWER_CUT_CASES = [["event-add", "rename", "4", POWER_CUT[0], "-"]]  # a power-cut case's time limit, in cases' limits: its check runs once per state
ACTS = {
    "open": [("errno", "EMFILE"), ("errno", "EACCES"), ("kill-after", ""), POWER_CUT],
    "read": [("errno", "EIO")],
    "write": [("errno", "ENOSPC"), ("short", "ENOSPC"), ("kill-after", ""), POWER_CUT],
    "fsync": [("errno", "EIO"), ("kill-before", ""), POWER_CUT],
    "rename": [("errno", "EIO"), ("kill-before", ""), ("kill-after", ""), POWER_CUT],
    "unlink": [("errno", "EIO"), ("kill-after", ""), POWER_CUT],
    "mkdir": [("errno", "ENOSPC"), POWER_CUT],
    "readdir": [("errno", "EIO")],
    "flock": [("errno", "EINTR")],
    "close": [("errno", "EIO")],
    "stat": [("errno", "EIO")],
    "fstat": [("errno", "EIO")],
    "truncate": [("errno", "EIO"), ("kill-after", ""), POWER_CUT],
    "seek": [("errno", "EIO")],
    "chmod": [("errno", "EIO")],
    "access": [("errno", "EIO")],
    "link": [("errno", "EIO"), ("kill-after", ""), POWER_CUT],
}


def scratch(name):
    """A file of this case's own: the state folder is fresh in each sandbox (/tmp is shared by the
    cases that run at once) and no road watches it."""
    return os.path.join(os.environ.get("VELMORA_TESTBED_STATE", "/run/velmora-testbed"), "sweep-" + name)


def env_build():
    return os.environ.get("VELMORA_FAULTS_BUILD", os.path.join(ROOT, "build"))


# The clean pass's act runs traced at the system-call boundary: strace's output files (one per
# thread) start with this path; None in the cases.
TRACED = {"out": None}


def run(argv, fault=None, timeout=60, stdin=None, extra=None):
    """Runs argv; with fault (a dict of VELMORA_FAULT_* settings) under the injector. Returns
    (status, stdout, stderr); status -9 when killed by the injector. In a clean pass the command
    that counts runs under strace, the injector's settings given to it alone."""
    env = dict(os.environ)
    env.update(extra or {})
    if fault is not None:
        settings = {k: str(v) for k, v in fault.items()}
        settings["LD_PRELOAD"] = os.path.join(env_build(), "tests/faults/libvelmora_faults.so")
        if TRACED["out"] and "VELMORA_FAULT_COUNTS" in settings:
            return kernel_calls.run_traced(argv, env, TRACED["out"], settings, 3 * timeout)  # tracing slows every call
        env.update(settings)
    p = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout, stdin=stdin,
                       errors="replace")
    return p.returncode, p.stdout, p.stderr


def ost_host(*args, fault=None, timeout=60, credentials="/opt/Velmora/credentials-A"):
    b = env_build()
    return run([os.path.join(b, "testbed/host/ost-host"), "--plugin", os.path.join(b, "src/libstspiVelmora.so"),
                "--credentials", credentials] + list(args), fault=fault, timeout=timeout)


class Ctx:
    """What a case's steps share: the simulator's settings and free notes."""
    def __init__(self):
        self.sim = {}
        self.notes = {}


def fault_kind(ctx):
    """The kind of call the case's act failed ("open", "readdir", ... without its @TEXT), or
    "count" for a run with no fault (a clean pass, a self-test plant)."""
    return ctx.notes.get("case", ("count",))[0].partition("@")[0]


def prepare(ctx, simulator=True, scenario=None):
    for d in ("/opt/Velmora/conf", "/opt/Velmora/log", "/opt/Velmora/torv"):
        os.makedirs(d, exist_ok=True)
    with open("/opt/Velmora/conf/ost_conf.xml", "w") as f:
        f.write('<Config><System><log_level value="1"/><log_count value="5"/><log_max_size value="50"/>'
                '<log_keep_time value="180"/></System></Config>\n')
    if not simulator:
        return
    argv = [os.path.join(ROOT, "testbed/appliance/start"), "--env"]
    if scenario:
        with open("/opt/Velmora/scenario.json", "w") as f:
            f.write(scenario)
        argv += ["--scenario", "/opt/Velmora/scenario.json"]
    out = subprocess.run(argv, capture_output=True, text=True, check=True, timeout=60).stdout
    for line in out.splitlines():
        m = re.match(r"(?:export )?(\w+)=(.*)", line)
        if m:
            ctx.sim[m.group(1)] = m.group(2).strip("'\"")
    s = ctx.sim
    with open("/opt/Velmora/conf/ost.conf", "w") as f:
        f.write("PORT=%s\nCA_FILE=%s\n" % (s["SIM_PORT"], s["SIM_CA"]))
    old = os.umask(0o077)
    with open("/opt/Velmora/credentials-A", "w") as f:
        f.write("%s\n%s\n" % (s["SIM_A_USER"], s["SIM_A_PASSWORD"]))
    os.umask(old)
    state = os.environ["VELMORA_TESTBED_STATE"]
    with open(os.path.join(state, "netbackup.json"), "w") as f:
        json.dump({"pools": [{"name": "DP_A", "stype": "Velmora", "server": "127.0.0.11",
                              "volumes": [{"name": LSU}]}]}, f)
    with open("/opt/Velmora/conf/file_mountIp.txt", "w") as f:
        f.write("127.0.0.11 A %s %s\n" % (LSU, s["SIM_A_LOGIC_IPS"]))


def share_dir():
    """The appliance's folder of OST_FS1 (what the LSU's mount shows)."""
    found = glob.glob(os.path.join(os.environ["VELMORA_TESTBED_STATE"], "appliance-*/fs/A", LSU))
    return found[0] if found else ""


def data_file():
    path = scratch("data.bin")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(bytes((i * 7 + i // 251) & 0xFF for i in range(300 * 1024)))
    return path


def restored_equal():
    if os.path.exists(scratch("restored.bin")):
        os.unlink(scratch("restored.bin"))
    rc, out, err = ost_host("restore", SERVER, LSU, IMAGE, DATE, scratch("restored.bin"))
    if rc != 0:
        return False, "restore: %d %s" % (rc, (out + err)[-300:])
    return same_bytes(data_file(), scratch("restored.bin"), "restored")


def same_bytes(want, got, what):
    with open(want, "rb") as a, open(got, "rb") as b:
        x, y = a.read(), b.read()
    if x == y:
        return True, ""
    first = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))
    return False, "%s bytes differ: %d bytes, %d expected, first difference at %d" % (what, len(y), len(x), first)


def lines_of(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def well_formed_list(data, pattern):
    """Every line of a list file matches pattern and the file ends with a newline."""
    if data is None or data == b"":
        return True, ""
    if not data.endswith(b"\n"):
        return False, "list ends without a newline: %r" % data[-80:]
    for line in data.decode("latin-1").split("\n")[:-1]:
        if not re.fullmatch(pattern, line):
            return False, "bad line %r" % line[:120]
    return True, ""


# ---- the roads: setup (no fault), act (under the fault; returns (status, out)), check ----

SHARE_FAULTS = {"VELMORA_FAULT_DIRS": "/Velmora:/opt/Velmora", "VELMORA_FAULT_SKIP": "/opt/Velmora/log"}


def backup_setup(ctx):
    prepare(ctx)
    data_file()


def backup_act(ctx, fault):
    return ost_host("backup", SERVER, LSU, IMAGE, DATE, data_file(), fault=fault)


def backup_check(ctx, rc, out):
    if rc != 0:  # failed or killed: a retry with the fault gone completes it
        rc2, o2, e2 = ost_host("backup", SERVER, LSU, IMAGE, DATE, data_file())
        if rc2 != 0:
            rc3, o3, e3 = ost_host("image-info", SERVER, LSU, IMAGE, DATE)
            if rc3 != 0:
                return False, "retried backup failed and no image: %s" % (o2 + e2)[-300:]
            held, why = restored_equal()
            if held or "is incomplete" not in why:
                return held, why
            # The failed job left an image that a restore refuses as incomplete (create never
            # replaces an image): the host deletes a failed job's image before it backs up again.
            rc4, o4, e4 = ost_host("delete", SERVER, LSU, IMAGE, DATE)
            if rc4 != 0:
                return False, "deleting the failed job's incomplete image: %s" % (o4 + e4)[-300:]
            rc5, o5, e5 = ost_host("backup", SERVER, LSU, IMAGE, DATE, data_file())
            if rc5 != 0:
                return False, "backup after the failed job's image was deleted: %s" % (o5 + e5)[-300:]
    return restored_equal()


def cut_backup_act(ctx, fault):
    """A backup whose data comes through a pipe, and another party that cuts the new image to
    nothing once its create wrote the header, before the first data arrives (the same file, its
    data written afterwards at their offsets, the header gone)."""
    fifo = scratch("backup-pipe")
    if os.path.lexists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    with open(data_file(), "rb") as f:
        data = f.read()
    ended = threading.Event()

    def feed():
        fd = -1
        while fd < 0 and not ended.is_set():  # the host opens its side first
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.02)
        if fd < 0:
            return
        os.set_blocking(fd, True)
        cut = None
        while not ended.is_set() and cut is None:
            for path in glob.glob(IMG % IMAGE):
                if os.path.getsize(path) > 0:  # the header written, no data fed yet
                    os.truncate(path, 0)
                    cut = path
            time.sleep(0.02)
        sent = 0
        try:
            while sent < len(data) and not ended.is_set():
                sent += os.write(fd, data[sent:])
        except OSError:
            pass  # the host ended first
        os.close(fd)
        # The data is several times the pipe's buffer: all of it fed after the cut proves the
        # host kept reading, so the cut came under a live writer, not after it had answered.
        if cut is not None and sent == len(data):
            ctx.notes["cut"] = cut

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        rc, out, err = ost_host("backup", SERVER, LSU, IMAGE, DATE, fifo, fault=fault)
    finally:
        ended.set()
        feeder.join()
    return rc, out + err


def cut_backup_check(ctx, rc, out):
    """An image cut under its writer is never answered done; once the host deletes the failed
    job's image, a backup of the same image completes. With no fault the cut must come: a failure
    answer of an image never cut proves nothing of the cut. A fault may stop the backup before its
    header, or before it reads its data, so there no cut comes and the failure is an ordinary one."""
    if rc == 0:
        return False, "a backup whose image was cut under its writer (%s) reported done" % ctx.notes.get("cut", "no cut")
    if "cut" not in ctx.notes and fault_kind(ctx) == "count":
        return False, "the image was never cut under its writer (the backup answered %s): %s" % (rc, out[-200:])
    return backup_check(ctx, rc, out)


def restore_setup(ctx):
    backup_setup(ctx)
    rc, out, err = ost_host("backup", SERVER, LSU, IMAGE, DATE, data_file())
    if rc != 0:
        raise RuntimeError("setup backup: " + out + err)


def restore_act(ctx, fault):
    if os.path.exists(scratch("restored.bin")):
        os.unlink(scratch("restored.bin"))
    rc, out, err = ost_host("restore", SERVER, LSU, IMAGE, DATE, scratch("restored.bin"), fault=fault)
    same = False
    if rc == 0:
        with open(data_file(), "rb") as a, open(scratch("restored.bin"), "rb") as b:
            same = a.read() == b.read()
    ctx.notes["same"] = same
    return rc, out + err


def restore_check(ctx, rc, out):
    if rc == 0 and not ctx.notes["same"]:
        return False, "restore reported success with other bytes"
    return restored_equal()


DELETE_LINE = r"[A-Za-z0-9_.:-]+"


def delete_act(ctx, fault):
    rc, out, err = ost_host("delete", SERVER, LSU, IMAGE, DATE, fault=fault)
    return rc, out + err


def delete_check(ctx, rc, out):
    if rc != 0:
        rc2, o2, e2 = ost_host("delete", SERVER, LSU, IMAGE, DATE)
        # a retry after a deletion that was done but reported failed finds no image
        if rc2 != 0 and ost_host("image-info", SERVER, LSU, IMAGE, DATE)[0] == 0:
            return False, "retried delete failed: %s" % (o2 + e2)[-300:]
    if ost_host("image-info", SERVER, LSU, IMAGE, DATE)[0] == 0:
        return False, "image still there after the deletion"
    data = lines_of(os.path.join(share_dir(), "ost_event/ost_delete"))
    ok, why = well_formed_list(data, DELETE_LINE)
    if not ok:
        return False, "ost_delete: " + why
    if data is None or BACKUP_ID.encode() not in data.split(b"\n"):
        return False, "ost_delete names no line %s: %r" % (BACKUP_ID, data)
    return True, ""


# What killed copies left beside the image: its own source link, and another image's (another file)
SOURCE_LINK, OTHER_SOURCE_LINK = ".copy-source-killed", ".copy-source-other"


def source_link_setup(ctx):
    restore_setup(ctx)
    image = glob.glob(os.path.join(share_dir(), IMAGE + ":" + DATE + ":velmora_ost_img"))[0]
    os.link(image, os.path.join(share_dir(), SOURCE_LINK))
    with open(os.path.join(share_dir(), OTHER_SOURCE_LINK), "wb") as f:
        f.write(b"another image's bytes\n")


def source_link_check(ctx, rc, out):
    """As the delete's check; the source link of another file stays with its bytes."""
    if file_bytes(os.path.join(share_dir(), OTHER_SOURCE_LINK)) != b"another image's bytes\n":
        return False, "the source link of another image is gone or changed after the delete"
    return delete_check(ctx, rc, out)


def pending_setup(ctx):
    restore_setup(ctx)
    lsu_unreachable(ctx)


def lsu_unreachable(ctx):
    """The LSU can no longer be mounted: unmounted, and its logic addresses down."""
    for line in open("/proc/mounts"):
        parts = line.split()
        if len(parts) > 1 and parts[1].startswith("/Velmora"):
            subprocess.run(["umount", parts[1]], capture_output=True, timeout=60)
    for ip in ctx.sim["SIM_A_LOGIC_IPS"].split():
        simctl(ctx, "POST", "/address", {"address": ip, "down": True})


# The pending list of the server host and LSU: each name encoded (every byte but a letter, a digit
# or "-" as %XX), so that no two LSUs' lists share a name.
PENDING_LIST = "/opt/Velmora/conf/pending_delete_127%2E0%2E0%2E11_OST%5FFS1.list"
PENDING_LINE = r"\S+ \S+"


RECORDED = ": 2060013 ("  # the deletion is recorded for the LSU's next mount


def pending_act(ctx, fault):
    rc, out, err = ost_host("delete", SERVER, LSU, IMAGE, DATE, fault=fault)
    return (0 if rc == 1 and RECORDED in err else rc or 1), out + err


def pending_check(ctx, rc, out):
    if rc != 0:
        rc2, o2, e2 = ost_host("delete", SERVER, LSU, IMAGE, DATE)
        if RECORDED not in e2:
            return False, "retried delete not recorded: %s" % (o2 + e2)[-300:]
    data = lines_of(PENDING_LIST)
    if data is None:  # a deletion reported recorded (now or by the retry) is in the list
        return False, "no pending list %s after a recorded deletion" % PENDING_LIST
    ok, why = well_formed_list(data, PENDING_LINE)
    if not ok:
        return False, "pending list: " + why
    if (IMAGE + " " + DATE).encode() not in data.split(b"\n"):
        return False, "the pending list names no line %s %s: %r" % (IMAGE, DATE, data[-200:])
    return replay_check(ctx)


def addresses_up(ctx):
    for ip in ctx.sim["SIM_A_LOGIC_IPS"].split():
        simctl(ctx, "POST", "/address", {"address": ip, "down": False})


def replay_check(ctx):
    """The LSU reachable again: its next mount replays the list, and then the image is gone and
    the emptied list removed."""
    addresses_up(ctx)
    ost_host("lsus", SERVER)
    ost_host("images", SERVER, LSU)  # the next mount replays the list
    if os.path.exists(os.path.join(share_dir(), IMAGE + "_" + DATE)) or \
            glob.glob(os.path.join(share_dir(), "*" + IMAGE + "*")):
        return False, "image still on the appliance after the replay (pending list %r)" % lines_of(PENDING_LIST)
    if lines_of(PENDING_LIST):
        return False, "the pending list still holds lines after the replay: %r" % lines_of(PENDING_LIST)[-200:]
    return True, ""


# An image on the LSU whose deletion nobody recorded: the replay must leave it.
KEPT_IMAGE = "client1_1700000001_C1_F1"


def kept_image_file():
    found = glob.glob(os.path.join(share_dir(), KEPT_IMAGE + ":" + DATE + ":velmora_ost_img"))
    return found[0] if found else None


def replay_setup(ctx):
    """A deletion recorded while the LSU could not be mounted, beside an image not recorded; the
    LSU reachable again."""
    restore_setup(ctx)
    rc, out, err = ost_host("backup", SERVER, LSU, KEPT_IMAGE, DATE, data_file())
    if rc != 0 or kept_image_file() is None:
        raise RuntimeError("set-up: backup of the image not recorded: %s" % (out + err)[-300:])
    ctx.notes["kept_size"] = os.path.getsize(kept_image_file())
    lsu_unreachable(ctx)
    rc, out, err = ost_host("delete", SERVER, LSU, IMAGE, DATE)
    if RECORDED not in err or lines_of(PENDING_LIST) is None:
        raise RuntimeError("set-up: the deletion was not recorded: %s" % (out + err)[-300:])
    addresses_up(ctx)
    ost_host("lsus", SERVER)


def replay_act(ctx, fault):
    rc, out, err = ost_host("images", SERVER, LSU, fault=fault)  # the LSU's next mount replays the list
    return rc, out + err


def replay_act_check(ctx, rc, out):
    data = lines_of(PENDING_LIST)
    ok, why = well_formed_list(data, PENDING_LINE)
    if not ok:
        return False, "pending list after the replay's fault: " + why
    gone = not glob.glob(os.path.join(share_dir(), "*" + IMAGE + "*"))
    if not gone and (data is None or (IMAGE + " " + DATE).encode() not in data.split(b"\n")):
        return False, "the image stays and the pending list no longer names it: %r" % data
    if rc == 0 and IMAGE in out:
        return False, "the listing after the replay names the deleted image"
    held, why = replay_check(ctx)
    if held:
        kept = kept_image_file()
        if kept is None or os.path.getsize(kept) != ctx.notes["kept_size"]:
            return False, "the image %s, whose deletion nobody recorded, is gone or changed after the replay" % KEPT_IMAGE
    return held, why


def images_setup(ctx):
    # One logic IP, so one mount: with two, a listing that fails on one is made up by the other's.
    prepare(ctx)
    with open("/opt/Velmora/conf/file_mountIp.txt", "w") as f:
        f.write("127.0.0.11 A %s %s\n" % (LSU, ctx.sim["SIM_A_LOGIC_IPS"].split()[0]))
    rc, out, err = ost_host("backup", SERVER, LSU, IMAGE, DATE, data_file())
    if rc != 0:
        raise RuntimeError("setup backup: " + out + err)
    old = time.time() - 600
    for path in glob.glob(os.path.join(share_dir(), "**"), recursive=True):
        os.utime(path, (old, old), follow_symlinks=False)


def images_act(ctx, fault):
    rc, out, err = ost_host("images", SERVER, LSU, fault=fault)
    return rc, out + STDERR_MARK + err


# The images road's answer is its standard output, then this line, then its standard error.
STDERR_MARK = "\n-- standard error --\n"
LISTING_LINE = re.compile(r"^(\S+) (\d+) (\d+) bytes$")


def listing_against_disk(out):
    """The listing's lines "NAME DATE SIZE bytes" set against the image files on the share (their
    size less the reserved region), as multisets: "" when they agree, else what differs. A line of
    any other shape in the answer is refused (it may hide an image the listing lost)."""
    answer = out.split(STDERR_MARK, 1)[0]
    listed, odd = collections.Counter(), []
    for line in answer.splitlines():
        m = LISTING_LINE.match(line)
        if m:
            listed[(m.group(1), m.group(2), int(m.group(3)))] += 1
        elif line.strip():
            odd.append(line)
    if odd:
        return "the listing holds lines of no listing's shape: %r" % odd[:3]
    on_disk = collections.Counter()
    for path in glob.glob(os.path.join(share_dir(), "*:*:velmora_ost_img")):
        name, date = os.path.basename(path).split(":")[:2]
        on_disk[(name, date, os.path.getsize(path) - HEADER)] += 1
    if listed != on_disk:
        return "the listing %s, on disk %s" % (sorted(listed.items()), sorted(on_disk.items()))
    return ""


def images_check(ctx, rc, out):
    if rc == 0 and IMAGE not in out.split(STDERR_MARK, 1)[0]:
        return False, "listing reported success without the image: %r" % out[-200:]
    if rc == 0 and listing_against_disk(out):  # the answer itself, not only its status
        return False, "listing reported success unlike the disk: " + listing_against_disk(out)
    rc2, o2, e2 = ost_host("images", SERVER, LSU)
    if rc2 != 0 or IMAGE not in o2 or listing_against_disk(o2):
        return False, "fresh listing: %d %r %s" % (rc2, (o2 + e2)[-200:], listing_against_disk(o2))
    return True, ""


def session_setup(ctx):
    prepare(ctx)


def session_act(ctx, fault):
    rc, out, err = ost_host("lsus", SERVER, fault=fault)
    return rc, out + err


def session_check(ctx, rc, out):
    for _ in range(2):
        rc2, o2, e2 = ost_host("lsus", SERVER)
        if rc2 != 0 or LSU not in o2:
            return False, "next lsus: %d %r" % (rc2, (o2 + e2)[-300:])
    return True, ""


# The plug-in's key store (the session passwords' keys), which every sign-in stores again
PLUGIN_KEY_STORE = ("/opt/Velmora/torv_store.txt", "/opt/Velmora/torv_store_bak.txt")


def store_read_setup(ctx):
    """A session stored (the key store written by the sign-in), and the store's bytes noted."""
    session_setup(ctx)
    rc, out, err = ost_host("lsus", SERVER)
    if rc != 0:
        raise RuntimeError("set-up: sign-in: " + out + err)
    ctx.notes["store"] = [file_bytes(p) for p in PLUGIN_KEY_STORE]


def store_read_act(ctx, fault):
    rc, out, err = ost_host("server-info", SERVER, fault=fault)  # the plug-in's start reads the store; no sign-in
    return rc, out + err


def store_read_check(ctx, rc, out):
    """A run that signs in nowhere never changes the key store (a store file it could not look at
    is no missing store to be made anew), and the next sign-ins work."""
    now = [file_bytes(p) for p in PLUGIN_KEY_STORE]
    if now != ctx.notes["store"]:
        return False, "the key store changed under a run that stores nothing: %s" % ", ".join(
            p for p, a, b in zip(PLUGIN_KEY_STORE, ctx.notes["store"], now) if a != b)
    return session_check(ctx, rc, out)


KEY_OPS = ("register", "create", "remove", "import", "export")


def key_driver(*args, fault=None, extra=None):
    return run([os.path.join(env_build(), "tests/faults/faults_key_driver"), KEYDIR] + list(args), fault=fault,
               extra=extra)


IMPORT_SOURCE = "/opt/Velmora/import-source"  # the store the import file comes from (not watched)


def keys_setup(ctx):
    os.makedirs(KEYDIR, exist_ok=True)
    os.makedirs(IMPORT_SOURCE, exist_ok=True)
    rc, out, err = run([os.path.join(env_build(), "tests/faults/faults_key_driver"), IMPORT_SOURCE, "make-import",
                        os.path.join(KEYDIR, "import.ksf")])
    if rc == 0:
        rc, out, err = key_driver("setup")
    if rc != 0:
        raise RuntimeError("key setup: " + out + err)
    ctx.notes["generated"] = generated_keys(key_driver("check")[1])


def generated_keys(out):
    """The key ids of the domain whose keys the library generates, from the driver's check."""
    g = re.search(r"^generated(.*)$", out, re.M)
    return set(g.group(1).split()) if g else set()


def keys_act_of(op, other=None):
    """other: a fault of the second process ("KIND N ACT ERRNO"), which it survives reporting success,
    leaving the store's files unlike each other (the backup behind the master)."""
    def act(ctx, fault):
        extra = None
        if other:
            extra = {"FAULTS_OTHER": os.path.join(env_build(), "tests/faults/libvelmora_faults.so") + " " + other}
        rc, out, err = key_driver("change", op, fault=fault, extra=extra)
        ctx.notes["out"] = out
        return rc, out + err
    return act


def keys_check_of(op):
    def check(ctx, rc, out):
        rc2, o2, e2 = key_driver("check")
        if rc2 != 0:
            return False, "store does not start: %r" % (o2 + e2)[-300:]
        m = re.search(r"^keys(.*)$", o2, re.M)
        keys = set(int(k) for k in m.group(1).split()) if m else set()
        generated = generated_keys(o2) - ctx.notes.get("generated", set())  # beyond the set-up's
        other_ok = re.search(r"^other rc 0$", out, re.M) is not None
        if other_ok and 200 not in keys:
            return False, "the other process's key 200 is lost (keys %s)" % sorted(keys)
        effect = {"register": 300 in keys, "remove": 100 not in keys,
                  "import": len(keys - {100, 200}) > 0,  # imported keys take the next free ids
                  "create": len(generated) > 0,
                  "export": True}[op]
        if op != "remove" and 100 not in keys:
            return False, "key 100 lost (keys %s)" % sorted(keys)
        if rc == 0 and not effect:
            return False, "%s reported done, not in the store (keys %s)" % (op, sorted(keys))
        if rc == 0 and op == "export":
            if not os.path.exists(os.path.join(KEYDIR, "export.ksf")):
                return False, "export reported done, no file"
        if rc == 1 and effect and op != "export":
            return False, "%s reported failure (%s) but the store holds it (keys %s)" % (
                op, out.strip().replace("\n", "; "), sorted(keys))
        return True, ""
    return check


# What a secure erase takes out of use, keeps and records beside the store files, besides the files
ERASE_LEFTOVERS = (".erasing", ".erase-kept", ".erase-asked")
STORE_FILES = ("master.ksf", "backup.ksf", "third.ksf")


def store_bytes_left():
    """The names in the key folder that hold bytes of a store (a store file, one taken out of use or
    kept, a leftover new file) or the record that an erase is asked, sorted (not the erase mark,
    which holds an erase id only, nor its new file)."""
    return sorted(n for n in os.listdir(KEYDIR)
                  if n.startswith(STORE_FILES) and not n.endswith(".lock") and not n.startswith("master.ksf.erased"))


def keys_erase_act(ctx, fault):
    rc, out, err = key_driver("change", "erase", fault=fault)
    ctx.notes["left"] = store_bytes_left()  # before a start finishes an erase cut short
    return rc, out + err


def keys_erase_check(ctx, rc, out):
    """Whole or erased, never half: the store starts holding both keys it held (the erase changed
    nothing) or neither (erased: the start finished what a cut erase left); an erase reported done
    left no byte of the store; a retry of an erase that failed completes it."""
    if rc == 0 and ctx.notes.get("left"):
        return False, "erase reported done, the store's bytes remain in %s" % ", ".join(ctx.notes["left"])
    rc2, o2, e2 = key_driver("check")
    if rc2 != 0:
        return False, "store does not start after the erase: %r" % (o2 + e2)[-300:]
    m = re.search(r"^keys(.*)$", o2, re.M)
    keys = set(int(k) for k in m.group(1).split()) if m else set()
    other_ok = re.search(r"^other rc 0$", out, re.M) is not None
    whole = 100 in keys and (200 in keys or not other_ok)
    erased = not keys & {100, 200}
    if not whole and not erased:
        return False, "half a store after the erase (keys %s)" % sorted(keys)
    if rc == 0 and not erased:
        return False, "erase reported done, the store is whole (keys %s)" % sorted(keys)
    if erased and any(n.endswith(ERASE_LEFTOVERS) for n in store_bytes_left()):
        return False, "the start after the erase left %s" % ", ".join(store_bytes_left())
    if rc != 0:
        rc3, o3, e3 = key_driver("change", "erase")
        if rc3 != 0 or store_bytes_left():
            return False, "the erase's retry: rc %d, left %s: %r" % (rc3, store_bytes_left(), (o3 + e3)[-300:])
    return True, ""


LINKED_STORE_NAME = "/opt/Velmora/master.ksf.second-name"  # outside the key folder (not the store's)
# A symbolic link, to no file, at the name an erase keeps a store file under when its bytes have
# another name (as an earlier erase leaves it): the erase removes the link's name only and never
# makes a file through it. Nothing else of the erase renames over that name or removes it.
LEFTOVER_LINK = os.path.join(KEYDIR, "backup.ksf.erase-kept")
LEFTOVER_LINK_TARGET = "/opt/Velmora/not-a-key-store"


def linked_store_setup(ctx):
    """A store whose master file has a second name that is not the store's (a hard link a backup
    tool or an administrator made): its bytes are that name's as well. Beside it, a symbolic link
    to no file at the name a backup file whose bytes survive an erase is kept under."""
    keys_setup(ctx)
    os.link(os.path.join(KEYDIR, "master.ksf"), LINKED_STORE_NAME)
    ctx.notes["second name"] = file_bytes(LINKED_STORE_NAME)
    os.symlink(LEFTOVER_LINK_TARGET, LEFTOVER_LINK)


def keys_erase_linked_act(ctx, fault):
    rc, out, err = key_driver("erase", fault=fault)
    ctx.notes["left"] = store_bytes_left()
    return rc, out + err


def keys_erase_linked_check(ctx, rc, out):
    """The erase never writes through a name that is not the store's: the second name keeps its
    bytes, and since they survive the erase is never reported done. Whole or erased, never half:
    the store starts holding key 100 or no key. After a retry the store's names hold nothing but
    the file kept as ".erase-kept" (the second name's own) and the record that the erase is asked;
    once the second name goes, the next start erases that file and ends the erase: nothing left."""
    if file_bytes(LINKED_STORE_NAME) != ctx.notes["second name"]:
        return False, "the erase wrote through %s, a name that is not the store's" % LINKED_STORE_NAME
    if os.path.lexists(LEFTOVER_LINK_TARGET):
        return False, "the erase made %s through the link %s" % (LEFTOVER_LINK_TARGET, LEFTOVER_LINK)
    if rc == 0:
        return False, "erase reported done while the store's bytes survive under %s" % LINKED_STORE_NAME
    rc2, o2, e2 = key_driver("check")
    if rc2 != 0:
        return False, "store does not start after the erase: %r" % (o2 + e2)[-300:]
    m = re.search(r"^keys(.*)$", o2, re.M)
    keys = set(int(k) for k in m.group(1).split()) if m else set()
    if keys not in ({100}, set()):
        return False, "half a store after the erase (keys %s)" % sorted(keys)
    key_driver("erase")  # the retry: reports failure again, the bytes surviving
    if os.path.lexists(LEFTOVER_LINK):
        return False, "after the erase's retry the link %s is left" % LEFTOVER_LINK
    second = os.lstat(LINKED_STORE_NAME)
    left = []
    for n in store_bytes_left():
        st = os.lstat(os.path.join(KEYDIR, n))
        kept = n == "master.ksf.erase-kept" and (st.st_dev, st.st_ino) == (second.st_dev, second.st_ino)
        if not kept and n != "master.ksf.erase-asked":
            left.append(n)
    if left:
        return False, "after the erase's retry the store's bytes remain in %s" % ", ".join(left)
    os.unlink(LINKED_STORE_NAME)  # the other name goes: nothing keeps the bytes any more
    rc4, o4, e4 = key_driver("check")
    m = re.search(r"^keys(.*)$", o4, re.M)
    left = [n for n in store_bytes_left() if n.endswith(ERASE_LEFTOVERS)]
    if rc4 != 0 or left or (m and m.group(1).split()):
        return False, "the start once the second name went: rc %d, left %s, %s" % (rc4, left, (o4 + e4)[-200:])
    return True, ""


def stale_backup_setup(ctx):
    """The other process registers key 200 and the backup keeps its bytes from before (as a failed
    backup write leaves it): the master holds key 200, the backup is behind it, as the next start
    finds them."""
    keys_setup(ctx)
    backup = os.path.join(KEYDIR, "backup.ksf")
    before = file_bytes(backup)
    rc, out, err = key_driver("other")
    with open(backup, "wb") as f:
        f.write(before)
    ctx.notes["stale backup"] = before  # the start may bring the backup up to date; the self-test keeps these
    alone = scratch("backup-alone")  # the backup's keys: a store of the backup's bytes alone
    os.makedirs(alone, exist_ok=True)
    shutil.copyfile(backup, os.path.join(alone, "master.ksf"))
    rc2, o2, e2 = run([os.path.join(env_build(), "tests/faults/faults_key_driver"), alone, "check"])
    if rc != 0 or rc2 != 0 or not re.search(r"^keys 100$", o2, re.M):
        raise RuntimeError("stale backup set-up: rc %d, the backup alone: %s" % (rc, (o2 + e2)[-300:]))


def keys_start_act(ctx, fault):
    rc, out, err = key_driver("check", fault=fault)
    return rc, out + err


def keys_start_check(ctx, rc, out):
    """A start never puts a store file it could not open or read aside or over with another: the
    master, ahead of the backup, keeps key 200 for the next start."""
    rc2, o2, e2 = key_driver("check")
    if rc2 != 0:
        return False, "store does not start: %r" % (o2 + e2)[-300:]
    m = re.search(r"^keys(.*)$", o2, re.M)
    keys = set(int(k) for k in m.group(1).split()) if m else set()
    if not {100, 200} <= keys:
        return False, "a start lost the master's keys (keys %s)" % sorted(keys)
    return True, ""


def cut_erase_setup(ctx):
    """A secure erase killed just after it took the master out of use: the erase-asked record is
    on disk, the backup still under its name."""
    keys_setup(ctx)
    rc, out, err = key_driver("change", "erase", fault={
        "VELMORA_FAULT_DIRS": KEYDIR, "VELMORA_FAULT_KIND": "rename", "VELMORA_FAULT_MATCH": "master.ksf.erasing",
        "VELMORA_FAULT_N": "1", "VELMORA_FAULT_ACT": "kill-after", "VELMORA_FAULT_ERRNO": ""})
    asked = os.path.join(KEYDIR, "master.ksf.erase-asked")
    if rc != -9 or not os.path.exists(asked) or not os.path.exists(os.path.join(KEYDIR, "backup.ksf")):
        raise RuntimeError("cut erase set-up: rc %d, left %s: %s" % (rc, store_bytes_left(), (out + err)[-300:]))


def keys_start_after_cut_erase_check(ctx, rc, out):
    """A start after an erase cut short never serves the store's keys: it finishes the erase, or
    stops when it cannot tell; the next start finishes it and leaves nothing of the store."""
    m = re.search(r"^keys(.*)$", out, re.M)
    if rc == 0 and m and m.group(1).split():
        return False, "a start after an erase cut short served the store's keys (%s)" % m.group(1).strip()
    rc2, o2, e2 = key_driver("check")
    m = re.search(r"^keys(.*)$", o2, re.M)
    if rc2 != 0 or (m and m.group(1).split()):
        return False, "the start after the erase cut short: rc %d, %s" % (rc2, (o2 + e2)[-300:])
    if any(n.endswith(ERASE_LEFTOVERS) for n in store_bytes_left()):
        return False, "the start after the erase cut short left %s" % ", ".join(store_bytes_left())
    return True, ""


def keys_after_erase_act(ctx, fault):
    rc, out, err = key_driver("change", "register-after-erase", fault=fault)
    return rc, out + err


def keys_after_erase_check(ctx, rc, out):
    """A process that loaded the store before another erased it changes nothing: its change is
    refused, never reported done, and the erased store never comes back (no key of it, nor the
    change). When it stopped before the other process ran, the store is as it was."""
    if re.search(r"^register rc 0$", out, re.M):
        return False, "a change of the store another process erased reported done"
    rc2, o2, e2 = key_driver("check")
    if rc2 != 0:
        return False, "store does not start: %r" % (o2 + e2)[-300:]
    m = re.search(r"^keys(.*)$", o2, re.M)
    keys = set(int(k) for k in m.group(1).split()) if m else set()
    if re.search(r"^other rc 0$", out, re.M):
        if keys & {100, 300}:
            return False, "the erased store was written back (keys %s)" % sorted(keys)
    elif 100 not in keys:
        return False, "no erase ran, and key 100 is lost (keys %s)" % sorted(keys)
    return True, ""


def events_setup(ctx):
    prepare(ctx, simulator=False)
    with open("/opt/Velmora/credentials-A", "w") as f:
        f.write("user\npassword\n")


def event_writer(count, tag, fault=None):
    return run([os.path.join(env_build(), "tests/host/event_writer"), EV_SERVER, str(count), tag], fault=fault)


def events_of(out):
    return [int(m.group(1)) for m in re.finditer(r"^event (\d+) ", out, re.M)]


def event_add_act(ctx, fault):
    rc, out, err = event_writer(3, "w", fault=fault)
    return rc, out + err


def event_add_check(ctx, rc, out):
    return events_check(rc, 0, ctx.notes.get("power cut"))


def events_check(rc, before, cut=None):
    """After an add of 3 events (status rc) on a spool that held `before`, and 2 more added: none
    twice or out of order, none of the earlier ones lost, all 3 when the add reported done. After
    a power cut (cut: its notes), the adds answered done before it are kept too, and no number
    that seq.dat showed right before it (a reader may have delivered its event) is given to
    another event. An add reported done is shown to readers at once: seq.dat holds its number
    before any later add could raise it."""
    if rc == 0:
        data = file_bytes(EV_SPOOL + "seq.dat") or b""
        shown = struct.unpack("<Q", data)[0] if len(data) == 8 else 0
        if shown < before + 3:
            return False, "add reported done, seq.dat shows %d of the %d given out" % (shown, before + 3)
    rc2, o2, e2 = event_writer(2, "after")
    if rc2 != 0:
        return False, "next add fails: %r" % (o2 + e2)[-300:]
    rc3, o3, e3 = ost_host("events", EV_SERVER, "pull", "--from", "1", "--seconds", "2")
    seen = events_of(o3)
    if len(seen) != len(set(seen)) or seen != sorted(seen):
        return False, "events twice or out of order: %s" % seen
    if seen[:before] != list(range(1, before + 1)):
        return False, "events added before the act lost: %s" % seen
    if rc == 0 and len(seen) < before + 5:
        return False, "add reported done; events delivered %s" % seen
    if len(seen) < before + 2:
        return False, "events delivered %s" % seen
    if cut is not None:
        answered = len([r for r in cut["answered"] if r == "0"])
        if seen[:before + answered] != list(range(1, before + answered + 1)):
            return False, "events answered done before the power cut lost: %d answered, delivered %s" % (answered, seen)
        shown = cut["shown"].get(EV_SPOOL + "seq.dat")
        data = power_cut.read_bytes(shown) if shown else b""
        high = struct.unpack("<Q", data)[0] if len(data) == 8 else 0
        given = [int(m.group(1)) for m in re.finditer(r"^event (\d+) type \d+ payload %d" % len("payload after-1"), o3, re.M)]
        if any(n <= high for n in given):
            return False, "seq.dat showed %d before the power cut, and the next add gave %s again" % (
                high, [n for n in given if n <= high])
    return True, ""


EV_SPOOL = "/Velmora/Velmora:127.0.0.1/events/"


def dead_pid():
    """The number of a process that ran and was reaped: no process bears it now."""
    child = subprocess.Popen(["/bin/true"])
    child.wait()
    return child.pid


def spool_leftovers_setup(ctx):
    """Two events added; then what a writer killed in its store of seq.dat leaves: seq.dat behind
    the high-water mark (1 against 2), its temporary, and one of the former fixed name, beside the
    temporary of a writer that still runs (this process)."""
    events_setup(ctx)
    rc, out, err = event_writer(2, "s")
    if rc != 0:
        raise RuntimeError("event set-up: " + out + err)
    if not os.path.exists(EV_SPOOL + "seq.high.2"):
        raise RuntimeError("event set-up: no high-water mark 2 in %s" % sorted(os.listdir(EV_SPOOL)))
    with open(EV_SPOOL + "seq.dat", "wb") as f:
        f.write(struct.pack("<Q", 1))
    dead = dead_pid()
    ctx.notes["dead"] = [EV_SPOOL + "seq.dat.tmp", EV_SPOOL + "seq.dat.tmp.%d.%d" % (dead, dead)]
    ctx.notes["live"] = EV_SPOOL + "seq.dat.tmp.%d.%d" % (os.getpid(), os.getpid())
    for path in ctx.notes["dead"] + [ctx.notes["live"]]:
        with open(path, "w") as f:
            f.write("2\n")


def spool_leftovers_check(ctx, rc, out):
    if not os.path.lexists(ctx.notes["live"]):
        return False, "the temporary of a writer that still runs was removed"
    return events_check(rc, 2)


def backlog_setup(ctx):
    events_setup(ctx)
    rc, out, err = event_writer(10, "b")
    if rc != 0:
        raise RuntimeError("event set-up: " + out + err)


def channel_act_of(kind):
    def act(ctx, fault):
        rc, out, err = ost_host("events", EV_SERVER, kind, "--from", "1", "--count", "10", "--seconds", "4",
                                fault=fault)
        return rc, out + err
    return act


def channel_check_of(kind):
    def check(ctx, rc, out):
        seen = events_of(out)
        if len(seen) != len(set(seen)):
            return False, "an event delivered twice: %s" % seen
        if seen != list(range(1, len(seen) + 1)):
            return False, "events skipped or out of order: %s" % seen
        if rc == 0 and len(seen) < 10:
            return False, "%s channel from 1 reported success with events %s of 1..10" % (kind, seen)
        rc2, o2, e2 = ost_host("events", EV_SERVER, kind, "--from", "1", "--count", "10", "--seconds", "4")
        if events_of(o2) != list(range(1, 11)):
            return False, "a fresh %s channel delivers %s" % (kind, events_of(o2))
        return True, ""
    return check


# ---- copy and replication: A's OST_FS1 copies to B's OST_FS9 (file-copy mode); B's own media
# server knows B as 127.0.0.22, the source side as 127.0.0.21 ----

REPL_SCENARIO = json.dumps({"port": 0, "appliances": [
    {"name": "A", "deviceid": "SIMDEV0000000A", "addresses": ["127.0.0.11"], "logic_ips": ["127.0.1.11"],
     "users": {"nbuser": "sim-password-A"}, "filesystems": [{"NAME": "OST_FS1", "CAPACITY": 2097152}]},
    {"name": "B", "deviceid": "SIMDEV0000000B", "addresses": ["127.0.0.21", "127.0.0.22"],
     "logic_ips": ["127.0.1.21"], "users": {"nbuser": "sim-password-B"},
     "filesystems": [{"NAME": "OST_FS9", "CAPACITY": 2097152}]}]})
IM_IMAGE = "client1_1700000000_C1_IM"


def simctl(ctx, method, path, body=None):
    """One request to the case's simulator (a JSON body, or none); its JSON reply. A refusal or
    an unreachable simulator raises control_client.ControlError."""
    data = json.dumps(body).encode("utf-8") if body is not None else None
    return json.loads(control_client.request(ctx.sim["SIM_CONTROL"], method, path, data))


def repl_prepare(ctx):
    prepare(ctx, scenario=REPL_SCENARIO)
    with open("/opt/Velmora/conf/ost.conf", "a") as f:
        f.write("FILE_COPY=TRUE\n")
    with open("/opt/Velmora/conf/file_mountIp.txt", "w") as f:
        f.write("127.0.0.11 A OST_FS1 127.0.1.11\n127.0.0.21 B OST_FS9 127.0.1.21\n127.0.0.22 B OST_FS9 127.0.1.21\n")
    with open(os.path.join(os.environ["VELMORA_TESTBED_STATE"], "netbackup.json"), "w") as f:
        json.dump({"pools": [{"name": "DP_A", "server": "127.0.0.11", "volumes": [{"name": "OST_FS1"}]},
                             {"name": "DP_B", "server": "127.0.0.22", "volumes": [{"name": "OST_FS9"}],
                              "pending_images": ["replicated images of DP_B"]},
                             {"name": "DP_B21", "server": "127.0.0.21", "volumes": [{"name": "OST_FS9"}]}]}, f)
    old = os.umask(0o077)
    with open("/opt/Velmora/credentials-B", "w") as f:
        f.write("%s\n%s\n" % (ctx.sim["SIM_B_USER"], ctx.sim["SIM_B_PASSWORD"]))
    os.umask(old)
    simctl(ctx, "POST", "/relations", {"appliance": "A", "localFileSystemName": "OST_FS1",
                                       "remoteFileSystemName": "OST_FS9", "remoteDeviceId": 2, "copyDirect": 0})
    simctl(ctx, "POST", "/relations", {"appliance": "B", "localFileSystemName": "OST_FS9",
                                       "remoteFileSystemName": "OST_FS1", "remoteDeviceId": 1, "copyDirect": 1})
    rc, out, err = ost_host("backup", SERVER, LSU, IM_IMAGE, DATE, data_file())
    if rc != 0:
        raise RuntimeError("setup backup: " + out + err)


def copy_to_b(fault=None):
    rc, out, err = ost_host("copy", SERVER, LSU, IM_IMAGE, DATE, "Velmora:127.0.0.21", "OST_FS9", fault=fault,
                            timeout=80)
    return rc, out + err


def copy_act(ctx, fault):
    return copy_to_b(fault)


def copy_session_setup(ctx):
    """As repl_prepare, and a session stored for the target server (its LSU mounted): the copy
    then looks at the target's path before its task, and watches it after a failure."""
    repl_prepare(ctx)
    rc, out, err = ost_host("lsus", "Velmora:127.0.0.21", credentials="/opt/Velmora/credentials-B")
    if rc != 0:
        raise RuntimeError("set-up: the target server's session: " + out + err)


def copy_check(ctx, rc, out):
    # A copy that reported failure (not one killed before it could report) leaves nothing on the
    # target, also once the appliance's tasks ended: no image, no task temporary.
    if rc not in (0, -9):
        if not copy_tasks_ended(ctx):
            return False, "a copy task still runs on the appliance after the copy reported failure"
        left = [n for n in reply_acts.target_names() if IM_IMAGE in n]
        if left:
            return False, "the copy reported failure; on the target: %s" % ", ".join(left)
    if rc != 0:
        rc2, o2 = copy_to_b()
        if rc2 != 0:
            return False, "retried copy failed: %s" % o2[-300:]
    if os.path.exists(scratch("restored.bin")):
        os.unlink(scratch("restored.bin"))
    rc3, o3, e3 = ost_host("restore", "Velmora:127.0.0.21", "OST_FS9", IM_IMAGE, DATE, scratch("restored.bin"),
                           credentials="/opt/Velmora/credentials-B")
    if rc3 != 0:
        return False, "restore on B: %s" % (o3 + e3)[-300:]
    with open(data_file(), "rb") as a, open(scratch("restored.bin"), "rb") as b:
        if a.read() != b.read():
            return False, "the copy on B holds other bytes"
    # A copy removes its own event set when it ends, and the next copy into that folder (the
    # check's retry) the sets of calls that did not end or could not remove theirs: after a retry
    # none stays; after a copy that succeeded, what stays is left to the next one by its claim.
    left = event_set_files_with_bytes_on_a()
    if rc == 0:
        claimed = claimed_event_set_files()
        left = [n for n, ino in left if (n, ino) not in claimed]
    else:
        left = [n for n, _ in left]
    if left:
        return False, "an event set stays on the source once the copy ended: %s%s" % (
            ", ".join(left), "" if rc != 0 else " (claimed by nothing)")
    return True, ""


def event_set_files_with_bytes_on_a():
    """[(name, inode)] of the files with bytes in the event folder of A's share. A file whose
    call was killed between its making and its note in the set's claim stays empty (that name
    may be another media server's by then): not listed."""
    folder = os.path.join(share_dir(), "event")
    if not share_dir():
        return [("(A's share is not there)", 0)]
    if not os.path.isdir(folder):
        return []  # no set was ever made: the act ended before its event set
    found = [(n, os.lstat(os.path.join(folder, n))) for n in sorted(os.listdir(folder))]
    return [(n, st.st_ino) for n, st in found if st.st_size > 0]


SOURCE_SET_CLAIMS = "/opt/Velmora/conf/source_event_sets"


def claimed_event_set_files():
    """{(name, inode)} of the event set files that the claims on this host list ("DEVICE INODE
    NAME" lines): the next copy into that folder removes them."""
    claimed = set()
    if not os.path.isdir(SOURCE_SET_CLAIMS):
        return claimed
    for name in os.listdir(SOURCE_SET_CLAIMS):
        with open(os.path.join(SOURCE_SET_CLAIMS, name), errors="replace") as f:
            for line in f:
                fields = line.split()
                if len(fields) == 3 and fields[1].isdigit():
                    claimed.add((fields[2], int(fields[1])))
    return claimed


def refresh_setup(ctx):
    repl_prepare(ctx)
    rc, out = copy_to_b()
    if rc != 0:
        raise RuntimeError("setup copy: " + out)


def refresh_act(ctx, fault):
    rc, out, err = ost_host("lsus", "Velmora:127.0.0.22", fault=fault, credentials="/opt/Velmora/credentials-B")
    return rc, out + err


def events_of_b_after_refreshes():
    """B's refresh run twice more with no fault, then the events a channel from 1 pulls: (the
    event numbers, None), or (None, why) when a refresh or a pull failed."""
    for _ in range(2):
        rc, out, err = ost_host("lsus", "Velmora:127.0.0.22", credentials="/opt/Velmora/credentials-B")
        if rc != 0:
            return None, "next refresh: %s" % (out + err)[-300:]
    # A pull ends at its time bound, which a host held up may reach before the last event: pulls
    # go on from the next number until two in a row bring nothing new (a bounded number of them).
    seen, empty, seconds = [], 0, "2"
    for _ in range(10):
        if empty == 2:
            break
        after = max(seen) + 1 if seen else 1
        rc, out, err = ost_host("events", "Velmora:127.0.0.22", "pull", "--from", str(after), "--seconds", seconds,
                                credentials="/opt/Velmora/credentials-B")
        if rc != 0:
            return None, "pulling B's events: %s" % (out + err)[-300:]
        pulled = [n for n in events_of(out) if n >= after]
        seen += pulled
        empty = 0 if pulled else empty + 1
        seconds = "1"
    return seen, None


def refresh_check(ctx, rc, out):
    seen, why = events_of_b_after_refreshes()  # the event set is taken once
    if why:
        return False, why
    if len(seen) != 1:
        return False, "B's channel receives %d events of the one replicated set: %s" % (len(seen), seen)
    return True, ""


SECOND_IM_IMAGE = "client2_1700000000_C1_IM"  # copied to B after IM_IMAGE: its set comes second
B_SPOOL = "/Velmora/Velmora:127.0.0.22/events/"


def two_sets_setup(ctx):
    """Two replicated sets in B's event folder, of two images copied one after the other."""
    refresh_setup(ctx)
    second_set_copied()


def second_set_copied():
    """The second image backed up on A and copied to B: its set in B's event folder."""
    rc, out, err = ost_host("backup", SERVER, LSU, SECOND_IM_IMAGE, DATE, data_file())
    if rc == 0:
        rc, out, err = ost_host("copy", SERVER, LSU, SECOND_IM_IMAGE, DATE, "Velmora:127.0.0.21", "OST_FS9",
                                timeout=80)
    if rc != 0:
        raise RuntimeError("setup of the second set: " + out + err)


def two_sets_check(ctx, rc, out):
    """Each set becomes one event (the spool may leave a number unused when an add failed). The
    events keep the order the sets were sent whenever the listing of the sets is what failed, or
    nothing did: a set whose own files cannot be examined or whose add fails waits alone for the
    next refresh while the others go on, so a fault there may let the second set's event come
    first."""
    seen, why = events_of_b_after_refreshes()
    if why:
        return False, why
    order = images_of_events(seen)
    if len(seen) != 2 or sorted(order) != sorted([IM_IMAGE, SECOND_IM_IMAGE]):
        return False, "B's channel receives %s for the two replicated sets, naming %s" % (seen, order)
    if fault_kind(ctx) in ("count", "readdir") and order != [IM_IMAGE, SECOND_IM_IMAGE]:
        return False, "the sets' events are out of the order they were sent: %s" % order
    return True, ""


def images_of_events(seen):
    """The images B's events name, in the events' order (by their payloads in the spool)."""
    order = []
    for n in seen:
        payload = file_bytes(B_SPOOL + "%d.pld" % n) or b""
        order += [name for name in (IM_IMAGE, SECOND_IM_IMAGE) if name.encode() in payload]
    return order


def notes_kept_setup(ctx):
    """The first set raised and noted in B's ledger, then the second image's set in B's event
    folder: the act's refresh notes the second beside the first's note."""
    first_set_raised(ctx)
    second_set_copied()


def notes_kept_check(ctx, rc, out):
    """The first set sent again after the act: the ledger's note of it, which the second set's note
    must have kept, makes it a repeat. Each set becomes one event."""
    send_again(ctx.notes["sent"])
    seen, why = events_of_b_after_refreshes()
    if why:
        return False, why
    order = images_of_events(seen)
    if len(seen) != 2 or sorted(order) != sorted([IM_IMAGE, SECOND_IM_IMAGE]):
        return False, "with the first set sent again, B's channel receives %s for the two replicated sets, naming %s" % (
            seen, order)
    return True, ""


def staged_setup(ctx):
    """A refresh killed inside its add, just after writing the event's staged record: the record
    stays beside the set, which is still in B's event folder."""
    refresh_setup(ctx)
    killed = dict(SHARE_FAULTS, VELMORA_FAULT_KIND="write", VELMORA_FAULT_N="1", VELMORA_FAULT_ACT="kill-after",
                  VELMORA_FAULT_MATCH=".staged")
    rc, out = refresh_act(ctx, killed)
    if rc != -9 or not os.path.exists(STAGED_RECORD):
        raise RuntimeError("setup: the refresh was not killed after its staged record (%s): %s" % (rc, out[-300:]))


STAGED_RECORD = "/Velmora/Velmora:127.0.0.22/events/1.staged"


def repeat_setup(ctx):
    """The replicated set raised as event 1 and noted in B's ledger, then the same set in B's event
    folder again (a source that sent it twice): only the ledger's note tells it is a repeat."""
    first_set_raised(ctx)
    send_again(ctx.notes["sent"])


def first_set_raised(ctx):
    """The replicated set raised as event 1 and noted in B's ledger; the set's files as the source
    sent them in ctx.notes["sent"]."""
    refresh_setup(ctx)
    folder = b_event_dir()
    sent = {n: file_bytes(os.path.join(folder, n)) for n in os.listdir(folder)}
    ctx.notes["sent"] = sent
    rc, out = refresh_act(ctx, None)
    if rc != 0 or not os.path.exists(LEDGER) or sorted(os.listdir(folder)) == sorted(sent):
        raise RuntimeError("set-up: the first refresh (%s) noted no set: %s" % (rc, out[-300:]))


def send_again(sent):
    """A set the source sends again: its files back in B's event folder."""
    for n, data in sent.items():
        with open(os.path.join(b_event_dir(), n), "wb") as f:
            f.write(data)


LEDGER = "/Velmora/Velmora:127.0.0.22/events/replicated_sets.txt"


IMPORT_SET = ["127.0.0.11_OST_FS1_7" + suffix for suffix in ("_target.evt", "_target.pld", "_target_targetair.txt")]
FAILED_IMPORT_MARK = "/Velmora/Velmora:127.0.0.22/events/import_DP_B.failed"
IMPORT_RETRY = 3600  # a failed import waits this long before the next refresh runs it again


def nb_state(change=None):
    """The NetBackup stand-in's state, changed by `change` (a function of it) when given."""
    path = os.path.join(os.environ["VELMORA_TESTBED_STATE"], "netbackup.json")
    with open(path) as f:
        state = json.load(f)
    if change:
        change(state)
        with open(path, "w") as f:
            json.dump(state, f)
    return state


def imported():
    return [i for p in nb_state()["pools"] if p["name"] == "DP_B" for i in p.get("imported_images", [])]


def import_setup(ctx):
    """B's event folder holds, beside the replicated set, a set that asks for an import of B's pool
    (DP_B); an import of it failed more than an hour ago (its mark is that old)."""
    refresh_setup(ctx)
    folder = b_event_dir()
    for name in IMPORT_SET:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(("planted %s\n" % name).encode())
    os.makedirs(os.path.dirname(FAILED_IMPORT_MARK), exist_ok=True)
    with open(FAILED_IMPORT_MARK, "w"):
        pass
    old = time.time() - 2 * IMPORT_RETRY
    os.utime(FAILED_IMPORT_MARK, (old, old))


def import_failing_setup(ctx):
    """The same, with no earlier failure, and every run of the import program failing."""
    import_setup(ctx)
    os.unlink(FAILED_IMPORT_MARK)
    nb_state(lambda st: st.update(bpimport_exit=1))


def import_check(ctx, rc, out):
    """The set that asks for the import goes only once the pool was imported: never lost to a
    failed import. Once the import program works and the hour a failed import waits has passed,
    the next refresh imports the pool and takes the set; the replicated set's event comes once."""
    folder = b_event_dir()
    there = [n for n in IMPORT_SET if os.path.exists(os.path.join(folder, n))]
    if len(there) < 3 and not imported():
        return False, "the import's set lost (%s left) with no import of the pool" % ", ".join(there)
    nb_state(lambda st: st.pop("bpimport_exit", None))
    if os.path.lexists(FAILED_IMPORT_MARK):
        old = time.time() - 2 * IMPORT_RETRY  # the hour passes
        os.utime(FAILED_IMPORT_MARK, (old, old), follow_symlinks=False)
    held, why = refresh_check(ctx, rc, out)
    if not held:
        return held, why
    there = [n for n in IMPORT_SET if os.path.exists(os.path.join(folder, n))]
    if IMPORT_SET[2] in there or not imported():
        return False, "after the next refresh the import's set is %s, the pool %s" % (
            "there (%s)" % ", ".join(there) if there else "gone", "imported" if imported() else "not imported")
    if there:  # its marker went first (the set is never taken again): the rest goes as a set no marker closed
        old = time.time() - 3 * 86400
        for name in there:
            os.utime(os.path.join(folder, name), (old, old))
        refresh_act(ctx, None)
        there = [n for n in IMPORT_SET if os.path.exists(os.path.join(folder, n))]
        if there:
            return False, "the import's set without its marker stays after three days: %s" % ", ".join(there)
    return True, ""


def b_event_dir():
    """The appliance's folder of B's OST_FS9 events (what B's LSU mount shows as event/)."""
    found = glob.glob(os.path.join(os.environ["VELMORA_TESTBED_STATE"], "appliance-*/fs/B/OST_FS9/event"))
    if not found:
        raise RuntimeError("no event folder of B's OST_FS9")
    return found[0]


# What a source left in B's event folder beside the replicated set: a set whose marker's name is
# malformed (its number no number), a closed set whose record and payload are no event's (set
# aside by the refresh that reads them), a set no marker closed for three days, and one still
# arriving.
MALFORMED_SET = ["127.0.0.11_OST_FS1_x7" + suffix for suffix in ("_target.evt", "_target.pld", "_target_complete.txt")]
UNREADABLE_SET = ["127.0.0.11_OST_FS1_7" + suffix for suffix in ("_target.evt", "_target.pld", "_target_complete.txt")]
STALE_SET = ["127.0.0.11_OST_FS1_5_target.evt", "127.0.0.11_OST_FS1_5_target.pld"]
ARRIVING_SET = ["127.0.0.11_OST_FS1_6_target.evt", "127.0.0.11_OST_FS1_6_target.pld"]


def refresh_leftovers_setup(ctx):
    refresh_setup(ctx)
    folder = b_event_dir()
    old = time.time() - 3 * 86400
    for name in MALFORMED_SET + UNREADABLE_SET + STALE_SET + ARRIVING_SET:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(("planted %s\n" % name).encode())
        if name in STALE_SET:
            os.utime(os.path.join(folder, name), (old, old))


def refresh_leftovers_check(ctx, rc, out):
    """As the refresh's check; and no file of the source is lost but a day-old record no marker
    closed: the malformed and the unreadable sets' files are there under their names or set aside
    as NAME.bad, the arriving set's untouched."""
    folder = b_event_dir()
    for name in MALFORMED_SET + UNREADABLE_SET + ARRIVING_SET:
        want = ("planted %s\n" % name).encode()
        kept = [p for p in (name, name + ".bad") if file_bytes(os.path.join(folder, p)) == want]
        if len(kept) != 1 or (name in ARRIVING_SET and kept != [name]):
            return False, "%s after the refresh: %s (folder %s)" % (name, kept or "lost", sorted(os.listdir(folder)))
    return refresh_check(ctx, rc, out)


# ---- the extent copy: A's OST_FS1 image into the image of the same name on B's OST_FS9, which
# holds older bytes; no file-copy relation between them beforehand (the copy makes its own,
# journalled under /opt/Velmora/conf/extent_copy_relations) ----

EXTENT_TO = "Velmora:127.0.0.21"
EXTENT_LSU = "OST_FS9"
EXTENT_DONE = "extent copy done: "  # ost-host's line once the extent copy itself succeeded
HEADER = 262144                     # an image file's reserved region before its data
RELATION_JOURNALS = "/opt/Velmora/conf/extent_copy_relations"


def extent_file(appliance, fs):
    found = glob.glob(os.path.join(os.environ["VELMORA_TESTBED_STATE"], "appliance-*/fs", appliance, fs))
    return os.path.join(found[0], IMAGE + ":" + DATE + ":velmora_ost_img") if found else ""


def old_target_data():
    path = scratch("old.bin")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(bytes((i * 13 + 5) & 0xFF for i in range(300 * 1024)))
    return path


def file_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def extent_setup(ctx):
    prepare(ctx, scenario=REPL_SCENARIO)
    with open("/opt/Velmora/conf/file_mountIp.txt", "w") as f:
        f.write("127.0.0.11 A OST_FS1 127.0.1.11\n127.0.0.21 B OST_FS9 127.0.1.21\n")
    with open(os.path.join(os.environ["VELMORA_TESTBED_STATE"], "netbackup.json"), "w") as f:
        json.dump({"pools": [{"name": "DP_A", "server": "127.0.0.11", "volumes": [{"name": "OST_FS1"}]},
                             {"name": "DP_B", "server": "127.0.0.21", "volumes": [{"name": EXTENT_LSU}]}]}, f)
    old = os.umask(0o077)
    with open("/opt/Velmora/credentials-B", "w") as f:
        f.write("%s\n%s\n" % (ctx.sim["SIM_B_USER"], ctx.sim["SIM_B_PASSWORD"]))
    os.umask(old)
    for server, lsu, data, cred in ((SERVER, LSU, data_file(), "/opt/Velmora/credentials-A"),
                                    (EXTENT_TO, EXTENT_LSU, old_target_data(), "/opt/Velmora/credentials-B")):
        rc, out, err = ost_host("backup", server, lsu, IMAGE, DATE, data, credentials=cred)
        if rc != 0:
            raise RuntimeError("setup backup on %s: %s" % (server, out + err))
    ctx.notes["source"] = file_bytes(extent_file("A", LSU))
    ctx.notes["target"] = file_bytes(extent_file("B", EXTENT_LSU))


# The pair's relation journal of the older form, named by a digest of the pair's storage-server
# names ("127.0.0.11 OST_FS1 127.0.0.21 OST_FS9"), as versions before the device ids wrote it.
LEGACY_KEY = "%s %s %s %s" % (SERVER.split(":")[-1], LSU, EXTENT_TO.split(":")[-1], EXTENT_LSU)
LEGACY_JOURNAL = RELATION_JOURNALS + "/59ef7d9dc29a2552.txt"
UNREADABLE_JOURNAL_SIZE = 16 * 1024 * 1024 + 1  # past the bound of what a journal may hold
UNREADABLE_JOURNAL_HEAD = b"relation %s target 7\n" % LEGACY_KEY.encode()


def plant_unreadable_legacy_journal(ctx):
    """An old-form journal no version can read (over the size bound): the next call sets it aside."""
    os.makedirs(RELATION_JOURNALS, exist_ok=True)
    with open(LEGACY_JOURNAL, "wb") as f:
        f.write(UNREADABLE_JOURNAL_HEAD)
        f.truncate(UNREADABLE_JOURNAL_SIZE)


def unreadable_legacy_journal_kept(ctx):
    """'' when the unreadable old-form journal stands set aside whole (and no longer at its name),
    else what is wrong."""
    aside = glob.glob(LEGACY_JOURNAL + ".unreadable.*")
    if os.path.lexists(LEGACY_JOURNAL):
        return "the unreadable old-form journal %s is still at its name" % LEGACY_JOURNAL
    if len(aside) != 1:
        return "the unreadable old-form journal set aside as %s" % (aside or "nothing: lost")
    st = os.lstat(aside[0])
    with open(aside[0], "rb") as f:
        head = f.read(len(UNREADABLE_JOURNAL_HEAD))
    if not stat.S_ISREG(st.st_mode) or st.st_size != UNREADABLE_JOURNAL_SIZE or head != UNREADABLE_JOURNAL_HEAD:
        return "the unreadable old-form journal set aside as %s without its bytes" % aside[0]
    return ""


def extent_old_journal_setup(ctx):
    extent_setup(ctx)
    plant_unreadable_legacy_journal(ctx)


def extent_old_journal_check(ctx, rc, out):
    """As an extent copy's; and the unreadable old-form journal set aside with its bytes (by the
    retry when the copy failed)."""
    held, why = extent_check(ctx, rc, out)
    if not held:
        return held, why
    wrong = unreadable_legacy_journal_kept(ctx)
    return (False, wrong) if wrong else (True, "")


def extent_copy(fault=None):
    rc, out, err = ost_host("copy-extent", SERVER, LSU, IMAGE, DATE, EXTENT_TO, EXTENT_LSU, fault=fault, timeout=80)
    return rc, out + err


def extent_act(ctx, fault):
    return extent_copy(fault)


def sim_state(ctx):
    return simctl(ctx, "GET", "/state")


def copy_tasks_ended(ctx, limit=60):
    """Waits until no copy task of the simulator runs (that of a killed call goes on there and may
    still land its staging file): False when one still runs after `limit` seconds."""
    end = time.time() + limit
    while True:
        apps = sim_state(ctx)["appliances"]
        if not any(t.get("status") == 0 for a in apps.values() for t in a.get("tasks", [])):
            return True
        if time.time() > end:
            return False
        time.sleep(0.5)


def extent_target_state(ctx, data):
    """What B's image file is: "absent", "old", "new" (the source's data under the target's own
    reserved region), or a description of a mix."""
    if data is None:
        return "absent"
    if data == ctx.notes["target"]:
        return "old"
    source, target = ctx.notes["source"], ctx.notes["target"]
    if data[HEADER:] == source[HEADER:]:
        return "new" if data[:HEADER] == target[:HEADER] else "the source's data under another header"
    return "a mix: %d bytes, neither the old target nor the source's data" % len(data)


def extent_leftovers(ctx):
    """What must be gone once no call runs: staging files beside the target, relations in the
    journals or on the appliances."""
    left = []
    folder = os.path.dirname(extent_file("B", EXTENT_LSU))
    left += ["staging file " + n for n in sorted(os.listdir(folder))
             if n.startswith(".extent-copy-") and n not in ctx.notes.get("tolerated", ())]
    if os.path.isdir(RELATION_JOURNALS):
        for name in sorted(os.listdir(RELATION_JOURNALS)):
            if name.endswith(".txt"):
                text = file_bytes(os.path.join(RELATION_JOURNALS, name)) or b""
                # "moved ..." lines name old-form lines taken over (digests, no relation of their own)
                left += ["journal %s: %s" % (name, l.decode("latin-1")) for l in text.splitlines()
                         if l.strip() and not l.startswith(b"moved ")]
    for name, app in sim_state(ctx)["appliances"].items():
        left += ["relation %s on %s" % (r.get("ID", r.get("id", "?")), name) for r in app.get("relations", [])]
    return left


def extent_check(ctx, rc, out):
    if not copy_tasks_ended(ctx):
        return False, "a copy task still runs on the appliance a minute after the call"
    if file_bytes(extent_file("A", LSU)) != ctx.notes["source"]:
        return False, "the source image changed"
    state = extent_target_state(ctx, file_bytes(extent_file("B", EXTENT_LSU)))
    done = EXTENT_DONE in out
    killed = rc == -9
    if done and state != "new":
        return False, "the extent copy reported done; the target is %s" % state
    if not done and not killed and state not in ("absent", "old"):
        return False, "the extent copy reported failure; the target is %s, not as it was" % state
    if killed and state not in ("absent", "old", "new"):
        return False, "after a kill the target is %s" % state
    if rc != 0:  # a retry in a fresh process completes it
        rc2, o2 = extent_copy()
        if rc2 != 0:
            return False, "retried extent copy failed: %s" % o2[-300:]
        if not copy_tasks_ended(ctx):
            return False, "a copy task still runs on the appliance a minute after the retry"
    # B's next mount replays what a failed copy recorded for deletion: the completed copy stays.
    rc3, o3, e3 = ost_host("images", EXTENT_TO, EXTENT_LSU, credentials="/opt/Velmora/credentials-B")
    if rc3 != 0:
        return False, "listing B after the copy: %s" % (o3 + e3)[-300:]
    data = file_bytes(extent_file("B", EXTENT_LSU))
    if data is None or data[HEADER:] != ctx.notes["source"][HEADER:]:
        return False, "after the copy and B's next mount the target is %s" % extent_target_state(ctx, data)
    left = extent_leftovers(ctx)
    if left:
        return False, "left once no call runs: " + "; ".join(left[:8])
    return True, ""


def staging_files():
    folder = os.path.dirname(extent_file("B", EXTENT_LSU))
    return sorted(n for n in os.listdir(folder) if n.startswith(".extent-copy-"))


def extent_leftovers_setup(ctx):
    """An extent copy killed just after writing its staging file: the file stays beside the target."""
    extent_setup(ctx)
    killed = dict(SHARE_FAULTS, VELMORA_FAULT_KIND="write", VELMORA_FAULT_N="1", VELMORA_FAULT_ACT="kill-after",
                  VELMORA_FAULT_MATCH=".extent-copy-")
    rc, out = extent_copy(killed)
    ctx.notes["killed staging"] = staging_files()
    if rc != -9 or not ctx.notes["killed staging"] or not copy_tasks_ended(ctx):
        raise RuntimeError("setup: the extent copy was not killed after its staging write (%s): %s" % (rc, out[-300:]))
    move_journal_to_legacy_form(ctx)


def move_journal_to_legacy_form(ctx):
    """The killed copy's journal lines (its relations and its user) as a version before the device
    ids left them: under the storage-server names, in the old-form journal, and no other journal."""
    lines = []
    for name in sorted(os.listdir(RELATION_JOURNALS)):
        path = os.path.join(RELATION_JOURNALS, name)
        if name.endswith(".txt") and path != LEGACY_JOURNAL:
            for line in open(path).read().splitlines():
                f = line.split()
                if len(f) >= 6 and f[0] != "moved":
                    lines.append(" ".join([f[0], LEGACY_KEY] + f[5:]))
            os.unlink(path)
    if not any(l.startswith("relation ") for l in lines):
        raise RuntimeError("setup: the killed extent copy recorded no relation to move: %s" % lines)
    with open(LEGACY_JOURNAL, "w") as f:
        f.write("".join(l + "\n" for l in lines))
    ctx.notes["legacy lines"] = lines


def extent_leftovers_check(ctx, rc, out):
    """As an extent copy's; the killed copy's staging file, which a copy removes only while it is
    unchanged and whose removal may fail, goes with the next copy to that name at the latest."""
    ctx.notes["tolerated"] = ctx.notes["killed staging"]
    held, why = extent_check(ctx, rc, out)
    if not held:
        return held, why
    if os.path.lexists(LEGACY_JOURNAL):  # its relations removed (checked above), its lines gone
        return False, "the old-form journal stays after the copy: %s" % (file_bytes(LEGACY_JOURNAL) or b"")[:300]
    if set(ctx.notes["killed staging"]) & set(staging_files()):
        rc2, o2 = extent_copy()
        if rc2 != 0:
            return False, "the next extent copy failed: %s" % o2[-300:]
        if set(ctx.notes["killed staging"]) & set(staging_files()):
            return False, "the killed copy's staging file %s stays after the next copy" % ctx.notes["killed staging"][0]
    return True, ""


# ---- log rotation: a live log over its size and one archive; the next record rotates ----

LOG = "/opt/Velmora/log/Velmora.log"
OLD_LINES = 24000  # about 1.2 MiB, over the 1 MiB limit


def rotation_setup(ctx):
    import gzip
    prepare(ctx, simulator=False)
    with open("/opt/Velmora/conf/ost_conf.xml", "w") as f:
        f.write('<Config><System><log_level value="0"/><log_count value="5"/><log_max_size value="1"/>'
                '<log_keep_time value="180"/></System></Config>\n')
    with open(LOG, "w") as f:
        for i in range(OLD_LINES):
            f.write("old record %06d ........................................\n" % i)
    with open(LOG + ".1.gz", "wb") as f:
        f.write(gzip.compress(b"archive one\n"))
    os.chmod(LOG + ".1.gz", 0o400)
    os.chmod(LOG, 0o600)


def rotation_act(ctx, fault):
    rc, out, err = ost_host("init", fault=fault)
    return rc, out + err


def log_texts():
    """Where the log's records are: the live log, a full log set aside for compression, a whole
    compression output whose full log is gone (both taken up by the next rotation), and every
    archive. An archive or such an output that is not whole is an error."""
    import gzip
    texts = {}
    folder = "/opt/Velmora/log"
    names = sorted(os.listdir(folder))
    for name in names:
        path = os.path.join(folder, name)
        if name in ("Velmora.log", "Velmora.log.rotating"):
            texts[name] = open(path, "rb").read()
        elif name == "Velmora.log.rotating.gz" and "Velmora.log.rotating" in names:
            continue  # a compression that never ended: its full log holds the records
        elif re.fullmatch(r"Velmora\.log(\.\d+|\.rotating)?\.gz", name):
            # Velmora.log.gz: archive 1 of the next rotation (left by earlier versions)
            try:
                texts[name] = gzip.decompress(open(path, "rb").read())
            except Exception as e:
                raise ValueError("archive %s is not whole: %s" % (name, e))
    return texts


FILLER_LINES = 24000  # with them the live log is over the limit again, however much a failure left in it


def fillers_lost_or_twice(every):
    """Whether the records that filled the live log again are not in the log's texts exactly once."""
    return (every.count(b"filler record 000000 ") != 1 or
            every.count(b"filler record %06d " % (FILLER_LINES - 1)) != 1)


def next_rotation_step(attempt):
    """Between a rotation check's looks: one more record with no fault, after the second look with
    the live log filled over its limit first, so that record rotates. Why it failed, or ""."""
    if attempt == 1:
        with open(LOG, "a") as f:
            for i in range(FILLER_LINES):
                f.write("filler record %06d .....................................\n" % i)
    rc, out, err = ost_host("init")
    return "" if rc == 0 else "next init: %s" % (out + err)[-300:]


def rotation_check(ctx, rc, out):
    # As the fault left it; after the next record with no fault; and after the next rotation
    # (the live log filled over its limit again), which takes up whatever a failed or killed
    # rotation left: then nothing stands beside the live log and the archives.
    for attempt in range(3):
        try:
            texts = log_texts()
        except ValueError as e:
            return False, str(e)
        every = b"".join(texts.values())
        lost = [i for i in (0, OLD_LINES // 2, OLD_LINES - 1) if b"old record %06d " % i not in every]
        if lost:
            return False, "old log records %s lost (files %s)" % (lost, sorted(texts))
        twice = [i for i in (0, OLD_LINES // 2, OLD_LINES - 1) if every.count(b"old record %06d " % i) > 1]
        if twice:
            return False, "old log records %s in two places (files %s)" % (twice, sorted(texts))
        if every.count(b"archive one\n") != 1:
            return False, "the archive before the rotation is %s (files %s)" % (
                "lost" if b"archive one\n" not in every else "there twice", sorted(texts))
        if attempt == 2:
            if fillers_lost_or_twice(every):
                return False, "the filler records lost or twice (files %s)" % sorted(texts)
            left = sorted(n for n in os.listdir("/opt/Velmora/log") if n.startswith("Velmora.log.rotating"))
            if left:
                return False, "the next rotation did not take up %s (files %s)" % (left, sorted(texts))
            break
        failed = next_rotation_step(attempt)
        if failed:
            return False, failed
    return True, ""


# ---- log rotation over what earlier rotations left: an earlier version's whole output, a cut
# output of a rotation whose full log is gone, archives up to the count, one past the keep time ----

CUT_OUTPUT = LOG + ".rotating.gz"
ARCHIVES = {1: b"archive 1\n", 2: b"archive 2\n", 3: b"archive 3 expired\n", 4: b"archive 4\n", 5: b"archive 5\n"}
DROPPABLE = (3, 5, 4)  # past the keep time; at the count (5, and 4 moved up to it by a later rotation)


def leftovers_setup(ctx):
    import gzip
    rotation_setup(ctx)
    os.unlink(LOG + ".1.gz")
    for n, text in ARCHIVES.items():
        path = "%s.%d.gz" % (LOG, n)
        with open(path, "wb") as f:
            f.write(gzip.compress(text))
        if n == 3:
            os.utime(path, (time.time() - 400 * 86400,) * 2)  # past the keep time of 180 days
    with open(LOG + ".gz", "wb") as f:  # an earlier version's output, whole: archive 1 of the next rotation
        f.write(gzip.compress(b"earlier output\n"))
    ctx.notes.update({"once": [b"earlier output\n"], "archives": ARCHIVES})
    import hashlib
    records = b"".join(b"cut output %s\n" % hashlib.sha256(b"%d" % i).hexdigest().encode() for i in range(400))
    whole = gzip.compress(records)
    ctx.notes["cut"] = whole[:len(whole) // 2]  # cut, and no full log beside it: set aside
    with open(CUT_OUTPUT, "wb") as f:
        f.write(ctx.notes["cut"])


def leftovers_check(ctx, rc, out):
    """As the rotation's check, with what earlier rotations left: the records of every log and kept
    archive once each (an earlier version's output, the records the live log got after a killed
    rotation; archives but for those past the keep time or pushed past the count), a cut output's
    bytes once (at its name until a rotation sets it aside; a partial output beside its full log
    may go), and after the next rotation nothing beside the live log and the archives. Records a
    put-back cut short left in two places count once each only after the next rotation."""
    cut_out = LOG + ".rotating.gz"
    for attempt in range(3):
        names = os.listdir("/opt/Velmora/log")
        cut = [n for n in names if n.startswith("Velmora.log.rotating.gz") and
               file_bytes(os.path.join("/opt/Velmora/log", n)) == ctx.notes["cut"]]
        if len(cut) > 1 or (not cut and not ctx.notes.get("cut may go")):
            return False, "the cut output's bytes are in %d files (files %s)" % (len(cut), sorted(names))
        moved = None
        if cut == ["Velmora.log.rotating.gz"] and "Velmora.log.rotating" not in names:
            moved = cut_out + ".checked"  # not taken up yet: out of log_texts' way meanwhile
            os.rename(cut_out, moved)
        try:
            texts = log_texts()
        except ValueError as e:
            return False, str(e)
        finally:
            if moved:
                os.rename(moved, cut_out)
        every = b"".join(texts.values())
        lost = [i for i in (0, OLD_LINES // 2, OLD_LINES - 1) if every.count(b"old record %06d " % i) != 1]
        if lost:
            return False, "old log records %s lost or twice (files %s)" % (lost, sorted(names))
        for text in ctx.notes["once"]:
            n = every.count(text)
            if n == 0 or (n > 1 and (attempt == 2 or text not in ctx.notes.get("twice for a while", ()))):
                return False, "%r %s (files %s)" % (text, "twice" if n else "lost", sorted(names))
        for n, text in ctx.notes.get("archives", {}).items():
            if every.count(text) > 1 or (every.count(text) == 0 and n not in DROPPABLE):
                return False, "archive %d %s (files %s)" % (n, "twice" if every.count(text) else "lost", sorted(names))
        if attempt == 2:
            if fillers_lost_or_twice(every):
                return False, "the filler records lost or twice (files %s)" % sorted(names)
            left = sorted(n for n in names if n.startswith("Velmora.log.rotating") and n not in cut)
            if left or "Velmora.log.rotating.gz" in cut:
                return False, "the next rotation did not take up %s (files %s)" % (left or cut, sorted(names))
            break
        failed = next_rotation_step(attempt)
        if failed:
            return False, failed
    return True, ""


# ---- log rotation after a rotation killed while gzip ran: its full log and a cut output left ----

LIVE_LINES = 24000  # records the live log got after the killed rotation's rename: over the limit again


def put_back_setup(ctx):
    import gzip
    rotation_setup(ctx)
    os.rename(LOG, LOG + ".rotating")  # the full log, its compression never finished
    with open(LOG + ".rotation", "w") as f:  # the rotation's state: the full log's size at its rename
        f.write("0 0 0 %d\n" % os.path.getsize(LOG + ".rotating"))
    ctx.notes["cut"] = gzip.compress(b"partial\n" * 100)[:20]
    with open(LOG + ".rotating.gz", "wb") as f:
        f.write(ctx.notes["cut"])
    with open(LOG, "w") as f:
        for i in range(LIVE_LINES):
            f.write("live record %06d ........................................\n" % i)
    os.chmod(LOG, 0o600)
    live = [b"live record %06d " % i for i in (0, LIVE_LINES - 1)]
    ctx.notes.update({"once": [b"archive one\n"] + live, "twice for a while": live, "cut may go": True})


EVENT_FAULTS = {"VELMORA_FAULT_DIRS": "/Velmora:/opt/Velmora", "VELMORA_FAULT_SKIP": "/opt/Velmora/log"}
KEY_FAULTS = {"VELMORA_FAULT_DIRS": KEYDIR}

ROADS = {
    "backup": (backup_setup, backup_act, backup_check, SHARE_FAULTS),
    "backup-cut": (backup_setup, cut_backup_act, cut_backup_check, SHARE_FAULTS),
    "restore": (restore_setup, restore_act, restore_check, SHARE_FAULTS),
    "delete": (restore_setup, delete_act, delete_check, SHARE_FAULTS),
    "delete-pending": (pending_setup, pending_act, pending_check, SHARE_FAULTS),
    "delete-source-link": (source_link_setup, delete_act, source_link_check, SHARE_FAULTS),
    "images": (images_setup, images_act, images_check, SHARE_FAULTS),
    "session": (session_setup, session_act, session_check, SHARE_FAULTS),
    "session-read": (store_read_setup, store_read_act, store_read_check, SHARE_FAULTS),
    "event-add": (events_setup, event_add_act, event_add_check, EVENT_FAULTS),
    "event-push": (backlog_setup, channel_act_of("push"), channel_check_of("push"), EVENT_FAULTS),
    "copy": (repl_prepare, copy_act, copy_check, SHARE_FAULTS),
    "copy-session": (copy_session_setup, copy_act, copy_check, SHARE_FAULTS),
    "delete-replay": (replay_setup, replay_act, replay_act_check, SHARE_FAULTS),
    "replication-refresh": (refresh_setup, refresh_act, refresh_check, SHARE_FAULTS),
    "replication-refresh-leftovers": (refresh_leftovers_setup, refresh_act, refresh_leftovers_check, SHARE_FAULTS),
    "replication-refresh-staged": (staged_setup, refresh_act, refresh_check, SHARE_FAULTS),
    "replication-refresh-repeat": (repeat_setup, refresh_act, refresh_check, SHARE_FAULTS),
    "replication-refresh-notes-kept": (notes_kept_setup, refresh_act, notes_kept_check, SHARE_FAULTS),
    "replication-refresh-two-sets": (two_sets_setup, refresh_act, two_sets_check, SHARE_FAULTS),
    "replication-import": (import_setup, refresh_act, import_check, SHARE_FAULTS),
    "replication-import-failing": (import_failing_setup, refresh_act, import_check, SHARE_FAULTS),
    "log-rotation": (rotation_setup, rotation_act, rotation_check, {"VELMORA_FAULT_DIRS": "/opt/Velmora/log"}),
    "log-rotation-put-back": (put_back_setup, rotation_act, leftovers_check, {"VELMORA_FAULT_DIRS": "/opt/Velmora/log"}),
    "log-rotation-leftovers": (leftovers_setup, rotation_act, leftovers_check, {"VELMORA_FAULT_DIRS": "/opt/Velmora/log"}),
    "event-pull": (backlog_setup, channel_act_of("pull"), channel_check_of("pull"), EVENT_FAULTS),
    "event-add-leftovers": (spool_leftovers_setup, event_add_act, spool_leftovers_check, EVENT_FAULTS),
    "extent-copy": (extent_setup, extent_act, extent_check, SHARE_FAULTS),
    "extent-copy-unreadable-journal": (extent_old_journal_setup, extent_act, extent_old_journal_check, SHARE_FAULTS),
    "extent-copy-leftovers": (extent_leftovers_setup, extent_act, extent_leftovers_check, SHARE_FAULTS),
}
# The answers a road takes as success besides 0, for the power cut at each return: a deletion
# answered "recorded" is done when the LSU is next mounted.
PROMISES = {"delete-pending": ("0", RECORDED.strip(": ("))}
# Reach: "KIND PATH-PATTERN" entries, each a file the road really reads or writes (the code the road
# is for), that some counted call of that kind on a path the pattern names must meet (its * never
# crossing a "/"); a road whose clean pass meets none of one fails before any of its cases runs.
IMG = "/Velmora/127.0.0.11/OST_FS1/*/%s:" + DATE + ":velmora_ost_img"  # an image of A's LSU, by name
REACH = {
    "backup": ["write " + IMG % IMAGE], "restore": ["read " + IMG % IMAGE],
    "backup-cut": ["write " + IMG % IMAGE, "read " + IMG % IMAGE],
    "delete": ["unlink " + IMG % IMAGE, "write /Velmora/127.0.0.11/OST_FS1/*/ost_event/ost_delete"],
    "delete-pending": ["write " + PENDING_LIST],
    "delete-source-link": ["unlink /Velmora/127.0.0.11/OST_FS1/*/" + SOURCE_LINK, "unlink " + IMG % IMAGE],
    "delete-replay": ["read " + PENDING_LIST, "unlink " + IMG % IMAGE, "unlink " + PENDING_LIST],
    "images": ["readdir /Velmora/127.0.0.11/OST_FS1/*", "read " + IMG % IMAGE],
    "session": ["write /opt/Velmora/torv_store.txt.new", "rename /opt/Velmora/torv_store.txt"],
    "session-read": ["access /opt/Velmora/torv_store.txt", "read /opt/Velmora/torv_store.txt"],
    "event-add": ["write /Velmora/Velmora:127.0.0.1/events/3.evt", "rename /Velmora/Velmora:127.0.0.1/events/seq.high.*"],
    "event-add-leftovers": ["unlink " + EV_SPOOL + "seq.dat.tmp", "unlink " + EV_SPOOL + "seq.dat.tmp.*",
                            "write " + EV_SPOOL + "5.evt"],
    "event-push": ["read /Velmora/Velmora:127.0.0.1/events/10.evt"],
    "event-pull": ["read /Velmora/Velmora:127.0.0.1/events/10.evt"],
    "copy": ["read " + IMG % IM_IMAGE, "write /Velmora/127.0.0.11/OST_FS1/*/event/1.evt"],
    "copy-session": ["read " + IMG % IM_IMAGE, "readdir /Velmora/127.0.0.21/OST_FS9/*",
                     "readdir /Velmora/127.0.0.21/OST_FS9/*/event"],
    "replication-refresh": ["read /Velmora/127.0.0.22/OST_FS9/*/event/*_target.evt",
                            "rename /Velmora/Velmora:127.0.0.22/events/1.evt",
                            "rename /Velmora/Velmora:127.0.0.22/events/replicated_sets.txt"],
    "replication-refresh-leftovers": ["rename /Velmora/127.0.0.22/OST_FS9/*/event/" + MALFORMED_SET[2] + ".bad",
                                      "rename /Velmora/127.0.0.22/OST_FS9/*/event/" + UNREADABLE_SET[2] + ".bad",
                                      "unlink /Velmora/127.0.0.22/OST_FS9/*/event/" + STALE_SET[0]],
    "replication-refresh-staged": ["unlink " + STAGED_RECORD, "rename /Velmora/Velmora:127.0.0.22/events/1.evt"],
    "replication-refresh-notes-kept": ["read " + LEDGER, "rename " + LEDGER],
    "replication-refresh-repeat": ["read " + LEDGER, "unlink /Velmora/127.0.0.22/OST_FS9/*/event/*_target.evt"],
    "replication-refresh-two-sets": ["readdir /Velmora/127.0.0.22/OST_FS9/*/event",
                                     "rename /Velmora/Velmora:127.0.0.22/events/2.evt"],
    "extent-copy": ["read " + IMG % IMAGE, "rename /Velmora/127.0.0.21/OST_FS9/*/%s:%s:velmora_ost_img" % (IMAGE, DATE),
                    "unlink /Velmora/127.0.0.21/OST_FS9/*/.extent-copy-*", "rename " + RELATION_JOURNALS + "/*.txt"],
    "extent-copy-unreadable-journal": ["rename /Velmora/127.0.0.21/OST_FS9/*/%s:%s:velmora_ost_img" % (IMAGE, DATE),
                                       "rename " + LEGACY_JOURNAL + ".unreadable.*"],
    "replication-import": ["unlink " + FAILED_IMPORT_MARK, "unlink /Velmora/127.0.0.22/OST_FS9/*/event/" + IMPORT_SET[2]],
    "replication-import-failing": ["open " + FAILED_IMPORT_MARK],
    "extent-copy-leftovers": ["unlink /Velmora/127.0.0.21/OST_FS9/*/.extent-copy-*",
                              "rename /Velmora/127.0.0.21/OST_FS9/*/%s:%s:velmora_ost_img" % (IMAGE, DATE),
                              "unlink " + LEGACY_JOURNAL],
    "log-rotation": ["rename /opt/Velmora/log/Velmora.log.rotating", "rename /opt/Velmora/log/Velmora.log.1.gz",
                     "rename /opt/Velmora/log/Velmora.log.2.gz"],
    "log-rotation-put-back": ["unlink /opt/Velmora/log/Velmora.log.rotating.gz", "rename /opt/Velmora/log/Velmora.log",
                              "read /opt/Velmora/log/Velmora.log"],
    "log-rotation-leftovers": ["unlink /opt/Velmora/log/Velmora.log.3.gz", "unlink /opt/Velmora/log/Velmora.log.5.gz",
                               "rename /opt/Velmora/log/Velmora.log.rotating.gz.set-aside.*",
                               "rename /opt/Velmora/log/Velmora.log.1.gz"],
}
for _op in KEY_OPS:
    REACH["keys-" + _op] = ["read " + os.path.join(KEYDIR, "master.ksf"), "rename " + os.path.join(KEYDIR, "master.ksf")]
REACH["keys-export"] = ["read " + os.path.join(KEYDIR, "master.ksf"), "rename " + os.path.join(KEYDIR, "export.ksf")]
REACH["keys-register-stale-backup"] = REACH["keys-register"]
REACH["keys-start-stale-backup"] = ["read " + os.path.join(KEYDIR, "master.ksf"),
                                    "read " + os.path.join(KEYDIR, "backup.ksf")]
REACH["keys-erase"] = [kind + " " + os.path.join(KEYDIR, name) for kind, name in (
    ("open", "master.ksf.erase-asked"), ("rename", "master.ksf.erasing"), ("write", "master.ksf.erasing"),
    ("unlink", "master.ksf.erasing"), ("unlink", "master.ksf.erase-asked"))]
REACH["keys-erase-linked"] = ["rename " + os.path.join(KEYDIR, "master.ksf.erasing"),
                              "rename " + os.path.join(KEYDIR, "master.ksf.erase-kept"), "unlink " + LEFTOVER_LINK]
REACH["keys-start-after-cut-erase"] = ["stat " + os.path.join(KEYDIR, "master.ksf.erase-asked"),
                                       "unlink " + os.path.join(KEYDIR, "master.ksf.erase-asked")]
REACH["keys-register-after-erase"] = ["stat " + os.path.join(KEYDIR, "master.ksf.erased"),
                                      "read " + os.path.join(KEYDIR, "master.ksf.erased")]


# Roads whose act must answer failure (whose success would be a failure reported as success):
# the durability check has no success of theirs to judge.
ANSWERS_FAILURE = {"keys-erase-linked": "the store's bytes survive under a name that is not the store's",
                   "backup-cut": "the image was cut under its writer"}


def reach_missed(road, calls):
    """The reach entries of the road ("KIND PATH-PATTERN") that no counted call meets: a call of
    that kind on a path the pattern names (its * never crossing a "/")."""
    made = [c.split(" ", 2) for c in calls if c.count(" ") >= 2]
    missed = []
    for entry in REACH.get(road, []):
        kind, pattern = entry.split(" ", 1)
        if not any(f[0] == kind and kernel_calls.path_match(pattern, os.path.normpath(f[2])) for f in made):
            missed.append(entry)
    return missed


def clean_pass_broken(road, r, why):
    """Why a road's clean pass cannot stand as the reference of its cases ([] when it can): it
    failed its own check, its act reported failure (so no durability check runs on it), it misses a
    reach entry, or the kernel's trace saw no call on the watched paths (it proves nothing)."""
    if r is None or not r["held"]:
        return ["%s clean pass: %s" % (road, why or r["why"])]
    found = []
    if r.get("rc") != 0 and road not in ANSWERS_FAILURE:
        found.append("%s clean pass: the act reported failure (%s), so nothing it did is checked durable" % (road, r.get("rc")))
    missed = reach_missed(road, r["calls"])
    if missed:
        found.append("%s clean pass reaches no call of %s" % (road, "; ".join(missed)))
    if not r.get("kernel_seen"):
        found.append("%s clean pass: the kernel's trace shows no call on a watched path" % road)
    return found


for _op in KEY_OPS:
    ROADS["keys-" + _op] = (keys_setup, keys_act_of(_op), keys_check_of(_op), KEY_FAULTS)
# The other process's last backup write fails (it still reports its key stored): the master is ahead
# of the backup when this process checks the store before its change.
ROADS["keys-register-stale-backup"] = (keys_setup, keys_act_of("register", "rename 4 errno EIO"),
                                       keys_check_of("register"), KEY_FAULTS)
# A start on a store whose backup is behind its master (as a failed backup write leaves it)
ROADS["keys-start-stale-backup"] = (stale_backup_setup, keys_start_act, keys_start_check, KEY_FAULTS)
# The secure erase of the whole store, after the other process registered its key
ROADS["keys-erase"] = (keys_setup, keys_erase_act, keys_erase_check, KEY_FAULTS)
# The secure erase of a store whose master file has a second name outside the store
ROADS["keys-erase-linked"] = (linked_store_setup, keys_erase_linked_act, keys_erase_linked_check, KEY_FAULTS)
# A start after a secure erase cut short (its erase-asked record on disk)
ROADS["keys-start-after-cut-erase"] = (cut_erase_setup, keys_start_act, keys_start_after_cut_erase_check, KEY_FAULTS)
# A change by a process that loaded the store before the other process erased it
ROADS["keys-register-after-erase"] = (keys_setup, keys_after_erase_act, keys_after_erase_check, KEY_FAULTS)
reply_acts.register(sys.modules[__name__])  # a lost or late reply of the appliance (reply_acts.py)


# ---- one case, inside a sandbox ----

def names_below(dirs):
    """Every name below the watched folders (links not followed)."""
    found = []
    for top in dirs.split(":"):
        for folder, subdirs, files in os.walk(top):
            found += [os.path.normpath(os.path.join(folder, n)) for n in subdirs + files]
    return found


def merge_commands_trace(watched):
    """Puts the writes, flushes and renames of the commands the act ran (gzip, the command helper:
    seen only by the kernel) into the injector's trace, in the order of their times."""
    if not os.path.exists(scratch("times")):
        return  # the counted process never started: nothing to put in order
    timed = []
    for line in open(scratch("times")).read().splitlines():
        when, _, rest = line.partition(" ")
        timed.append((float(when), rest))
    merged = sorted(timed + kernel_calls.commands_trace(scratch("strace"), watched), key=lambda t: t[0])
    with open(scratch("trace"), "w") as f:
        f.write("".join(line + "\n" for _, line in merged))


CASE_SITES = "VELMORA_FAULTS_CASE_SITES"  # set: a case records the code of its act's calls that change a name


def judge(check, ctx, rc, out, result):
    """The road's check on what the act left. A check that raises fails the case: the act ran and
    its end state broke the check (the road's fault, a short verdict), so the result says the
    error came from the check ("error_from"), unlike an error before the act (set-up, sandbox:
    the machine's, no verdict)."""
    try:
        return check(ctx, rc, out)
    except Exception as e:
        result["error_from"] = "check"
        return False, "the check broke on what the act left: %s: %s" % (type(e).__name__, e)


def run_case(road, kind, n, act, err):
    if kind == "self-test":  # a planted bad end state that the road's check must report
        import self_test
        return self_test.run_plant(road, n)
    if kind.partition("@")[0] == reply_acts.KIND:
        return reply_acts.run_case(road, kind, n, act)
    setup, do, check, faults = ROADS[road]
    ctx = Ctx()
    ctx.notes["case"] = (kind, n, act)  # a check may ask what the act's fault was
    result = {"road": road, "kind": kind, "n": n, "act": act, "errno": err}
    setup(ctx)
    fault = dict(faults)
    if kind == "count":
        fault["VELMORA_FAULT_COUNTS"] = scratch("counts")
        fault["VELMORA_FAULT_TRACE"] = scratch("trace")
        fault["VELMORA_FAULT_CALLS"] = scratch("calls")
        fault["VELMORA_FAULT_TIMES"] = scratch("times")
        fault["VELMORA_FAULT_SITES"] = scratch("sites")
        result["before"] = names_below(faults["VELMORA_FAULT_DIRS"])
        TRACED["out"] = scratch("strace")
        mark = reply_acts.requests_mark(road, ctx)
        rc, out = do(ctx, fault)[:2]
        TRACED["out"] = None
        watched = kernel_calls.watcher(faults["VELMORA_FAULT_DIRS"], faults.get("VELMORA_FAULT_SKIP", ""))
        merge_commands_trace(watched)
        # what a power cut just after the act's return keeps depends on what stands now
        written = {os.path.normpath(l.split(" ")[-1]) for l in open(scratch("trace")).read().splitlines()}
        result["present"] = sorted(p for p in written if os.path.lexists(p))
        counts = {}
        for line in open(scratch("counts")):
            k, v = line.split()
            counts[k] = int(v)
        result.update(rc=rc, counts=counts, trace=open(scratch("trace")).read().splitlines(),
                      calls=open(scratch("calls")).read().splitlines(),
                      sites=sorted(set(open(scratch("sites")).read().splitlines())) if os.path.exists(scratch("sites")) else [])
        result["unseen"], result["kernel_seen"] = kernel_calls.unseen_calls(scratch("strace"), watched, result["calls"])
        result["command_calls"] = kernel_calls.command_calls(scratch("strace"), watched)
        replies, lines = reply_acts.replies_of_act(road, ctx, mark)
        counts.update(replies)
        result["calls"] += lines
        held, why = judge(check, ctx, rc, out, result)
        result.update(held=held, why=why)
        return result
    kind, _, match = kind.partition("@")  # KIND@TEXT: the Nth call of the kind on a path holding TEXT
    fault.update(VELMORA_FAULT_KIND=kind, VELMORA_FAULT_N=n, VELMORA_FAULT_ACT=act, VELMORA_FAULT_LOG=scratch("hit"))
    if act == POWER_CUT[0]:
        fault.update(VELMORA_FAULT_ACT="kill-after", VELMORA_FAULT_DURABLE=scratch("durable"))
        os.makedirs(scratch("durable"), exist_ok=True)
    if match:
        fault["VELMORA_FAULT_MATCH"] = match
    if err:
        fault["VELMORA_FAULT_ERRNO"] = err
    if kind == "fsync" and act == "errno":
        fault["VELMORA_FAULT_TRACE"] = scratch("trace")
    if os.environ.get(CASE_SITES):  # --sites: the places this case's act passes
        fault["VELMORA_FAULT_SITES"] = scratch("sites")
    rc, out = do(ctx, fault)[:2]
    result["rc"] = rc
    if CASE_SITES in os.environ:
        result["sites"] = sorted(set(open(scratch("sites")).read().splitlines())) if os.path.exists(scratch("sites")) else []
    result["hit"] = open(scratch("hit")).read().strip() if os.path.exists(scratch("hit")) else ""
    # the page cache hides a flush whose failure was ignored: judged from the act's own trace
    ignored = None
    if rc == 0 and "VELMORA_FAULT_TRACE" in fault and os.path.exists(scratch("trace")):
        ignored = ignored_flush(open(scratch("trace")).read().splitlines(), os.path.lexists)
    if act == POWER_CUT[0]:
        held, why, result["states"] = power_cut_check(ctx, check, rc, out, fault["VELMORA_FAULT_DIRS"], result)
        result.update(held=held, why=why)
        return result
    held, why = judge(check, ctx, rc, out, result)
    if ignored and held:
        held, why = False, "a failed flush of %s was followed by a success" % ignored
    result.update(held=held, why=why)
    return result


def power_cut_check(ctx, check, rc, out, dirs, result=None):
    """The road's check on each state a power cut right after the act's last call could leave
    (the watched folders rebuilt from the injector's record): (held, why, states built). The
    first state that fails its check ends the case. With VELMORA_POWER_CUT_CHECKED (the sweep,
    each run in a sandbox of its own) only one state whose digest that list lacks is checked
    (state_to_check, with VELMORA_POWER_CUT_SEEN), and `result` gets the digests of every state
    this run built ("state_keys") and the one it checked ("checked_state", None when all were checked already); with
    VELMORA_POWER_CUT_STATE=I only state I; with neither (a case by hand) every state in turn
    in this one sandbox."""
    import copy
    result = {} if result is None else result
    record = os.path.join(scratch("durable"), "record")
    if not os.path.exists(record):
        # no record is no state: the injector wrote none or the act's process never loaded it
        return False, "power cut: the act left no record (the injector never ran in its process): nothing checked", 0
    with open(record, errors="surrogateescape") as f:  # a name is bytes; the cut may end in a character
        text = f.read()
    tops = [d for d in dirs.split(":") if d]
    base, events = power_cut.read_record(text)
    written = power_cut.written_bytes(text, scratch("durable"))
    os.makedirs(scratch("durable-now"), exist_ok=True)
    now, where = power_cut.snapshot_now(tops, scratch("durable-now"))
    # another process's names as the act left them; a removal on an appliance's share for good
    built = power_cut.states(text, where, power_cut.on_a_share(tops))
    alone = int(os.environ.get(POWER_CUT_STATE, "0"))
    if alone > len(built):
        return False, "power cut: state %d not rebuilt, this run's act left only %d" % (alone, len(built)), len(built)
    # what a check may ask beside the state: the answers given before the cut, and the bytes
    # another process could read right before it (what it may have delivered)
    cut = {"answered": power_cut.answers(text),
           "shown": {path: now[ino][0] for path, ino in where.items()}}
    if POWER_CUT_CHECKED in os.environ:
        done = set(k for k in os.environ[POWER_CUT_CHECKED].split(",") if k)
        # the digest is of the state as built, not as rebuilt on disk: only the state checked
        # below is rebuilt (a refused one is refused in the run that checks it)
        keys = [power_cut_state_key(names, written, base, cut, rc, events, where) for _, names in built]
        result["state_keys"] = keys
        pick = state_to_check(keys, done, seen_counts(os.environ.get(POWER_CUT_SEEN, "")))
        result["checked_state"] = pick
        if pick is None:
            return True, "", len(built)
        alone = keys.index(pick) + 1
    for n, (label, names) in enumerate(built):
        if alone and n + 1 != alone:
            continue
        refused = power_cut.rebuild(names, written, base, scratch("durable"), now, tops)
        if refused:
            return False, "power cut, state %d of %d (%s): not rebuilt: %s" % (n + 1, len(built), label, refused), len(built)
        try:
            mine = copy.deepcopy(ctx)
        except Exception:
            mine = ctx
        mine.notes["power cut"] = cut
        held, why = judge(check, mine, rc, out, result)
        if not held:
            return False, "power cut, state %d of %d (%s): %s" % (n + 1, len(built), label, why), len(built)
    return True, "", len(built)


def state_to_check(keys, checked, seen):
    """The state a power-cut run checks (None: all its states were checked): of its states that no
    run checked yet, the one the fewest earlier runs built (`seen`: digest -> runs), one that no
    run built before first, then in the order built. A state most runs build comes again; one
    that only a rare timing builds may not, so it is checked while it is there."""
    todo = [k for k in keys if k not in checked]
    return min(todo, key=lambda k: seen.get(k, 0)) if todo else None  # ties: the first built


def seen_counts(text):
    """POWER_CUT_SEEN's value ("KEY:RUNS,...") as {digest: runs}; a malformed item counts as unseen."""
    seen = {}
    for item in text.split(","):
        key, _, runs = item.partition(":")
        if key and runs.isascii() and runs.isdigit():
            seen[key] = int(runs)
    return seen


def usual_moments(moments, runs, usual):
    """`usual` (a set, changed in place) with each moment that POWER_CUT_SHARE of a power-cut
    case's runs so far, and two at least, cut at ({moment: runs that cut there}, `runs` in all,
    POWER_CUT_RACING_RUNS at least: fewer tell no share); a moment once usual stays so, whatever
    share it has at a later run."""
    if runs >= POWER_CUT_RACING_RUNS:
        usual.update(m for m, n in moments.items() if n >= 2 and n >= POWER_CUT_SHARE * runs)
    return usual


def moments_checked(moments, checked, runs, usual):
    """Whether a power-cut case's runs so far ({moment: runs that cut there}, `runs` in all)
    checked what it must (`checked`: the states checked; `usual`: usual_moments). Every run at
    one moment: that moment whole, after POWER_CUT_LEAST_RUNS runs (a rare moment is seldom met
    three times running). Runs at several moments (a racing thread): every state any run built,
    after as many runs; or, after POWER_CUT_RACING_RUNS runs, every usual moment whole, and one
    at least: the moments that one run in five or more cuts at, one of which "after call N"
    names, are then checked, while a moment a rare timing made may keep states unchecked. A
    rarer moment (or rarer moments together) met at the first three runs, each whole by then, is
    taken for the act's only one."""
    if runs < POWER_CUT_LEAST_RUNS:
        return False
    seen = set().union(*moments)
    if seen <= checked:
        return True
    if len(moments) == 1 or runs < POWER_CUT_RACING_RUNS:
        return False
    return bool(usual) and all(m <= checked for m in usual)


def power_cut_state_key(names, written, base, cut, rc, events=(), shown_at=None):
    """The digest of a crash state's shape, the same in every run that builds that state: each
    folder's names with their type (folder, file, a file emptied or cut in its tail) and the file
    each holds, named the same in every run (a file of the act's start by its name then; one the
    act made by where it made it; its bytes by the flush that kept them: the injector numbers its
    copies in call order), the file that stood at each name right before the cut (`shown_at`:
    {path: inode}), the answers given before the cut, and the act's status. Not the bytes
    themselves, nor inode numbers: a session's token, a time stamp or a sandbox's inode differ at
    each run while the state is the same; nor a time stamp in a name the act made (`_run_free`).
    So two states whose files differ only in the bytes the act wrote at one flush are one state.
    Two runs' states with one digest are the same state, whatever their numbers."""
    import hashlib
    started = {ino: path for path, (kind, ino, _, _) in base.items()}
    made = {}
    for e in events:  # where the act made each file: its first name
        if e[0] in ("create", "mkdir") and len(e) >= 3 and e[2]:
            made.setdefault(e[2], e[1])
        elif e[0] in ("link", "rename") and len(e) >= 4 and e[3]:
            made.setdefault(e[3], e[2])

    def file_of(ino):
        if ino in started:
            where = "start " + started[ino]
        elif ino in made:
            where = "made " + _run_free(made[ino], base)
        else:
            where = "other"
        if ino in written:
            where += " flushed " + (os.path.basename(written[ino]) if written[ino] else "never")
        return where

    shape = [repr((rc, cut["answered"]))]
    for path, ino in sorted((shown_at or {}).items()):
        shape.append("\0shown\0%s\0%s" % (_run_free(path, base), file_of(ino)))
    for folder in sorted(names):
        shape.append("\0folder\0" + folder)
        for path, (ino, kind) in sorted(names[folder].items(), key=lambda e: (_run_free(e[0], base), e[0])):
            shape.append("\0%s\0%s\0%s" % (_run_free(path, base), kind, file_of(ino)))
    return hashlib.sha256("".join(shape).encode()).hexdigest()[:16]


def _run_free(path, base):
    """A name the act made, with each run of sixteen hex digits (a copy task's source link takes
    them at random) and each run of four digits or more (a time stamp, a process id in a
    temporary's name) as "#": the same name in every run. Names that stood at the act's start, and
    short numbers (an archive's), stay as they are."""
    if path in base:
        return path
    folder, name = os.path.split(path)
    return os.path.join(folder, re.sub(r"[0-9]{4,}", "#", re.sub(r"[0-9a-f]{16}", "#", name)))


def pinned_call(c, calls):
    """The power-cut case `c` (call N of a kind) with its call named by its path: ROAD KIND@=PATH K
    ACT ERRNO, the Kth call of the kind on exactly that path, as the road's clean pass made them
    (`calls`: its "KIND N PATH" lines). Another thread's calls on other paths then no longer move
    the cut: every run cuts after the same call of the thread that makes it (calls of one path
    from several threads still race). None when the case names its path already (KIND@TEXT), or
    the clean pass made no call N of that kind on a path."""
    kind, n = c[1], c[2]
    if "@" in kind or not n.isdigit():
        return None
    paths = call_paths(calls, kind)
    path = paths.get(int(n), "")
    if not path:
        return None
    k = sum(1 for m, p in paths.items() if m <= int(n) and p == path)
    return [c[0], "%s@=%s" % (kind, path), str(k), c[3], c[4]]


def call_paths(calls, kind):
    """The path of each call of `kind` ({N: PATH}) in a clean pass's "KIND N PATH" lines."""
    paths = {}
    for line in calls:
        f = line.split(" ", 2)
        if len(f) == 3 and f[0] == kind:
            paths[int(f[1])] = f[2]
    return paths


def power_cut_case(c, pinned=None):
    """A power-cut case, each of its states in a sandbox of its own (the set-up and the act again,
    the one state rebuilt, the check): a check changes more than the watched folders (a mount,
    the simulated appliance's addresses), so no state is checked after another. Stops at the
    first state that fails.
    The act is not the same at each run: another thread's calls (the spool's monitor reading
    seq.dat while the writer adds, a sign-in storing its token while an event is added) may come
    before the Nth call or after it, so the cut lands after another call, at another moment of
    the racing thread, and the run builds the states of that moment. States are therefore
    matched by what they hold (power_cut_state_key), never by their number, and a run's states
    together are the moment it cut at. Each run checks, of its own states that no run checked
    yet, the one the fewest earlier runs built (state_to_check). The case holds once its runs
    checked what moments_checked asks (the usual moments whole: usual_moments), each state in a
    run that built it, and none of the states checked on the way failed; the rare moments a
    racing thread makes are mostly the moments of the cuts before and after this one, and their
    states are checked only as their runs come. When that is not done within the states of its
    biggest moment + POWER_CUT_RUNS runs (POWER_CUT_MOST_RUNS at most), the case ends with no
    verdict, naming how many were left unchecked: no state failed, and the spread of the moments
    follows the machine's load (a racing thread's timing), so --retry-errors runs it again; it
    never completes the sweep, and CI takes it as short. A state whose check fails is a short
    verdict whatever the moments.
    `pinned` (pinned_call): the same case with its call named by its path, which each run then
    cuts after; the result still names the case by its call's number. A pinned run that held
    without reaching its call drops the pinning: the case starts again unpinned ("unpinned": the
    runs it took to see that)."""
    checked, total, r, why, unpinned, hit = set(), 0, None, "", 0, ""
    reached, missed = CutRuns(), CutRuns()
    while True:
        counts = dict(missed.seen)
        for k, n in reached.seen.items():
            counts[k] = counts.get(k, 0) + n
        r, why = sandboxed(pinned or c, CASE_LIMIT, {POWER_CUT_CHECKED: ",".join(sorted(checked)),
                                                     POWER_CUT_SEEN: ",".join("%s:%d" % e for e in sorted(counts.items()))})
        if r is not None and pinned:
            r = dict(r, kind=c[1], n=int(c[2]), pinned="%s %s" % (pinned[1], pinned[2]))
        total += 1
        if r is None or not r["held"]:
            return r, why
        if pinned and not r.get("hit"):
            # the pinned call never came (a name that holds a time or a process id, a racing
            # thread's call it made fewer times): the run checked the act's end, not the cut.
            # The case starts again as the Nth call, as the clean pass counted it.
            pinned, unpinned = None, total
            checked, reached, missed = set(), CutRuns(), CutRuns()
            continue
        keys = r.pop("state_keys", None)
        done = r.pop("checked_state", None)
        if not keys:
            return dict(r, held=False, why="power cut: run %d reported no state it built: nothing checked" % total), why
        if done is not None and done not in keys:
            return dict(r, held=False, why="power cut: run %d reported a state checked that it did not build" % total), why
        # a run that never reached its call (the act ended first) is no run of the cut once one
        # run did: its states are checked as they come, but the case is judged on the runs that cut
        (reached if r.get("hit") else missed).add(keys)
        hit = r.get("hit") or hit
        if done:
            checked.add(done)
        book = reached if reached.runs else missed
        extra = {"unpinned": unpinned} if unpinned else {}
        if reached.runs and missed.runs:
            extra["missed"] = missed.runs
        if moments_checked(book.moments, checked, book.runs, usual_moments(book.moments, book.runs, book.usual)):
            return dict(r, hit=hit, states=len(book.seen), runs=total, moments=len(book.moments),
                        unchecked=len(set(book.seen) - checked), **extra), why
        if total >= min(max(reached.most, missed.most) + POWER_CUT_RUNS, POWER_CUT_MOST_RUNS):
            return dict(r, hit=hit, held=False, states=len(book.seen), runs=total, moments=len(book.moments),
                        why="no verdict: power cut: the act differs between runs: its usual moments were not "
                            "all checked whole (%d of the %d states its %d runs built left unchecked)"
                        % (len(set(book.seen) - checked), len(book.seen), book.runs), **extra), why


class CutRuns:
    """What a power-cut case's runs of one sort (those that reached the cut, or those whose act
    ended first) built: each state's runs, each moment's runs, the usual moments, the runs, the
    biggest moment."""
    def __init__(self):
        self.seen, self.moments, self.usual, self.runs, self.most = {}, {}, set(), 0, 0

    def add(self, keys):
        for k in set(keys):
            self.seen[k] = self.seen.get(k, 0) + 1
        moment = frozenset(keys)
        self.moments[moment] = self.moments.get(moment, 0) + 1
        self.most = max(self.most, len(moment))
        self.runs += 1


def ignored_flush(trace, lexists):
    """The file whose flush failed ("fsync-failed PATH" in the act's trace) when the act went on
    to keep it: bytes written to it before the failure, or its renaming after it, and the file
    still there under its last name. None when the product retried: it wrote the file again
    after the failure (or removed it and made it anew) and a flush of it comes after its last
    write, under whatever name it then has; when the file is gone (abandoned); or when it is the
    plug-in's own log (a record is no answer). A flush with no write since the failure is no
    retry: the kernel may have dropped the failed pages and reports them clean."""
    trace = [" ".join([l.split(" ")[0]] + [os.path.normpath(x) for x in l.split(" ")[1:]]) for l in trace]
    failed = next((i for i, l in enumerate(trace) if l.startswith("fsync-failed ")), None)
    if failed is None:
        return None
    path = trace[failed].split(" ", 1)[1]
    if os.path.dirname(path) == "/opt/Velmora/log" and not path.endswith(".gz"):
        return None
    written = "write " + path in trace[:failed]
    name, renamed = path, False
    rewritten, flushed = False, False  # flushed: a flush came after the last write since the failure
    for line in trace[failed + 1:]:
        parts = line.split(" ")
        if parts[0] == "rename" and len(parts) == 3 and parts[1] == name:
            name, renamed = parts[2], True
        elif parts[0] in ("write", "unlink") and parts[1] == name:
            # unlinked: a file made later at the name is a new one, its bytes unflushed until a flush
            rewritten, flushed = True, False
        elif parts[0] == "fsync" and parts[1] == name and rewritten:
            flushed = True
    if rewritten and flushed:
        return None
    return path if (written or renamed) and lexists(name) else None


# ---- the publishing rule on a clean pass's trace ----

def publishing_faults(trace):
    """Renames in the trace that break the rule: the file renamed was written by this process and
    not flushed after its last write and before the rename, or no flush of the new name's folder
    follows the rename."""
    found = []
    trace = [" ".join([l.split(" ")[0]] + [os.path.normpath(x) for x in l.split(" ")[1:]]) for l in trace]
    for i, line in enumerate(trace):
        parts = line.split(" ")
        if parts[0] != "rename" or len(parts) != 3:
            continue
        old, new = parts[1], parts[2]
        last_write = max((j for j in range(i) if trace[j] == "write " + old), default=None)
        if last_write is not None and not any(trace[j] == "fsync " + old for j in range(last_write, i)):
            found.append(("file", new, "%s renamed to %s without a flush after its last write" % (old, new)))
        folder = os.path.dirname(new)
        if not any(trace[j] == "fsync " + folder for j in range(i + 1, len(trace))):
            found.append(("folder", new, "folder %s not flushed after %s was renamed to %s" % (folder, old, new)))
    return found


def durability_faults(trace, present, before):
    """A power cut right after a successful act: what the trace did not flush is lost. Each name
    still there after the act must be durable: the file flushed after its last write (an appended
    line too), and its folder flushed after the file was created under it (when it was not there
    before the act: `before`). [(what, name, why)]"""
    trace = [" ".join([l.split(" ")[0]] + [os.path.normpath(x) for x in l.split(" ")[1:]]) for l in trace]
    found = []
    for name in present:
        if os.path.dirname(name) == "/opt/Velmora/log" and not name.endswith(".gz"):
            continue  # the plug-in's own log: a record is no answer (its archives are published by rename)
        writes = [i for i, l in enumerate(trace) if l == "write " + name]
        if writes and not any(trace[j] == "fsync " + name for j in range(writes[-1], len(trace))):
            found.append(("file", name, "%s not flushed after its last write before the act returned" % name))
        # a new name that holds bytes (a lock file, never written, holds nothing to lose)
        creates = [i for i, l in enumerate(trace) if l == "create " + name] if writes and name not in before else []
        folder = os.path.dirname(name)
        if creates and not any(trace[j] == "fsync " + folder for j in range(creates[0], len(trace))):
            found.append(("folder", name, "folder %s not flushed after %s was created in it" % (folder, name)))
    return found


# ---- the whole sweep, outside the sandbox ----

def sandboxed(args, timeout, extra=None):
    argv = [os.path.join(ROOT, "testbed/sandbox"), "/usr/bin/python3", os.path.abspath(__file__), "--case"] + args
    env = dict(os.environ, VELMORA_FAULTS_BUILD=env_build(), **(extra or {}))
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         start_new_session=True, errors="replace")
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        p.communicate()
        return None, "no verdict within %d s (the case hangs)" % timeout
    for line in reversed(out.splitlines()):
        if line.startswith("{"):
            return json.loads(line), ""
    return None, "no verdict: %s" % (err or out)[-600:]


def counted_calls_text(road, r, why):
    """What --calls prints of a road's clean pass: its counted calls, the kernel's calls the
    injector did not count and the commands' calls; or why it has none (no verdict, or a case
    error in the set-up or the check, which records no call)."""
    if r is None or "calls" not in r:
        return "%s clean pass recorded no calls: %s" % (road, why or (r or {}).get("why", "no verdict"))
    return "\n".join(["%s %s" % (road, c) for c in r["calls"]] +
                     ["%s kernel-unseen %s %s %d" % (road, u[0], u[1], u[2]) for u in r.get("unseen", [])] +
                     ["%s command %s %s %s %d" % ((road,) + tuple(c)) for c in r.get("command_calls", [])])


def case_line(r):
    if r["road"] == "publish":
        return "publish %s %s" % (r["kind"], r["act"])
    return "%s %s %s %s%s" % (r["road"], r["kind"], r["n"], r["act"], (" " + r["errno"]) if r["errno"] else "")


def listed_line_reaches(line, calls):
    """Whether the case of a listed line ("ROAD KIND[@TEXT] N ACT [ERRNO]", or "KIND@=PATH": the
    calls on that path alone) names a call its road's clean pass made: a line whose N is past the
    count of its kind (on the paths holding TEXT) fails no call and so can never fall short.
    `calls`: the clean pass's "KIND N PATH" lines."""
    f = line.split()
    kind, _, text = f[1].partition("@")
    made = 0
    for c in calls:
        g = c.split(" ", 2)
        if len(g) != 3 or g[0] != kind:
            continue
        path = reply_acts.request_path(g[2]) if kind == reply_acts.KIND else g[2]
        if (path == text[1:]) if text.startswith("=") else (text in path):
            made += 1
    return int(f[2]) <= made


def read_known(path):
    """The case lines of the known-short list: "ROAD KIND N ACT [ERRNO] | the fault it stands for"."""
    found = []
    if os.path.exists(path):
        for line in open(path):
            case = line.split("|", 1)[0].split("#", 1)[0].strip()
            if case:
                found.append(" ".join(case.split()))
    return found


def run_self_test(roads, jobs):
    """Each road's planted bad end states (self_test.py), each in a sandbox: True when every
    road's check reported every one."""
    import self_test
    plants = [[rd, "self-test", str(i), "none", "-"] for rd in roads for i in range(len(self_test.PLANTS.get(rd, [])))]
    missing = [rd for rd in roads if rd not in self_test.PLANTS]
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        verdicts = list(pool.map(lambda c: sandboxed(c, CASE_LIMIT), plants))
    good = not missing
    for c, (r, why) in zip(plants, verdicts):
        what = r["act"] if r else "plant %s" % c[2]
        print("self-test %-26s %s: %s" % (c[0], what, ("reported (%s)" % r["why"][10:][:100]) if r and r["held"]
                                           else "NOT REPORTED: %s" % (why or r["why"])[:300]))
        good = good and bool(r and r["held"])
    for rd in missing:
        print("self-test %-26s no planted bad state" % rd)
    print("self-test: %s" % ("every planted state reported" if good else "FAILED"))
    return good


def read_known_unseen(path):
    """The known-unseen list: [(roads, class, path pattern, count)], from lines
    "ROAD[,ROAD...] CLASS PATH-PATTERN COUNT | why" (COUNT: the calls of that class on that path
    that the kernel saw beyond the injector's count, on each road named; the pattern's * never
    crosses a "/")."""
    known = []
    if os.path.exists(path):
        for line in open(path):
            f = line.split("|", 1)[0].split("#", 1)[0].split()
            if not f:
                continue
            if len(f) != 4 or not f[3].isdigit():
                raise ValueError("%s: not ROADS CLASS PATH COUNT: %s" % (path, line.strip()))
            known.append((tuple(f[0].split(",")), f[1], f[2], int(f[3])))
    return known


def unseen_verdict(unseen, known_path):
    """What the kernel's count says: each call no case can fail that the known-unseen list does not
    name exactly (road, class, path and count), and each listed entry that a road which ran no
    longer shows (the list can only shrink). unseen: road -> [(class, path, extra, text)]."""
    known = read_known_unseen(known_path)
    used, found = set(), []
    for rd in sorted(unseen):
        for cls, path, extra, text in unseen[rd]:
            match = [k for k in known if rd in k[0] and k[1] == cls and k[3] == extra
                     and kernel_calls.path_match(k[2], path)]
            used.update((rd, k) for k in match)
            if not match:
                found.append("unseen by the injector: %s %s %s, %d beyond its count (%s)" % (rd, cls, path, extra, text))
    total = sum(len(v) for v in unseen.values())
    print("kernel's count: %d (road, class, path) with calls on watched paths that the injector did not count "
          "(%d listed as known)" % (total, total - len(found)))
    for k in known:
        for rd in k[0]:
            if rd in unseen and (rd, k) not in used:
                found.append("listed as unseen in %s but not shown by %s (remove or mend it): %s %s %s %d" % (
                    os.path.basename(known_path), rd, ",".join(k[0]), k[1], k[2], k[3]))
    return found


def site_cases(unreached_path, jobs):
    """Runs the case of each listed place that only a failed call leads to (sites.py): {case line:
    (the site records of its act, or None when the case did not hold, and why)}."""
    import sites
    lines = sorted(set(sites.read_site_cases(unreached_path).values()))
    os.environ[CASE_SITES] = "1"
    try:
        with ThreadPoolExecutor(max_workers=jobs) as pool:
            cases = [c.split() + ["-"] * (5 - len(c.split())) for c in lines]
            verdicts = list(pool.map(lambda c: sandboxed(c, CASE_LIMIT + reply_acts.extra_seconds(c)), cases))
    finally:
        del os.environ[CASE_SITES]
    found = {}
    for line, (r, why) in zip(lines, verdicts):
        held = bool(r and r["held"])
        found[line] = (r.get("sites", []) if held else None, "" if held else (why or r["why"]))
    return found


def road_cases(rd, r, ci=False, first=0, kinds=None, path=None):
    """A road's cases ([ROAD, KIND, N, ACT, ERRNO or "-"]) from its clean pass `r`, by kind: every
    call of every kind (the whole sweep), or CI's first calls, the first `first`, only `kinds`, or
    only the calls on a path holding one of the texts of `path`."""
    cases = []
    for kind, acts in ACTS.items():
        if kinds and kind not in kinds:
            continue
        last = r["counts"].get(kind, 0)
        if ci:
            if kind not in CI_KINDS or rd in CI_CLEAN_PASS_ONLY:
                continue
            last = min(last, CI_FIRST)  # every act: a short write or a kill finds what an error does not
        elif first:
            last = min(last, first)
        paths = call_paths(r["calls"], kind)
        cut_at = range(1, last + 1)
        if kind in CHANGED_BY_SOME:  # the power cuts: after the first `last` calls that change something
            cut_at = sorted(call_paths(r["calls"], kind + "-change"))[:last]
        for n in sorted(set(range(1, last + 1)) | set(cut_at)):
            if path and not any(t in paths.get(n, "") for t in path):
                continue
            for act, err in acts:
                if act == POWER_CUT[0] and (n not in cut_at or ci and rd not in POWER_CUT_CI_ROADS):
                    continue
                if act != POWER_CUT[0] and n > last:
                    continue
                cases.append([rd, kind, str(n), act, err or "-"])
    if (not kinds or "write" in kinds) and not path and (not ci or rd in POWER_CUT_CI_ROADS):
        # the power cut right after the act's return: a call past the act's last one
        cases.append([rd, "write", str(r["counts"].get("write", 0) + 1), POWER_CUT[0], "-"])
    return cases


def listed_cases(rd, known_path, regressions_path):
    """The cases of `rd` that CI runs beyond its subset: the lines of the known-short list and of
    the regressions (their @TEXT and lasting forms), the reply acts', the lasting faults' and the
    power cuts'."""
    cases = []
    for line in read_known(known_path) + read_known(regressions_path):
        f = line.split()
        if f[0] == rd and f[1].split("@")[0] in ACTS:
            cases.append(f[:4] + [f[4] if len(f) > 4 else "-"])
    cases += [c for c in reply_acts.CI_CASES + LASTING_CASES + POWER_CUT_CASES if c[0] == rd]
    return cases


def whole_cases(rd, r, known_path, regressions_path):
    """A road's whole case list: every call of every kind and the listed cases, each once."""
    cases, seen = [], set()
    for c in road_cases(rd, r) + listed_cases(rd, known_path, regressions_path):
        if tuple(c) not in seen:
            seen.add(tuple(c))
            cases.append(c)
    return cases


def work_order(cases, seconds):
    """Cases from the road cheapest per case to the dearest (`seconds`: road -> its clean pass's
    time), within a road by kind: any prefix of a long sweep has whole kinds of the cheap roads."""
    kinds = list(ACTS)
    rank = {rd: i for i, rd in enumerate(sorted(seconds, key=lambda rd: (seconds[rd], rd)))}
    def order(c):
        kind = c[1].split("@")[0]
        return (rank.get(c[0], len(rank)), kinds.index(kind) if kind in kinds else len(kinds))
    return sorted(cases, key=order)


def main():
    ap = argparse.ArgumentParser(allow_abbrev=False)  # scripts/faults checks the ledger's options by their whole name
    ap.add_argument("--case", nargs=5, metavar=("ROAD", "KIND", "N", "ACT", "ERRNO"),
                    help='one case inside a sandbox; ERRNO "-" for a kill (kill-before, kill-after)')
    ap.add_argument("--ci", action="store_true")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--road", action="append")
    ap.add_argument("--known", default=KNOWN_SHORT)
    ap.add_argument("--known-unseen", default=os.path.join(ROOT, "testbed/faults/known_unseen.txt"))
    ap.add_argument("--regressions", default=REGRESSIONS)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--first", type=int, default=0, help="the first N calls of each kind only (0: all)")
    ap.add_argument("--kind", action="append", help="only these kinds")
    ap.add_argument("--path", action="append", help="only the calls on a path holding this text (in the clean pass)")
    ap.add_argument("--calls", action="store_true", help="print each road's counted calls and stop")
    ap.add_argument("--sites", action="store_true",
                    help="the places in the sources that create, rename or remove a file, each with the roads whose "
                         "act passes it; fails on one that none does (unless unreached_sites.txt names it)")
    ap.add_argument("--unreached-sites", default=os.path.join(ROOT, "testbed/faults/unreached_sites.txt"))
    ap.add_argument("--self-test", action="store_true",
                    help="only the planted bad end states each road's check must report (--ci runs them too)")
    ap.add_argument("--power-cut", action="store_true",
                    help="the clean passes only: what a power cut at each entry point's return keeps")
    ap.add_argument("--record", metavar="FILE",
                    help="append each case's verdict to this ledger as it ends, and skip the cases it already "
                         "holds for this tree (the whole sweep over several sittings)")
    ap.add_argument("--retry-errors", action="store_true",
                    help="with --record: run again the recorded cases that ended in a case error or no verdict")
    ap.add_argument("--table", metavar="FILE",
                    help="print the table of this tree's cases in the ledger and what is still missing; "
                         "exits 0 only when every case is there and held or listed as known short")
    a = ap.parse_args()
    if a.case:
        road, kind, n, act, err = a.case
        try:
            r = run_case(road, kind, int(n), act, "" if err == "-" else err)
        except Exception as e:  # the set-up broke before the act (a check that broke fails its case)
            r = {"road": road, "kind": kind, "n": int(n), "act": act, "errno": "" if err == "-" else err,
                 "held": False, "why": "case error: %s" % e, "error_from": "set-up"}
        print(json.dumps(r))
        return 0
    roads = a.road or list(ROADS)
    if (a.record or a.table) and (os.path.realpath(a.known) != os.path.realpath(KNOWN_SHORT)
                                  or os.path.realpath(a.regressions) != os.path.realpath(REGRESSIONS)):
        print("--record and --table take the tree's own lists (%s, %s): the lists decide the ledger's case lists "
              "and its table, --known and --regressions are refused" % (KNOWN_SHORT, REGRESSIONS), file=sys.stderr)
        return 2
    if a.list:
        print("\n".join(ROADS))
        return 0
    if a.table:
        book = ledger_mod.Ledger(a.table, ledger_mod.tree_digest(ROOT, env_build()), ledger_mod.head(ROOT))
        if book.refused:
            print("--table refused: " + book.refused, file=sys.stderr)
            return 2
        whole = ledger_mod.print_table(book, roads, read_known(a.known), case_line, partial=bool(a.road))
        return 0 if whole else 1
    ledger = None
    if a.record:
        if a.ci or a.first or a.path or a.calls or a.sites or a.self_test or a.power_cut:
            print("--record keeps the whole sweep: --road and --kind may limit a run, not --ci, --first, --path, "
                  "--calls, --sites, --self-test or --power-cut", file=sys.stderr)
            return 2
        refused = ledger_mod.refusal(ROOT, env_build())
        if refused:
            print("--record refused: " + refused, file=sys.stderr)
            return 2
        ledger = ledger_mod.Ledger(a.record, ledger_mod.tree_digest(ROOT, env_build()), ledger_mod.head(ROOT))
        held_by = ledger.hold_sitting()
        if held_by:
            print("--record refused: " + held_by, file=sys.stderr)
            return 2
        if ledger.other:
            print("%s: %d lines of another tree (kept, not used)" % (a.record, ledger.other), file=sys.stderr)
    start = time.time()
    if a.self_test:
        return 0 if run_self_test(roads, a.jobs) else 1
    if a.ci and not run_self_test(roads, a.jobs):
        return 1
    if (a.ci or a.power_cut) and not power_cut.self_test():
        return 1
    results, broken = [], []
    published = {}  # (flush, name) -> what broke the publishing rule ([]: it held)
    with ThreadPoolExecutor(max_workers=a.jobs) as pool:
        clean_seconds = {}
        def clean_pass(rd):
            began = time.time()
            verdict = sandboxed([rd, "count", "0", "none", "-"], 3 * CASE_LIMIT)
            clean_seconds[rd] = time.time() - began
            return verdict
        clean = dict(zip(roads, pool.map(clean_pass, roads)))
        cases = []
        sites_of = {}  # road -> the code of its calls that create, rename or remove a name
        unseen = {}  # road -> the kernel's calls the injector did not count: [(class, path, extra, text)]
        for rd in roads:
            r, why = clean[rd]
            if r is not None:
                sites_of[rd] = r.get("sites", [])
            if a.calls:  # the counted calls, also of a pass that is broken
                print(counted_calls_text(rd, r, why))
            if clean_pass_broken(rd, r, why):
                broken += clean_pass_broken(rd, r, why)
                continue
            if not rd.startswith("keys-") and not any(l.startswith(power_cut.RETURN + " ") for l in r["trace"]):
                # the host marks every entry point's return: without a mark no power cut is checked
                broken.append("%s clean pass marks no return: its power-cut check would check nothing" % rd)
                continue
            unseen[rd] = r.get("unseen", [])
            if a.calls or a.sites:
                continue
            # The publishing rule: one case per published name and flush, whichever roads publish it
            # (a road publishes some names only now and then: the addresses file when they change).
            for what, new, text in publishing_faults(r["trace"]):
                published.setdefault((what, new), []).append(text)
            # Durable before success: the same table, under "durable" (every clean pass that stands
            # reported success)
            for what, name, text in durability_faults(r["trace"], r.get("present", []), set(r.get("before", []))):
                published.setdefault(("durable " + what, name), []).append(text)
            for what, name, text in power_cut.faults(r["trace"], PROMISES.get(rd, ("0",))):  # a power cut at each return
                published.setdefault(("power-cut " + what, name), []).append("%s: %s" % (rd, text))
            if a.power_cut:
                continue
            for line in r["trace"]:
                if line.startswith("rename "):
                    new = os.path.normpath(line.split(" ")[2])
                    for what in ("file", "folder"):
                        published.setdefault((what, new), [])
            mine = road_cases(rd, r, a.ci, a.first, a.kind, a.path)
            if ledger:  # the road's whole list, the first recorded; --kind still limits
                whole = ledger.road_list(rd, whole_cases(rd, r, a.known, a.regressions))
                if whole != whole_cases(rd, r, a.known, a.regressions):
                    print("%s: this clean pass's counts give another case list than the ledger's; the ledger's "
                          "is kept" % rd, file=sys.stderr, flush=True)
                mine = [c for c in whole if not a.kind or c[1].split("@")[0] in a.kind]
            cases += mine
        if a.ci:  # the listed cases run too (known short: so that one that now holds is seen;
            # regressions: faults once found and fixed, which must keep holding)
            have = {tuple(c) for c in cases}
            for rd in roads:
                for c in listed_cases(rd, a.known, a.regressions) if clean[rd][0] is not None else []:
                    if tuple(c) not in have:
                        have.add(tuple(c))
                        cases.append(c)
        cases = work_order(cases, clean_seconds)
        if ledger:  # what the clean passes found broken, recorded before any case runs
            unseen_found = unseen_verdict(unseen, a.known_unseen)
            ledger.record_sitting(start, roads, broken + unseen_found,
                                  [(rd,) + tuple(u[:2]) for rd in sorted(unseen) for u in unseen[rd]])
            for (what, new), texts in sorted(published.items()):  # judged by the clean passes: recorded now
                if what != "file" or texts:
                    ledger.record(["publish", what, "", new, "-"], not texts, texts[0] if texts else "", 0)
            left = [c for c in cases if not ledger.done(c, a.retry_errors)]
            print("%d cases, %d of them in the ledger already" % (len(cases), len(cases) - len(left)),
                  file=sys.stderr, flush=True)
            cases = left
        else:
            print("%d cases" % len(cases), file=sys.stderr, flush=True)
        def one(c):
            began = time.time()
            if c[3] == POWER_CUT[0]:
                r, why = power_cut_case(c, pinned_call(c, (clean[c[0]][0] or {}).get("calls", [])))
            else:
                r, why = sandboxed(c, CASE_LIMIT + reply_acts.extra_seconds(c))
            if r is None or not r["held"]:  # as it happens, for a long sweep
                print("short: %s: %s%s" % (" ".join(c).replace(" -", ""), why or r["why"],
                                           " [pinned %s]" % r["pinned"] if r and r.get("pinned") else ""),
                      file=sys.stderr, flush=True)
            if ledger:
                ledger.record(c, bool(r and r["held"]), why or (r or {}).get("why", ""), time.time() - began,
                              (r or {}).get("hit", ""))
            return r, why
        for c, (r, why) in zip(cases, pool.map(one, cases)):
            if r is None:
                r = {"road": c[0], "kind": c[1], "n": int(c[2]), "act": c[3], "errno": "" if c[4] == "-" else c[4],
                     "held": False, "why": why}
            results.append(r)
    for (what, new), texts in sorted(published.items()):
        if what == "file" and not texts:
            continue  # a file flush is needed only for files written here; shown when missing
        results.append({"road": "publish", "kind": what, "n": "", "act": new, "errno": "", "held": not texts,
                        "why": texts[0] if texts else ""})
    for line in ledger_mod.table_lines(results, len(roads), time.time() - start):
        print(line)
    short = [r for r in results if not r["held"]]
    if ledger:
        print("ledger %s: see --table %s for the whole sweep of this tree" % (a.record, a.record))
    broken += unseen_found if ledger else unseen_verdict(unseen, a.known_unseen)
    if a.sites or (a.ci and set(roads) == set(ROADS)):  # CI's clean passes show the places too
        import sites
        if set(roads) != set(ROADS):
            broken.append("--sites needs every road (a place is passed by whichever road)")
        else:
            broken += sites.verdict(ROOT, sites_of, a.unreached_sites, site_cases(a.unreached_sites, a.jobs))
    for b in broken:
        print("BROKEN " + b)
    for r in short:
        print("SHORT %s: %s%s" % (case_line(r), r["why"], (" [hit " + r["hit"] + "]") if r.get("hit") else ""))
    if not a.ci:
        return 1 if short or broken else 0
    known = {c: 1 for c in read_known(a.known) if c.split()[0] in roads or c.startswith("publish ")}
    # A case whose fault was never reached (threads took another order on a loaded machine) proves
    # nothing either way: it is noted, not taken for a fix.
    unreached = {case_line(r) for r in results if r["held"] and r["road"] != "publish" and not r.get("hit")}
    ran = {case_line(r) for r in results} - unreached
    fell = {case_line(r) for r in short}
    # a "publish ..." line of the list may name its file with a pattern (a logic address in the path)
    import fnmatch
    for k in [k for k in known if k.startswith("publish ") and any(ch in k for ch in "*?[")]:
        hits = {c for c in fell if fnmatch.fnmatchcase(c, k)}
        fell = (fell - hits) | ({k} if hits else set())
    bad = False
    # A listed line that names no call of its road's clean pass is a check that cannot fail.
    for line in read_known(a.known) + read_known(a.regressions):
        f = line.split()
        if (f[0] in roads and f[1].split("@")[0] in ACTS and clean[f[0]][0] is not None
                and "calls" in clean[f[0]][0] and not listed_line_reaches(line, clean[f[0]][0]["calls"])):
            print("CI: listed case names no call its road makes (N past the count, or TEXT matches nothing): %s"
                  % line)
            bad = True
    for c in sorted(fell - set(known)):
        print("CI: fell short and not in %s: %s" % (os.path.basename(a.known), c))
        bad = True
    for c in sorted(set(known) - fell):
        if c in ran:
            print("CI: listed as short but now holds (remove it from the list): %s" % c)
            bad = True
        elif c in unreached:
            print("CI: note: the fault of the listed case %s was not reached in this run" % c)
        elif c.startswith("publish "):
            print("CI: note: %s was not published in this run" % c)
        else:
            print("CI: listed case not run: %s" % c)
            bad = True
    return 1 if bad or broken else 0


if __name__ == "__main__":
    sys.exit(main())
