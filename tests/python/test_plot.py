"""tarvic-plot on the log of a real run, on small logs with known answers,
and on bad inputs.

The real run happens in a child of this file (run as a script under
`unshare -n`, with `-r` when not root): a private network namespace, so that
tarvic's look-up of the machine's own name never leaves it and every port is
free. Root needs no user namespace, which a chroot refuses.
"""

import fcntl
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "tarvic-plot")
sys.path.insert(0, os.path.join(ROOT, "tools"))

import tarvicplot  # noqa: E402

# The relay: a 256 kb/s link with 50 ms of delay, a 4000-byte buffer and
# 10 % loss. The sender offers 300-byte datagrams every 4 ms (600 kb/s) for
# about a second, so the buffer overflows; the server answers each with 100
# bytes through the return link.
LINK = ["-s", "256", "-d", "0.05", "-q", "4000", "-L", "10", "--seed=7", "--return"]
DATAGRAMS = 250
EVERY_S = 0.004
SIZE = 300
REPLY = 100
TOO_LARGE_AT = 50  # one datagram larger than the whole buffer
STRANGER_AT = 60   # one from a port tarvic does not accept


# ---------------------------------------------------------------------------
# The run, in the private namespace

def _loopback_up():
    # A new namespace starts with lo down; SIOCGIFFLAGS, then SIOCSIFFLAGS with IFF_UP.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = fcntl.ioctl(s.fileno(), 0x8913, struct.pack("16sH14x", b"lo", 0))
        flags = struct.unpack("16sH14x", ifreq)[1]
        fcntl.ioctl(s.fileno(), 0x8914, struct.pack("16sH14x", b"lo", flags | 1))


def _udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.setblocking(False)
    return s


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _catches_sigint(pid):
    # Once tarvic catches SIGINT its sockets are open: what is sent now is read.
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) >> (signal.SIGINT - 1) & 1 == 1
    except OSError:
        pass
    return False


def _relay(tarvic, log):
    _loopback_up()
    client, stranger, server = _udp(), _udp(), _udp()
    recv_port, send_port = _free_port(), _free_port()
    with open(log + ".out", "w") as output:
        proc = subprocess.Popen(
            [tarvic, "-p", f"{recv_port}:{send_port}",
             "-i", f"127.0.0.1:{client.getsockname()[1]}",
             "-o", f"127.0.0.1:{server.getsockname()[1]}", f"--log={log}",
             f"--link-log={log[:-len('.csv')]}"] + LINK,
            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 5
        while not _catches_sigint(proc.pid):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("tarvic did not start serving")
            time.sleep(0.005)
        to = ("127.0.0.1", recv_port)
        start = time.monotonic()
        for i in range(DATAGRAMS):
            due = start + i * EVERY_S
            while True:
                wait = due - time.monotonic()
                ready, _, _ = select.select([client, server], [], [], max(wait, 0))
                for s in ready:
                    data, source = s.recvfrom(65536)
                    if s is server:
                        server.sendto(data[:REPLY], source)
                if wait <= 0:
                    break
            if i == TOO_LARGE_AT:
                client.sendto(b"L" * 5000, to)
            elif i == STRANGER_AT:
                stranger.sendto(b"S" * SIZE, to)
            else:
                client.sendto(b"D" * SIZE, to)
        # At once, with the delay's worth still buffered: those end unsent.
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=5)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode


if __name__ == "__main__":
    sys.exit(_relay(sys.argv[1], sys.argv[2]))


# ---------------------------------------------------------------------------
# The tests

import pytest  # noqa: E402


def _tarvic():
    given = os.environ.get("TARVIC_BINARY")
    if given:
        return given
    built = os.path.join(ROOT, "build", "tarvic")
    if os.access(built, os.X_OK):
        return built
    pytest.skip("no tarvic: set TARVIC_BINARY to the program built")


@pytest.fixture(scope="module")
def real_log(tmp_path_factory):
    log = str(tmp_path_factory.mktemp("run") / "run.csv")
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    done = subprocess.run(unshare + [sys.executable, __file__, _tarvic(), log],
                          capture_output=True, text=True, timeout=30)
    output = open(log + ".out").read() if os.path.exists(log + ".out") else ""
    assert done.returncode == 0, done.stderr + output
    return log


def _png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


def _plot(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True,
                          timeout=60)


def test_the_tool_writes_a_png_of_the_size_asked_beside_the_log(real_log):
    done = _plot(real_log, "--title", "a congested run", "--width", "1200", "--height", "700")
    assert (done.returncode, done.stderr) == (0, "")
    assert _png_size(real_log[:-len(".csv")] + ".png") == (1200, 700)


def test_figure_of_a_real_run_has_four_plots_per_link_and_its_marks(real_log):
    rows = tarvicplot.read_log(real_log)
    fig = tarvicplot.build_figure(rows, title="run")
    titles = [ax.get_title() for ax in fig.axes]
    assert titles == [f"{link}: {name}" for link in ("forward", "return")
                      for name in tarvicplot.TITLES]
    assert fig._suptitle.get_text() == "run"
    assert [ax.get_ylabel() for ax in fig.axes[:4]] == ["bits/s", "delay (ms)",
                                                         "bytes buffered", ""]
    rate, delay, queue, losses = fig.axes[:4]

    # Every datagram sent has its delay, each at least the link's 50 ms.
    forward = [row for row in rows if row.link == "forward"]
    sent = [row for row in forward if row.fate == "sent"]
    points = delay.get_lines()[0].get_ydata()
    assert len(points) == len(sent) and min(points) >= 50

    # What was offered beat the link: in peaks above out.
    lines = {line.get_label(): line for line in rate.get_lines()}
    assert max(lines["in"].get_ydata()) > max(lines["out"].get_ydata())

    # The buffer held something, and never more than its 4000 bytes but for
    # one datagram: an arrival's stamp is the kernel's, so one read just after
    # a send can be stamped just before it.
    levels = queue.get_lines()[0].get_ydata()
    assert 0 < max(levels) <= 4000 + SIZE

    marks = {line.get_label(): len(line.get_xdata()) for line in losses.get_lines()}
    counts = {fate: sum(1 for row in forward if row.fate == fate) for fate in marks}
    assert marks == counts
    assert {"lost-random", "congestion", "too-large", "rejected", "unsent"} <= set(marks)
    assert marks["too-large"] == 1 and marks["rejected"] == 1

    # The replies went back: the return link's delay plot has them.
    assert len(fig.axes[5].get_lines()[0].get_xdata()) > 0


def _row(arrival, departure, sent, size=100, fate="sent", link="forward"):
    return tarvicplot.Row(link=link, seq=1, size=size, arrival_us=arrival,
                          departure_us=departure, sent_us=sent, fate=fate)


@pytest.mark.parametrize("rows, times, levels", [
    # Two overlapping: the level adds up, then falls as each leaves.
    ([_row(0, 50, 60), _row(10, 80, 90, size=30)],
     [0, 10e-6, 60e-6, 90e-6], [100, 130, 30, 0]),
    # Never in the buffer (congestion: no departure): not counted.
    ([_row(0, 50, 60), _row(10, None, None, fate="congestion")],
     [0, 60e-6], [100, 0]),
    # Lost or unsent: held until its departure time.
    ([_row(0, 40, None, fate="lost-random"), _row(5, 70, None, size=7, fate="unsent")],
     [0, 5e-6, 40e-6, 70e-6], [100, 107, 7, 0]),
    # One leaves as the next arrives: one step, no peak of both.
    ([_row(0, 10, 20), _row(20, 30, 40)], [0, 20e-6, 40e-6], [100, 100, 0]),
])
def test_queue_occupancy(rows, times, levels):
    assert tarvicplot.queue_steps(rows, 0) == (pytest.approx(times), levels)


def test_throughput_counts_arrivals_in_and_sent_times_out_per_100_ms():
    rows = [_row(0, 10, 150_000), _row(99_999, None, None, fate="congestion"),
            _row(100_000, 120_000, 120_000, size=50)]
    starts, rate_in, rate_out = tarvicplot.throughput(rows, 0)
    assert starts == pytest.approx([0, 0.1])
    assert rate_in == [2 * 100 * 8 * 10, 50 * 8 * 10]
    assert rate_out == [0, (100 + 50) * 8 * 10]


HEADER = "link,seq,size,arrival_us,departure_us,sent_us,fate,bits_flipped,reordered,tos\n"


@pytest.mark.parametrize("name, content, reason", [
    ("missing.csv", None, "{path}: No such file or directory"),
    ("other.csv", "time,value\n1,2\n", '{path}: not a tarvic log (its first line is "time,value")'),
    ("empty.csv", HEADER, "{path}: no datagrams in it (an empty run)"),
    ("blank.csv", "", "{path}: not a tarvic log (it is empty)"),
    ("short.csv", HEADER + "forward,1,18,5,,,congestion\n", "{path}:2: 7 fields, not 10"),
])
def test_bad_input_gives_one_line_and_status_1(tmp_path, name, content, reason):
    path = tmp_path / name
    if content is not None:
        path.write_text(content)
    done = _plot(str(path))
    assert (done.returncode, done.stderr) == (1, "tarvic-plot: " + reason.format(path=path) + "\n")
    assert not (tmp_path / (name[:-4] + ".png")).exists()


# ---------------------------------------------------------------------------
# Link logs (--link-log): one link's events in the link-trace text format

def _link_log(real_log, link="forward"):
    return real_log[:-len(".csv")] + "." + link


def test_link_log_mode_writes_a_png_beside_the_link_log(real_log):
    done = _plot("--link-log", _link_log(real_log))
    assert (done.returncode, done.stderr) == (0, "")
    assert _png_size(_link_log(real_log) + ".png") == (tarvicplot.DEFAULT_WIDTH,
                                                       tarvicplot.ROW_HEIGHT)


@pytest.mark.parametrize("link", ["forward", "return"])
def test_link_log_figure_of_a_real_run_shows_the_files_events(real_log, link):
    log = tarvicplot.read_link_log(_link_log(real_log, link))
    assert log.link == link and log.base_ms == 0
    fig = tarvicplot.build_link_figure(log, title="link")
    assert [ax.get_title() for ax in fig.axes] == [f"{link}: {name}"
                                                   for name in tarvicplot.LINK_TITLES]
    assert [ax.get_ylabel() for ax in fig.axes] == ["bits/s", "delay (ms)"]
    rate, delay = fig.axes

    # One point per departure of the file: at its time, at its delay; as
    # many as the run's own log says were sent on the link.
    points = delay.get_lines()[0]
    assert list(points.get_ydata()) == [d for _, _, d in log.departures]
    assert list(points.get_xdata()) == pytest.approx([ms / 1000 for ms, _, _ in log.departures])
    rows = [row for row in tarvicplot.read_log(real_log) if row.link == link]
    assert len(log.departures) == sum(1 for row in rows if row.fate == "sent") > 0

    # The two rates add up to the file's bytes, each bin 500 ms.
    lines = {line.get_label(): line.get_ydata()[:-1] for line in rate.get_lines()}
    assert sum(lines["capacity"]) * 0.5 / 8 == sum(size for _, size in log.opportunities)
    assert sum(lines["delivered"]) * 0.5 / 8 == sum(size for _, size, _ in log.departures)
    if link == "forward":
        # The forward link was busy through its first bin: its capacity is
        # the link's 256 kb/s, within an opportunity or two.
        assert 0.9 * 256_000 <= max(lines["capacity"]) <= 256_000 + 2 * 1504 * 8 * 2


def test_link_throughput_bins_opportunities_and_departures_per_500_ms():
    log = tarvicplot.parse_link_log("x", ["# base timestamp: 0", "0 + 100", "0 # 1504",
                                          "10 # 1504", "20 d 2 300", "600 - 100 5"])
    starts, capacity, delivered = tarvicplot.link_throughput(log)
    assert starts == pytest.approx([0, 0.5])
    assert capacity == [2 * 1504 * 8 * 2, 0]
    assert delivered == [0, 100 * 8 * 2]
    assert log.drops == [(20, 2, 300)] and log.arrivals == [(0, 100)]


@pytest.mark.parametrize("name, content, reason", [
    ("blank.forward", "", "{path}: not a link log (it is empty)"),
    ("header.forward", "# base timestamp: 0\n", "{path}: no events in it (an empty run)"),
    ("mark.forward", "# x\n12 x 5\n", '{path}:2: not a link log line: "12 x 5"'),
    ("short.forward", "12 - 100\n", '{path}:1: 3 fields, not 4: "12 - 100"'),
    ("word.forward", "12 + many\n", '{path}:1: not a number where one belongs: "12 + many"'),
    ("csv.forward", HEADER, '{path}:1: not a link log line: "' + HEADER[:57] + '..."'),
])
def test_bad_link_log_gives_one_line_and_status_1(tmp_path, name, content, reason):
    path = tmp_path / name
    path.write_text(content)
    done = _plot("--link-log", str(path))
    assert (done.returncode, done.stderr) == (1, "tarvic-plot: " + reason.format(path=path) + "\n")
    assert not (tmp_path / (name + ".png")).exists()
