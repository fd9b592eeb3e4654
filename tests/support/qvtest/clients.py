"""Clients of a daemon under test: its control socket, its content server over HTTP, and
many connections from loopback addresses that stand for devices.

    from qvtest.clients import Control, accepts, connect_from, control_call, http_get
    control_call(root.control_socket, "resync")          # {"reply": True}
    with Control(root.control_socket) as c:              # one connection, line by line
        c.call("reportStatus"); c.send_line("not json\n"); c.read_line()
    status, headers, body = http_get(port, "/token/file.bin", {"Range": "bytes=0-9"})
    accepts(port)                                        # does anything listen there?
    s = connect_from("127.0.0.2", port, "/token/file.bin")   # the request sent, if given
    status, head = answer_head(s); answer_heads(sockets)     # their answers' heads
    fetch_from("127.0.0.3", port, "/token/file.bin")         # one request's status

A flood's thousands of connections take their source ports below the ephemeral range, so
that they never hold a port that a test run beside them picked to listen on (closed_port
picks from the ephemeral range, and a listener cannot bind a port a connection holds)."""

import errno
import http.client
import json
import random
import select
import socket
import time


def _ephemeral_low():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        return int(f.read().split()[0])


class _SourcePorts:
    def __init__(self):
        low = _ephemeral_low()
        self.first, self.last = max(1025, low - 20000), low - 1000
        # Without room below the ephemeral range, the system picks (port 0).
        self.next = random.randrange(self.first, self.last) if self.last - self.first > 4000 else 0

    def take(self):
        if self.next == 0:
            return 0
        port = self.next
        self.next = self.first if port + 1 >= self.last else port + 1
        return port


_SOURCES = _SourcePorts()


def below_ephemeral_port():
    """A free port to listen on, below the ephemeral range and above the flood's sources."""
    low = _ephemeral_low()
    for port in list(range(low - 1, max(1024, low - 1000), -7)) + [0]:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            try:
                s.bind(("::", port))
                return s.getsockname()[1]
            except OSError:
                continue
    raise AssertionError("no free port below %d" % low)


def connect_from(address, port, request=None):
    """A connection from `address` to the daemon's `port` on 127.0.0.1, with a GET of
    `request` sent when given."""
    for _ in range(1000):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((address, _SOURCES.take()))
            s.connect(("127.0.0.1", port))
        except OSError as e:
            s.close()
            if e.errno in (errno.EADDRINUSE, errno.EADDRNOTAVAIL):
                continue  # a source port another process holds: the next one
            raise
        if request:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % request.encode())
        return s
    raise AssertionError("no free source port")


def _status(head):
    return int(head.split(b" ", 2)[1]) if head else None


def answer_head(s, timeout=20):
    """(status, head) of the answer on `s`; the status is None when the connection ended
    before the head did."""
    s.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                return None, data
            data += chunk
    except OSError:
        return None, data
    return _status(data), data


def answer_heads(sockets, timeout=30):
    """socket -> (status, head) of the answer on each of `sockets`, read side by side (with
    poll: a flood holds more than select can watch). The status is None for a connection
    closed without an answer; a socket still waiting when the time is up is left out."""
    out, pending = {}, {s.fileno(): (s, b"") for s in sockets}
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLIN)
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(200):
            s, data = pending[fd]
            try:
                chunk = s.recv(4096)
            except OSError:
                chunk = b""
            data += chunk
            if not chunk or b"\r\n\r\n" in data:
                poller.unregister(fd)
                del pending[fd]
                out[s] = (_status(data), data)
            else:
                pending[fd] = (s, data)
    return out


def fetch_from(address, port, path, timeout=20):
    """The status of one request from `address`, or None when the connection failed or was
    closed without an answer."""
    try:
        s = connect_from(address, port, path)
    except OSError:
        return None
    try:
        return answer_head(s, timeout)[0]
    finally:
        s.close()


def connect_control(path, timeout=10):
    """A connection to the control socket, retried while the daemon is still setting it up."""
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(15)
        try:
            s.connect(path)
            return s
        except OSError as e:
            s.close()
            if e.errno not in (errno.ENOENT, errno.ECONNREFUSED) or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Control:
    """One connection to the control socket, speaking JSON lines."""

    def __init__(self, path):
        self.sock = connect_control(path)
        self.buffer = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def send_line(self, raw):
        self.sock.sendall(raw if isinstance(raw, bytes) else raw.encode())

    def read_line(self):
        """The next line as JSON, or None when the daemon closed the connection."""
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def call(self, method):
        self.send_line(json.dumps({"method": method}) + "\n")
        return self.read_line()

    def wait_closed(self, timeout=15):
        """True when the daemon closed the connection without sending anything."""
        self.sock.settimeout(timeout)
        return self.sock.recv(65536) == b""


def control_call(path, method):
    """The daemon's answer to one request of `method` on a connection of its own."""
    with Control(path) as c:
        return c.call(method)


def http_get(port, path, headers=None, host="127.0.0.1", timeout=20):
    """(status, headers as a dict, body) of one GET on a connection of its own."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


def accepts(port, host="127.0.0.1"):
    """Whether a TCP connection to `port` is accepted now."""
    try:
        socket.create_connection((host, port), timeout=2).close()
        return True
    except OSError:
        return False
