#!/usr/bin/env python3
"""Development stand-in for the management API and a content store, for the demo and for
trying the daemon by hand. Nothing installs it.

    python3 tools/devstandin/devstandin.py --dir DIR [--short] [--api-port 0] [--store-port 0]

At start it makes a sample catalogue of a few items of different sizes in DIR/content (the
largest one, 192 MiB, sent at a limited rate so that its download takes a few seconds; with
--short every file is small), a test CA and a server certificate in DIR/pki, and then serves:

  the management API, over HTTPS (trust DIR/ca.pem with QV_CA_FILE):
    GET  caching/items              the catalogue
    POST caching/items/<id>         a download's status report (recorded)
    GET  caching/validate/<token>   {"mediaId": "<id>"} for a catalogue token, else 404
    POST caching/ping, caching/error/<n>, caching/reset
                                    answered {} (recorded)
  the content store, over plain HTTP: GET /<file name> (rate-limited for the large item).

Once both listen it writes DIR/catalogue.json (id, fileName, size, sha256, token, url for
each item, and the two base URLs) and prints "READY <api port> <store port>". Every request
is appended to DIR/requests.jsonl. It runs until SIGINT or SIGTERM.
"""

import argparse
import hashlib
import json
import os
import random
import signal
import ssl
import sys
import threading
import time
from urllib.parse import unquote, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from qvtest.certs import make_test_pki  # noqa: E402
from qvtest.standin import QuietHandler, RequestLog, ThreadedServer, record_of  # noqa: E402

MIB = 1024 * 1024

# id, file name, size in bytes, sending rate in bytes per second (None: as fast as it goes)
FULL_CATALOGUE = [
    ("101", "welcome-guide.pdf", 180 * 1024, None),
    ("102", "field-app.ipa", 12 * MIB, None),
    ("103", "training-video.mp4", 192 * MIB, 48 * MIB),
    ("104", "price-list.csv", 9 * 1024 + 17, None),
]
SHORT_CATALOGUE = [
    ("101", "welcome-guide.pdf", 48 * 1024, None),
    ("102", "field-app.ipa", 3 * MIB, 2 * MIB),
    ("104", "price-list.csv", 9 * 1024 + 17, None),
]
# The list's date format.
LAST_MODIFIED = "2024-15-03 10:00:00"


def make_file(path, size, seed):
    """Writes `size` reproducible pseudo-random bytes; answers their SHA-256."""
    rng = random.Random(seed)
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * MIB)
            chunk = rng.randbytes(n)
            digest.update(chunk)
            f.write(chunk)
            left -= n
    return digest.hexdigest()


class Catalogue:
    def __init__(self, folder, entries):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        self.items = []
        for item_id, name, size, rate in entries:
            path = os.path.join(folder, name)
            digest = make_file(path, size, int(item_id))
            self.items.append({"id": item_id, "fileName": name, "size": size, "sha256": digest,
                               "token": "demo-token-" + item_id, "rate": rate, "path": path})
        self.by_token = {i["token"]: i for i in self.items}
        self.by_name = {i["fileName"]: i for i in self.items}
        self.store_url = None

    def listing(self):
        return {"items": [{"id": int(i["id"]), "size": i["size"],
                           "url": self.store_url + i["fileName"],
                           "lastModified": LAST_MODIFIED} for i in self.items]}


class ApiHandler(QuietHandler):
    def answer_json(self, status, value):
        self.send_body(status, "application/json", json.dumps(value).encode())

    def handle_any(self):
        body = self.read_body()
        self.server.request_log.add(record_of(self, body))
        path = urlsplit(self.path).path
        catalogue = self.server.catalogue
        if path == "/caching/items" and self.command == "GET":
            return self.answer_json(200, catalogue.listing())
        if path.startswith("/caching/validate/"):
            item = catalogue.by_token.get(unquote(path[len("/caching/validate/"):]))
            if item is None:
                return self.answer_json(404, {"error": "unknown token"})
            return self.answer_json(200, {"mediaId": item["id"]})
        if (path.startswith("/caching/items/") or path in ("/caching/ping", "/caching/reset")
                or path.startswith("/caching/error/")):
            return self.answer_json(200, {})
        return self.answer_json(404, {"error": "no such endpoint"})

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


class StoreHandler(QuietHandler):
    def do_GET(self):
        self.server.request_log.add(record_of(self, self.read_body()))
        name = unquote(urlsplit(self.path).path.lstrip("/"))
        item = self.server.catalogue.by_name.get(name)
        if item is None:
            return self.send_body(404, "text/html", b"<html><body>not found</body></html>")
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(item["size"]))
        self.end_headers()
        rate = item["rate"]
        started = time.monotonic()
        sent = 0
        with open(item["path"], "rb") as f:
            while True:
                chunk = f.read(256 * 1024)
                if not chunk:
                    break
                try:
                    self.wfile.write(chunk)
                except OSError:
                    return  # the daemon gave up on the transfer
                sent += len(chunk)
                if rate:
                    ahead = sent / rate - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", required=True, help="working folder: content, certificates, logs")
    parser.add_argument("--short", action="store_true", help="a small catalogue")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--api-port", type=int, default=0)
    parser.add_argument("--store-port", type=int, default=0)
    args = parser.parse_args(argv)
    os.makedirs(args.dir, exist_ok=True)

    catalogue = Catalogue(os.path.join(args.dir, "content"),
                          SHORT_CATALOGUE if args.short else FULL_CATALOGUE)
    request_log = RequestLog(os.path.join(args.dir, "requests.jsonl"))

    pki = make_test_pki(os.path.join(args.dir, "pki"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki.cert_file, pki.key_file)
    api = ThreadedServer((args.host, args.api_port), ApiHandler, context)
    store = ThreadedServer((args.host, args.store_port), StoreHandler)
    for server in (api, store):
        server.catalogue = catalogue
        server.request_log = request_log
    api_port, store_port = api.server_address[1], store.server_address[1]
    catalogue.store_url = "http://%s:%d/" % (args.host, store_port)

    with open(pki.ca_file) as f, open(os.path.join(args.dir, "ca.pem"), "w") as out:
        out.write(f.read())
    description = {
        "apiBaseUrl": "https://%s:%d/" % (args.host, api_port),
        "storeUrl": catalogue.store_url,
        "items": [{k: i[k] for k in ("id", "fileName", "size", "sha256", "token")}
                  | {"url": catalogue.store_url + i["fileName"]} for i in catalogue.items],
    }
    tmp = os.path.join(args.dir, "catalogue.json.tmp")
    with open(tmp, "w") as f:
        json.dump(description, f, indent=2)
    os.replace(tmp, os.path.join(args.dir, "catalogue.json"))

    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in (api, store)]
    for t in threads:
        t.start()
    print("READY %d %d" % (api_port, store_port), flush=True)

    stopped = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopped.set())
    stopped.wait()
    for s in (api, store):
        s.shutdown()
        s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
