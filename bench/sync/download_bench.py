"""Fills an empty cache with N items of SIZE bytes from a content store on loopback, with the daemon (list, downloads, rows, reports) and, in the same run, with the
curl command line fetching the same URLs with --parallel at the daemon's default download
concurrency. Prints both wall times, their ratio and the daemon's peak memory, for 2,000
items of 256 KiB and for 20 items of 100 MiB, or for the one case given by --items and --size.

    python3 bench/sync/download_bench.py --daemon build/daemon/com.quorvane.cacheDaemon \
        [--items N --size BYTES] [--parallel 16] [--rounds 2] [--store nginx|python]

The store is Debian's nginx (installed when missing), so that it is not what both clients
wait for; `--store python` uses the tests' content store stand-in instead, whose one
interpreter lock bounds both clients at about the same rate.

The daemon's time runs from its start until every row holds status 3 (each file in place and
recorded); the reports to the API stand-in are not waited for.
"""

import argparse
import json
import os
import plistlib
import shutil
import signal
import sqlite3
import subprocess
import sys
import socket
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "..", "tests", "support", "qvtest")


def start_server(script, args, workdir):
    os.makedirs(workdir, exist_ok=True)
    proc = subprocess.Popen([sys.executable, os.path.join(SUPPORT, script), "--dir", workdir] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode()
    if not line.startswith("READY "):
        raise SystemExit("%s did not start" % script)
    return proc, int(line.split()[1])


NGINX_STORE = """
daemon off;
master_process off;
worker_processes 2;
pid {work}/nginx.pid;
error_log {work}/nginx.error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
"""


def start_nginx_store(root, workdir):
    if shutil.which("nginx") is None and not os.path.exists("/usr/sbin/nginx"):
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        subprocess.check_call(sudo + ["apt-get", "install", "-y", "--no-install-recommends", "nginx"])
    os.makedirs(workdir, exist_ok=True)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = os.path.join(workdir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_STORE.format(work=workdir, port=port, root=root))
    # Its workers may run as another user: the bench's own folder (made private by mkdtemp)
    # and the store must be open to them.
    for folder in (os.path.dirname(root), root):
        os.chmod(folder, 0o755)
    proc = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-c", conf, "-p", workdir],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return proc, port
        except OSError:
            time.sleep(0.05)
    stop(proc)
    raise SystemExit("nginx did not start")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def row_counts(db_path):
    """(rows, rows with status 3)"""
    if not os.path.exists(db_path):
        return 0, 0
    try:
        db = sqlite3.connect(db_path, timeout=0.2)
        try:
            return db.execute("SELECT count(*), count(CASE WHEN status = 3 THEN 1 END) "
                              "FROM items").fetchone()
        finally:
            db.close()
    except sqlite3.Error:
        return 0, 0


def peak_resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run_daemon(daemon, api_dir, api_port, urls, work):
    root = os.path.join(work, "root")
    volume = os.path.join(work, "volume")
    os.makedirs(volume)
    domain = os.path.join(root, "Library/Preferences/com.quorvane.cacheDaemon.plist")
    os.makedirs(os.path.dirname(domain))
    with open(domain, "wb") as f:
        plistlib.dump({"enable": True, "volume": volume,
                       "time": {"weekday": {"allDay": True}, "weekend": {"allDay": True}}}, f)
    env = dict(os.environ, QV_API_BASE_URL="https://127.0.0.1:%d/" % api_port,
               QV_API_COMPANY_ID="123456", QV_API_KEY="benchKey",
               QV_CA_FILE=os.path.join(api_dir, "ca.pem"))
    db_path = os.path.join(root, "Library/Application Support/Quorvane Content Caching/QVCachingItems.db")
    start = time.monotonic()
    proc = subprocess.Popen([daemon, "--root", root], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = start + 600
    first_row = all_rows = None
    while True:
        rows, cached = row_counts(db_path)
        now = time.monotonic()
        if rows and first_row is None:
            first_row = now - start
        if rows >= len(urls) and all_rows is None:
            all_rows = now - start
        if cached >= len(urls):
            break
        if now > deadline or proc.poll() is not None:
            proc.kill()
            raise SystemExit("the daemon did not cache every item")
        time.sleep(0.02)
    elapsed = time.monotonic() - start
    print("  daemon: first row after %.2f s, every row after %.2f s, every file after %.2f s"
          % (first_row, all_rows, elapsed))
    # The daemon's own high-water mark, read before it ends. The rusage of wait4 would not do:
    # a child started with vfork keeps the parent's peak across exec (this script holds a
    # whole item in memory), so it reported the script's size, not the daemon's.
    peak = peak_resident_kib(proc.pid)
    proc.send_signal(signal.SIGTERM)
    proc.wait()
    return elapsed, peak


def run_curl(urls, parallel, work):
    out = os.path.join(work, "curl")
    os.makedirs(out)
    config = os.path.join(work, "curl.cfg")
    with open(config, "w") as f:
        for i, url in enumerate(urls):
            f.write('url = "%s"\noutput = "%s"\n' % (url, os.path.join(out, "item%d.bin" % i)))
    start = time.monotonic()
    subprocess.run(["curl", "--silent", "--show-error", "--fail", "--parallel", "--parallel-max", str(parallel),
                    "--config", config], check=True, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


CASES = [(2000, 256 * 1024), (20, 100 * 1024 * 1024)]


def run_case(args, count, size):
    work = tempfile.mkdtemp(prefix="qv-download-bench-")
    try:
        files = os.path.join(work, "store")
        os.makedirs(files)
        block = os.urandom(size)
        for i in range(count):
            with open(os.path.join(files, "item%d.bin" % i), "wb") as f:
                f.write(block)
        if args.store == "python":
            store, store_port = start_server("content_store.py", ["--root", files],
                                             os.path.join(work, "store-run"))
        else:
            store, store_port = start_nginx_store(files, os.path.join(work, "store-run"))
        api_dir = os.path.join(work, "api")
        os.makedirs(api_dir)
        urls = ["http://127.0.0.1:%d/item%d.bin" % (store_port, i) for i in range(count)]
        items = [{"id": i + 1, "size": size, "url": u, "lastModified": "2024-15-03 10:00:00"}
                 for i, u in enumerate(urls)]
        with open(os.path.join(api_dir, "routes.json"), "w") as f:
            json.dump([{"method": "GET", "path": "/caching/items", "body": {"items": items}},
                       {"method": "POST", "prefix": "/caching/items/", "body": {}}], f)
        api, api_port = start_server("standin.py", [], api_dir)
        try:
            ours, theirs, peak = [], [], 0
            for r in range(args.rounds):
                round_dir = os.path.join(work, "round%d" % r)
                os.makedirs(round_dir)
                # Each starts with nothing left to write back from the one before: the
                # daemon's first database commit would otherwise wait for curl's files.
                os.sync()
                theirs.append(run_curl(urls, args.parallel, round_dir))
                os.sync()
                elapsed, rss = run_daemon(args.daemon, api_dir, api_port, urls, round_dir)
                ours.append(elapsed)
                peak = max(peak, rss)
                shutil.rmtree(round_dir)
        finally:
            stop(api)
            stop(store)
        best_ours, best_theirs = min(ours), min(theirs)
        print("%d items of %d bytes from %s, %d at a time, best of %d rounds; load %s" %
              (count, size, args.store, args.parallel, args.rounds,
               " ".join("%.2f" % v for v in os.getloadavg())))
        print("curl --parallel: %.2f s   (%s)" % (best_theirs, ", ".join("%.2f" % t for t in theirs)))
        print("daemon cycle   : %.2f s   (%s)" % (best_ours, ", ".join("%.2f" % t for t in ours)))
        print("ratio daemon/curl: %.2f" % (best_ours / best_theirs))
        print("daemon peak memory: %.1f MiB" % (peak / 1024.0))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--items", type=int)
    parser.add_argument("--size", type=int)
    parser.add_argument("--parallel", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--store", choices=("nginx", "python"), default="nginx")
    args = parser.parse_args()
    if (args.items is None) != (args.size is None):
        parser.error("--items and --size go together")
    cases = [(args.items, args.size)] if args.items is not None else CASES
    for i, (count, size) in enumerate(cases):
        if i:
            print()
        run_case(args, count, size)


if __name__ == "__main__":
    main()
