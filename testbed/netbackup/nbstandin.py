"""Stand-ins for the NetBackup administration commands nbdevquery, nbdevconfig, bpimport and
bpimage. testbed/sandbox links them into /usr/openv/netbackup/bin/admincmd/.

Each run appends its argument vector to calls.log of the test-bed state directory and works on
one state file, netbackup.json there (VELMORA_NB_STATE names another):

  {"pools": [{"name": "DP_A", "stype": "Velmora", "server": "127.0.0.11",
              "volumes": [{"name": "OST_FS1", "status": "UP",
                           "capacity_gb": 100.0, "free_gb": 90.0}],
              "pending_images": ["text lines that bpimport -PM prints"],
              "imported_images": [], "db_info_runs": 0}],
   "backups": ["backup ids that bpimage -deletecopy knows"], "expired": [],
   "output": {"listdp": "...", "listdv": "...", "query": "...", "bpimport_pm": "...",
              "bpimage": "..."}}

Two more members script bpimport: "bpimport_exit" (a number) makes every bpimport run exit
with it, changing nothing; as an object ({"catalogue": n, "preview": n, "import": n}, members
left out exit as usual) it does so for the runs of that phase only (-create_db_info, -PM, the
import itself); "bpimport_hold" (a path) makes every bpimport run wait, before it
takes the state, for as long as that file exists (other stand-in runs go on meanwhile);
"bpimport_outlives" (a path) makes every bpimport run clear its parent-death signal, as a
program that resets it could, and then create that file: such a run outlives a killed caller.

Missing members take the defaults shown ("stype" "Velmora", "status" "UP"). An "output" entry
replaces what that command form prints, byte for byte, to script odd outputs (empty, short lines,
no line feed at the end). Listings separate their columns with runs of blanks and carry more
fields after the ones the plug-in reads, as the real listings do.
"""

import ctypes
import os
import sys
import time

import testbed_common as common

USAGE_ERROR = 1
NOT_FOUND = 227  # NetBackup's "no entity was found"
PR_SET_PDEATHSIG = 1


def state_file():
    return os.environ.get("VELMORA_NB_STATE") or common.state_path("netbackup.json")


def parse_options(args, flags, valued):
    """Options as {name: value or True}; None for an unknown or incomplete option."""
    opts = {}
    i = 0
    while i < len(args):
        a = args[i]
        if a in flags:
            opts[a] = True
            i += 1
        elif a in valued and i + 1 < len(args):
            opts[a] = args[i + 1]
            i += 2
        else:
            return None
    return opts


def pools_of(state, stype):
    return [p for p in state.get("pools", []) if p.get("stype", "Velmora") == stype]


def find_volume(state, stype, pool_name, volume_name):
    for pool in pools_of(state, stype):
        if pool.get("name") == pool_name:
            for volume in pool.get("volumes", []):
                if volume.get("name") == volume_name:
                    return pool, volume
    return None, None


def find_pool(state, stype, pool_name):
    for pool in pools_of(state, stype):
        if pool.get("name") == pool_name:
            return pool
    return None


def figures(volume):
    cap = float(volume.get("capacity_gb", 100.0))
    free = float(volume.get("free_gb", 90.0))
    pct = int(round(100 * (cap - free) / cap)) if cap > 0 else 0
    return cap, free, pct


def usage(text):
    sys.stderr.write("%s\n" % text)
    return USAGE_ERROR


def nbdevquery(args, state):
    opts = parse_options(args, {"-listdp", "-listdv", "-U"}, {"-stype", "-dp", "-dv"})
    if not opts or "-stype" not in opts or ("-listdp" in opts) == ("-listdv" in opts):
        return usage("usage: nbdevquery -listdp|-listdv -stype TYPE [-dp POOL -dv VOLUME -U]")
    stype = opts["-stype"]
    out = state.get("output", {})
    if "-listdp" in opts:
        if "listdp" in out:
            sys.stdout.write(out["listdp"])
            return 0
        for pool in pools_of(state, stype):
            volumes = pool.get("volumes", [])
            cap = sum(figures(v)[0] for v in volumes)
            free = sum(figures(v)[1] for v in volumes)
            pct = int(round(100 * (cap - free) / cap)) if cap > 0 else 0
            print("V7.5 %-16s %3d %10.2f %10.2f %3d  98  80 0 %s"
                  % (pool["name"], len(volumes), cap, free, pct, pool.get("server", "")))
        return 0
    if "-dp" in opts or "-dv" in opts or "-U" in opts:
        if not ("-dp" in opts and "-dv" in opts and "-U" in opts):
            return usage("usage: nbdevquery -listdv -stype TYPE -dp POOL -dv VOLUME -U")
        if "query" in out:
            sys.stdout.write(out["query"])
            return 0
        pool, volume = find_volume(state, stype, opts["-dp"], opts["-dv"])
        if volume is None:
            sys.stderr.write("Disk volume %s does not exist in disk pool %s\n"
                             % (opts["-dv"], opts["-dp"]))
            return NOT_FOUND
        cap, free, pct = figures(volume)
        status = volume.get("status", "UP")
        up = status == "UP"
        for key, value in (("Disk Pool Name", pool["name"]), ("Disk Type", stype),
                           ("Disk Volume Name", volume["name"]), ("Disk Media ID", "@aaaab"),
                           ("Total Capacity (GB)", "%.2f" % cap), ("Free Space (GB)", "%.2f" % free),
                           ("Use%", str(pct)), ("Status", status),
                           ("Flag", "ReadOnWrite"), ("Flag", "AdminUp" if up else "AdminDown"),
                           ("Flag", "InternalUp" if up else "InternalDown"),
                           ("Num Read Mounts", "0"), ("Num Write Mounts", "1"),
                           ("Cur Read Streams", "0"), ("Cur Write Streams", "0")):
            print("%-19s : %s" % (key, value))
        return 0
    if "listdv" in out:
        sys.stdout.write(out["listdv"])
        return 0
    for pool in pools_of(state, stype):
        for volume in pool.get("volumes", []):
            cap, free, pct = figures(volume)
            print("V7.5 %-16s %-10s %-24s %10.2f %10.2f %3d   1 0 0 0 0"
                  % (pool["name"], stype, volume["name"], cap, free, pct))
    return 0


def nbdevconfig(args, state):
    opts = parse_options(args, {"-changestate"}, {"-stype", "-dp", "-dv", "-state"})
    if not opts or set(opts) != {"-changestate", "-stype", "-dp", "-dv", "-state"}:
        return usage("usage: nbdevconfig -changestate -stype TYPE -dp POOL -dv VOLUME -state STATE")
    new_state = {"RESET": "UP", "UP": "UP", "DOWN": "DOWN"}.get(opts["-state"])
    if new_state is None:
        return usage("nbdevconfig: invalid state %s" % opts["-state"])
    _, volume = find_volume(state, opts["-stype"], opts["-dp"], opts["-dv"])
    if volume is None:
        sys.stderr.write("Disk volume %s does not exist in disk pool %s\n"
                         % (opts["-dv"], opts["-dp"]))
        return NOT_FOUND
    volume["status"] = new_state
    return 0


def bpimport(args, state):
    opts = parse_options(args, {"-create_db_info", "-PM"}, {"-stype", "-dp"})
    if not opts or "-stype" not in opts or "-dp" not in opts or len(opts) > 3:
        return usage("usage: bpimport [-create_db_info | -PM] -stype TYPE -dp POOL")
    pool = find_pool(state, opts["-stype"], opts["-dp"])
    out = state.get("output", {})
    scripted = state.get("bpimport_exit")
    if isinstance(scripted, dict):
        phase = "catalogue" if "-create_db_info" in opts else "preview" if "-PM" in opts else "import"
        scripted = scripted.get(phase)
    if scripted:
        sys.stderr.write("bpimport failed as scripted\n")
        return int(scripted)
    if "-PM" in opts and "bpimport_pm" in out:
        sys.stdout.write(out["bpimport_pm"])
        return 0
    if pool is None:
        sys.stderr.write("Disk pool %s does not exist\n" % opts["-dp"])
        return NOT_FOUND
    if "-create_db_info" in opts:
        pool["db_info_runs"] = pool.get("db_info_runs", 0) + 1
    elif "-PM" in opts:
        for line in pool.get("pending_images", []):
            print(line)
    else:
        pool.setdefault("imported_images", []).extend(pool.get("pending_images", []))
        pool["pending_images"] = []
    return 0


def bpimage(args, state):
    opts = parse_options(args, set(), {"-deletecopy", "-backupid"})
    if not opts or set(opts) != {"-deletecopy", "-backupid"}:
        return usage("usage: bpimage -deletecopy COPY -backupid BACKUPID")
    out = state.get("output", {})
    if "bpimage" in out:
        sys.stdout.write(out["bpimage"])
        return 0
    backups = state.get("backups", [])
    backup_id = opts["-backupid"]
    if backup_id not in backups:
        # Printed on standard output: the plug-in counts any output as a failed expiry.
        print("no entity was found for backup id %s" % backup_id)
        return NOT_FOUND
    backups.remove(backup_id)
    state.setdefault("expired", []).append(backup_id)
    return 0


COMMANDS = {"nbdevquery": nbdevquery, "nbdevconfig": nbdevconfig, "bpimport": bpimport,
            "bpimage": bpimage}


def outlive_caller(mark):
    """No signal when the parent dies (the command helper sets SIGKILL), then `mark` created."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG, 0)")
    with open(mark, "w"):
        pass


def hold_bpimport(path):
    """Waits while the file that netbackup.json's "bpimport_hold" names exists (state unlocked),
    after clearing the parent-death signal when "bpimport_outlives" says so."""
    with common.locked(path):
        state = common.read_json(path, {})
    hold = state.get("bpimport_hold")
    if state.get("bpimport_outlives"):
        outlive_caller(state["bpimport_outlives"])
    while hold and os.path.exists(hold):
        time.sleep(0.02)


def run(name, argv):
    common.log_call(name, argv)
    path = state_file()
    if name == "bpimport":
        hold_bpimport(path)
    with common.locked(path):
        state = common.read_json(path, {})
        status = COMMANDS[name](argv[1:], state)
        if status == 0 and name != "nbdevquery":
            common.write_json(path, state)
    sys.stdout.flush()
    return status
