#!/usr/bin/env python3
"""Resident memory after large chat and Responses requests on loopback.

Starts the fake upstream (a small answer to every request) and `zelphgw
serve` in front of it, then sends, one phase after the other:

1. --sequential chat requests (12) of --mib MiB (6) one after the other,
   each on a connection of its own, so that they land on different shards;
2. the same number of Responses requests;
3. --rounds rounds (3) of --concurrent chat requests (8) of --big-mib MiB
   (28) at once.

Each body holds 500 messages. The gateway's resident memory is read once
each request has been answered and the gateway left alone for 0.3 s: a
shard that served a large request and then went quiet must have given the
memory back by then. Fails (exit 1) when an answer is not 200 or the
memory after any phase is over --max-rss-mb (250). Prints the memory at
start, the peak of phase 3 and the memory after each request or round.
Traffic stays on 127.0.0.1; everything started here is stopped on the way
out (also on failure and Ctrl-C); every wait is bounded. Standard library
only.

Usage: request_memory.py [--gateway build/zelphgw] [--upstream build/fake_upstream]
"""

import argparse
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

GATEWAY_CONF = """providers:
  p: {{kind: openai, base_url: "http://127.0.0.1:{upstream}/v1"}}
models:
  - {{name: fast-1, provider: p, model: m1, tier: fast, context_window: 100000000}}
server: {{request_timeout_ms: 300000, max_body_mb: 64}}
routing: {{weak_retrieval: {{action: ignore}}}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, deadline_secs=30.0):
    end = time.monotonic() + deadline_secs
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"process exited with {proc.returncode} before listening")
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


def messages(mib, tag):
    """500 alternating messages of about `mib` MiB in all."""
    per = max(1, (mib << 20) // 500 // 6)
    return [{"role": "user" if i % 2 == 0 else "assistant", "content": f"{tag}{i} " * per} for i in range(500)]


def chat_body(mib, tag):
    return json.dumps({"model": "fast-1", "messages": messages(mib, tag)}).encode()


def responses_body(mib, tag):
    return json.dumps({"model": "fast-1", "input": messages(mib, tag)}).encode()


def post(port, path, body, timeout):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", path, body=body, headers={"content-type": "application/json"})
        r = conn.getresponse()
        r.read()
        return r.status
    finally:
        conn.close()


class Procs:
    """Started processes, each in a session of its own, stopped on the way out."""

    def __init__(self):
        self.procs = []

    def start(self, argv, log=None, log_filter="warn"):
        p = subprocess.Popen(argv, stdout=log or subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                             env=dict(os.environ, OPENAI_API_KEY="bench", ZELPHGW_LOG=log_filter))
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait(10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway", default="build/zelphgw")
    ap.add_argument("--upstream", default="build/fake_upstream")
    ap.add_argument("--sequential", type=int, default=12)
    ap.add_argument("--mib", type=int, default=6)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--concurrent", type=int, default=8)
    ap.add_argument("--big-mib", type=int, default=28)
    ap.add_argument("--max-rss-mb", type=float, default=250.0)
    ap.add_argument("--timeout", type=float, default=300.0)
    args = ap.parse_args()

    failures = []
    procs = Procs()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        with tempfile.TemporaryDirectory() as tmp:
            up_port = free_port()
            upstream = procs.start([os.path.abspath(args.upstream), "--port", str(up_port), "--threads", "2"])
            wait_for_port(up_port, upstream)
            conf = os.path.join(tmp, "gateway.yaml")
            with open(conf, "w") as f:
                f.write(GATEWAY_CONF.format(upstream=up_port))
            port = free_port()
            gw = procs.start([os.path.abspath(args.gateway), "-c", conf, "serve", "--host", "127.0.0.1", "--port",
                              str(port)])
            wait_for_port(port, gw)
            print(f"request_memory: resident at start {rss_mb(gw.pid):.0f} MB (limit {args.max_rss_mb:.0f})")

            def settle(label):
                time.sleep(0.3)
                mb = rss_mb(gw.pid)
                print(f"  {label}: {mb:.0f} MB", flush=True)
                return mb

            for path, make, name in (("/v1/chat/completions", chat_body, "chat"),
                                     ("/v1/responses", responses_body, "Responses")):
                print(f"{args.sequential} {name} requests of {args.mib} MiB, one after the other")
                after = 0.0
                for i in range(args.sequential):
                    status = post(port, path, make(args.mib, f"r{i}w"), args.timeout)
                    if status != 200:
                        failures.append(f"{name} request {i}: status {status}")
                    after = settle(f"after {i + 1}")
                if after > args.max_rss_mb:
                    failures.append(f"{after:.0f} MB resident after the {name} requests")

            print(f"{args.rounds} rounds of {args.concurrent} chat requests of {args.big_mib} MiB at once")
            body = chat_body(args.big_mib, "w")
            peak = 0.0
            for rnd in range(args.rounds):
                statuses = []

                def one():
                    try:
                        statuses.append(post(port, "/v1/chat/completions", body, args.timeout))
                    except (OSError, http.client.HTTPException) as e:
                        statuses.append(str(e))

                threads = [threading.Thread(target=one, daemon=True) for _ in range(args.concurrent)]
                for t in threads:
                    t.start()
                end = time.monotonic() + args.timeout
                while any(t.is_alive() for t in threads) and time.monotonic() < end:
                    peak = max(peak, rss_mb(gw.pid))
                    time.sleep(0.05)
                bad = [s for s in statuses if s != 200]
                if len(statuses) != args.concurrent or bad:
                    failures.append(f"round {rnd}: answers {statuses}")
                after = settle(f"after round {rnd + 1} (peak so far {peak:.0f} MB)")
            if after > args.max_rss_mb:
                failures.append(f"{after:.0f} MB resident after the concurrent rounds")
    finally:
        procs.stop()
    for f in failures:
        print(f"FAIL: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
