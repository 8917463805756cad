"""A client for tarvic's HTTP control API, with nothing but the standard library.

tarvic started with ``--control=ADDRESS`` serves its link over HTTP with JSON
bodies: the settings of each link, taking a link down and up, the report so
far, the counters as Prometheus text and the flows. This module wraps each
endpoint in one method, so that a test or a script drives the link as it
would a fixture::

    from tarvic_control import Control

    link = Control("127.0.0.1:8080")          # or "unix:/run/tarvic.sock"
    link.set("-s 64 -L 1")                     # the forward link, from now on
    link.down(for_ms=2000)                     # a two-second outage
    print(link.stats()["links"][0]["sent"]["packets"])

Every call opens a connection of its own: a call costs one connect on
loopback, and no connection is left half-used when tarvic ends or a call
fails. An HTTP error comes back as ControlError, with its status and the
server's own message.
"""

import http.client
import json
import socket
import time

__all__ = ["Control", "Link", "ControlError", "LINKS"]

# The names of the two directions, as the API spells them in its paths.
LINKS = ("forward", "return")

# Long enough for a loaded machine, short enough that a hung call fails a test
# rather than stalling it.
_DEFAULT_TIMEOUT = 5.0


class ControlError(Exception):
    """An HTTP error from the control API.

    ``status`` is the HTTP status (400 for a refused setting or body, 401
    for a missing or wrong token, 404 for an unknown path or a client
    without a flow, 405 for a wrong method, 409 for the return link or the
    flows without ``--return``, or once the run is ending, 413 for a body
    over 64 KiB), ``message`` the server's own
    reason (the ``error`` field of its JSON body, or the body's text) and
    ``body`` the raw body as text.
    """

    def __init__(self, status, message, body=""):
        super().__init__("HTTP %d: %s" % (status, message))
        self.status = status
        self.message = message
        self.body = body


class _UnixHTTPConnection(http.client.HTTPConnection):
    """HTTP over a Unix stream socket: only connect() differs from TCP."""

    def __init__(self, path, timeout):
        # The host is only what the Host header names; nothing resolves it.
        super().__init__("localhost", timeout=timeout)
        self._path = path

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.settimeout(self.timeout)
            sock.connect(self._path)
        except BaseException:
            sock.close()
            raise
        self.sock = sock


def _parse_address(address):
    """(kind, target) for "unix:PATH", "HOST:PORT", "[V6]:PORT" or a URL.

    The URL form is the one the banner prints (``http://127.0.0.1:PORT/``),
    so a caller can pass that line's address as it stands.
    """
    if not isinstance(address, str) or not address:
        raise ValueError("control address: a non-empty string is needed")
    if address.startswith("unix:"):
        path = address[len("unix:"):]
        if not path:
            raise ValueError("control address %r: no socket path" % address)
        return "unix", path
    rest = address
    if rest.startswith("http://"):
        rest = rest[len("http://"):].rstrip("/")
    if rest.startswith("["):
        host, sep, port = rest[1:].partition("]:")
    else:
        host, sep, port = rest.rpartition(":")
    if ":" in host and not rest.startswith("["):
        raise ValueError("control address %r: an IPv6 address needs its "
                         "brackets: [::1]:PORT" % address)
    if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError("control address %r: HOST:PORT, [IPV6]:PORT or "
                         "unix:PATH expected" % address)
    return "tcp", (host, int(port))


def _link_name(link):
    # The name goes into the path, so anything else is refused before it can
    # reach another endpoint.
    if link not in LINKS:
        raise ValueError("link %r: 'forward' or 'return' expected" % (link,))
    return link


class Control:
    """One running tarvic's control API.

    ``address`` is ``"HOST:PORT"``, ``"[::1]:PORT"``, ``"unix:PATH"`` or the
    URL the banner shows. ``token`` is the text of the ``--control-token``
    file (surrounding blanks and the newline are dropped), sent as a bearer
    token; ``token_file`` reads it from that file instead. ``timeout`` bounds
    each call, connect and answer together, in seconds.
    """

    def __init__(self, address, token=None, token_file=None,
                 timeout=_DEFAULT_TIMEOUT):
        self.address = address
        self._kind, self._target = _parse_address(address)
        if token_file is not None:
            if token is not None:
                raise ValueError("give token or token_file, not both")
            with open(token_file, encoding="utf-8") as f:
                token = f.read()
        self._token = token.strip() if token is not None else None
        self.timeout = timeout

    def __repr__(self):
        return "Control(%r)" % (self.address,)

    # The transport.

    def _connection(self):
        if self._kind == "unix":
            return _UnixHTTPConnection(self._target, self.timeout)
        host, port = self._target
        return http.client.HTTPConnection(host, port, timeout=self.timeout)

    def request(self, method, path, body=None):
        """Sends one request and returns its answer: parsed JSON, or text.

        ``body`` (a dict) is sent as JSON; bytes or text are sent as they
        are, for a body the methods would never make. An answer of status 400 or more
        raises ControlError; one whose type is JSON is parsed, any other
        comes back as text (the metrics). OSError comes through as it is
        (tarvic not running, a wrong address).
        """
        headers = {"Accept": "application/json", "Connection": "close"}
        data = None
        if isinstance(body, str):
            body = body.encode("utf-8")
        if isinstance(body, bytes):
            data = body
        elif body is not None:
            data = json.dumps(body).encode("utf-8")
        if data is not None:
            headers["Content-Type"] = "application/json"
        if self._token is not None:
            headers["Authorization"] = "Bearer " + self._token
        conn = self._connection()
        try:
            conn.request(method, path, body=data, headers=headers)
            resp = conn.getresponse()
            raw = resp.read()
            ctype = resp.getheader("Content-Type", "")
        finally:
            conn.close()
        text = raw.decode("utf-8", errors="replace")
        is_json = "json" in ctype
        if resp.status >= 400:
            message = text.strip() or resp.reason
            if is_json:
                try:
                    message = json.loads(text).get("error", message)
                except (ValueError, AttributeError):
                    pass
            raise ControlError(resp.status, message, text)
        if is_json:
            return json.loads(text) if text.strip() else None
        return text

    def wait(self, timeout=5.0, interval=0.02):
        """Waits until the API answers, and returns version().

        For a tarvic just started: the control socket may be a moment
        behind the process. Raises the last error once ``timeout`` seconds
        have passed.
        """
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.version()
            except (OSError, http.client.HTTPException):
                if time.monotonic() >= deadline:
                    raise
                time.sleep(interval)

    # The endpoints.

    def version(self):
        """The program's name and version, as a dict."""
        return self.request("GET", "/version")

    def links(self):
        """Each link's settings and state: ``{"links": [{"direction":
        "forward", "down": False, "settings": {...}}, ...]}``, the return
        link second when it is on; the settings as the ``--json`` report
        gives them (``speed_kbps``, ``delay_s``, ``random_loss_percent``...)."""
        return self.request("GET", "/links")

    def set(self, options, link="forward", for_ms=None):
        """Changes a link's settings, as ``set OPTS`` on the console does.

        ``options`` are the command line's link options in one string
        (``"-s 64 -L 1"``); only those named change. With ``for_ms`` the
        settings go back to what they were after that many milliseconds.
        Returns the link's entry of links(), as it now stands. A refused
        option raises ControlError with status 400 and the reason, and
        changes nothing.
        """
        body = {"options": options}
        if for_ms is not None:
            body["for_ms"] = for_ms
        return self.request("POST", "/links/" + _link_name(link), body)

    def down(self, link="forward", for_ms=None):
        """Takes a link down: it holds what it has and sends nothing.

        With ``for_ms`` it comes up again by itself after that many
        milliseconds, an outage of a set length. Returns the link's entry
        of links().
        """
        body = {"for_ms": for_ms} if for_ms is not None else None
        return self.request("POST", "/links/%s/down" % _link_name(link), body)

    def up(self, link="forward"):
        """Brings a link up: what it holds leaves at the link rate from now.
        Returns the link's entry of links()."""
        return self.request("POST", "/links/%s/up" % _link_name(link))

    def reset(self):
        """Puts both links back as the command line set them, and up; the
        changes waiting to undo themselves are dropped. Returns links()."""
        return self.request("POST", "/reset")

    def stats(self):
        """The report so far: the same JSON as ``--json`` writes at the end."""
        return self.request("GET", "/stats")

    def metrics(self):
        """The counters as Prometheus text exposition, a string."""
        return self.request("GET", "/metrics")

    def flows(self):
        """The open flows (with ``--return``), as a dict."""
        return self.request("GET", "/flows")

    def rebind(self, client=None):
        """Gives every flow, or the one of ``client`` ("127.0.0.1:40001"),
        a new port toward the destination, as a NAT rebinding does.
        Returns ``{"rebound": N}``; a client without a flow raises
        ControlError with status 404."""
        body = {"client": client} if client is not None else None
        return self.request("POST", "/flows/rebind", body)


# The name a test reads best with: ``link.down(for_ms=2000)``.
Link = Control
