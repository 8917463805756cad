"""Draws a tarvic run from its --log file into one PNG.

Per link (forward, then return when the run had one) a row of four plots
that share one time axis: throughput in and out per 100 ms, the one-way
delay of every datagram sent, the bytes held in the buffer, and a mark for
every datagram lost or dropped, by its fate.

With --link-log it draws one link's log in the link-trace text format
instead (what tarvic --link-log writes): the capacity its delivery
opportunities give beside what it delivered, per 500 ms, and the delay of
every datagram delivered.

The log is read and checked before matplotlib is imported, so a bad input
is told at once and a machine without matplotlib can still be told why.
"""

import argparse
import importlib.util
import os
import sys
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple

PROGRAM = "tarvic-plot"

# The columns every log starts with; a run in the queue model adds
# serialised_us before tos, a run with flows adds flow at the end.
BASE_COLUMNS = ["link", "seq", "size", "arrival_us", "departure_us", "sent_us", "fate",
                "bits_flipped", "reordered"]
HEADERS = [
    ",".join(BASE_COLUMNS + middle + ["tos"] + tail)
    for middle in ([], ["serialised_us"])
    for tail in ([], ["flow"])
]

LINKS = ("forward", "return")

# Every fate but "sent", each with a marker and a colour of its own (the
# same on both links), in the order the loss plot shows them, bottom up.
DROP_MARKERS = [
    ("lost-random", "x", "tab:red"),
    ("lost-two-state", "+", "tab:purple"),
    ("congestion", "v", "tab:orange"),
    ("too-large", "^", "tab:brown"),
    ("rejected", "s", "tab:gray"),
    ("memory", "D", "tab:pink"),
    ("aqm", "1", "tab:green"),
    ("dropped-list", "X", "tab:cyan"),
    ("mtu", "P", "tab:green"),
    ("send-failed", "*", "tab:olive"),
    ("unsent", "o", "tab:blue"),
]
FATES = {"sent"} | {fate for fate, _, _ in DROP_MARKERS}

BIN_US = 100_000  # the throughput's interval: 100 ms
# A week of bins is 6 million of them, some hundreds of megabytes of plot;
# a longer span is more likely a log whose times are wrong.
MAX_SPAN_US = 7 * 86400_000_000
DPI = 100         # pixels per inch: the figure's size in inches is pixels / DPI
ROW_HEIGHT = 450  # default height of one link's row, pixels
DEFAULT_WIDTH = 1600
MAX_PIXELS = 10000  # per side: Agg draws into 4 bytes a pixel, 400 MB at most

# Plot titles, per link; a test finds the plots by them.
TITLES = ("throughput per 100 ms", "one-way delay", "queue occupancy", "losses and drops")


class LogError(Exception):
    """A log that cannot be drawn: its message is the one line said."""


@dataclass(frozen=True)
class Row:
    link: str
    seq: int
    size: int
    arrival_us: int
    departure_us: Optional[int]  # None: the datagram never entered the buffer
    sent_us: Optional[int]       # None: it was not sent
    fate: str


def _shown(line: str) -> str:
    """A line as an error shows it: quoted, without control bytes, cut short."""
    text = "".join(ch if ch.isprintable() else "?" for ch in line)
    if len(text) > 60:
        text = text[:57] + "..."
    return '"' + text + '"'


def _time(field: str) -> Optional[int]:
    return int(field) if field != "" else None


def parse_log(path: str, lines: Sequence[str]) -> List[Row]:
    """The rows of a log given as its lines (without line ends)."""
    if not lines or lines[0] == "":
        raise LogError(f"{path}: not a tarvic log (it is empty)")
    header = lines[0]
    if header not in HEADERS:
        raise LogError(f"{path}: not a tarvic log (its first line is {_shown(header)})")
    columns = header.split(",")
    where = {name: columns.index(name) for name in columns}
    rows = []
    for number, line in enumerate(lines[1:], start=2):
        if line == "":
            continue
        fields = line.split(",")
        if len(fields) != len(columns):
            raise LogError(f"{path}:{number}: {len(fields)} fields, not {len(columns)}")
        try:
            row = Row(link=fields[where["link"]], seq=int(fields[where["seq"]]),
                      size=int(fields[where["size"]]),
                      arrival_us=int(fields[where["arrival_us"]]),
                      departure_us=_time(fields[where["departure_us"]]),
                      sent_us=_time(fields[where["sent_us"]]), fate=fields[where["fate"]])
        except ValueError:
            raise LogError(f"{path}:{number}: not a number where one belongs: {_shown(line)}")
        if row.link not in LINKS:
            raise LogError(f"{path}:{number}: unknown link {_shown(row.link)}")
        if row.fate not in FATES:
            raise LogError(f"{path}:{number}: unknown fate {_shown(row.fate)}")
        if row.fate == "sent" and row.sent_us is None:
            raise LogError(f"{path}:{number}: sent without a sent_us")
        if row.sent_us is not None and row.sent_us < row.arrival_us:
            raise LogError(f"{path}:{number}: sent before it arrived")
        rows.append(row)
    if not rows:
        raise LogError(f"{path}: no datagrams in it (an empty run)")
    first = min(row.arrival_us for row in rows)
    last = max(max(row.arrival_us, row.sent_us or 0) for row in rows)
    if last - first > MAX_SPAN_US:
        raise LogError(f"{path}: it spans {(last - first) / 86400e6:.1f} days, more than the "
                       f"{MAX_SPAN_US // 86400_000_000} a plot of 100 ms bins can show")
    return rows


def read_log(path: str) -> List[Row]:
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise LogError(f"{path}: {e.strerror}")
    # Bytes that are not text are shown as such in the first line, not
    # taken for a decoding fault of ours.
    text = data.decode("utf-8", errors="replace")
    return parse_log(path, text.splitlines())


def links_of(rows: Sequence[Row]) -> List[str]:
    """The links the run had, forward first; the return link only when it carried something."""
    present = {row.link for row in rows}
    return [link for link in LINKS if link in present]


def throughput(rows: Sequence[Row], start_us: int) -> Tuple[List[float], List[float], List[float]]:
    """Bins of 100 ms from start_us: their start (s), bits/s in, bits/s out.

    In counts every datagram read at its arrival, out every one sent at its
    sent time; the bins run to the last event of either.
    """
    events = [row.arrival_us for row in rows] + [row.sent_us for row in rows
                                                  if row.sent_us is not None]
    if not events:
        return [], [], []
    count = (max(events) - start_us) // BIN_US + 1
    bits_in = [0] * count
    bits_out = [0] * count
    for row in rows:
        bits_in[(row.arrival_us - start_us) // BIN_US] += row.size * 8
        if row.sent_us is not None:
            bits_out[(row.sent_us - start_us) // BIN_US] += row.size * 8
    per_second = 1_000_000 / BIN_US
    starts = [i * BIN_US / 1e6 for i in range(count)]
    return starts, [b * per_second for b in bits_in], [b * per_second for b in bits_out]


def delays(rows: Sequence[Row], start_us: int) -> Tuple[List[float], List[float]]:
    """Each datagram sent: its arrival (s from start_us) and its time through tarvic (ms)."""
    sent = [row for row in rows if row.sent_us is not None]
    return ([(row.arrival_us - start_us) / 1e6 for row in sent],
            [(row.sent_us - row.arrival_us) / 1e3 for row in sent])


def queue_steps(rows: Sequence[Row], start_us: int) -> Tuple[List[float], List[int]]:
    """The bytes in the buffer as a step function: times (s) and the level from each on.

    A datagram is held from its arrival until it left: its sent time, or
    its departure time when it was lost there or never sent. One that never
    entered the buffer (no departure) is not counted. The changes of one
    instant make one step, so one leaving as the next arrives shows no peak
    of both.
    """
    changes = []
    for row in rows:
        if row.departure_us is None:
            continue
        leaving = row.sent_us if row.sent_us is not None else row.departure_us
        changes.append((row.arrival_us, row.size))
        changes.append((leaving, -row.size))
    changes.sort()
    times: List[float] = []
    levels: List[int] = []
    level = 0
    last = None
    for at, delta in changes:
        level += delta
        if at == last:
            levels[-1] = level
        else:
            times.append((at - start_us) / 1e6)
            levels.append(level)
            last = at
    return times, levels


def drops(rows: Sequence[Row], start_us: int) -> dict:
    """For every fate but sent: the arrival times (s) of its datagrams."""
    marks: dict = {fate: [] for fate, _, _ in DROP_MARKERS}
    for row in rows:
        if row.fate != "sent":
            marks[row.fate].append((row.arrival_us - start_us) / 1e6)
    return marks


def build_figure(rows: Sequence[Row], title: Optional[str] = None, width: int = DEFAULT_WIDTH,
                 height: Optional[int] = None):
    """The matplotlib Figure of a run: a row of four plots per link."""
    # Agg through a Figure of its own: no pyplot, so no display is looked
    # for and no global state is left behind between figures.
    from matplotlib.figure import Figure
    from matplotlib.ticker import EngFormatter

    links = links_of(rows)
    if height is None:
        height = ROW_HEIGHT * len(links)
    fig = Figure(figsize=(width / DPI, height / DPI), dpi=DPI, layout="constrained")
    if title:
        fig.suptitle(title)
    axes = fig.subplots(len(links), len(TITLES), sharex=True, squeeze=False)
    # One time origin for both links, so their plots line up.
    start_us = min(row.arrival_us for row in rows)
    for line, link in enumerate(links):
        mine = [row for row in rows if row.link == link]
        ax_rate, ax_delay, ax_queue, ax_drops = axes[line]
        for ax, name in zip(axes[line], TITLES):
            ax.set_title(f"{link}: {name}")
            ax.grid(True, alpha=0.3)
        xlabel = "time since the first arrival (s)"

        starts, rate_in, rate_out = throughput(mine, start_us)
        # A step drawn from each bin's start needs the last bin's end too.
        edges = starts + [starts[-1] + BIN_US / 1e6]
        ax_rate.step(edges, rate_in + rate_in[-1:], where="post", label="in")
        ax_rate.step(edges, rate_out + rate_out[-1:], where="post", label="out")
        ax_rate.yaxis.set_major_formatter(EngFormatter())
        ax_rate.set_ylabel("bits/s")
        ax_rate.legend(loc="upper right", fontsize="small")

        at, ms = delays(mine, start_us)
        ax_delay.plot(at, ms, linestyle="none", marker=".", markersize=3, label="sent")
        ax_delay.set_ylabel("delay (ms)")

        times, levels = queue_steps(mine, start_us)
        ax_queue.step(times, levels, where="post", label="buffered")
        ax_queue.set_ylabel("bytes buffered")

        marks = drops(mine, start_us)
        for level, (fate, marker, colour) in enumerate(DROP_MARKERS):
            if marks[fate]:
                ax_drops.plot(marks[fate], [level] * len(marks[fate]), linestyle="none",
                              marker=marker, color=colour, label=fate)
        ax_drops.set_yticks(range(len(DROP_MARKERS)), [fate for fate, _, _ in DROP_MARKERS])
        ax_drops.set_ylim(-0.5, len(DROP_MARKERS) - 0.5)
        if not any(marks.values()):
            ax_drops.text(0.5, 0.5, "none lost or dropped", transform=ax_drops.transAxes,
                          ha="center", va="center")
        for ax in axes[line]:
            ax.set_xlabel(xlabel)
    return fig


# ---------------------------------------------------------------------------
# Link logs: "TIME + SIZE", "TIME - SIZE DELAY", "TIME # SIZE", "TIME d COUNT BYTES"

LINK_BIN_MS = 500  # the throughput's interval of a link log
LINK_TITLES = ("throughput per 500 ms", "per-datagram delay")
# The fields each kind of line has after its time and mark.
LINK_FIELDS = {"+": 1, "-": 2, "#": 1, "d": 2}


@dataclass
class LinkLog:
    base_ms: int = 0                 # the time the lines count from
    link: Optional[str] = None       # the link tarvic's header names, if any
    arrivals: List[Tuple[int, int]] = None        # (ms, bytes)
    departures: List[Tuple[int, int, int]] = None  # (ms, bytes, delay ms)
    opportunities: List[Tuple[int, int]] = None    # (ms, bytes)
    drops: List[Tuple[int, int, int]] = None       # (ms, datagrams, bytes)

    def __post_init__(self):
        for name in ("arrivals", "departures", "opportunities", "drops"):
            if getattr(self, name) is None:
                setattr(self, name, [])

    def last_ms(self) -> int:
        times = [event[0] for events in (self.arrivals, self.departures, self.opportunities,
                                         self.drops) for event in events]
        return max(times) if times else self.base_ms


def _header_link(line: str) -> Optional[str]:
    words = line.split()
    # "# tarvic VERSION link log of the forward link"
    if len(words) >= 4 and words[1] == "tarvic" and words[-1] == "link" and words[-2] in LINKS:
        return words[-2]
    return None


def parse_link_log(path: str, lines: Sequence[str]) -> LinkLog:
    """The events of a link log given as its lines (without line ends)."""
    log = LinkLog()
    events = 0
    for number, line in enumerate(lines, start=1):
        if line.strip() == "":
            continue
        if line.startswith("#"):
            if line.startswith("# base timestamp:"):
                try:
                    log.base_ms = int(line.split(":", 1)[1])
                except ValueError:
                    raise LogError(f"{path}:{number}: not a number where one belongs: "
                                   f"{_shown(line)}")
            log.link = log.link or _header_link(line)
            continue
        fields = line.split()
        if len(fields) < 2 or fields[1] not in LINK_FIELDS:
            raise LogError(f"{path}:{number}: not a link log line: {_shown(line)}")
        if len(fields) != 2 + LINK_FIELDS[fields[1]]:
            raise LogError(f"{path}:{number}: {len(fields)} fields, not "
                           f"{2 + LINK_FIELDS[fields[1]]}: {_shown(line)}")
        try:
            numbers = [int(field) for field in fields[:1] + fields[2:]]
        except ValueError:
            raise LogError(f"{path}:{number}: not a number where one belongs: {_shown(line)}")
        if any(n < 0 for n in numbers):
            raise LogError(f"{path}:{number}: a negative number: {_shown(line)}")
        kind = fields[1]
        if kind == "+":
            log.arrivals.append((numbers[0], numbers[1]))
        elif kind == "-":
            log.departures.append((numbers[0], numbers[1], numbers[2]))
        elif kind == "#":
            log.opportunities.append((numbers[0], numbers[1]))
        else:
            log.drops.append((numbers[0], numbers[1], numbers[2]))
        events += 1
    if events == 0:
        if not any(line.startswith("#") for line in lines):
            raise LogError(f"{path}: not a link log (it is empty)")
        raise LogError(f"{path}: no events in it (an empty run)")
    if (log.last_ms() - log.base_ms) * 1000 > MAX_SPAN_US:
        raise LogError(f"{path}: it spans {(log.last_ms() - log.base_ms) / 86400e3:.1f} days, "
                       f"more than the {MAX_SPAN_US // 86400_000_000} a plot can show")
    return log


def read_link_log(path: str) -> LinkLog:
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise LogError(f"{path}: {e.strerror}")
    return parse_link_log(path, data.decode("utf-8", errors="replace").splitlines())


def link_throughput(log: LinkLog) -> Tuple[List[float], List[float], List[float]]:
    """Bins of 500 ms from the base: their start (s), the capacity and the
    delivered rate (bits/s). Capacity is the bytes of the opportunities in
    the bin, delivered the bytes of the departures."""
    count = max(0, log.last_ms() - log.base_ms) // LINK_BIN_MS + 1
    capacity = [0] * count
    delivered = [0] * count
    for ms, size in log.opportunities:
        capacity[max(0, ms - log.base_ms) // LINK_BIN_MS] += size * 8
    for ms, size, _ in log.departures:
        delivered[max(0, ms - log.base_ms) // LINK_BIN_MS] += size * 8
    per_second = 1000 / LINK_BIN_MS
    starts = [i * LINK_BIN_MS / 1000 for i in range(count)]
    return starts, [b * per_second for b in capacity], [b * per_second for b in delivered]


def link_delays(log: LinkLog) -> Tuple[List[float], List[int]]:
    """Each departure: its time (s from the base) and its delay (ms)."""
    return ([(ms - log.base_ms) / 1000 for ms, _, _ in log.departures],
            [delay for _, _, delay in log.departures])


def build_link_figure(log: LinkLog, title: Optional[str] = None, width: int = DEFAULT_WIDTH,
                      height: Optional[int] = None):
    """The Figure of a link log: throughput (capacity and delivered) and delay, one time axis."""
    from matplotlib.figure import Figure
    from matplotlib.ticker import EngFormatter

    fig = Figure(figsize=(width / DPI, (height or ROW_HEIGHT) / DPI), dpi=DPI,
                 layout="constrained")
    if title:
        fig.suptitle(title)
    ax_rate, ax_delay = fig.subplots(1, len(LINK_TITLES), sharex=True)
    prefix = f"{log.link}: " if log.link else ""
    for ax, name in zip((ax_rate, ax_delay), LINK_TITLES):
        ax.set_title(prefix + name)
        ax.grid(True, alpha=0.3)
        ax.set_xlabel("time since the start (s)")

    starts, capacity, delivered = link_throughput(log)
    edges = starts + [starts[-1] + LINK_BIN_MS / 1000]
    ax_rate.step(edges, capacity + capacity[-1:], where="post", label="capacity")
    ax_rate.step(edges, delivered + delivered[-1:], where="post", label="delivered")
    ax_rate.yaxis.set_major_formatter(EngFormatter())
    ax_rate.set_ylabel("bits/s")
    ax_rate.legend(loc="upper right", fontsize="small")

    at, ms = link_delays(log)
    ax_delay.plot(at, ms, linestyle="none", marker=".", markersize=3, label="delivered")
    ax_delay.set_ylabel("delay (ms)")
    if not at:
        ax_delay.text(0.5, 0.5, "nothing delivered", transform=ax_delay.transAxes,
                      ha="center", va="center")
    return fig


def save_png(fig, path: str) -> None:
    """Writes the figure at exactly its size in pixels (no tight box, which would change it)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    FigureCanvasAgg(fig)
    fig.savefig(path, format="png", dpi=DPI)


class _Parser(argparse.ArgumentParser):
    # Usage errors end as tarvic's own do: the reason, the usage, status 1.
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(1, f"{PROGRAM}: {message}\n")


def _pixels(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number of pixels: {text!r}")
    if not 100 <= value <= MAX_PIXELS:
        raise argparse.ArgumentTypeError(f"{value} pixels: from 100 to {MAX_PIXELS}")
    return value


def _arguments(argv: Sequence[str]) -> argparse.Namespace:
    parser = _Parser(prog=PROGRAM, description="Draw a tarvic --log file into one PNG.")
    parser.add_argument("log", metavar="LOG", help="the CSV file that tarvic --log wrote")
    parser.add_argument("--link-log", action="store_true",
                        help="LOG is one link's log in the link-trace text format "
                             "(tarvic --link-log: FILE.forward or FILE.return)")
    parser.add_argument("-o", dest="out", metavar="OUT.png",
                        help="the image to write (default: LOG with .png)")
    parser.add_argument("--title", help="a title over the plots (default: the log's name)")
    parser.add_argument("--width", type=_pixels, default=DEFAULT_WIDTH, metavar="PX",
                        help=f"image width in pixels (default {DEFAULT_WIDTH})")
    parser.add_argument("--height", type=_pixels, metavar="PX",
                        help=f"image height in pixels (default {ROW_HEIGHT} per link)")
    return parser.parse_args(argv)


def default_output(log: str, link_log: bool = False) -> str:
    if link_log:
        return log + ".png"
    root, ext = os.path.splitext(log)
    return (root if ext.lower() == ".csv" else log) + ".png"


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _arguments(sys.argv[1:] if argv is None else argv)
    out = args.out if args.out else default_output(args.log, args.link_log)
    if os.path.realpath(out) == os.path.realpath(args.log):
        print(f"{PROGRAM}: {out}: the image would overwrite the log", file=sys.stderr)
        return 1
    try:
        rows = read_link_log(args.log) if args.link_log else read_log(args.log)
    except LogError as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return 1
    if importlib.util.find_spec("matplotlib") is None:
        print(f"{PROGRAM}: matplotlib is missing (Debian's python3-matplotlib) for {sys.executable}",
              file=sys.stderr)
        return 1
    title = args.title if args.title is not None else os.path.basename(args.log)
    draw = build_link_figure if args.link_log else build_figure
    fig = draw(rows, title=title, width=args.width, height=args.height)
    try:
        save_png(fig, out)
    except OSError as e:
        print(f"{PROGRAM}: {out}: {e.strerror}", file=sys.stderr)
        return 1
    return 0
