"""The Python client against the real tarvic: each call's effect seen where it
shows (the links' settings, datagrams at a receiver, the figures), and each
kind of refusal as a ControlError with its status."""

import json
import re
import threading
import time
from pathlib import Path

import pytest

from tarvic_control import Control, ControlError

SOURCE_DIR = Path(__file__).resolve().parents[2]


def entry(link, direction="forward"):
    """The links() entry of one direction."""
    for e in link.links()["links"]:
        if e["direction"] == direction:
            return e
    raise AssertionError("no %s link in %r" % (direction, link.links()))


def settle(check, timeout=3.0):
    """Polls check() until it is true; the time that took. A change the run
    makes by itself is seen within a poll of when it happens."""
    start = time.monotonic()
    while not check():
        if time.monotonic() - start > timeout:
            raise AssertionError("not seen within %.1f s" % timeout)
        time.sleep(0.01)
    return time.monotonic() - start


def relay(link, count, size=10):
    """Sends count datagrams through the forward link and receives them."""
    for k in range(count):
        link.sender.send(b"%0*d" % (size, k))
    return [link.receiver.recv(2048) for _ in range(count)]


def test_version(link):
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    want = re.search(r"project\(\s*tarvic\s+VERSION\s+([^\s)]+)", text).group(1)
    assert link.version()["version"] == want


@pytest.mark.parametrize("direction,other", [("forward", "return"), ("return", "forward")])
def test_set_changes_the_named_link_alone(link, direction, other):
    before = entry(link, other)["settings"]
    answer = link.set("-s 64 -L 1", link=direction)
    assert answer["direction"] == direction
    now = entry(link, direction)["settings"]
    assert (now["speed_kbps"], now["random_loss_percent"]) == (64, 1)
    assert entry(link, other)["settings"] == before
    # A later set keeps what it does not name.
    link.set("-d 0.2", link=direction)
    now = entry(link, direction)["settings"]
    assert (now["speed_kbps"], now["delay_s"]) == (64, 0.2)


# Changes for a while: what they change, seen in links() until they undo
# themselves.
UNDOING = [
    ("set", lambda l: l.set("-s 64 -L 3", for_ms=300),
     lambda e: e["settings"]["speed_kbps"] == 64 and e["settings"]["random_loss_percent"] == 3),
    ("down", lambda l: l.down(for_ms=300), lambda e: e["down"]),
]


@pytest.mark.parametrize("change,changed", [c[1:] for c in UNDOING],
                         ids=[c[0] for c in UNDOING])
def test_for_ms_undoes_the_change(link, change, changed):
    before = entry(link)
    start = time.monotonic()
    change(link)
    assert changed(entry(link))
    settle(lambda: entry(link) == before)
    # Judged loosely: not before its time, and not long after.
    assert 0.25 <= time.monotonic() - start < 2.0


def test_outage_is_a_gap_at_the_receiver(link):
    arrivals = []

    def receive():
        while len(arrivals) < 60:
            try:
                data = link.receiver.recv(2048)
            except OSError:
                return
            arrivals.append((time.monotonic(), int(data)))

    reader = threading.Thread(target=receive, daemon=True)
    reader.start()
    for k in range(60):
        if k == 15:
            link.down(for_ms=300)
        link.sender.send(b"%d" % k)
        time.sleep(0.01)
    reader.join(3.0)
    # None is lost: the link held them, and they leave in their order.
    assert [k for _, k in arrivals] == list(range(60))
    gaps = [b[0] - a[0] for a, b in zip(arrivals, arrivals[1:])]
    assert 0.2 <= max(gaps) < 1.0, "largest gap %.3f s" % max(gaps)


def test_down_holds_until_up(link):
    link.down()
    assert entry(link)["down"]
    for k in range(5):
        link.sender.send(b"held %d" % k)
    link.receiver.settimeout(0.2)
    with pytest.raises(OSError):
        link.receiver.recv(2048)
    settle(lambda: link.stats()["links"][0]["buffered"]["packets"] == 5)
    answer = link.up()
    assert answer["down"] is False
    link.receiver.settimeout(2.0)
    assert [link.receiver.recv(2048) for _ in range(5)] == [b"held %d" % k for k in range(5)]


def test_reset_brings_back_the_command_line(start_link):
    link = start_link("--return", "-s 500", "-d 0.05")
    before = link.links()
    link.set("-s 64 -L 5")
    link.set("-q 2000 -O 3", link="return", for_ms=60000)
    link.down("return")
    assert link.links() != before
    assert link.reset() == before
    assert link.links() == before


def test_stats_count_what_was_relayed(start_link, tmp_path):
    report = tmp_path / "run.json"
    link = start_link("--return", "--json=%s" % report)
    assert len(relay(link, 7)) == 7
    forward = link.stats()["links"][0]
    assert forward["direction"] == "forward"
    assert (forward["received"], forward["sent"]) == ({"packets": 7, "bytes": 70},) * 2
    so_far = link.stats()
    assert link.quit() == 0
    at_end = json.loads(report.read_text())
    # The same report as --json writes, but for what only the end knows.
    assert set(so_far) == set(at_end)
    assert at_end["links"][0]["sent"] == forward["sent"]


def samples(text):
    """The Prometheus samples: {"name{labels}": value}."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def test_metrics_have_the_counters(link):
    relay(link, 3, size=20)
    link.down("return")
    text = link.metrics()
    assert "# TYPE tarvic_datagrams_total counter" in text
    got = samples(text)
    assert got['tarvic_datagrams_total{link="forward",fate="received"}'] == 3
    assert got['tarvic_datagrams_total{link="forward",fate="sent"}'] == 3
    assert got['tarvic_bytes_total{link="forward",fate="sent"}'] == 60
    assert got['tarvic_datagrams_total{link="return",fate="received"}'] == 0
    assert got['tarvic_link_down{link="return"}'] == 1
    assert got['tarvic_link_down{link="forward"}'] == 0


def test_flows_and_rebind(link):
    relay(link, 2)
    client_port = link.sender.getsockname()[1]
    flows = link.flows()
    assert flows["open"] == 1
    flow = flows["flows"][0]
    assert flow["client"] == {"address": "127.0.0.1", "port": client_port}
    assert flow["forward"]["packets"] == 2
    assert link.rebind() == {"rebound": 1}
    moved = link.flows()["flows"][0]["local_port"]
    assert moved != flow["local_port"]
    assert link.rebind(client="127.0.0.1:%d" % client_port) == {"rebound": 1}
    assert link.flows()["flows"][0]["local_port"] not in (moved, flow["local_port"])
    with pytest.raises(ControlError) as refused:
        link.rebind(client="127.0.0.1:%d" % (client_port ^ 1))
    assert refused.value.status == 404


# Refusals: the options tarvic runs with, the call, its status and a word of
# the reason.
REFUSALS = [
    ("bad option", (), lambda l: l.set("-s 0"), 400, "-s 0"),
    ("for_ms zero", (), lambda l: l.down(for_ms=0), 400, "for_ms"),
    ("for_ms text", (), lambda l: l.set("-s 64", for_ms="300"), 400, "for_ms"),
    ("unknown field", (), lambda l: l.request("POST", "/reset", {"now": 1}), 400, "now"),
    ("no JSON", (), lambda l: l.request("POST", "/links/forward", "-s 64"), 400, "JSON"),
    ("bad client", ("--return",), lambda l: l.rebind(client="here"), 400, "client"),
    ("no such path", (), lambda l: l.request("GET", "/link"), 404, "/link"),
    ("wrong method", (), lambda l: l.request("GET", "/links/forward"), 405, "POST"),
    ("body too long", (), lambda l: l.set("-s 64 " + " " * 70000), 413, "65536"),
    ("no return link", (), lambda l: l.up("return"), 409, "return"),
    ("flows one-way", (), lambda l: l.flows(), 409, "--return"),
]


@pytest.mark.parametrize("options,call,status,reason", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_refusal_raises_control_error(start_link, options, call, status, reason):
    link = start_link(*options)
    before = link.links()
    with pytest.raises(ControlError) as refused:
        call(link)
    assert refused.value.status == status
    assert reason in refused.value.message
    assert str(status) in str(refused.value)
    # A refused call changes nothing, and the run goes on.
    assert link.links() == before


def test_link_names_are_checked_before_sending(link):
    with pytest.raises(ValueError):
        link.down("../reset")
    assert not entry(link)["down"]


def test_token(start_link, tmp_path):
    token = tmp_path / "token"
    token.write_text("s3cret-token\n")
    link = start_link(token_file=token)
    link.set("-s 64")
    for wrong in (None, "s3cret", "s3cret-token2"):
        with pytest.raises(ControlError) as refused:
            Control(link.address, token=wrong).set("-s 128")
        assert refused.value.status == 401
    # Only the set with the token was taken.
    assert entry(Control(link.address, token_file=token))["settings"]["speed_kbps"] == 64


def test_unix_socket(start_link, tmp_path):
    path = tmp_path / "control.sock"
    link = start_link("--return", control="unix:%s" % path)
    assert link.address == "unix:%s" % path
    link.set("-s 64", link="return")
    assert Control("unix:%s" % path).links()["links"][1]["settings"]["speed_kbps"] == 64
    relay(link, 2)
    assert link.stats()["links"][0]["sent"]["packets"] == 2


@pytest.mark.parametrize("address", ["", "unix:", "127.0.0.1", "127.0.0.1:0",
                                     "127.0.0.1:65536", "::1:80", "[::1]"])
def test_bad_address_is_refused_at_once(address):
    with pytest.raises(ValueError):
        Control(address)
