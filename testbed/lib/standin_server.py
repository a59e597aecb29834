"""Stand-in server: runs the Python stand-in commands of one sandbox without starting an
interpreter per run.

  python3 -I -S standin_server.py READY_FD

started by the stand-in client (testbed/standin_client.c) on first use, listens on the abstract
socket of its mount namespace, then closes READY_FD. Each connection carries one run: the script, the
caller's umask, arguments and environment, and with them the caller's standard input, output and
error and working directory. The server forks; the child takes all of that over and runs the
script as its own interpreter would (as __main__, with sys.argv set), so a script behaves as when
started directly: same output, same exit status, same files, and os.execv replaces the child as
it would replace the process. The server sends the child's wait status back when the child ends,
and kills the child when the caller goes away first (killed at a time limit). Runs that only read
state (the NetBackup queries and the mount listing) run in the server itself, one at a time,
which costs no fork at all.

The server lives as long as its sandbox: it ends with the sandbox's PID namespace. It serves
callers of its own user only, and runs only the scripts of the stand-in folders bin/ and
netbackup/ of this test bed.
"""

import array
import builtins
import gc
import os
import selectors
import signal
import socket
import struct
import sys
import traceback

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.realpath(__file__))
TESTBED = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(TESTBED, "netbackup")]

# What the scripts import, loaded once here so that each run finds it loaded.
import contextlib  # noqa: E402,F401
import json  # noqa: E402,F401
import re  # noqa: E402,F401
import subprocess  # noqa: E402,F401
import mount_registry  # noqa: E402,F401
import nbstandin  # noqa: E402,F401
import testbed_common  # noqa: E402,F401

# The answer to a request the server does not serve (another user's, a script that is no stand-in
# or cannot be read): the caller then runs the script itself, with its own rights. Every other answer is the run's wait status as a decimal number.
RUN_IT_YOURSELF = b"run-it-yourself"
FDS_PER_RUN = 4
STANDIN_FOLDERS = {os.path.join(TESTBED, "bin"), os.path.join(TESTBED, "netbackup")}  # standard input, output, error, working directory
MAX_REQUEST = 16 << 20


_code = {}


def compiled(script):
    """The script's code, compiled once by the server so that no run compiles it again."""
    code = _code.get(script)
    if code is None:
        with open(script, "rb") as f:
            code = compile(f.read(), script, "exec")
        _code[script] = code
    return code


def trusted(conn):
    """Only callers of the server's own user may have it run anything (the socket is abstract,
    so any process of the machine could reach it)."""
    creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    _, uid, _ = struct.unpack("3i", creds)
    return uid == os.geteuid()


def is_standin(script):
    """Runs are limited to the stand-in commands of this test bed."""
    return os.path.dirname(os.path.realpath(script)) in STANDIN_FOLDERS


def receive_request(conn):
    """(fields, fds) of one run; None when the caller sent no whole request."""
    data, ancdata, _, _ = conn.recvmsg(1 << 16, socket.CMSG_SPACE(FDS_PER_RUN * 4))
    fds = array.array("i")
    for level, kind, payload in ancdata:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
    fds = list(fds)
    if len(data) < 4 or len(fds) != FDS_PER_RUN:
        for fd in fds:
            os.close(fd)
        return None
    (size,) = struct.unpack("=I", data[:4])
    body = bytearray(data[4:])
    while len(body) < size and size <= MAX_REQUEST:
        chunk = conn.recv(min(1 << 20, size - len(body)))
        if not chunk:
            break
        body += chunk
    if len(body) != size:
        for fd in fds:
            os.close(fd)
        return None
    fields = bytes(body).split(b"\0")[:-1]
    return fields, fds


class Run:
    """One run as the caller asked for it."""

    def __init__(self, fields, fds):
        self.script = os.fsdecode(fields[0])
        self.umask = int(fields[1], 8)
        argc = int(fields[2])
        self.argv = [os.fsdecode(a) for a in fields[3:3 + argc]] or [self.script]
        self.environment = fields[3 + argc:]
        self.fds = fds

    def reads_only(self):
        """True for the runs that change no state: the NetBackup queries and the mount listing.
        They run in the server itself, which costs no fork."""
        name = os.path.basename(self.script)
        if name == "nbdevquery":
            return True
        return name == "mount" and self.argv[1:] in ([], ["-l"], ["--show-labels"])

    def take_over(self):
        """Makes this process the caller's: its standard streams, folder, umask, environment."""
        for target, fd in enumerate(self.fds[:3]):
            os.dup2(fd, target)
        os.fchdir(self.fds[3])
        os.umask(self.umask)
        os.environ.clear()
        for entry in self.environment:
            key, _, value = entry.partition(b"=")
            if key:
                os.environb[key] = value
        sys.argv = list(self.argv)
        sys.path.insert(0, os.path.dirname(self.script))

    def execute(self):
        """Runs the script as its interpreter would; returns the exit status."""
        status = 1
        try:
            exec(compiled(self.script), {"__name__": "__main__", "__file__": self.script,
                                         "__builtins__": builtins})
            status = 0
        except SystemExit as e:
            if e.code is None:
                status = 0
            elif isinstance(e.code, int):
                status = e.code & 0xFF
            else:
                sys.stderr.write("%s\n" % e.code)
                status = 1
        except BaseException:  # as the interpreter would: the trace on standard error
            traceback.print_exc()
            status = 1
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        except BaseException:
            status = status or 120
        return status

    def close(self):
        for fd in self.fds:
            os.close(fd)


def run_in_child(run):
    """In the forked child: becomes the caller's run of the script; never returns."""
    status = 1
    try:
        run.take_over()
        for fd in run.fds:
            if fd > 2:
                os.close(fd)
        status = run.execute()
    finally:
        os._exit(status)


def run_in_place(run):
    """Runs the script in the server and puts the server back as it was; returns a wait status."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved_fds = [os.dup(fd) for fd in (0, 1, 2)]
    saved_cwd = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    saved_environment = dict(os.environb)
    saved_path, saved_argv, saved_umask = list(sys.path), sys.argv, os.umask(0o022)
    os.umask(saved_umask)
    try:
        run.take_over()
        status = run.execute()
    finally:
        for target, fd in enumerate(saved_fds):
            os.dup2(fd, target)
            os.close(fd)
        os.fchdir(saved_cwd)
        os.close(saved_cwd)
        os.umask(saved_umask)
        os.environ.clear()
        os.environb.update(saved_environment)
        sys.path[:], sys.argv = saved_path, saved_argv
        run.close()
    return status << 8


def answer(conn, text):
    try:
        conn.sendall(text)
    except OSError:
        pass  # the caller is gone
    conn.close()


def serve(listener):
    selector = selectors.DefaultSelector()
    wake_read, wake_write = socket.socketpair()
    wake_read.setblocking(False)
    wake_write.setblocking(False)
    signal.set_wakeup_fd(wake_write.fileno())
    signal.signal(signal.SIGCHLD, lambda *_: None)
    selector.register(listener, selectors.EVENT_READ, "listen")
    selector.register(wake_read, selectors.EVENT_READ, "child")
    running = {}  # pid -> connection of the caller
    while True:
        for key, _ in selector.select():
            if key.data == "listen":
                conn, _ = listener.accept()
                request = receive_request(conn)
                if request is None:
                    conn.close()
                    continue
                try:
                    if not trusted(conn):
                        raise ValueError("another user's request")
                    run = Run(*request)
                    if not is_standin(run.script):
                        raise ValueError("not a stand-in")
                    compiled(run.script)
                except (OSError, SyntaxError, ValueError, IndexError):
                    for fd in request[1]:
                        os.close(fd)
                    answer(conn, RUN_IT_YOURSELF)
                    continue
                if run.reads_only():
                    answer(conn, b"%d" % run_in_place(run))
                    continue
                sys.stdout.flush()
                sys.stderr.flush()
                # A forked child copies each page it writes to; keeping the collector off those
                # pages makes a run several times cheaper.
                gc.freeze()
                pid = os.fork()
                if pid == 0:
                    gc.disable()
                    signal.set_wakeup_fd(-1)
                    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
                    selector.close()
                    listener.close()
                    wake_read.close()
                    wake_write.close()
                    for other in running.values():
                        if other is not None:
                            other.close()
                    conn.close()
                    run_in_child(run)
                run.close()
                running[pid] = conn
                selector.register(conn, selectors.EVENT_READ, pid)
            elif key.data == "child":
                try:
                    while wake_read.recv(512):
                        pass
                except BlockingIOError:
                    pass
                while running:
                    try:
                        pid, status = os.waitpid(-1, os.WNOHANG)
                    except ChildProcessError:
                        break
                    if pid == 0:
                        break
                    conn = running.pop(pid, None)
                    if conn is None:
                        continue  # its caller went away
                    selector.unregister(conn)
                    answer(conn, b"%d" % status)
            else:
                # The caller went away (or sent more than it should): its run ends with it.
                pid = key.data
                try:
                    gone = key.fileobj.recv(1, socket.MSG_DONTWAIT) == b""
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    os.kill(pid, signal.SIGKILL)
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
                    running[pid] = None


def address():
    """The abstract socket of this mount namespace's server (as standin_client.c makes it)."""
    return "\0velmora-standin-" + os.readlink("/proc/self/ns/mnt")


def main(argv):
    ready_fd = int(argv[1])
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        listener.bind(address())
    except OSError:
        return 1  # another caller's server took the address first
    listener.listen(64)
    os.close(ready_fd)
    serve(listener)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
