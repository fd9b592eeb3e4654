"""A stand-in for the management API over HTTPS, for tests and the demo.

It answers from a programmable table of routes and records every request (method, path,
query, headers, body). Threaded, HTTP/1.1 with keep-alive; the TLS handshake runs on each
connection's own thread.

In-process use (Python tests):

    with ApiStandIn(workdir) as api:          # workdir holds the certificates and logs
        api.add_route("GET", "/caching/items", body={"items": []})
        api.add_route("POST", "/caching/ping", status=500, body="oops",
                      content_type="text/plain")
        ... api.base_url, api.ca_file ...
        api.requests()                         # list of recorded requests

As a process (C++ tests, the demo):

    python3 standin.py --dir DIR [--port 0] [--host 127.0.0.1] [--routes FILE] [--pki PKI]

  - writes the test CA to DIR/ca.pem (trust it with QV_CA_FILE), and an unrelated CA to
    DIR/other-ca.pem; with --pki, uses the certificates in PKI (made there when missing)
    instead of DIR/pki, so that stand-ins started with one PKI share their CA;
  - prints "READY <port>" on standard output once it listens (and writes DIR/port);
  - answers from DIR/routes.json (or --routes FILE), read again whenever the file changes;
    replace it whole (write a temporary file and rename it);
  - appends every request to DIR/requests.jsonl, one JSON object a line, before the answer
    is sent, so a client that has its answer finds its request in the log.

A route is a JSON object (the same keys as add_route's arguments):

    {"method": "GET",              # or "*" for any method
     "path": "/caching/items",     # exact path without query; or "prefix": "/caching/"
     "status": 200, "contentType": "application/json",
     "body": {...} or "text",      # a JSON value is sent as JSON; or "bodyBase64": "..."
     "headers": {"X-Extra": "1"},
     "delay": 0.5,                 # seconds to wait before answering (a long one: a hang)
     "drop": true,                 # close the connection without an answer
     "times": 1,                   # used this many times, then skipped
     "location": "https://...",    # a redirect: this Location header, status 302 unless
                                   # "status" says otherwise (301, 303, 307, 308)
     "partial": 10,                # send the headers (full Content-Length) and only the
                                   # first 10 bytes of the body, then close
     "reset": true,                # with "drop" or "partial": end with a TCP reset
                                   # instead of an orderly close
     "chunkDelay": 0.2,            # a slow answer: the body in 1 KiB chunks this far apart
     "reused": true,               # matches only a request that is not the first on its
                                   # connection (false: only the first)
     "hang": true}                 # read the request, then never answer (until stopped)

The first route that matches answers; without a match the answer is 200 application/json
"{}". A recorded request is {"method", "path", "query", "headers" (names in lower case),
"body" (text, undecodable bytes replaced), "bodyBase64", "connection" (the number of its
connection, counted from 1 in the order they were accepted)}.
"""

import argparse
import base64
import fcntl
import json
import os
import socket
import ssl
import struct
import sys
import termios
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from qvtest.certs import make_test_pki  # noqa: E402
else:
    from .certs import make_test_pki


class RequestLog:
    """Recorded requests, kept in memory and optionally appended to a JSON-lines file."""

    def __init__(self, path=None):
        self._lock = threading.Lock()
        self._entries = []
        self._path = path
        if path:
            open(path, "w").close()

    def add(self, entry):
        with self._lock:
            self._entries.append(entry)
            if self._path:
                with open(self._path, "a") as f:
                    f.write(json.dumps(entry) + "\n")

    def entries(self):
        with self._lock:
            return list(self._entries)

    def clear(self):
        with self._lock:
            self._entries.clear()
            if self._path:
                open(self._path, "w").close()


def record_of(handler, body):
    split = urlsplit(handler.path)
    return {
        "method": handler.command,
        "path": split.path,
        "query": split.query,
        "headers": {k.lower(): v for k, v in handler.headers.items()},
        "body": body.decode("utf-8", "replace"),
        "bodyBase64": base64.b64encode(body).decode("ascii"),
    }


class QuietHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def drop_connection(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def send_body(self, status, content_type, body, extra_headers=None):
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for k, v in (extra_headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


class ThreadedServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256
    allow_reuse_address = True

    def __init__(self, address, handler, tls_context=None):
        self.tls_context = tls_context
        self._connections = 0
        self._connections_lock = threading.Lock()
        self.released = threading.Event()  # ends the waits of hanging routes
        super().__init__(address, handler)

    def next_connection_number(self):
        with self._connections_lock:
            self._connections += 1
            return self._connections

    def finish_request(self, request, client_address):
        # The handshake runs here, on the connection's thread, not in the accept loop.
        if self.tls_context is not None:
            try:
                request.settimeout(30)
                request = self.tls_context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                try:
                    request.close()
                except OSError:
                    pass
                return
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        pass


def _body_bytes(route):
    if "bodyBase64" in route:
        return base64.b64decode(route["bodyBase64"])
    body = route.get("body", {})
    if isinstance(body, str):
        return body.encode("utf-8")
    return json.dumps(body).encode("utf-8")


class RouteTable:
    """The answers: a list of routes, from memory or from a file read again on change."""

    def __init__(self, path=None):
        self._lock = threading.Lock()
        self._routes = []
        self._uses = {}
        self._path = path
        self._stamp = None

    def set(self, routes):
        with self._lock:
            self._routes = [dict(r) for r in routes]
            self._uses = {}

    def add(self, route):
        with self._lock:
            self._routes.append(dict(route))

    def _reload(self):
        if not self._path:
            return
        try:
            st = os.stat(self._path)
        except FileNotFoundError:
            if self._stamp is not None:
                self._routes, self._uses, self._stamp = [], {}, None
            return
        stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
        if stamp == self._stamp:
            return
        with open(self._path) as f:
            self._routes = json.load(f)
        self._uses = {}
        self._stamp = stamp

    def match(self, method, path, reused=False):
        with self._lock:
            self._reload()
            for i, route in enumerate(self._routes):
                if route.get("method", "*") not in ("*", method):
                    continue
                if "reused" in route and bool(route["reused"]) != reused:
                    continue
                if "path" in route and route["path"] != path:
                    continue
                if "prefix" in route and not path.startswith(route["prefix"]):
                    continue
                times = route.get("times")
                if times is not None:
                    if self._uses.get(i, 0) >= times:
                        continue
                    self._uses[i] = self._uses.get(i, 0) + 1
                return route
        return None


class ApiHandler(QuietHandler):
    def setup(self):
        super().setup()
        self.connection_number = self.server.next_connection_number()
        self.answered = 0  # requests answered on this connection so far

    def handle_any(self):
        body = self.read_body()
        entry = record_of(self, body)
        entry["connection"] = self.connection_number
        self.server.request_log.add(entry)
        reused = self.answered > 0
        self.answered += 1
        route = self.server.routes.match(self.command, urlsplit(self.path).path, reused)
        if route is None:
            return self.send_body(200, "application/json", b"{}")
        if route.get("delay"):
            time.sleep(float(route["delay"]))
        if route.get("hang"):
            self.server.released.wait()
            return self.drop_connection()
        if route.get("drop"):
            return self.end_connection(route)
        headers = dict(route.get("headers") or {})
        status = int(route.get("status", 200))
        if "location" in route:
            headers["Location"] = route["location"]
            status = int(route.get("status", 302))
        content_type = route.get("contentType", route.get("content_type", "application/json"))
        data = _body_bytes(route)
        if "partial" not in route and not route.get("chunkDelay"):
            return self.send_body(status, content_type, data, headers)
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if "partial" in route:
            self.wfile.write(data[: int(route["partial"])])
            self.wfile.flush()
            return self.end_connection(route)
        for i in range(0, len(data), 1024):
            self.wfile.write(data[i:i + 1024])
            self.wfile.flush()
            time.sleep(float(route["chunkDelay"]))

    def end_connection(self, route):
        if not route.get("reset"):
            return self.drop_connection()
        # A linger time of zero makes the close send a reset, and drop whatever the peer
        # has not acknowledged yet: wait (briefly) until it has all that was sent. The file
        # objects hold references to the socket, so they are closed first.
        self.close_connection = True
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            unacknowledged = fcntl.ioctl(self.connection.fileno(), termios.TIOCOUTQ,
                                         struct.pack("i", 0))
            if struct.unpack("i", unacknowledged)[0] == 0:
                break
            time.sleep(0.005)
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                   struct.pack("ii", 1, 0))
        self.wfile.close()
        self.rfile.close()
        self.connection.close()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = handle_any

    def __getattr__(self, name):
        # Any other method ("UNSUPPORTED" included) is answered the same way.
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


class BackgroundServer:
    """A ThreadedServer (in self.server, with a request_log) served on a thread of this process."""

    _thread = None

    def requests(self):
        return self.server.request_log.entries()

    def clear_requests(self):
        self.server.request_log.clear()

    def start(self):
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.server.released.set()
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class ApiStandIn(BackgroundServer):
    """The management API stand-in, run on a thread of this process."""

    def __init__(self, workdir, host="127.0.0.1", port=0, routes_file=None, log_file=None,
                 pki_dir=None):
        self.workdir = workdir
        os.makedirs(workdir, exist_ok=True)
        # Two stand-ins given one pki_dir share their CA, so one client trusts both.
        self.pki = make_test_pki(pki_dir or os.path.join(workdir, "pki"))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.pki.cert_file, self.pki.key_file)
        context.set_alpn_protocols(["http/1.1"])
        self.server = ThreadedServer((host, port), ApiHandler, context)
        self.server.routes = RouteTable(routes_file)
        self.server.request_log = RequestLog(log_file)
        self.host = host
        self.port = self.server.server_address[1]

    @property
    def ca_file(self):
        return self.pki.ca_file

    @property
    def other_ca_file(self):
        return self.pki.other_ca_file

    @property
    def base_url(self):
        return "https://%s:%d/" % (self.host, self.port)

    def add_route(self, method="*", path=None, prefix=None, status=None,
                  content_type="application/json", body=None, delay=None, drop=False,
                  headers=None, times=None, body_bytes=None, location=None, partial=None,
                  reset=False, chunk_delay=None, reused=None, hang=False):
        if status is None:
            status = 302 if location is not None else 200
        route = {"method": method, "status": status, "contentType": content_type}
        if location is not None:
            route["location"] = location
        if partial is not None:
            route["partial"] = partial
        if reset:
            route["reset"] = True
        if chunk_delay:
            route["chunkDelay"] = chunk_delay
        if reused is not None:
            route["reused"] = reused
        if path is not None:
            route["path"] = path
        if prefix is not None:
            route["prefix"] = prefix
        if body_bytes is not None:
            route["bodyBase64"] = base64.b64encode(body_bytes).decode("ascii")
        else:
            route["body"] = {} if body is None else body
        if delay:
            route["delay"] = delay
        if drop:
            route["drop"] = True
        if hang:
            route["hang"] = True
        if headers:
            route["headers"] = headers
        if times is not None:
            route["times"] = times
        self.server.routes.add(route)

    def set_routes(self, routes):
        self.server.routes.set(routes)



def announce_ready(workdir, port):
    tmp = os.path.join(workdir, "port.tmp")
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, os.path.join(workdir, "port"))
    print("READY %d" % port, flush=True)


def serve_as_process(background, workdir):
    """Serves a BackgroundServer on this thread, once its port is announced, until
    interrupted; answers the process's exit status."""
    announce_ready(workdir, background.port)
    try:
        background.server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description="Management API stand-in over HTTPS.")
    parser.add_argument("--dir", required=True, help="working folder: certificates, logs")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--routes", help="route table file (default DIR/routes.json)")
    parser.add_argument("--pki", help="certificate folder, made when empty (default DIR/pki)")
    args = parser.parse_args(argv)
    os.makedirs(args.dir, exist_ok=True)
    standin = ApiStandIn(args.dir, args.host, args.port,
                         routes_file=args.routes or os.path.join(args.dir, "routes.json"),
                         log_file=os.path.join(args.dir, "requests.jsonl"), pki_dir=args.pki)
    for name in ("ca.pem", "other-ca.pem"):
        src = os.path.join(standin.pki.ca_file if name == "ca.pem" else standin.pki.other_ca_file)
        with open(src) as f, open(os.path.join(args.dir, name), "w") as out:
            out.write(f.read())
    return serve_as_process(standin, args.dir)


if __name__ == "__main__":
    sys.exit(main())
