#!/usr/bin/env python3
"""The gateway under load on loopback, side by side with nginx doing the same work.

Starts nginx (a canned chat completion as the fast upstream, and a static
location serving the bytes of the gateway's cache-hit answer), a slow
streaming upstream (this script in --slow-upstream mode), and `zelphgw serve`
in front of them, then measures with wrk and prints one table:

  * latency p50/p99 at 4 connections and requests per second at 64
    connections, straight to nginx and through the gateway, and the added p50;
  * the model-free answer (an exact cache hit) against nginx serving the same
    bytes from a static file;
  * the gateway's resident memory idle, after the load, and with 1,000
    streamed requests held open against the slow upstream.

Traffic stays on 127.0.0.1; every run and wait is bounded; everything started
here is stopped on the way out (also on Ctrl-C). Standard library only.

Usage: perf.py [--gateway build/zelphgw] [--duration 10] [--streams 1000]
"""

import argparse
import asyncio
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

# ---- the bodies -----------------------------------------------------------

SYSTEM = (
    "You are a careful travel assistant for a rail operator. Answer in the language of the question, "
    "keep answers short, cite the timetable when you use it, and never invent connections. When a "
    "question needs live data, call the matching tool instead of guessing. Prices are in euros."
)


def chat_body(question, model="bench-fast", stream=False, bypass=False):
    body = {
        "model": model,
        "messages": [
            {"role": "system", "content": SYSTEM},
            {"role": "user", "content": "Which trains go from Paris to Berlin on Tuesday morning?"},
            {"role": "assistant", "content": "The 07:55 TGV to Frankfurt with the 12:13 ICE to Berlin, "
                                             "or the 09:55 ICE via Cologne."},
            {"role": "user", "content": question},
        ],
        "temperature": 0.3,
        "max_tokens": 400,
    }
    if stream:
        body["stream"] = True
    if bypass:
        body["zelphgw"] = {"cache": "bypass"}
    return json.dumps(body, separators=(",", ":"))


PROXIED_BODY = chat_body("How long is the connection in Frankfurt?", bypass=True)
CACHED_BODY = chat_body("Which of the two trains takes bicycles?")

# The fast upstream's one answer. No quote, dollar or backslash: nginx's
# `return` text is written in its configuration language.
CANNED_ANSWER = json.dumps({
    "id": "chatcmpl-perf", "object": "chat.completion", "created": 1765000000, "model": "bench-fast",
    "choices": [{"index": 0, "message": {"role": "assistant", "content":
                 "The connection in Frankfurt takes 18 minutes: the TGV arrives on platform 7 at 11:55 "
                 "and the ICE to Berlin leaves from platform 9 at 12:13."},
                 "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 180, "completion_tokens": 38, "total_tokens": 218},
}, separators=(",", ":"))

# ---- the slow upstream ----------------------------------------------------

SLOW_TICK_SECS = 2.0
SLOW_MAX_SECS = 300.0


def sse_chunk(payload):
    data = ("data: " + payload + "\n\n").encode()
    return b"%x\r\n%s\r\n" % (len(data), data)


async def slow_session(reader, writer):
    """Answers each request with an event stream that sends one piece every
    SLOW_TICK_SECS, for at most SLOW_MAX_SECS, or until the peer leaves."""
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
            if m:
                await reader.readexactly(int(m.group(1)))
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                         b"transfer-encoding: chunked\r\n\r\n")

            def piece(delta, finish=None):
                return json.dumps({"id": "chatcmpl-slow", "object": "chat.completion.chunk", "model": "bench-slow",
                                   "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]})

            writer.write(sse_chunk(piece({"role": "assistant", "content": "Still"})))
            await writer.drain()
            end = time.monotonic() + SLOW_MAX_SECS
            while time.monotonic() < end:
                await asyncio.sleep(SLOW_TICK_SECS)
                writer.write(sse_chunk(piece({"content": " going"})))
                await writer.drain()
            writer.write(sse_chunk(piece({}, "stop")) + sse_chunk("[DONE]") + b"0\r\n\r\n")
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def slow_upstream_main(port):
    server = await asyncio.start_server(slow_session, "127.0.0.1", port, backlog=4096)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


# ---- helpers --------------------------------------------------------------


def log(msg):
    print("perf: " + msg, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, deadline_secs=15.0):
    end = time.monotonic() + deadline_secs
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {deadline_secs} s")


def post(url, body, timeout=10.0):
    req = urllib.request.Request(url, data=body.encode(), method="POST",
                                 headers={"content-type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")


UNITS = {"us": 1.0, "ms": 1000.0, "s": 1_000_000.0}


def run_wrk(url, connections, duration, script=None):
    threads = min(connections, 2 if connections <= 4 else 4)
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", "--latency", "--timeout", "5s"]
    if script:
        cmd += ["-s", script]
    cmd.append(url)
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 30, check=True).stdout
    pct = {m.group(1): float(m.group(2)) * UNITS[m.group(3)]
           for m in re.finditer(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)}
    rps = float(re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors:.*", out)
    if bad or errors:
        log(f"wrk {url} c{connections}: {bad.group(0) if bad else ''} {errors.group(0) if errors else ''}")
    return {"p50": pct.get("50"), "p99": pct.get("99"), "rps": rps, "bad": int(bad.group(1)) if bad else 0}


def post_script(path, body):
    assert "]]" not in body
    with open(path, "w") as f:
        f.write('wrk.method = "POST"\n')
        f.write('wrk.headers["Content-Type"] = "application/json"\n')
        f.write("wrk.body = [[" + body + "]]\n")
    return path


async def hold_streams(port, count, model, deadline_secs):
    """Opens `count` streamed requests to the gateway, each with its own
    question, and waits until each has received its first event. Returns the
    open connections and how many streams started."""
    started = 0
    conns = []

    async def one(i):
        nonlocal started
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        conns.append(writer)
        body = chat_body(f"Keep talking, stream number {i}.", model=model, stream=True, bypass=True).encode()
        writer.write(b"POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                     b"content-type: application/json\r\ncontent-length: %d\r\n\r\n%s" % (len(body), body))
        await writer.drain()
        seen = b""
        while b"data:" not in seen:
            data = await reader.read(4096)
            if not data:
                return
            seen += data
        if seen.startswith(b"HTTP/1.1 200"):
            started += 1

    async def bounded(i, sem):
        async with sem:
            try:
                await one(i)
            except OSError:
                pass

    sem = asyncio.Semaphore(100)  # connections being opened at once
    try:
        await asyncio.wait_for(asyncio.gather(*(bounded(i, sem) for i in range(count))), deadline_secs)
    except asyncio.TimeoutError:
        log(f"held streams: only {started} of {count} started within {deadline_secs} s")
    return conns, started


# ---- the run --------------------------------------------------------------


class Processes:
    """Every process started here, stopped in reverse order on the way out."""

    def __init__(self):
        self.procs = []  # (name, Popen, stop signal)

    def start(self, name, cmd, stop_signal, **kw):
        p = subprocess.Popen(cmd, **kw)
        self.procs.append((name, p, stop_signal))
        return p

    def stop_all(self):
        for name, p, sig in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(sig)
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    log(f"{name} did not stop; killing it")
                    p.kill()
                    p.wait()
        self.procs.clear()


def nginx_conf(tmp, port):
    return f"""
worker_processes 2;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/nginx-body;
  keepalive_requests 10000000;
  server {{
    listen 127.0.0.1:{port};
    location = /v1/chat/completions {{
      default_type application/json;
      return 200 '{CANNED_ANSWER}';
    }}
    location /static/ {{
      root {tmp}/www;
      default_type application/json;
    }}
  }}
}}
"""


def gateway_conf(nginx_port, slow_port):
    return f"""providers:
  fast: {{kind: openai, base_url: "http://127.0.0.1:{nginx_port}/v1", api_key_env: ZELPHGW_PERF_UPSTREAM_KEY}}
  slow: {{kind: openai, base_url: "http://127.0.0.1:{slow_port}/v1", api_key_env: ZELPHGW_PERF_UPSTREAM_KEY}}
models:
  - {{name: bench-fast, provider: fast, model: bench-fast, tier: fast, context_window: 128000}}
  - {{name: bench-slow, provider: slow, model: bench-slow, tier: balanced, context_window: 128000}}
routing:
  confidence: {{on_ambiguous: ignore}}
  weak_retrieval: {{action: ignore}}
cache: {{enabled: true, min_confidence: 0.0}}
server: {{max_in_flight: 4096}}
"""


def fmt_us(x):
    if x is None:
        return "n/a"
    return f"{x:,.0f} µs" if abs(x) < 1000 else f"{x / 1000:,.2f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gateway", default="build/zelphgw")
    ap.add_argument("--duration", type=int, default=10, help="seconds per wrk run (1 to 60)")
    ap.add_argument("--streams", type=int, default=1000, help="streams held open (1 to 5000)")
    ap.add_argument("--slow-upstream", type=int, metavar="PORT", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.slow_upstream is not None:
        asyncio.run(slow_upstream_main(args.slow_upstream))
        return 0
    args.duration = max(1, min(args.duration, 60))
    args.streams = max(1, min(args.streams, 5000))
    for tool in ("wrk", "nginx"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            log(f"{tool} is missing: run scripts/install-deps")
            return 1
    if not os.access(args.gateway, os.X_OK):
        log(f"no gateway executable at {args.gateway}: run make build")
        return 1

    # Two descriptors per held stream in the gateway, plus the load's.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, 4 * args.streams + 1024))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    procs = Processes()

    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    tmp = tempfile.mkdtemp(prefix="zelphgw-perf-")
    try:
        os.chmod(tmp, 0o755)  # nginx's workers read the static file as another user
        os.makedirs(f"{tmp}/www/static", mode=0o755)
        nginx_port, slow_port, gw_port = free_port(), free_port(), free_port()

        with open(f"{tmp}/nginx.conf", "w") as f:
            f.write(nginx_conf(tmp, nginx_port))
        nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
        nginx = procs.start("nginx", [nginx_bin, "-p", tmp, "-e", f"{tmp}/nginx-error.log", "-c", f"{tmp}/nginx.conf",
                                      "-g", "daemon off;"], signal.SIGQUIT)
        slow = procs.start("slow upstream", [sys.executable, os.path.abspath(__file__), "--slow-upstream",
                                             str(slow_port)], signal.SIGTERM)
        wait_for_port(nginx_port, nginx)
        wait_for_port(slow_port, slow)

        with open(f"{tmp}/zelphgw.yaml", "w") as f:
            f.write(gateway_conf(nginx_port, slow_port))
        gw_log = open(f"{tmp}/zelphgw.log", "w")  # the child keeps its own descriptor
        env = dict(os.environ, ZELPHGW_PERF_UPSTREAM_KEY="unused", NO_COLOR="1")
        gw = procs.start("zelphgw", [os.path.abspath(args.gateway), "-c", f"{tmp}/zelphgw.yaml", "serve", "--host",
                                     "127.0.0.1", "--port", str(gw_port)], signal.SIGINT,
                         cwd=tmp, env=env, stdout=gw_log, stderr=subprocess.STDOUT)
        gw_log.close()
        wait_for_port(gw_port, gw)
        time.sleep(1.0)
        rss_idle = rss_mb(gw.pid)

        direct = f"http://127.0.0.1:{nginx_port}/v1/chat/completions"
        through = f"http://127.0.0.1:{gw_port}/v1/chat/completions"
        status, answer = post(through, PROXIED_BODY)
        if status != 200 or json.loads(answer)["zelphgw"]["model"] != "bench-fast":
            raise RuntimeError(f"the proxied request was answered {status}: {answer[:300]!r}")
        post(through, CACHED_BODY)
        status, cached = post(through, CACHED_BODY)
        if status != 200 or not json.loads(cached)["zelphgw"].get("cache"):
            raise RuntimeError(f"the second identical request was not a cache hit ({status}): {cached[:300]!r}")
        with open(f"{tmp}/www/static/answer.json", "wb") as f:
            f.write(cached)
        os.chmod(f"{tmp}/www/static/answer.json", 0o644)
        static = f"http://127.0.0.1:{nginx_port}/static/answer.json"
        if urllib.request.urlopen(static, timeout=5).read() != cached:
            raise RuntimeError("nginx does not serve the cached answer's bytes")

        proxied_lua = post_script(f"{tmp}/proxied.lua", PROXIED_BODY)
        cached_lua = post_script(f"{tmp}/cached.lua", CACHED_BODY)
        log(f"warming up, then 8 wrk runs of {args.duration} s")
        run_wrk(through, 16, 2, proxied_lua)
        run_wrk(through, 16, 2, cached_lua)
        res = {}
        for c in (4, 64):
            res[("direct", c)] = run_wrk(direct, c, args.duration, proxied_lua)
            res[("gateway", c)] = run_wrk(through, c, args.duration, proxied_lua)
            res[("static", c)] = run_wrk(static, c, args.duration)
            res[("hit", c)] = run_wrk(through, c, args.duration, cached_lua)
        time.sleep(2.0)
        rss_after = rss_mb(gw.pid)

        log(f"holding {args.streams} streams open")
        loop = asyncio.new_event_loop()
        try:
            conns, started = loop.run_until_complete(hold_streams(gw_port, args.streams, "bench-slow", 60.0))
            time.sleep(SLOW_TICK_SECS + 1.0)
            rss_streams = rss_mb(gw.pid)
            for w in conns:
                w.close()
            loop.run_until_complete(asyncio.sleep(0.5))
        finally:
            loop.close()

        added = None
        if res[("gateway", 4)]["p50"] is not None and res[("direct", 4)]["p50"] is not None:
            added = res[("gateway", 4)]["p50"] - res[("direct", 4)]["p50"]

        def row(label, key, note=""):
            r4, r64 = res[(key, 4)], res[(key, 64)]
            return f"| {label} | {fmt_us(r4['p50'])} | {fmt_us(r4['p99'])} | {r64['rps']:,.0f} | {note} |"

        ratio = res[("gateway", 64)]["rps"] / res[("direct", 64)]["rps"]
        hit_ratio = res[("hit", 64)]["rps"] / res[("static", 64)]["rps"]
        lines = [
            f"zelphgw on loopback: wrk {args.duration} s per run; nproc {os.cpu_count()}",
            "",
            "| | p50 @ 4 conns | p99 @ 4 conns | req/s @ 64 conns | |",
            "|---|---:|---:|---:|---|",
            row("proxied: straight to nginx", "direct"),
            row("proxied: through the gateway", "gateway",
                f"added p50 {fmt_us(added)}; {ratio:.0%} of direct req/s"),
            row(f"model-free: nginx static ({len(cached)} bytes)", "static"),
            row("model-free: gateway exact cache hit", "hit", f"{hit_ratio:.0%} of nginx req/s"),
            f"| gateway RSS idle (fresh / after the load) | {rss_idle:.1f} MB / {rss_after:.1f} MB | | | |",
            f"| gateway RSS with {started:,} of {args.streams:,} streams held open | {rss_streams:.1f} MB | | | |",
        ]
        errors = sum(r["bad"] for r in res.values())
        if errors:
            lines.append(f"\n{errors} answers were not 2xx (see above).")
        print("\n".join(lines))
        return 0
    except (RuntimeError, subprocess.SubprocessError) as e:
        log(f"failed: {e}")
        if os.path.exists(f"{tmp}/zelphgw.log"):
            with open(f"{tmp}/zelphgw.log") as f:
                log("the gateway's last lines:\n" + "".join(f.readlines()[-20:]))
        return 1
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
