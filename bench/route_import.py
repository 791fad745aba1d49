#!/usr/bin/env python3
"""Large route imports on loopback: /health and /v1/stats during one, memory after many.

Starts `zelphgw serve` (no model is called; a persist file is configured, so
every import is also written to disk before it is answered) and runs three
phases, each on a gateway of its own:

1. One import of --big-routes routes (95,000 by default, about 29 MiB of
   JSON) while --pingers clients (16, each a process of its own) ask
   /health one after the other. The /health clients keep their
   connections, and only the answers to what they sent once the import went
   out are counted (their first rounds are their own warm-up).
2. The same with --stats-routes routes (60,000) and /v1/stats, which takes
   the route-memory lock as every tool-selecting request does: its time is
   what a request waits for that lock while the import merges (the rest of
   /v1/stats costs well under a millisecond on loopback). The answers also
   say whether a reader saw the memory part-way through the merge.
3. With `max_routes: 5000`, --imports imports (40) of --routes routes each
   (25,000, about 7 MB of JSON), one after the other; the gateway's
   resident memory is read after each, once the import has been answered.

Fails (exit 1) when an import is not answered 200 with every route new,
when a /health answer took longer than --max-health-ms (100), when a
/v1/stats answer took longer than --max-stats-ms (100) or their p99 is over
--max-stats-p99-ms (5), or when the resident memory after the last import
of phase 3 is over --max-rss-mb (250). Prints the import's time, the p50,
p99 and max of the answers and the memory after each import. Traffic stays on 127.0.0.1; everything started here is
stopped on the way out (also on failure and Ctrl-C); every wait is bounded.
Standard library only.

Usage: route_import.py [--gateway build/zelphgw] [--big-routes 95000] [--stats-routes 60000]
                       [--imports 40] [--phase all|health|stats|memory]
"""

import argparse
import http.client
import json
import multiprocessing
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

GATEWAY_CONF = """providers:
  p: {{kind: openai, base_url: "http://127.0.0.1:9/v1"}}
models:
  - {{name: fast-1, provider: p, model: m1, tier: fast, context_window: 128000}}
server: {{request_timeout_ms: 300000, max_body_mb: 64}}
routing:
  learned_routes: {{enabled: true, max_routes: {max_routes}, persist_path: "{persist}", persist_interval_secs: 3600}}
"""


def import_body(count, round_no):
    """{"routes": [...]} of `count` distinct routes of about 300 bytes each."""
    routes = []
    for i in range(count):
        routes.append(
            '{"shape":"report r%d n%d for <text> on <date>","slot_types":["Text","Date"],'
            '"tool":"report_lookup","args_template":"{\\"name\\":\\"{{s0}}\\",\\"day\\":\\"{{s1}}\\"}",'
            '"answer_template":"The report for {{name}} on {{day}}: {{_raw}}",'
            '"needs_analysis":false,"observations":%d,"hits":%d,"vector":[0.125,-0.5,0.25,0.75],'
            '"scope":%d}'
            % (round_no, i, 1 + i % 7, i % 13, 1000 + round_no))
    return ('{"routes":[' + ",".join(routes) + "]}").encode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, deadline_secs=30.0):
    end = time.monotonic() + deadline_secs
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"gateway exited with {proc.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {deadline_secs} s")


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")


def post_import(port, body, timeout):
    """(seconds, status, answer object or text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    t = time.monotonic()
    try:
        conn.request("POST", "/v1/routes/import", body=body, headers={"content-type": "application/json"})
        r = conn.getresponse()
        text = r.read()
    finally:
        conn.close()
    secs = time.monotonic() - t
    try:
        return secs, r.status, json.loads(text)
    except ValueError:
        return secs, r.status, text[:200]


def ping(port, path, stop, out):
    """One client of `path`: asks, waits 5 ms, asks again until `stop`; puts
    (sent at, milliseconds, learned routes seen or None) triples and any
    failure on `out`. A process of its own, so what it measures is the
    gateway and not the interpreter lock of a process shared with fifteen
    other clients; it keeps its connection."""
    times, failure = [], None
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    while not stop.is_set():
        t = time.monotonic()
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            text = r.read()
        except (OSError, http.client.HTTPException) as e:
            failure = f"{path}: {e}"
            break
        ms = (time.monotonic() - t) * 1000.0
        if r.status != 200:
            failure = f"{path}: status {r.status}"
            break
        routes = None
        if path == "/v1/stats":
            try:
                routes = json.loads(text)["learned_routes"]["routes"]
            except (ValueError, KeyError, TypeError):
                failure = f"{path}: answer without learned_routes.routes: {text[:200]!r}"
                break
        times.append((t, ms, routes))
        stop.wait(0.005)
    out.put((times, failure))


def percentile(values, p):
    if not values:
        return 0.0
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


class Gateway:
    """`zelphgw serve` in a session of its own, stopped on the way out."""

    def __init__(self, binary, tmp, name, max_routes):
        self.conf = f"{tmp}/{name}.yaml"
        with open(self.conf, "w") as f:
            f.write(GATEWAY_CONF.format(max_routes=max_routes, persist=f"{tmp}/{name}-routes.json"))
        self.port = free_port()
        self.proc = subprocess.Popen([os.path.abspath(binary), "-c", self.conf, "serve", "--host", "127.0.0.1",
                                      "--port", str(self.port)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        wait_for_port(self.port, self.proc)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)


def check_answer(label, status, answer, count, failures):
    if status != 200 or not isinstance(answer, dict) or answer.get("imported") != count:
        failures.append(f"{label}: status {status}, answer {str(answer)[:200]}")


def pinged_during_import(args, gw, path, body, count, failures):
    """Runs --pingers clients of `path` while one import of `body` (`count`
    routes) goes in; returns (seconds, status, answers) where answers are
    the (milliseconds, routes seen) of what was sent while the import ran."""
    stop = multiprocessing.Event()
    pinged = multiprocessing.Queue()
    pingers = [multiprocessing.Process(target=ping, args=(gw.port, path, stop, pinged), daemon=True)
               for _ in range(args.pingers)]
    for p in pingers:
        p.start()
    time.sleep(0.5)  # the pingers start and warm up; their first rounds are not counted
    started = time.monotonic()
    secs, status, answer = post_import(gw.port, body, args.timeout)
    ended = time.monotonic()
    time.sleep(0.2)
    stop.set()
    answers = []
    for _ in pingers:
        times, failure = pinged.get(timeout=35)
        if failure:
            failures.append(failure)
        answers += [(ms, routes) for t, ms, routes in times if started <= t <= ended]
    for p in pingers:
        p.join(35)
    check_answer(f"the import of {count} routes", status, answer, count, failures)
    return secs, status, answers


def health_under_import(args, tmp, failures):
    body = import_body(args.big_routes, 0)
    gw = Gateway(args.gateway, tmp, "big", args.big_routes)
    try:
        secs, status, answers = pinged_during_import(args, gw, "/health", body, args.big_routes, failures)
        health_ms = [ms for ms, _ in answers]
        worst = max(health_ms) if health_ms else 0.0
        print(f"route_import: one import of {args.big_routes} routes ({len(body) / 2**20:.1f} MiB), "
              f"{args.pingers} /health clients")
        print(f"  answered {status} in {secs:.2f} s")
        print(f"  /health: {len(health_ms)} answers, p50 {percentile(health_ms, 50):.1f} ms, "
              f"p99 {percentile(health_ms, 99):.1f} ms, max {worst:.1f} ms (limit {args.max_health_ms:.0f})")
        if worst > args.max_health_ms:
            failures.append(f"/health took {worst:.1f} ms during the import")
    finally:
        gw.stop()


def stats_under_import(args, tmp, failures):
    body = import_body(args.stats_routes, 0)
    gw = Gateway(args.gateway, tmp, "stats", args.stats_routes)
    try:
        secs, status, answers = pinged_during_import(args, gw, "/v1/stats", body, args.stats_routes, failures)
        stats_ms = [ms for ms, _ in answers]
        partial = sum(1 for _, routes in answers if routes is not None and 0 < routes < args.stats_routes)
        worst = max(stats_ms) if stats_ms else 0.0
        p99 = percentile(stats_ms, 99)
        print(f"route_import: one import of {args.stats_routes} routes ({len(body) / 2**20:.1f} MiB), "
              f"{args.pingers} /v1/stats clients (each waits for the route-memory lock)")
        print(f"  answered {status} in {secs:.2f} s")
        print(f"  /v1/stats: {len(stats_ms)} answers sent during the import, p50 {percentile(stats_ms, 50):.2f} ms, "
              f"p99 {p99:.2f} ms (limit {args.max_stats_p99_ms:.0f}), max {worst:.2f} ms "
              f"(limit {args.max_stats_ms:.0f}); {partial} saw the merge part-way")
        if worst > args.max_stats_ms:
            failures.append(f"/v1/stats took {worst:.1f} ms during the import")
        if p99 > args.max_stats_p99_ms:
            failures.append(f"/v1/stats p99 {p99:.1f} ms during the import")
    finally:
        gw.stop()


def memory_after_imports(args, tmp, failures):
    gw = Gateway(args.gateway, tmp, "many", 5000)
    try:
        start = rss_mb(gw.proc.pid)
        print(f"route_import: {args.imports} imports of {args.routes} routes each, max_routes 5000")
        print(f"  resident memory at start: {start:.0f} MB")
        after = start
        for i in range(args.imports):
            body = import_body(args.routes, i + 1)
            secs, status, answer = post_import(gw.port, body, args.timeout)
            del body
            check_answer(f"import {i + 1}", status, answer, args.routes, failures)
            after = rss_mb(gw.proc.pid)
            print(f"  import {i + 1:2d}: {secs:.2f} s, {len(str(answer))} bytes answered, "
                  f"resident {after:.0f} MB")
        print(f"  resident memory after the last import: {after:.0f} MB (limit {args.max_rss_mb:.0f})")
        if after > args.max_rss_mb:
            failures.append(f"resident memory after {args.imports} imports: {after:.0f} MB")
    finally:
        gw.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gateway", default="build/zelphgw")
    ap.add_argument("--big-routes", type=int, default=95000)
    ap.add_argument("--routes", type=int, default=25000)
    ap.add_argument("--imports", type=int, default=40)
    ap.add_argument("--stats-routes", type=int, default=60000)
    ap.add_argument("--pingers", type=int, default=16)
    ap.add_argument("--max-health-ms", type=float, default=100.0)
    ap.add_argument("--max-stats-ms", type=float, default=100.0)
    ap.add_argument("--max-stats-p99-ms", type=float, default=5.0)
    ap.add_argument("--max-rss-mb", type=float, default=250.0)
    ap.add_argument("--timeout", type=float, default=300.0, help="seconds for each answer")
    ap.add_argument("--phase", choices=["all", "health", "stats", "memory"], default="all")
    args = ap.parse_args()
    if not os.access(args.gateway, os.X_OK):
        sys.exit(f"route_import: {args.gateway} not found; build it first (make build)")
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        if args.phase in ("all", "health"):
            health_under_import(args, tmp, failures)
        if args.phase in ("all", "stats"):
            stats_under_import(args, tmp, failures)
        if args.phase in ("all", "memory"):
            memory_after_imports(args, tmp, failures)
    for f in failures:
        print(f"route_import: FAIL {f}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
