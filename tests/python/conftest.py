"""Fixtures that start the real tarvic with its control API on.

``link`` is a running tarvic (``--return`` on, so both links and the flows
are there) on free loopback ports, already answering on its control API:

    def test_outage(link):
        link.down(for_ms=300)
        link.sender.send(b"x")
        ...

It is a tarvic_control.Control with the run's sockets beside it: ``sender``
(connected to tarvic's receive port) and ``receiver`` (bound where tarvic
sends). ``start_link(*options, control=..., token=...)`` starts others, for
a Unix socket or a token. At the end each gets ``quit`` on its console and
must end by itself with status 0 (it is killed after a timeout, and the test
fails).

The binary is TARVIC_BINARY (CTest sets it). A binary that refuses
``--control`` ends the session at once with status 77, which CTest counts
as skipped.
"""

import ctypes
import os
import re
import select
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

# CTest puts tools/ on PYTHONPATH; a bare "pytest tests/python" finds it here.
sys.path.append(str(Path(__file__).resolve().parents[2] / "tools"))
from tarvic_control import Control  # noqa: E402

SKIP_STATUS = 77
START_TIMEOUT = 5.0
END_TIMEOUT = 5.0
_BANNER_LINE = re.compile(r"^control API\s*:\s*(\S+)\s*$")


# ---------------------------------------------------------------------------
# A network of the tests' own: tarvic resolves the machine's name and its
# defaults at start-up, and a lookup must never leave the machine. Done once,
# at import, while the process still has a single thread (a new user
# namespace needs that).

_CLONE_NEWUSER = 0x10000000
_CLONE_NEWNET = 0x40000000
_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1


def _write(path, text):
    with open(path, "w", encoding="ascii") as f:
        f.write(text)


def _loopback_up():
    import fcntl
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, _SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, _SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | _IFF_UP))


def _enter_private_network():
    """True when the process now has a network of its own, loopback up."""
    libc = ctypes.CDLL(None, use_errno=True)
    if os.geteuid() == 0 and libc.unshare(_CLONE_NEWNET) == 0:
        pass
    else:
        uid, gid = os.geteuid(), os.getegid()
        if libc.unshare(_CLONE_NEWUSER | _CLONE_NEWNET) != 0:
            return False
        try:
            _write("/proc/self/setgroups", "deny")
        except OSError:
            pass
        _write("/proc/self/uid_map", "0 %d 1" % uid)
        _write("/proc/self/gid_map", "0 %d 1" % gid)
    try:
        _loopback_up()
    except OSError:
        return False
    return True


PRIVATE_NETWORK = _enter_private_network()


# ---------------------------------------------------------------------------
# Ports and processes

def _free_udp_ports(count):
    """count loopback ports that no socket holds, all held while chosen so
    they differ. In the tests' own network nothing else takes one before
    tarvic binds it."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


class _Drain(threading.Thread):
    """Reads a pipe to its end, so tarvic never waits on a full one, and
    keeps the text for the messages of a failed test."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self._pipe = pipe
        self._chunks = []
        self.start()

    def run(self):
        for chunk in iter(lambda: os.read(self._pipe.fileno(), 65536), b""):
            self._chunks.append(chunk)

    def text(self):
        return b"".join(self._chunks).decode("utf-8", errors="replace")


class NoControlAPI(Exception):
    """The binary ended at start-up on --control: it has no control API."""


class RunningLink(Control):
    """A tarvic that runs, driven through its control API.

    ``sender`` and ``receiver`` are UDP sockets on loopback: what ``sender``
    sends reaches tarvic's receive port, and what tarvic relays reaches
    ``receiver``. ``ports`` holds tarvic's receive and send ports.
    """

    def __init__(self, binary, options, control, token_file=None):
        self.receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.receiver.bind(("127.0.0.1", 0))
        self.receiver.settimeout(2.0)
        recv_port, send_port = _free_udp_ports(2)
        self.ports = (recv_port, send_port)
        argv = [binary, "-p", "%d:%d" % (recv_port, send_port),
                "-i", "127.0.0.1:*",
                "-o", "127.0.0.1:%d" % self.receiver.getsockname()[1],
                "--control=" + control]
        if token_file is not None:
            argv.append("--control-token=" + str(token_file))
        argv += list(options)
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._stderr = _Drain(self.proc.stderr)
        try:
            self._banner, url = self._read_banner()
        except BaseException:
            self.receiver.close()
            raise
        self._stdout = _Drain(self.proc.stdout)
        token = None
        if token_file is not None:
            with open(token_file, encoding="utf-8") as f:
                token = f.read()
        super().__init__(url, token=token)
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sender.bind(("127.0.0.1", 0))
        self.sender.connect(("127.0.0.1", recv_port))
        self.closed = False

    def _read_banner(self):
        """The banner's text up to the control API's line, and its address.
        Read by hand with a deadline: a tarvic that hangs before it must
        fail the test, not stall it."""
        deadline = time.monotonic() + START_TIMEOUT
        fd = self.proc.stdout.fileno()
        seen = b""
        while True:
            for line in seen.decode("utf-8", "replace").splitlines():
                m = _BANNER_LINE.match(line)
                if m:
                    # What was read with it is kept as the banner's text.
                    return seen.decode("utf-8", "replace"), m.group(1)
            left = deadline - time.monotonic()
            if left <= 0:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("no control API line in the banner within "
                                     "%.0f s:\n%s" % (START_TIMEOUT, seen.decode()))
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                self.proc.wait()
                err = self._stderr_after_exit()
                if self.proc.returncode == 1 and "--control" in err:
                    raise NoControlAPI(err.strip())
                raise AssertionError("tarvic ended at start-up with status %d:\n%s%s"
                                     % (self.proc.returncode, seen.decode(), err))
            seen += chunk

    def _stderr_after_exit(self):
        self._stderr.join(2.0)
        return self._stderr.text()

    def output(self):
        """What tarvic has printed on standard output so far."""
        return self._banner + self._stdout.text()

    def errors(self):
        """What tarvic has printed on standard error so far."""
        return self._stderr.text()

    def quit(self):
        """Ends the run with ``quit`` on the console; its exit status.
        Killed, and an AssertionError, when it has not ended in time."""
        if self.closed:
            return self.proc.returncode
        self.closed = True
        try:
            self.proc.stdin.write(b"quit\n")
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(END_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("tarvic did not end within %.0f s of quit"
                                 % END_TIMEOUT)
        finally:
            self._stdout.join(2.0)
            self._stderr.join(2.0)
            self.sender.close()
            self.receiver.close()
        return self.proc.returncode


def _binary():
    path = os.environ.get("TARVIC_BINARY")
    if not path:
        pytest.skip("TARVIC_BINARY is not set: the path of the tarvic to test")
    return path


def pytest_sessionstart(session):
    """Ends the session as skipped when the binary has no control API, so
    that a build without it reports that once rather than a failure a test."""
    path = os.environ.get("TARVIC_BINARY")
    if not path:
        return
    try:
        probe = RunningLink(path, [], "127.0.0.1:0")
    except NoControlAPI as refusal:
        pytest.exit("%s refuses --control (%s): no control API to test"
                    % (path, refusal.args[0].splitlines()[0]), returncode=SKIP_STATUS)
    probe.quit()


@pytest.fixture
def start_link():
    """Starts tarvics: start_link(*options, control="127.0.0.1:0",
    token_file=None) gives a RunningLink, ended at the test's end."""
    binary = _binary()
    started = []

    def start(*options, control="127.0.0.1:0", token_file=None):
        run = RunningLink(binary, options, control, token_file)
        started.append(run)
        run.wait()
        return run

    yield start
    # Every run is ended before any is judged, so none outlives a failure.
    ended = []
    for run in started:
        try:
            ended.append((run, run.quit()))
        except AssertionError as hung:
            ended.append((run, str(hung)))
    for run, status in ended:
        assert status == 0, "tarvic ended with %r:\n%s" % (status, run.errors())


@pytest.fixture
def link(start_link):
    """A running tarvic with both links, its control API answering."""
    return start_link("--return")
