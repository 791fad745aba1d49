#!/usr/bin/env python3
"""Resident memory after a mixed load of large things, and whether it stays
down under small traffic afterwards.

Starts the answer-memory bench's upstream (every answer holds a text of
--answer-mib MiB, 8 by default) and `zelphgw serve` in front of it with
learned routes on, then runs --rounds (3) of a mixed load, all at once:

- --bodies (4) questions with a request body of --body-mib MiB (24) each,
  whose answers are read whole;
- --answers (8) small questions whose large answers are read whole;
- --imports (2) route imports of --routes (5,000) routes each, new ones
  every time: the 30,000 routes of the three rounds stay under the cap
  (50,000) and are kept, about 45 MB of the memory at the end;
- --aborted (10) exchanges left before their answers were read (half on
  HTTP/2, half on HTTP/1.1), their connections closed after 0.3 s.

Then --small-secs (30) seconds of small traffic: 4 clients asking /health
and /v1/stats one after the other. The gateway's resident memory is read
at the start, at the peak, after the load (once left alone for 0.5 s), every
5 s of the small traffic, and at its end. Fails (exit 1) when a large answer
is not whole, an import or a small request is not 200, or the memory at the
end is over --max-rss-mb (150). Traffic stays on 127.0.0.1; everything
started here is stopped on the way out; every wait is bounded. Standard
library only.

Usage: mixed_memory.py [--gateway build/zelphgw] [--rounds 3] [--small-secs 30]
"""

import argparse
import http.client
import json
import multiprocessing
import os
import signal
import sys
import tempfile
import threading
import time

from answer_memory import Procs, ask_read, h2_ask_unread, http1_ask_unread, upstream_process
from request_memory import chat_body, free_port, rss_mb, wait_for_port
from route_import import import_body, post_import

GATEWAY_CONF = """providers:
  p: {{kind: openai, base_url: "http://127.0.0.1:{upstream}/v1"}}
models:
  - {{name: fast-1, provider: p, model: m1, tier: fast, context_window: 100000000}}
server: {{request_timeout_ms: 120000, max_body_mb: 64}}
routing:
  weak_retrieval: {{action: ignore}}
  learned_routes: {{enabled: true, max_routes: 50000, persist_path: "{persist}", persist_interval_secs: 3600}}
"""


def post_read(port, body, size, timeout):
    """Sends `body` as a chat question; None when the answer came whole."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", "/v1/chat/completions", body=body, headers={"content-type": "application/json"})
        r = conn.getresponse()
        text = r.read()
        if r.status != 200:
            return f"status {r.status}: {text[:200]!r}"
        got = len(json.loads(text)["choices"][0]["message"]["content"])
        return None if got == size else f"an answer of {got} characters, not {size}"
    finally:
        conn.close()


def small_traffic(port, until, errors, counts, lock):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    n = 0
    try:
        while time.monotonic() < until:
            path = "/health" if n % 2 == 0 else "/v1/stats"
            conn.request("GET", path)
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                with lock:
                    errors.append(f"{path}: status {r.status}")
                return
            n += 1
            time.sleep(0.005)
    except (OSError, http.client.HTTPException) as e:
        with lock:
            errors.append(f"small traffic: {e}")
    finally:
        conn.close()
        with lock:
            counts.append(n)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway", default="build/zelphgw")
    ap.add_argument("--answer-mib", type=int, default=8)
    ap.add_argument("--body-mib", type=int, default=24)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--bodies", type=int, default=4)
    ap.add_argument("--answers", type=int, default=8)
    ap.add_argument("--imports", type=int, default=2)
    ap.add_argument("--routes", type=int, default=5000)
    ap.add_argument("--aborted", type=int, default=10)
    ap.add_argument("--small-secs", type=float, default=30.0)
    ap.add_argument("--max-rss-mb", type=float, default=150.0)
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args()

    failures = []
    lock = threading.Lock()
    procs = Procs()
    ctx = multiprocessing.get_context("fork")
    ports = ctx.Queue()
    upstream = ctx.Process(target=upstream_process, args=(args.answer_mib, ports), daemon=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    size = args.answer_mib << 20
    try:
        upstream.start()
        up_port = ports.get(timeout=60)
        with tempfile.TemporaryDirectory() as tmp:
            conf = os.path.join(tmp, "gateway.yaml")
            with open(conf, "w") as f:
                f.write(GATEWAY_CONF.format(upstream=up_port, persist=os.path.join(tmp, "routes.json")))
            port = free_port()
            gw = procs.start([os.path.abspath(args.gateway), "-c", conf, "serve", "--host", "127.0.0.1", "--port",
                              str(port)])
            wait_for_port(port, gw)
            start_mb = rss_mb(gw.pid)
            print(f"mixed_memory: {args.rounds} rounds of {args.bodies} bodies of {args.body_mib} MiB, "
                  f"{args.answers} answers of {args.answer_mib} MiB, {args.imports} imports of {args.routes} routes, "
                  f"{args.aborted} aborted exchanges; resident at start {start_mb:.0f} MB", flush=True)
            bodies = [chat_body(args.body_mib, f"b{i}-") for i in range(args.bodies)]
            imports = [import_body(args.routes, i + 1) for i in range(args.imports * args.rounds)]
            small = json.dumps({"model": "fast-1", "messages": [{"role": "user", "content": "hi"}]}).encode()
            peak = [start_mb]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    try:
                        peak[0] = max(peak[0], rss_mb(gw.pid))
                    except (OSError, RuntimeError):
                        return
                    done.wait(0.05)

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()

            def record(label, e):
                if e:
                    with lock:
                        failures.append(f"{label}: {e}")

            def one(label, fn):
                try:
                    record(label, fn())
                except (OSError, http.client.HTTPException, ValueError, KeyError) as e:
                    record(label, str(e))

            def imported(body):
                _, status, answer = post_import(port, body, args.timeout)
                return None if status == 200 else f"status {status}: {str(answer)[:200]}"

            def aborted(i):
                s = (h2_ask_unread if i % 2 == 0 else http1_ask_unread)(port)
                time.sleep(0.3)
                s.close()

            t0 = time.monotonic()
            for r in range(args.rounds):
                jobs = [(f"body {i}", lambda b=b: post_read(port, b, size, args.timeout)) for i, b in enumerate(bodies)]
                jobs += [(f"answer {i}", lambda: post_read(port, small, size, args.timeout))
                         for i in range(args.answers)]
                jobs += [(f"import {i}", lambda b=imports[r * args.imports + i]: imported(b))
                         for i in range(args.imports)]
                jobs += [(f"aborted {i}", lambda i=i: aborted(i)) for i in range(args.aborted)]
                threads = [threading.Thread(target=one, args=(f"round {r + 1} {label}", fn), daemon=True)
                           for label, fn in jobs]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(args.timeout + 10)
            load_secs = time.monotonic() - t0
            del bodies, imports
            time.sleep(0.5)
            after_load = rss_mb(gw.pid)
            print(f"  the load: {load_secs:.1f} s, peak {peak[0]:.0f} MB, after it {after_load:.0f} MB", flush=True)

            errors, counts = [], []
            until = time.monotonic() + args.small_secs
            clients = [threading.Thread(target=small_traffic, args=(port, until, errors, counts, lock), daemon=True)
                       for _ in range(4)]
            for c in clients:
                c.start()
            readings = []
            while time.monotonic() < until:
                time.sleep(min(5.0, max(0.0, until - time.monotonic())))
                readings.append(rss_mb(gw.pid))
            for c in clients:
                c.join(35)
            done.set()
            sampler.join(5)
            end_mb = rss_mb(gw.pid)
            print(f"  {args.small_secs:.0f} s of small traffic ({sum(counts)} requests): every 5 s "
                  + ", ".join(f"{mb:.0f}" for mb in readings) + f" MB; at the end {end_mb:.0f} MB "
                  f"(limit {args.max_rss_mb:.0f})")
            failures.extend(errors[:3])
            if end_mb > args.max_rss_mb:
                failures.append(f"{end_mb:.0f} MB resident after the small traffic")
            procs.stop()
    finally:
        procs.stop()
        if upstream.is_alive():
            upstream.kill()
    for f in failures[:10]:
        print(f"FAIL: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
