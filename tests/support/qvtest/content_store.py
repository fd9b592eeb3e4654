"""A content store over plain HTTP: serves the files of one folder, for download tests and
the demo. Threaded, HTTP/1.1 with keep-alive; records every request like the API stand-in.

The first path segments choose how a file is served:

    /NAME                  the file, with Content-Length, an ETag and Last-Modified;
                           honours "Range: bytes=FIRST-[LAST]" (206, or 416 past the end)
                           and If-Range (either validator; a mismatch sends the whole file
                           with 200). Cuts planned with cut(NAME, ...) end its next bodies
                           early, one cut per request
    /status/CODE/NAME      status CODE with a small HTML error page (NAME is not read)
    /nolength/NAME         the file without Content-Length; the connection closes at its end
    /slow/MS/NAME          the file in 1 KiB chunks, MS milliseconds apart
    /broken/NAME           announces the whole length, sends half, then closes
    /gate/NAME             announces the whole length, sends half, then holds the rest
                           until open_gate(NAME) is called (or 60 seconds have passed)

In-process use:

    with ContentStore(files_folder) as store:
        url = store.url("item.bin")
        store.requests()
        store.cut("item.bin", [("drop", 0.4), ("hold", 0.7)])
        store.body_bytes_sent(), store.ranges_asked()

As a process:

    python3 content_store.py --root FILES --dir DIR [--port 0]

  prints "READY <port>" once it listens (and writes DIR/port); appends every request to
  DIR/requests.jsonl.
"""

import argparse
import email.utils
import os
import sys
import threading
import time
from urllib.parse import unquote, urlsplit

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from qvtest.standin import (BackgroundServer, QuietHandler, RequestLog,  # noqa: E402
                                ThreadedServer, record_of, serve_as_process)
else:
    from .standin import (BackgroundServer, QuietHandler, RequestLog, ThreadedServer,
                          record_of, serve_as_process)


class ContentHandler(QuietHandler):
    def do_GET(self):
        self.server.request_log.add(record_of(self, self.read_body()))
        parts = [unquote(p) for p in urlsplit(self.path).path.split("/")[1:]]
        mode, args = "plain", []
        if parts and parts[0] in ("status", "slow") and len(parts) >= 3:
            mode, args, parts = parts[0], [parts[1]], parts[2:]
        elif parts and parts[0] in ("nolength", "broken", "gate") and len(parts) >= 2:
            mode, parts = parts[0], parts[1:]
        if mode == "status":
            code = int(args[0])
            page = ("<html><body><h1>%d</h1></body></html>" % code).encode()
            return self.send_body(code, "text/html", page)
        name = "/".join(parts)
        path = os.path.realpath(os.path.join(self.server.root, name))
        if not path.startswith(self.server.root + os.sep) or not os.path.isfile(path):
            return self.send_body(404, "text/html", b"<html><body>not found</body></html>")
        with open(path, "rb") as f:
            data = f.read()
        if mode == "plain":
            return self.send_ranged(name, path, data)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "nolength":
            self.send_header("Connection", "close")
            self.end_headers()
            self.write_body(data)
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode in ("broken", "gate"):
            self.write_body(data[: len(data) // 2])
            if mode == "broken":
                return self.drop_connection()
            self.server.gate(name).wait(60)
            self.write_body(data[len(data) // 2:])
            return
        delay = int(args[0]) / 1000.0
        for i in range(0, len(data), 1024):
            self.write_body(data[i:i + 1024])
            time.sleep(delay)

    def write_body(self, data):
        self.wfile.write(data)
        self.wfile.flush()
        self.server.count_sent(len(data))

    def send_ranged(self, name, path, data):
        mtime = os.stat(path).st_mtime_ns
        etag = '"%x-%x"' % (mtime, len(data))
        last_modified = email.utils.formatdate(mtime / 1e9, usegmt=True)
        asked = self.headers.get("Range")
        self.server.note_range(asked)
        first, last, status = 0, len(data) - 1, 200
        if_range = self.headers.get("If-Range")
        if asked and (if_range is None or if_range in (etag, last_modified)):
            spec = asked.strip()
            try:
                assert spec.startswith("bytes=") and "," not in spec
                a, b = spec[len("bytes="):].split("-")
                first = int(a)
                last = min(int(b), len(data) - 1) if b else len(data) - 1
            except (AssertionError, ValueError):
                first, last = 0, len(data) - 1
            else:
                if first >= len(data) or first > last:
                    return self.send_body(416, "text/html", b"<html>416</html>",
                                          {"Content-Range": "bytes */%d" % len(data)})
                status = 206
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", last_modified)
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        cut = self.server.next_cut(name, first, len(data))
        end = last + 1 if cut is None else min(last + 1, cut[1])
        for i in range(first, end, 256 * 1024):
            self.write_body(data[i:min(end, i + 256 * 1024)])
        if cut is None:
            return
        if cut[0] == "hold":
            self.server.gate(name).wait(60)
        self.drop_connection()


class ContentServer(ThreadedServer):
    def __init__(self, address, handler):
        super().__init__(address, handler)
        self._gates = {}
        self._gates_lock = threading.Lock()
        self._cuts = {}
        self._sent = 0
        self._ranges = []

    def count_sent(self, n):
        with self._gates_lock:
            self._sent += n

    def note_range(self, header):
        with self._gates_lock:
            self._ranges.append(header)

    def next_cut(self, name, first, length):
        """The next planned cut of NAME past byte `first`, as (how, byte); None for none."""
        with self._gates_lock:
            cuts = self._cuts.get(name, [])
            while cuts:
                how, fraction = cuts.pop(0)
                at = int(length * fraction)
                if at > first:
                    return how, at
            return None

    def gate(self, name):
        """The gate that holds the rest of /gate/NAME, made on first use."""
        with self._gates_lock:
            return self._gates.setdefault(name, threading.Event())


class ContentStore(BackgroundServer):
    def __init__(self, root, host="127.0.0.1", port=0, log_file=None):
        self.server = ContentServer((host, port), ContentHandler)
        self.server.root = os.path.realpath(root)
        self.server.request_log = RequestLog(log_file)
        self.host = host
        self.port = self.server.server_address[1]

    def url(self, path):
        return "http://%s:%d/%s" % (self.host, self.port, path.lstrip("/"))

    def open_gate(self, name):
        """Lets the held transfers of /gate/NAME (and later ones) finish."""
        self.server.gate(name).set()

    def cut(self, name, cuts):
        """Plans how the next bodies of /NAME end early: each request takes the next cut
        (how, fraction of the file) past its first byte; "drop" closes the connection there,
        "hold" waits for open_gate(NAME) first."""
        with self.server._gates_lock:
            self.server._cuts[name] = list(cuts)

    def body_bytes_sent(self):
        """Body bytes written to clients, in every mode."""
        with self.server._gates_lock:
            return self.server._sent

    def ranges_asked(self):
        """The Range header of each request for a plain file (None where it had none)."""
        with self.server._gates_lock:
            return list(self.server._ranges)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Content store over plain HTTP.")
    parser.add_argument("--root", required=True, help="folder whose files are served")
    parser.add_argument("--dir", required=True, help="working folder: port, request log")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    os.makedirs(args.dir, exist_ok=True)
    store = ContentStore(args.root, args.host, args.port,
                         log_file=os.path.join(args.dir, "requests.jsonl"))
    return serve_as_process(store, args.dir)


if __name__ == "__main__":
    sys.exit(main())
