"""Many client connections to a daemon under test, from loopback addresses that stand for
devices.

    from qvtest.clients import connect_from
    s = connect_from("127.0.0.2", port, "/token/file.bin")   # the request sent, if given

A flood's thousands of connections take their source ports below the ephemeral range, so
that they never hold a port that a test run beside them picked to listen on (closed_port
picks from the ephemeral range, and a listener cannot bind a port a connection holds)."""

import errno
import random
import socket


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
