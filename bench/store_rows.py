#!/usr/bin/env python3
"""Trace rows a crash leaves in the store when readers of it ran beside the gateway.

Starts the fake upstream (tests/support, built with the tests) and `zelphgw
serve` in front of it with a trace store and a routes file. Clients send chat
requests, each with a question of its own so that every answer is a turn the
gateway records, paced to --rate per second on --clients keep-alive
connections. Meanwhile this script runs --rounds rounds of the store's readers
one after the other: `zelphgw mine`, `zelphgw mine --apply`, GET /v1/traces
(the gateway's own reader) and a plain SQLite read in this process (an
ordinary connection, opened, counted and closed as an operator's `sqlite3`
query would). After each one it looks whether the gateway still holds its
POSIX locks on the store and on its -shm (from /proc/locks) and whether the
-wal is still there.

Once every reader has run and at least --requests answers are in, the gateway
is killed with SIGKILL at a random moment within the next second when a
request is in flight. The load stays paced up to the kill: a burst would leave
answered turns in the writer's queue (a request never waits for the disk),
which any crash loses whatever ran beside the gateway. The store is then opened read-only
and its trace rows counted (with `PRAGMA integrity_check`); every request
answered 200 is a row the store should hold. Last, `serve` is started again on
the same files and must answer, keep its store ("trace store unavailable" not
logged) and add the new turn's row.

Prints, per build, the requests sent and answered, the rows expected and
found, the readers that succeeded and those after which the gateway still held
its locks and -wal. With --baseline (another build of the gateway) the same
run is made on that build, side by side in one table. Fails (exit 1) when this
build misses more rows than there were clients (answers whose row was still
on its way to the disk when the kill came), when one of its readers fails, or
when it does not start again on its store.

Traffic stays on 127.0.0.1; everything started here is stopped on the way
out; every wait is bounded. Standard library only.

Usage: store_rows.py [--gateway build/zelphgw] [--upstream build/fake_upstream]
                     [--baseline OTHER/zelphgw] [--requests 2000] [--clients 16]
                     [--rate 200] [--rounds 3]
"""

import argparse
import http.client
import os
import random
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from perf import Processes, chat_body  # noqa: E402

# Keys every release since the store's first reads the same way.
GATEWAY_CONF = """providers:
  up: {{kind: openai, base_url: "http://127.0.0.1:{port}/v1", api_key_env: ZELPHGW_BENCH_UPSTREAM_KEY}}
models:
  - {{name: bench-fast, provider: up, model: bench-fast, tier: fast, context_window: 128000, timeout_secs: 10}}
routing:
  confidence: {{on_ambiguous: ignore}}
  weak_retrieval: {{action: ignore}}
  learned_routes: {{enabled: true, min_observations: 1, persist_path: "{dir}/routes.json"}}
cache: {{enabled: false}}
server: {{max_in_flight: 4096}}
store: {{path: "{dir}/traces.db"}}
"""

LISTENING = re.compile(r"listening on http://127\.0\.0\.1:(\d+)")


def log(msg):
    print("store_rows: " + msg, file=sys.stderr, flush=True)


def start_gateway(procs, name, binary, config, log_path, deadline_secs=60.0):
    """`serve` on a port the system picks; returns (process, port) once it listens."""
    env = dict(os.environ, ZELPHGW_BENCH_UPSTREAM_KEY="sk-bench", ZELPHGW_LOG="info", NO_COLOR="1")
    out = open(log_path, "a")
    gw = procs.start(name, [os.path.abspath(binary), "-c", config, "serve", "--host", "127.0.0.1", "--port", "0"],
                     signal.SIGTERM, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    out.close()
    end = time.monotonic() + deadline_secs
    while time.monotonic() < end:
        with open(log_path) as f:
            m = LISTENING.search(f.read())
        if m:
            return gw, int(m.group(1))
        if gw.poll() is not None:
            raise RuntimeError(f"{name}: serve ended with {gw.returncode} before it listened; see {log_path}")
        time.sleep(0.05)
    raise RuntimeError(f"{name}: serve did not listen within {deadline_secs:.0f} s")


def count_rows(db):
    """Trace rows and the integrity check, read-only: nothing of the store is changed."""
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
    try:
        rows = conn.execute("SELECT count(*) FROM traces").fetchone()[0]
        integrity = conn.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        conn.close()
    return rows, integrity


def posix_locks(pid, path):
    """POSIX locks `pid` holds on the file at `path` (0 when it is gone)."""
    try:
        ino = str(os.stat(path).st_ino)
    except OSError:
        return 0
    n = 0
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 1 and fields[1] == "->":  # a waiter's line
                fields = fields[:1] + fields[2:]
            if len(fields) < 6 or fields[1] != "POSIX" or fields[4] != str(pid):
                continue
            if fields[5].rsplit(":", 1)[-1] == ino:
                n += 1
    return n


class Load:
    """--clients keep-alive clients sending paced chat requests until stopped."""

    def __init__(self, port, clients, rate):
        self.port, self.rate = port, rate
        self.lock = threading.Lock()
        self.next = 0
        self.sent = self.answered = self.other = self.cut = 0
        self.stop = threading.Event()
        self.began = time.monotonic()
        self.threads = [threading.Thread(target=self.client, daemon=True) for _ in range(clients)]
        for t in self.threads:
            t.start()

    def take(self):
        with self.lock:
            i = self.next
            self.next += 1
            return i

    def client(self):
        conn = None
        while not self.stop.is_set():
            i = self.take()
            wait = self.began + i / self.rate - time.monotonic()
            if wait > 0 and self.stop.wait(wait):
                return
            body = chat_body(f"Which river flows through city number {i} of the list?", bypass=True)
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                with self.lock:
                    self.sent += 1
                conn.request("POST", "/v1/chat/completions", body, {"content-type": "application/json"})
                r = conn.getresponse()
                r.read()
                with self.lock:
                    if r.status == 200:
                        self.answered += 1
                    else:
                        self.other += 1
            except (OSError, http.client.HTTPException):
                # The kill cuts what is in flight; before it, a cut is a failure the table shows.
                with self.lock:
                    self.cut += 1
                if conn is not None:
                    conn.close()
                conn = None
                if not self.stop.is_set():
                    time.sleep(0.05)

    def figures(self):
        with self.lock:
            return self.sent, self.answered, self.other, self.cut

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=40)


def readers(binary, config, db, port):
    """Each reader of the store: a name and a call returning (succeeded, detail)."""
    def command(args):
        def run():
            env = dict(os.environ, ZELPHGW_BENCH_UPSTREAM_KEY="sk-bench", ZELPHGW_LOG="warn", NO_COLOR="1")
            try:
                r = subprocess.run([os.path.abspath(binary), "-c", config] + args, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=300)
            except subprocess.TimeoutExpired:
                return False, "no end within 300 s"
            return r.returncode == 0, f"status {r.returncode}: {r.stderr.strip()[-300:]}"
        return run

    def traces():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            conn.request("GET", "/v1/traces?since_ms=0&limit=1000&all=1")
            r = conn.getresponse()
            r.read()
            return r.status == 200, f"status {r.status}"
        except (OSError, http.client.HTTPException) as e:
            return False, str(e)
        finally:
            conn.close()

    def plain_read():
        try:
            conn = sqlite3.connect(db, timeout=10)
            try:
                n = conn.execute("SELECT count(*) FROM traces").fetchone()[0]
            finally:
                conn.close()
            return True, f"{n} rows"
        except sqlite3.Error as e:
            return False, str(e)

    return [("mine", command(["mine"])), ("mine --apply", command(["mine", "--apply"])),
            ("GET /v1/traces", traces), ("plain SQLite read", plain_read)]


def measure(name, binary, args, root, procs, up_port):
    tmp = os.path.join(root, name.replace(" ", "-"))
    os.mkdir(tmp, 0o700)
    config = f"{tmp}/zelphgw.yaml"
    db = f"{tmp}/traces.db"
    with open(config, "w") as f:
        f.write(GATEWAY_CONF.format(port=up_port, dir=tmp))
    gw, port = start_gateway(procs, name, binary, config, f"{tmp}/gateway.log")
    out = {"readers": [], "locks_kept": 0}
    load = Load(port, args.clients, args.rate)
    try:
        # The store exists once the first turn is written; readers start after that.
        end = time.monotonic() + 30
        while not os.path.exists(db + "-wal") and time.monotonic() < end:
            time.sleep(0.05)
        time.sleep(0.5)
        for round_no in range(args.rounds):
            for reader, read in readers(binary, config, db, port):
                ok, detail = read()
                kept = (posix_locks(gw.pid, db) >= 1 and posix_locks(gw.pid, db + "-shm") >= 1
                        and os.path.exists(db + "-wal") and os.path.exists(db + "-shm"))
                out["readers"].append((reader, ok))
                out["locks_kept"] += kept
                log(f"{name}: round {round_no + 1}: {reader}: {'ok' if ok else 'FAILED ' + detail}; "
                    f"locks and -wal {'kept' if kept else 'GONE'}")
                time.sleep(0.3)
        end = time.monotonic() + 600
        while load.figures()[1] < args.requests and time.monotonic() < end:
            if gw.poll() is not None:
                raise RuntimeError(f"{name}: serve ended with {gw.returncode} under the load")
            time.sleep(0.05)
        # The kill comes at a random moment once a request is in flight. The load
        # stays paced: a burst would leave answered turns in the writer's queue
        # (it never makes a request wait for the disk), lost to any crash and
        # no fault of the readers.
        time.sleep(random.uniform(0.0, 1.0))
        end = time.monotonic() + 10
        while time.monotonic() < end:
            before = load.figures()
            if before[0] > sum(before[1:]):
                break
            time.sleep(0.0005)
        out["wal_before_kill"] = os.path.exists(db + "-wal")
        # No client starts another request: what fails from here on is what the kill cut.
        load.stop.set()
        gw.kill()
        gw.wait()
    finally:
        load.finish()
    out["sent"], out["answered"], out["other"], out["cut"] = load.figures()
    out["in_flight"] = before[0] - before[1] - before[2] - before[3]
    out["rows"], out["integrity"] = count_rows(db)
    log(f"{name}: killed; {out['answered']} answered 200, {out['rows']} rows in the store, "
        f"integrity {out['integrity']}")

    # Started again on the same files: it answers and goes on writing the store.
    gw, port = start_gateway(procs, name + " again", binary, config, f"{tmp}/again.log")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", "/v1/chat/completions", chat_body("Which river flows through the last city?", bypass=True),
                     {"content-type": "application/json"})
        r = conn.getresponse()
        r.read()
        status = r.status
    except (OSError, http.client.HTTPException):
        status = 0
    finally:
        conn.close()
    gw.send_signal(signal.SIGTERM)
    try:
        code = gw.wait(timeout=60)
    except subprocess.TimeoutExpired:
        gw.kill()
        code = gw.wait()
    with open(f"{tmp}/again.log") as f:
        store_kept = "trace store unavailable" not in f.read()
    out["rows_again"], _ = count_rows(db)
    out["restart_ok"] = status == 200 and code == 0 and store_kept and out["rows_again"] > out["rows"]
    out["restart"] = (f"{'ok' if out['restart_ok'] else 'FAILED'} (answer {status}, exit {code}, "
                      f"{out['rows_again']:,} rows)")
    procs.stop_all()
    return out


def table(results, args):
    names = list(results)
    width = max(16, *(len(n) + 2 for n in names))
    rows = [
        ("requests sent", lambda o: f"{o['sent']:,}"),
        ("answered 200", lambda o: f"{o['answered']:,}"),
        ("answered otherwise", lambda o: f"{o['other']:,}"),
        ("cut, no answer", lambda o: f"{o['cut']:,}"),
        ("in flight at the kill", lambda o: f"{o['in_flight']:,}"),
        ("rows expected", lambda o: f"{o['answered']:,}"),
        ("rows after the kill", lambda o: f"{o['rows']:,}"),
        ("rows missing", lambda o: f"{max(0, o['answered'] - o['rows']):,}"),
        ("integrity_check", lambda o: o["integrity"]),
        ("mine succeeded", lambda o: "{}/{}".format(*tally(o, lambda r: r.startswith("mine")))),
        ("readers succeeded", lambda o: "{}/{}".format(*tally(o, lambda r: True))),
        ("locks, -wal kept", lambda o: f"{o['locks_kept']}/{len(o['readers'])}"),
        ("-wal before kill", lambda o: "yes" if o["wal_before_kill"] else "no"),
        ("started again", lambda o: "ok" if o["restart_ok"] else "FAILED"),
    ]
    print(f"store_rows: at least {args.requests:,} requests, {args.clients} clients at {args.rate}/s; "
          f"{args.rounds} rounds of mine, mine --apply, GET /v1/traces and a plain SQLite read beside serve; "
          f"then serve killed with SIGKILL")
    print(f"  {'':<24}" + "".join(f"{n:>{width}}" for n in names))
    for label, cell in rows:
        print(f"  {label:<24}" + "".join(f"{cell(results[n]):>{width}}" for n in names))
    for n in names:
        print(f"  {n}: started again: {results[n]['restart']}")


def tally(out, which):
    picked = [ok for reader, ok in out["readers"] if which(reader)]
    return sum(picked), len(picked)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--gateway", default="build/zelphgw")
    ap.add_argument("--upstream", default="build/fake_upstream")
    ap.add_argument("--baseline", help="another zelphgw binary measured the same way")
    ap.add_argument("--requests", type=int, default=2000, help="answers in before the kill (at least)")
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--rate", type=float, default=200.0, help="requests per second until the kill's run-up")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of the readers beside serve")
    args = ap.parse_args()
    if args.requests < 1 or args.clients < 1 or args.rate <= 0 or args.rounds < 1:
        sys.exit("store_rows: --requests, --clients, --rate and --rounds must be positive")
    builds = [("this build", args.gateway)] + ([("baseline", args.baseline)] if args.baseline else [])
    for _, binary in builds + [("upstream", args.upstream)]:
        if not os.access(binary, os.X_OK):
            sys.exit(f"store_rows: {binary} not found; build it first (make build)")

    procs = Processes()
    upstream = Processes()
    signal.signal(signal.SIGTERM, lambda *_: (procs.stop_all(), upstream.stop_all(), sys.exit(1)))
    results = {}
    try:
        with tempfile.TemporaryDirectory(prefix="zelphgw-store-rows-") as root:
            up = upstream.start("fake_upstream", [os.path.abspath(args.upstream), "--threads", "2"], signal.SIGTERM,
                                stdout=subprocess.PIPE, text=True)
            up_port = int(up.stdout.readline().strip())
            for name, binary in builds:
                results[name] = measure(name, binary, args, root, procs, up_port)
    except (RuntimeError, subprocess.SubprocessError, OSError, sqlite3.Error, ValueError) as e:
        print(f"store_rows: FAILED: {e}", file=sys.stderr)
        sys.exit(1)
    finally:
        procs.stop_all()
        upstream.stop_all()

    table(results, args)
    mine = results["this build"]
    failures = []
    if mine["answered"] - mine["rows"] > args.clients:
        failures.append(f"{mine['answered'] - mine['rows']} answered turns have no row")
    if mine["integrity"] != "ok":
        failures.append(f"integrity_check: {mine['integrity']}")
    failures += [f"{reader} failed" for reader, ok in mine["readers"] if not ok]
    if not mine["restart_ok"]:
        failures.append(f"started again: {mine['restart']}")
    for f in failures:
        print(f"store_rows: FAILED (this build): {f}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
