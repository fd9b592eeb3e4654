"""A content store over plain HTTP: serves the files of one folder, for download tests and
the demo. Threaded, HTTP/1.1 with keep-alive; records every request like the API stand-in.

The first path segments choose how a file is served:

    /NAME                  the file, with Content-Length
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

As a process:

    python3 content_store.py --root FILES --dir DIR [--port 0]

  prints "READY <port>" once it listens (and writes DIR/port); appends every request to
  DIR/requests.jsonl.
"""

import argparse
import os
import sys
import threading
import time
from urllib.parse import unquote, urlsplit

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from qvtest.standin import (BackgroundServer, QuietHandler, RequestLog,  # noqa: E402
                                ThreadedServer, announce_ready, record_of)
else:
    from .standin import (BackgroundServer, QuietHandler, RequestLog, ThreadedServer,
                          announce_ready, record_of)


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
            return self.send_body(200, "application/octet-stream", data)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "nolength":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode in ("broken", "gate"):
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            if mode == "broken":
                return self.drop_connection()
            self.server.gate(name).wait(60)
            self.wfile.write(data[len(data) // 2:])
            self.wfile.flush()
            return
        delay = int(args[0]) / 1000.0
        for i in range(0, len(data), 1024):
            self.wfile.write(data[i:i + 1024])
            self.wfile.flush()
            time.sleep(delay)


class ContentServer(ThreadedServer):
    def __init__(self, address, handler):
        super().__init__(address, handler)
        self._gates = {}
        self._gates_lock = threading.Lock()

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
    announce_ready(args.dir, store.port)
    try:
        store.server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
