#!/usr/bin/env python3
"""Large route imports on loopback: /health during one, memory after many.

Starts `zelphgw serve` (no model is called; a persist file is configured, so
every import is also written to disk before it is answered) and runs two
phases, each on a gateway of its own:

1. One import of --big-routes routes (95,000 by default, about 29 MiB of
   JSON) while --pingers clients (16, each a process of its own) ask
   /health one after the other. The /health clients keep their
   connections, and only the answers to what they sent once the import went
   out are counted (their first rounds are their own warm-up).
2. With `max_routes: 5000`, --imports imports (40) of --routes routes each
   (25,000, about 7 MB of JSON), one after the other; the gateway's
   resident memory is read after each, once the import has been answered.

Fails (exit 1) when an import is not answered 200 with every route new,
when a /health answer took longer than --max-health-ms (100), or when the
resident memory after the last import of phase 2 is over --max-rss-mb
(250). Prints the import's time, /health p50/p99/max and the memory after
each import. Traffic stays on 127.0.0.1; everything started here is
stopped on the way out (also on failure and Ctrl-C); every wait is bounded.
Standard library only.

Usage: route_import.py [--gateway build/zelphgw] [--big-routes 95000] [--imports 40]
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


def ping(port, stop, out):
    """One /health client: asks, waits 5 ms, asks again until `stop`; puts
    (sent at, milliseconds) pairs and any failure on `out`. A process of its
    own, so what it measures is the gateway and not the interpreter lock of
    a process shared with fifteen other clients; it keeps its connection."""
    times, failure = [], None
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    while not stop.is_set():
        t = time.monotonic()
        try:
            conn.request("GET", "/health")
            conn.getresponse().read()
        except (OSError, http.client.HTTPException) as e:
            failure = f"/health: {e}"
            break
        times.append((t, (time.monotonic() - t) * 1000.0))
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


def health_under_import(args, tmp, failures):
    body = import_body(args.big_routes, 0)
    gw = Gateway(args.gateway, tmp, "big", args.big_routes)
    try:
        stop = multiprocessing.Event()
        pinged = multiprocessing.Queue()
        pingers = [multiprocessing.Process(target=ping, args=(gw.port, stop, pinged), daemon=True)
                   for _ in range(args.pingers)]
        for p in pingers:
            p.start()
        time.sleep(0.5)  # the pingers start and warm up; their first rounds are not counted
        started = time.monotonic()
        secs, status, answer = post_import(gw.port, body, args.timeout)
        time.sleep(0.2)
        stop.set()
        health_ms = []
        for _ in pingers:
            times, failure = pinged.get(timeout=35)
            if failure:
                failures.append(failure)
            health_ms += [ms for t, ms in times if t >= started]
        for p in pingers:
            p.join(35)
        check_answer("the big import", status, answer, args.big_routes, failures)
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
    ap.add_argument("--pingers", type=int, default=16)
    ap.add_argument("--max-health-ms", type=float, default=100.0)
    ap.add_argument("--max-rss-mb", type=float, default=250.0)
    ap.add_argument("--timeout", type=float, default=300.0, help="seconds for each answer")
    ap.add_argument("--phase", choices=["all", "health", "memory"], default="all")
    args = ap.parse_args()
    if not os.access(args.gateway, os.X_OK):
        sys.exit(f"route_import: {args.gateway} not found; build it first (make build)")
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        if args.phase in ("all", "health"):
            health_under_import(args, tmp, failures)
        if args.phase in ("all", "memory"):
            memory_after_imports(args, tmp, failures)
    for f in failures:
        print(f"route_import: FAIL {f}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
