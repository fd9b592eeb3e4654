#!/usr/bin/env python3
"""Holds many idle keep-alive connections open to a server, for bench/server/run.

Opens COUNT connections to 127.0.0.1:PORT, asks each once for PATH and reads the answer, so
that each is a kept-alive connection waiting for its next request, then prints
"READY opened ok other" (connections opened, 2xx answers, everything else: other status,
refused, reset or closed). It then waits for a line on standard input and prints
"HELD open closed": how many of the answered connections the server still holds.

    hold_connections.py PORT PATH COUNT
"""
import select
import socket
import sys

BATCH = 256


def read_answer(sock):
    """The status of one answer read whole, or None when the connection ends first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        body += chunk
    return status


def count_open(socks):
    # An idle kept-alive connection has nothing to read; a closed one reads as the end.
    poller = select.poll()
    for s in socks:
        poller.register(s, select.POLLIN)
    ready = {fd for fd, _ in poller.poll(0)}
    open_now = 0
    for s in socks:
        if s.fileno() not in ready:
            open_now += 1
            continue
        try:
            s.setblocking(False)
            open_now += s.recv(1, socket.MSG_PEEK) != b""
        except OSError:
            pass
    return open_now


def main():
    port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode()
    held, opened, other = [], 0, 0
    for start in range(0, count, BATCH):
        batch = []
        for _ in range(min(BATCH, count - start)):
            s = socket.socket()
            s.settimeout(30)
            try:
                s.connect(("127.0.0.1", port))
                s.sendall(request)
                batch.append(s)
                opened += 1
            except OSError:
                s.close()
                other += 1
        for s in batch:
            try:
                status = read_answer(s)
            except (OSError, ValueError, IndexError):
                status = None
            if status is not None and 200 <= status < 300:
                held.append(s)
            else:
                other += 1
                s.close()
    print("READY %d %d %d" % (opened, len(held), other), flush=True)
    sys.stdin.readline()
    open_now = count_open(held)
    print("HELD %d %d" % (open_now, len(held) - open_now), flush=True)


if __name__ == "__main__":
    main()
