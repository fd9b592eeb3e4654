#!/usr/bin/env python3
"""Kills the daemon with SIGKILL at random moments of a sync of many items of mixed sizes,
restarting it each time, and checks after every kill and restart that nothing is lost or
served wrong:

  - the item database opens and passes its integrity check;
  - no row has status 3 unless its file exists with the listed size;
  - the temporary download files an earlier process left are gone once the next one starts;
  - the content server never answers 200 for an item whose row is not status 3, and what it
    sends is always the whole file as listed;
  - a last run, left alone, ends with every item cached.

    crash_safety.py --daemon PATH [--kills 50] [--items 200] [--budget 420] [--seed N]

Not part of the normal test run (it takes minutes); exits non-zero on the first violation
or when the budget runs out, and prints the counts it saw either way.
"""

import argparse
import os
import random
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Cache  # noqa: E402
from qvtest.daemon import wait_until  # noqa: E402


class Violation(AssertionError):
    pass


ALL_ITEMS = {}  # every generation's items: id -> (name, bytes)


def mixed_items(cache, generation, count, rng):
    """One generation of the list: mostly small files, some large ones, and a third served
    slowly so that kills land mid-transfer. Answers the list."""
    slow = set()
    cache.items = {}
    for i in range(1, count + 1):
        item_id, name = str(generation * 1000 + i), "g%d-f%03d.bin" % (generation, i)
        roll = rng.random()
        if roll < 0.5:
            size = rng.randint(1, 64 * 1024)
        elif roll < 0.7:
            size = rng.randint(256 * 1024, 2 * 1024 * 1024)
        else:
            size = rng.randint(64 * 1024, 512 * 1024)
            slow.add(name)
        cache.add_file(item_id, name, rng.randbytes(size))
    # The slow mode's path still ends in the file's name, so the cached name is the same.
    return cache.item_list(url_of=lambda n: cache.store.url(("slow/8/" + n) if n in slow else n))


def check_rows(cache, counts, recover=False):
    rows = cache.rows(recover)
    if rows is None:
        raise Violation("the item database cannot be read")
    status_of = {}
    for item_id, (status, size, path) in rows.items():
        status_of[item_id] = status
        counts["rows status %s" % status] = counts.get("rows status %s" % status, 0) + 1
        if status == 3:
            listed = len(ALL_ITEMS[item_id][1])
            if not path or not os.path.isfile(path):
                raise Violation("row %s has status 3 but no file at %r" % (item_id, path))
            if os.path.getsize(path) != listed or size != listed:
                raise Violation("row %s has status 3 with file size %d, row size %r, listed %d"
                                % (item_id, os.path.getsize(path), size, listed))
    return status_of


def probe_server(cache, rng, counts, picks=4):
    """Fetches a few items while the daemon runs: a 200 must be the whole file and its row
    must say cached (rows only move forward to 3 during a sync, so reading them after the
    answer is safe)."""
    for item_id in rng.sample(sorted(cache.items), picks):
        try:
            status, _, body = cache.fetch(item_id)
        except OSError:
            counts["fetch failed to connect"] = counts.get("fetch failed to connect", 0) + 1
            continue
        counts["fetch %d" % status] = counts.get("fetch %d" % status, 0) + 1
        if status != 200:
            continue
        if body != cache.items[item_id][1]:
            raise Violation("item %s served %d bytes that are not its listed %d"
                            % (item_id, len(body), len(cache.items[item_id][1])))
        rows = cache.rows() or {}
        if rows.get(item_id, (None,))[0] != 3:
            raise Violation("item %s served while its row is %r" % (item_id, rows.get(item_id)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--kills", type=int, default=50)
    parser.add_argument("--items", type=int, default=200)
    parser.add_argument("--budget", type=float, default=420, help="seconds for the whole run")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    rng = random.Random(args.seed)
    started = time.monotonic()
    print("seed %d" % args.seed, flush=True)

    cache = Cache(prefix="qv-crash-")
    counts = {"generations": 1, "kills": 0, "kills with transfers open": 0, "temporary files left by kills": 0,
              "temporary files removed at start": 0}
    daemon = None
    try:
        generation = 1
        cache.api.set_routes(cache.routes(mixed_items(cache, generation, args.items, rng)))
        ALL_ITEMS.update(cache.items)
        cache.root.write_settings(cache.settings())
        leftovers = []
        for n in range(args.kills):
            if time.monotonic() - started > args.budget * 0.7:
                print("budget: stopping kills after %d" % n, flush=True)
                break
            daemon = cache.start(args.daemon)
            if leftovers:
                # Removed before any download starts: the start-up line says how many.
                daemon.wait_for_line("unfinished download files from", timeout=20)
                still = [p for p in leftovers if os.path.exists(p)]
                if still:
                    raise Violation("left by the killed process and still there: %r" % still)
                counts["temporary files removed at start"] += len(leftovers)
            # A random moment of the sync, from its first transfers to its end.
            kill_at = time.monotonic() + rng.uniform(0.1, 5.0)
            wait_until(cache.listening, "content server listening", daemon, timeout=20)
            probe_server(cache, rng, counts, picks=2)
            time.sleep(max(0.0, kill_at - time.monotonic()))
            os.kill(daemon.pid, signal.SIGKILL)
            daemon.proc.wait()
            daemon.stop()
            counts["kills"] += 1
            leftovers = cache.temporary_files()
            counts["temporary files left by kills"] += len(leftovers)
            if leftovers:
                counts["kills with transfers open"] += 1
            if cache.integrity() != "ok":
                raise Violation("integrity check after kill %d: %s" % (n, cache.integrity()))
            status_of = check_rows(cache, {}, recover=True)
            done = sum(1 for i, s in status_of.items() if s == 3 and i in cache.items)
            print("kill %2d: generation %d, %3d of %d cached, %d temporary files" %
                  (n + 1, generation, done, args.items, len(leftovers)), flush=True)
            if done == args.items and n + 1 < args.kills:
                # All there: the next start finds a new list, so kills also meet removals.
                generation += 1
                counts["generations"] = generation
                cache.api.set_routes(cache.routes(mixed_items(cache, generation, args.items,
                                                              rng)))
                ALL_ITEMS.update(cache.items)

        # The last run is left alone until every item is cached.
        daemon = cache.start(args.daemon)
        left = max(30.0, args.budget - (time.monotonic() - started))

        def all_cached():
            rows = cache.rows() or {}
            return sorted(rows) == sorted(cache.items) and all(r[0] == 3 for r in rows.values())
        wait_until(all_cached, "every item cached", daemon, timeout=left, step=0.5)
        final = {}
        check_rows(cache, final)
        wait_until(cache.listening, "content server listening", daemon, timeout=20)
        for item_id in rng.sample(sorted(cache.items), 10):
            status, _, body = cache.fetch(item_id)
            if status != 200 or body != cache.items[item_id][1]:
                raise Violation("item %s after the last cycle: %d, %d bytes"
                                % (item_id, status, len(body)))
            counts["final fetch 200"] = counts.get("final fetch 200", 0) + 1
        daemon.stop()
        if cache.temporary_files():
            raise Violation("temporary files after the last cycle: %r" % cache.temporary_files())
        counts.update({"final " + k: v for k, v in final.items()})
        ok = True
    except Violation as v:
        print("VIOLATION: %s" % v, flush=True)
        ok = False
    finally:
        if daemon:
            daemon.stop()
        counts["seconds"] = round(time.monotonic() - started, 1)
        for k in sorted(counts):
            print("%-36s %s" % (k, counts[k]))
        cache.close()
    print("crash safety: %s" % ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
