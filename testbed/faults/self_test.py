"""The sweep's self-test: for each road, bad end states of the kind its invariant forbids, planted
after a clean act, that the road's check must report. A check that cannot fail proves nothing.

Each plant is (what it stands for, plant(ctx, rc, out) -> (rc, out)): it changes the files or the
answer the check sees; the check then runs as after a case.
"""
import glob
import os

import sweep as s


def _flip(path, at):
    """One byte of a file changed (a copy or a backup holding other bytes)."""
    with open(path, "r+b") as f:
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([(b[0] if b else 0) ^ 0xFF]))


def _image(appliance, fs, name):
    found = glob.glob(os.path.join(os.environ["VELMORA_TESTBED_STATE"], "appliance-*/fs", appliance, fs,
                                   name + ":" + s.DATE + ":velmora_ost_img"))
    if not found:
        raise RuntimeError("no image file of %s on %s/%s" % (name, appliance, fs))
    return found[0]


def _remove(pattern):
    found = glob.glob(pattern)
    if not found:
        raise RuntimeError("nothing to remove at " + pattern)
    for path in found:
        os.unlink(path)


def _replace_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def _corrupt_image(appliance, fs, name):
    def plant(ctx, rc, out):
        _flip(_image(appliance, fs, name), s.HEADER + 1000)
        return rc, out
    return plant


def _glue_delete_line(ctx, rc, out):
    path = os.path.join(s.share_dir(), "ost_event/ost_delete")
    _replace_bytes(path, (s.lines_of(path) or b"").rstrip(b"\n") + b"half-line")  # glued, no newline
    return rc, out


def _drop_pending_list(ctx, rc, out):
    _remove(s.PENDING_LIST)
    return rc, out


def _glue_pending_list(ctx, rc, out):
    _replace_bytes(s.PENDING_LIST, ("%s %s" % (s.IMAGE, s.DATE)).encode())  # a line without its end
    return rc, out


def _empty_answer(ctx, rc, out):
    return 0, "done\n"  # a success answer with an empty result


def _listed_twice(ctx, rc, out):
    answer, _, rest = out.partition(s.STDERR_MARK)
    line = [l for l in answer.splitlines() if l.startswith(s.IMAGE + " ")][:1]
    if not line:
        raise RuntimeError("the clean listing names no image")
    return 0, answer + line[0] + "\n" + s.STDERR_MARK + rest


def _odd_line(ctx, rc, out):
    answer, _, rest = out.partition(s.STDERR_MARK)
    return 0, answer + s.IMAGE + "_C1_F1 " + s.DATE + ": 2060001 (image lost)\n" + s.STDERR_MARK + rest


def _lose_credentials(ctx, rc, out):
    _remove("/opt/Velmora/credentials-A")
    return rc, out


def _new_plugin_key_store(ctx, rc, out):
    """The plug-in's key store made anew over the old one (the stored sessions' keys gone)."""
    for path in s.PLUGIN_KEY_STORE:
        _replace_bytes(path, b"a store made anew\n")
    return rc, out


def _break_key_store(ctx, rc, out):
    for name in ("master.ksf", "backup.ksf"):
        path = os.path.join(s.KEYDIR, name)
        if os.path.exists(path):
            _replace_bytes(path, b"")
    return rc, out


def _erased_bytes_kept(ctx, rc, out):
    """An erase reported done with the master's bytes left under the name it takes them out of use by."""
    if rc != 0:
        raise RuntimeError("the clean erase reported failure")
    _replace_bytes(os.path.join(s.KEYDIR, "master.ksf.erasing"), b"a store's bytes")
    ctx.notes["left"] = s.store_bytes_left()
    return rc, out


def _erase_failed_half_gone(ctx, rc, out):
    """An erase reported failed after which the store starts with the other process's key gone
    (the store written back by a process that missed the erase, say)."""
    if rc != 0:
        raise RuntimeError("the clean erase reported failure")
    s.key_driver("setup")  # a fresh store holding key 100 alone, the other process's 200 lost
    ctx.notes["left"] = s.store_bytes_left()
    return 1, out


def _written_through_second_name(ctx, rc, out):
    """The erase's overwrite gone through the store file's second name (its bytes zeroed)."""
    size = os.path.getsize(s.LINKED_STORE_NAME)
    with open(s.LINKED_STORE_NAME, "r+b") as f:
        f.write(b"\0" * size)
    return rc, out


def _made_through_leftover_link(ctx, rc, out):
    """The erase's open gone through the symbolic link at a store file taken out of use (a file made
    where the link points)."""
    with open(s.LEFTOVER_LINK_TARGET, "wb") as f:
        f.write(b"\0" * 4096)
    return rc, out


def _linked_erase_done(ctx, rc, out):
    """An erase answered done while the store's bytes survive under the second name."""
    return 0, out


def _cut_answered_done(ctx, rc, out):
    """A backup answered done although its image was cut under its writer (the cut confirmed)."""
    if "cut" not in ctx.notes:
        raise RuntimeError("the clean act's image was never cut: the plant stands for nothing")
    return 0, out


def _cut_never_came(ctx, rc, out):
    """A run whose image was never cut under its writer, answered as failed."""
    if "cut" not in ctx.notes:
        raise RuntimeError("the clean act's image was never cut: the plant stands for nothing")
    del ctx.notes["cut"]
    return rc if rc != 0 else 1, out


def _stale_backup_over_master(ctx, rc, out):
    """The start put the stale backup over the master: both files hold the backup's earlier bytes
    (key 200 lost; the clean start had brought the backup up to date)."""
    for name in ("master.ksf", "backup.ksf"):
        _replace_bytes(os.path.join(s.KEYDIR, name), ctx.notes["stale backup"])
    return rc, out


def _repeat_raised_again(ctx, rc, out):
    """The repeat of the one set raised as a second event: its note gone from the ledger and the
    set sent again, so the next refresh raises it."""
    _replace_bytes(s.LEDGER, b"")
    for name, data in ctx.notes["sent"].items():
        _replace_bytes(os.path.join(s.b_event_dir(), name), data)
    return rc, out


def _first_note_lost(ctx, rc, out):
    """The ledger left with the second set's note alone (the first set's, event 1's, lost)."""
    kept = [l for l in open(s.LEDGER, "rb").read().splitlines(True) if l.split(b" ")[1:2] != [b"1"]]
    _replace_bytes(s.LEDGER, b"".join(kept))
    return rc, out


def _keys_served_after_cut_erase(ctx, rc, out):
    """The start answered with the keys of the store whose erase was cut short."""
    return 0, "keys 100 200\n" + out


def _erased_store_back(ctx, rc, out):
    """The store the other process erased written back (key 100 there again)."""
    s.key_driver("setup")
    return rc, out


def _change_of_erased_done(ctx, rc, out):
    return rc, out.replace("register rc 283", "register rc 0")


def _event_twice(ctx, rc, out):
    first = [l for l in out.splitlines() if l.startswith("event ")]
    if not first:
        raise RuntimeError("the clean act delivered no event")
    return rc, out + "\n" + first[0] + "\n"


def _drop_event(server):
    def plant(ctx, rc, out):
        _remove(os.path.join("/Velmora", server, "events", "*.evt"))
        return rc, out
    return plant


def _sets_swapped(ctx, rc, out):
    """The two replicated sets' events in each other's place (the second set's raised first)."""
    first, second = (os.path.join(s.B_SPOOL, "%d.pld" % n) for n in (1, 2))
    with open(first, "rb") as a, open(second, "rb") as b:
        one, two = a.read(), b.read()
    _replace_bytes(first, two)
    _replace_bytes(second, one)
    return rc, out


def _drop_import_set(ctx, rc, out):
    """The set that asks for the import removed, and no import of the pool recorded."""
    for name in s.IMPORT_SET:  # gone already where the act imported the pool
        if os.path.exists(os.path.join(s.b_event_dir(), name)):
            os.unlink(os.path.join(s.b_event_dir(), name))
    s.nb_state(lambda st: [p.update(imported_images=[]) for p in st["pools"] if p["name"] == "DP_B"])
    return rc, out


def _leave_staging(ctx, rc, out):
    folder = os.path.dirname(s.extent_file("B", s.EXTENT_LSU))
    _replace_bytes(os.path.join(folder, ".extent-copy-planted"), b"left")
    return rc, out


def _unreadable_journal_lost(ctx, rc, out):
    """The unreadable old-form journal removed instead of set aside."""
    _remove(s.LEGACY_JOURNAL + ".unreadable.*")
    return rc, out


def _legacy_lines_left(ctx, rc, out):
    """The old-form journal's lines left where they were after their take-over."""
    _replace_bytes(s.LEGACY_JOURNAL, "".join(l + "\n" for l in ctx.notes["legacy lines"]).encode())
    return rc, out


def _live_temporary_removed(ctx, rc, out):
    _remove(ctx.notes["live"])
    return rc, out


def _kept_image_deleted(ctx, rc, out):
    _remove(_image("A", s.LSU, s.KEPT_IMAGE))
    return rc, out


def _remove_left_file(name):
    def plant(ctx, rc, out):
        folder = s.b_event_dir()
        _remove(os.path.join(folder, name + ("" if os.path.exists(os.path.join(folder, name)) else ".bad")))
        return rc, out
    return plant


def _cut_archive(ctx, rc, out):
    path = s.LOG + ".1.gz"
    data = open(path, "rb").read()
    os.chmod(path, 0o600)
    _replace_bytes(path, data[: len(data) // 2])
    return rc, out


def _drop_set_aside(ctx, rc, out):
    """The cut output a failed rotation left, gone instead of set aside."""
    _remove(os.path.join(os.path.dirname(s.LOG), "Velmora.log.rotating.gz.set-aside.*"))
    return rc, out


def _drop_kept_archive(ctx, rc, out):
    """An archive neither past the keep time nor at the count gone (archive 2, now archive 4)."""
    import gzip
    for path in glob.glob(s.LOG + ".*.gz"):
        if gzip.decompress(open(path, "rb").read()) == s.ARCHIVES[2]:
            os.unlink(path)
            return rc, out
    raise RuntimeError("no archive holds archive 2")


def _live_record_twice(ctx, rc, out):
    """A record the live log got after the killed rotation, put back twice."""
    with open(s.LOG, "ab") as f:
        f.write(b"live record %06d ........................................\n" % 0)
    return rc, out


def _failure_answer(ctx, rc, out):
    """The copy done on the target, answered as failed (a failed copy must leave nothing there)."""
    return 1, out + "\nplanted: the copy reported failed\n"


def _event_set_left_on_source(ctx, rc, out):
    """An event set on the source's share that no claim lists (no later copy removes it)."""
    folder = os.path.join(s.share_dir(), "event")
    os.makedirs(folder, exist_ok=True)
    _replace_bytes(os.path.join(folder, "9.evt"), b"a record no claim lists")
    return rc, out


PLANTS = {
    "backup": [("the image holds other bytes", _corrupt_image("A", s.LSU, s.IMAGE))],
    "backup-cut": [("a backup of an image cut under its writer answered done", _cut_answered_done),
                   ("a run whose image was never cut, answered as failed", _cut_never_came)],
    "restore": [("the image holds other bytes", _corrupt_image("A", s.LSU, s.IMAGE))],
    "delete": [("the deletion's line glued to a half line", _glue_delete_line)],
    "delete-source-link": [("the deletion's line glued to a half line", _glue_delete_line),
                           ("another image's source link removed",
                            lambda ctx, rc, out: (_remove(os.path.join(s.share_dir(), s.OTHER_SOURCE_LINK)), (rc, out))[1])],
    "delete-pending": [("the pending list missing after a recorded deletion", _drop_pending_list)],
    "delete-replay": [("the pending list's line without its end", _glue_pending_list),
                      ("an image whose deletion nobody recorded deleted", _kept_image_deleted)],
    "images": [("a success answer with an empty listing", _empty_answer),
               ("a success answer with the image's size wrong", lambda ctx, rc, out: (0, "%s %s 1 bytes\n" % (s.IMAGE, s.DATE))),
               ("a success answer listing the image twice", _listed_twice),
               ("a success answer with a line of no listing's shape", _odd_line)],
    "session": [("the server's credentials gone", _lose_credentials)],
    "session-read": [("the key store made anew under a run that stores nothing", _new_plugin_key_store)],
    "event-add": [("an event missing", _drop_event("Velmora:127.0.0.1"))],
    "event-add-leftovers": [("an event missing", _drop_event("Velmora:127.0.0.1")),
                            ("the temporary of a writer that still runs removed", _live_temporary_removed)],
    "event-push": [("an event delivered twice", _event_twice)],
    "event-pull": [("an event delivered twice", _event_twice)],
    "copy": [("the copy on the target holds other bytes", _corrupt_image("B", "OST_FS9", s.IM_IMAGE)),
               ("a copy reported failed with its image on the target", _failure_answer),
               ("an event set left on the source, claimed by nothing", _event_set_left_on_source)],
    "copy-session": [("the copy on the target holds other bytes", _corrupt_image("B", "OST_FS9", s.IM_IMAGE)),
                       ("a copy reported failed with its image on the target", _failure_answer),
                       ("an event set left on the source, claimed by nothing", _event_set_left_on_source)],
    "copy-queued": [("the copy on the target holds other bytes", _corrupt_image("B", "OST_FS9", s.IM_IMAGE)),
                      ("a copy reported failed with its image on the target", _failure_answer),
                      ("an event set left on the source, claimed by nothing", _event_set_left_on_source)],
    "replication-refresh": [("the replicated set's event missing", _drop_event("Velmora:127.0.0.22"))],
    "replication-refresh-staged": [("the replicated set's event missing", _drop_event("Velmora:127.0.0.22"))],
    "replication-refresh-repeat": [("the replicated set's event missing", _drop_event("Velmora:127.0.0.22")),
                                   ("the repeat of the one set raised as a second event", _repeat_raised_again)],
    "replication-refresh-notes-kept": [("the replicated sets' events missing", _drop_event("Velmora:127.0.0.22")),
                                       ("the first set's note lost beside the second's", _first_note_lost)],
    "replication-refresh-two-sets": [("the replicated set's event missing", _drop_event("Velmora:127.0.0.22")),
                                     ("the second set raised before the first", _sets_swapped)],
    "replication-import": [("the import's set gone with no import of the pool", _drop_import_set),
                           ("the replicated set's event missing", _drop_event("Velmora:127.0.0.22"))],
    "replication-import-failing": [("the import's set gone with no import of the pool", _drop_import_set)],
    "replication-refresh-leftovers": [("the replicated set's event missing", _drop_event("Velmora:127.0.0.22")),
                                      ("a malformed set's record lost", _remove_left_file(s.MALFORMED_SET[0])),
                                      ("a set still arriving removed", _remove_left_file(s.ARRIVING_SET[0]))],
    "extent-copy": [("a staging file left beside the target", _leave_staging)],
    "extent-copy-unreadable-journal": [("the unreadable old-form journal lost", _unreadable_journal_lost)],
    "extent-copy-leftovers": [("a staging file left beside the target", _leave_staging),
                              ("the old-form journal's lines left after their take-over", _legacy_lines_left)],
    "log-rotation": [("archive 1 cut in half", _cut_archive)],
    "log-rotation-put-back": [("archive 1 cut in half", _cut_archive),
                              ("a record of the live log put back twice", _live_record_twice)],
    "log-rotation-leftovers": [("archive 1 cut in half", _cut_archive),
                               ("the cut output lost instead of set aside", _drop_set_aside),
                               ("an archive kept by the count and the keep time lost", _drop_kept_archive)],
}
for _road in s.ROADS:
    if _road.startswith("keys-"):
        PLANTS[_road] = [("the key store's files emptied (every key gone)", _break_key_store)]
PLANTS["keys-erase"] = [("an erase reported done with the store's bytes left", _erased_bytes_kept),
                        ("an erase reported failed leaving half the store", _erase_failed_half_gone)]
PLANTS["keys-erase-linked"] = [("the erase written through a name that is not the store's", _written_through_second_name),
                               ("an erase answered done while the bytes survive", _linked_erase_done),
                               ("a file made through a link at a store file taken out of use", _made_through_leftover_link)]
PLANTS["keys-start-stale-backup"].append(("the stale backup put over the master", _stale_backup_over_master))
PLANTS["keys-start-after-cut-erase"] = [("a start after an erase cut short served the keys", _keys_served_after_cut_erase)]
PLANTS["keys-register-after-erase"] = [("the erased store written back", _erased_store_back),
                                       ("a change of the erased store reported done", _change_of_erased_done)]


def run_plant(road, index):
    """One plant inside a sandbox: the road's set-up, its act with no fault, the plant, the check.
    held (the self-test's verdict): the check reported the planted state."""
    setup, do, check, faults = s.ROADS[road]
    what, plant = PLANTS[road][index]
    ctx = s.Ctx()
    setup(ctx)
    rc, out = do(ctx, None)[:2]
    rc, out = plant(ctx, rc, out)
    ok, why = check(ctx, rc, out)
    return {"road": road, "kind": "self-test", "n": index, "act": what, "errno": "",
            "held": not ok, "why": "the check did not report it" if ok else "reported: " + why}
