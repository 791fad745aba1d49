#!/usr/bin/env python3
"""Resident memory after large answers on loopback, and what giving it back
costs the requests that run meanwhile.

Starts a small upstream in a process of its own (an OpenAI-style chat
endpoint whose every answer holds a text of --answer-mib MiB, 8 by default)
and `zelphgw serve` in front of it, then, one phase after the other:

1. h2: --clients (20) HTTP/2 clients (cleartext, prior knowledge) each ask
   once and never read the answer (the stream's window stays at 64 KiB),
   hold their connection --hold seconds (1), then close it;
2. http1: the same with HTTP/1.1 clients that never read;
3. read: --clients requests whose answers are read whole, each on a
   connection of its own so that they land on different shards, 4 at once.

The gateway's resident memory is read after each phase once the gateway has
been left alone for --settle seconds (0.5): a shard that served large
answers must have given the memory back by then. Meanwhile --pingers (8)
clients, each a process of its own on a kept connection, ask /health one
after the other: their latency while the shards give back (p99 and max
during the settle windows, against the same clients during the idle start)
is what a give-back costs the requests that share its shard. The gateway
logs each give-back's hold of its thread and the collection after it at
debug level; their median, p90 and max are printed at the end.

Fails (exit 1) when an answer that was read is not 200 or not whole, or
when the memory after a phase is over --max-rss-mb (100). Traffic stays on
127.0.0.1; everything started here is stopped on the way out (also on
failure and Ctrl-C); every wait is bounded. Standard library only.

Usage: answer_memory.py [--gateway build/zelphgw] [--answer-mib 8] [--clients 20]
"""

import argparse
import http.client
import http.server
import json
import multiprocessing
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import request_memory
from request_memory import free_port, rss_mb, wait_for_port  # the benches' shared helpers
from gateway_bench import ping  # noqa: E402

GATEWAY_CONF = """providers:
  p: {{kind: openai, base_url: "http://127.0.0.1:{upstream}/v1"}}
models:
  - {{name: fast-1, provider: p, model: m1, tier: fast, context_window: 1000000}}
server: {{request_timeout_ms: 60000}}
routing: {{weak_retrieval: {{action: ignore}}}}
"""

QUESTION = json.dumps({"model": "fast-1", "messages": [{"role": "user", "content": "tell me everything"}]}).encode()


def answer_text(mib):
    line = 'line %08d: "text"\twith quotes ' + "t" * 80 + "\n"
    target = mib << 20
    n = target // len(line % 0) + 1
    return "".join(line % i for i in range(n))[:target]


def upstream_process(mib, ports):
    """The model, in a process of its own at a lower priority (it stands in
    for a service on another machine)."""
    os.nice(10)
    text = answer_text(mib)
    out = json.dumps({
        "id": "chatcmpl-big", "object": "chat.completion", "model": "m1",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 10, "completion_tokens": 100000},
    }).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle(self):
            try:
                super().handle()
            except OSError:
                pass  # the gateway closed a kept connection: its client went away

        def do_POST(self):
            self.rfile.read(int(self.headers.get("content-length", "0")))
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(out)))
            self.end_headers()
            try:
                self.wfile.write(out)
            except OSError:
                pass  # the gateway dropped the request: its client went away

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ports.put(server.server_address[1])
    server.serve_forever()


def h2_frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    """A header field as a literal without indexing, new name (every length
    here is under 127, so one byte each)."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def h2_ask_unread(port):
    """Opens an HTTP/2 connection, asks once and reads nothing."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    block = b"".join(hpack_literal(n, v) for n, v in (
        (b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/v1/chat/completions"),
        (b":authority", b"127.0.0.1"), (b"content-type", b"application/json"),
        (b"content-length", str(len(QUESTION)).encode())))
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b"") + h2_frame(1, 4, 1, block) +
              h2_frame(0, 1, 1, QUESTION))
    return s


def http1_ask_unread(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
              b"content-length: %d\r\n\r\n" % len(QUESTION) + QUESTION)
    return s


def ask_read(port, size, timeout):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", "/v1/chat/completions", body=QUESTION, headers={"content-type": "application/json"})
        r = conn.getresponse()
        body = r.read()
        if r.status != 200:
            return f"status {r.status}"
        got = len(json.loads(body)["choices"][0]["message"]["content"])
        return None if got == size else f"an answer of {got} characters, not {size}"
    finally:
        conn.close()


def pct(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def report_give_backs(path):
    """The time each give-back held the thread it ran on (a shard, or a pool
    thread after its own large work), and the time the collection after it
    took on the thread that does it: `held_us` / `took_us` fields of the
    gateway's debug lines. Older gateways log neither."""
    fields = {"held_us": [], "took_us": []}
    with open(path, errors="replace") as f:
        for line in f:
            for word in line.split():
                name, _, value = word.partition("=")
                if name in fields and value.isdigit():
                    fields[name].append(int(value) / 1000.0)
    for name, what in (("held_us", "give-back held its thread"), ("took_us", "collection after it took")):
        v = fields[name]
        if v:
            print(f"{what}: {len(v)} times, median {pct(v, 0.5):.2f} ms, p90 {pct(v, 0.9):.2f} ms, "
                  f"max {max(v):.2f} ms")
        else:
            print(f"{what}: not logged")


class Procs(request_memory.Procs):
    """The request-memory bench's processes, with the give-backs logged at debug level with the
    time each held its thread."""

    def start(self, argv, log=None, log_filter="warn,zelphgw::memory=debug"):
        return super().start(argv, log, log_filter)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway", default="build/zelphgw")
    ap.add_argument("--answer-mib", type=int, default=8)
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--hold", type=float, default=1.0)
    ap.add_argument("--settle", type=float, default=0.5)
    ap.add_argument("--pingers", type=int, default=8)
    ap.add_argument("--max-rss-mb", type=float, default=100.0)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--log", help="keep the gateway's log in this file")
    args = ap.parse_args()

    failures = []
    procs = Procs()
    ctx = multiprocessing.get_context("fork")
    ports = ctx.Queue()
    upstream = ctx.Process(target=upstream_process, args=(args.answer_mib, ports), daemon=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    stop = ctx.Event()
    pingers = []
    windows = []  # (label, start, end) of the settle windows
    try:
        upstream.start()
        up_port = ports.get(timeout=60)
        with tempfile.TemporaryDirectory() as tmp:
            conf = os.path.join(tmp, "gateway.yaml")
            with open(conf, "w") as f:
                f.write(GATEWAY_CONF.format(upstream=up_port))
            port = free_port()
            log_path = args.log or os.path.join(tmp, "gateway.log")
            log = open(log_path, "w")
            gw = procs.start([os.path.abspath(args.gateway), "-c", conf, "serve", "--host", "127.0.0.1", "--port",
                              str(port)], log)
            wait_for_port(port, gw)
            print(f"answer_memory: answers of {args.answer_mib} MiB; resident at start {rss_mb(gw.pid):.0f} MB "
                  f"(limit {args.max_rss_mb:.0f})", flush=True)
            out = ctx.Queue()
            pingers = [ctx.Process(target=ping, args=(port, stop, out), daemon=True) for _ in range(args.pingers)]
            for p in pingers:
                p.start()
            idle_start = time.monotonic()
            time.sleep(1.0)
            idle = (idle_start + 0.3, time.monotonic())

            def settle(label):
                start = time.monotonic()
                time.sleep(args.settle)
                windows.append((label, start, time.monotonic()))
                mb = rss_mb(gw.pid)
                print(f"  after {label}: {mb:.0f} MB", flush=True)
                if mb > args.max_rss_mb:
                    failures.append(f"{mb:.0f} MB resident after {label}")

            peak = 0.0
            for name, ask in (("h2", h2_ask_unread), ("http1", http1_ask_unread)):
                socks = [ask(port) for _ in range(args.clients)]
                end = time.monotonic() + args.hold
                while time.monotonic() < end:
                    peak = max(peak, rss_mb(gw.pid))
                    time.sleep(0.05)
                for s in socks:
                    s.close()
                settle(f"{args.clients} {name} clients that never read (peak {peak:.0f} MB)")

            size = args.answer_mib << 20
            errors = []
            lock = threading.Lock()
            pending = list(range(args.clients))

            def reader():
                while True:
                    with lock:
                        if not pending:
                            return
                        pending.pop()
                    try:
                        e = ask_read(port, size, args.timeout)
                    except (OSError, http.client.HTTPException, ValueError) as exc:
                        e = str(exc)
                    if e:
                        with lock:
                            errors.append(e)

            threads = [threading.Thread(target=reader, daemon=True) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(args.timeout * args.clients)
            failures.extend(f"read answer: {e}" for e in errors[:3])
            settle(f"{args.clients} answers read whole")
            stop.set()
            samples = []
            for _ in pingers:
                samples.extend(out.get(timeout=30))

            def window(start, end):
                return [ms for t, ms in samples if start <= t < end]

            base = window(*idle)
            print(f"/health at rest: p50 {pct(base, 0.5):.2f} ms, p99 {pct(base, 0.99):.2f} ms, "
                  f"max {max(base, default=0):.2f} ms ({len(base)} answers)")
            for label, start, end in windows:
                w = window(start, end)
                print(f"/health while the shards give back after {label.split(' (')[0]}: p50 {pct(w, 0.5):.2f} ms, "
                      f"p99 {pct(w, 0.99):.2f} ms, max {max(w, default=0):.2f} ms ({len(w)} answers)")
            procs.stop()
            log.close()
            report_give_backs(log_path)
    finally:
        stop.set()
        for p in pingers:
            p.join(5)
            if p.is_alive():
                p.kill()
        procs.stop()
        if upstream.is_alive():
            upstream.kill()
    for f in failures:
        print(f"FAIL: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
