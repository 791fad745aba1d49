#!/usr/bin/env python3
"""The gateway under load on loopback, side by side with nginx doing the same work.

Starts nginx (a canned chat completion and a canned event stream as the fast
upstream, and a static location serving the bytes of the gateway's model-free
answers), a second nginx as a plain reverse proxy in front of the same upstream
(keep-alive to it, one worker per gateway thread), a slow streaming upstream
(this script in --slow-upstream mode), and `zelphgw serve` in front of them,
then measures with wrk (and, for the time to first byte, a small client of its
own) and prints one table. Each row names its anchor, the plain server doing
the same work, and shows its ratio to it:

  * a proxied chat completion straight to the upstream, through nginx as a
    proxy (anchor: straight to the upstream) and through the gateway
    (anchor: nginx as a proxy);
  * the model-free answers, an exact cache hit and a learned route's tool
    call, each against nginx serving the same bytes from a static file;
  * per row above: latency p50/p99 at 4 connections, requests per second at 64
    connections, and the CPU time the server under test spent per request at
    64 connections (the figure that holds on a machine busy with other work);
  * a streamed chat completion's time to first byte, straight to the upstream
    and through the gateway (anchor: straight to the upstream), p50/p99 of
    sequential requests on one kept-alive connection each, timed from the
    send to the first bytes of the answer (the client's own cost is the same
    on both sides and cancels in the difference);
  * the gateway's resident memory idle, after the load, and with 1,000
    streamed requests held open against the slow upstream.

Traffic stays on 127.0.0.1; every run and wait is bounded; everything started
here is stopped on the way out (also on failure and Ctrl-C). Standard library
only.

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

# A tool-selecting request that no model needs to see once the gateway has
# learned its route: the same question shape as the turn taught below, with
# another city. No model is named, so the route memory may answer.
TIMETABLE_TOOL = {
    "type": "function",
    "function": {
        "name": "timetable",
        "description": "Departures from a station in the next hours.",
        "parameters": {"type": "object", "properties": {"station": {"type": "string"}},
                       "required": ["station"]},
    },
}
LEARN_BODY = json.dumps({"turns": [{
    "question": 'Which trains leave "Paris Est" in the next hour?',
    "tool": "timetable",
    "arguments": json.dumps({"station": "Paris Est"}),
    "tool_names": ["timetable"],
}]}, separators=(",", ":"))
LEARNED_BODY = json.dumps({
    "messages": [
        {"role": "system", "content": SYSTEM},
        {"role": "user", "content": 'Which trains leave "Berlin Hbf" in the next hour?'},
    ],
    "tools": [TIMETABLE_TOOL],
}, separators=(",", ":"))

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


def stream_piece(delta, finish=None):
    return json.dumps({"id": "chatcmpl-perf-stream", "object": "chat.completion.chunk", "created": 1765000000,
                       "model": "bench-stream", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]},
                      separators=(",", ":"))


# The streaming upstream's one answer, an event stream sent whole. The same
# rule as above: nginx's `return` text sits in single quotes in its
# configuration, where double quotes and newlines are taken as they are.
STREAM_CONTENT = ("The connection in Frankfurt takes 18 minutes", ": the ICE leaves from platform 9 at 12:13.")
CANNED_STREAM = "".join("data: " + payload + "\n\n" for payload in (
    stream_piece({"role": "assistant", "content": ""}),
    stream_piece({"content": STREAM_CONTENT[0]}),
    stream_piece({"content": STREAM_CONTENT[1]}),
    stream_piece({}, "stop"),
    "[DONE]",
))
assert not set("'$\\") & set(CANNED_ANSWER + CANNED_STREAM)
STREAM_BODY = chat_body("Is there an earlier connection with the same change?", model="bench-stream", stream=True,
                        bypass=True)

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


def cpu_secs(pids):
    """User and system CPU time of the processes `pids` (all their threads), in seconds."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / tick


def children_of(pid):
    """The processes whose parent is `pid` (nginx's workers)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def workers_of(pid, count, deadline_secs=10.0):
    """nginx's `count` worker processes, waited for (bounded)."""
    end = time.monotonic() + deadline_secs
    while True:
        kids = children_of(pid)
        if len(kids) >= count or time.monotonic() >= end:
            return kids
        time.sleep(0.05)


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")


UNITS = {"us": 1.0, "ms": 1000.0, "s": 1_000_000.0}


def run_wrk(url, connections, duration, script=None, server_pids=None):
    """One bounded wrk run. With `server_pids`, also the CPU time those
    processes spent per request during the run (µs)."""
    threads = min(connections, 2 if connections <= 4 else 4)
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", "--latency", "--timeout", "5s"]
    if script:
        cmd += ["-s", script]
    cmd.append(url)
    cpu_before = cpu_secs(server_pids) if server_pids else None
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 30, check=True).stdout
    cpu_after = cpu_secs(server_pids) if server_pids else None
    pct = {m.group(1): float(m.group(2)) * UNITS[m.group(3)]
           for m in re.finditer(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)}
    rps = float(re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M).group(1))
    requests = int(re.search(r"^\s*(\d+) requests in", out, re.M).group(1))
    cpu_us = None
    if server_pids and requests:
        cpu_us = (cpu_after - cpu_before) * 1e6 / requests
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors:.*", out)
    if bad or errors:
        log(f"wrk {url} c{connections}: {bad.group(0) if bad else ''} {errors.group(0) if errors else ''}")
    return {"p50": pct.get("50"), "p99": pct.get("99"), "rps": rps, "cpu_us": cpu_us,
            "bad": int(bad.group(1)) if bad else 0}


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


# ---- time to first byte ---------------------------------------------------

TTFB_REQUESTS = 2000  # per target
TTFB_WARMUP = 100  # per target, not counted
TTFB_ROUND = 250  # requests to one target before switching to the other
TTFB_CAP_SECS = 30.0  # for both targets together
TTFB_TIMEOUT_SECS = 5.0  # any one wait on the socket
HEAD_LIMIT = 64 * 1024
BODY_LIMIT = 1024 * 1024


class KeptAlive:
    """One kept-alive HTTP/1.1 connection that sends a request, notes when
    the first bytes of the answer arrive, and reads the whole answer (by
    Content-Length or chunked) before the next."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TTFB_TIMEOUT_SECS)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        self.sock.close()

    def _more(self):
        data = self.sock.recv(65536)  # bounded by the socket's time-out
        if not data:
            raise RuntimeError(f"127.0.0.1:{self.port} closed the connection in the middle of an answer")
        self.buf += data

    def _take(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _take_line(self, sep, limit):
        while True:
            i = self.buf.find(sep)
            if i >= 0:
                out, self.buf = self.buf[:i], self.buf[i + len(sep):]
                return out
            if len(self.buf) > limit:
                raise RuntimeError(f"127.0.0.1:{self.port}: no {sep!r} in the first {limit} bytes")
            self._more()

    def post(self, path, body):
        """Returns (ns from the send to the first bytes, status, headers, body)."""
        if self.buf:
            raise RuntimeError(f"127.0.0.1:{self.port} sent {len(self.buf)} bytes past the end of an answer")
        data = body.encode()
        msg = (b"POST %s HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
               b"content-length: %d\r\n\r\n%s" % (path.encode(), len(data), data))
        start = time.perf_counter_ns()
        self.sock.sendall(msg)
        self._more()
        ttfb = time.perf_counter_ns() - start

        lines = self._take_line(b"\r\n\r\n", HEAD_LIMIT).decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if "chunked" in headers.get("transfer-encoding", "").lower():
            parts, total = [], 0
            while True:
                size = int(self._take_line(b"\r\n", 1024).split(b";")[0], 16)
                if size == 0:
                    break
                total += size
                if total > BODY_LIMIT:
                    raise RuntimeError(f"127.0.0.1:{self.port}: a chunked answer over {BODY_LIMIT} bytes")
                parts.append(self._take(size))
                if self._take(2) != b"\r\n":
                    raise RuntimeError(f"127.0.0.1:{self.port}: a chunk not followed by CRLF")
            for _ in range(100):  # trailers, up to the empty line
                if not self._take_line(b"\r\n", HEAD_LIMIT):
                    break
            else:
                raise RuntimeError(f"127.0.0.1:{self.port}: too many trailers")
            answer = b"".join(parts)
        elif "content-length" in headers:
            length = int(headers["content-length"])
            if length > BODY_LIMIT:
                raise RuntimeError(f"127.0.0.1:{self.port}: an answer of {length} bytes")
            answer = self._take(length)
        else:
            raise RuntimeError(f"127.0.0.1:{self.port}: an answer with no length on a kept-alive connection")
        if headers.get("connection", "").lower() == "close":
            raise RuntimeError(f"127.0.0.1:{self.port} closes the connection after each answer")
        return ttfb, status, headers, answer


def check_stream(who, status, headers, answer):
    """A streamed chat completion: 200, an event stream, both content
    deltas in order, finished with "stop" and then [DONE]."""
    if status != 200 or not headers.get("content-type", "").startswith("text/event-stream"):
        raise RuntimeError(f"{who} answered the streamed request {status} {headers.get('content-type')!r}: "
                           f"{answer[:300]!r}")
    text = answer.decode()
    events = [e for e in text.split("\n\n") if e.strip()]
    if not text.endswith("\n\n") or events[-1] != "data: [DONE]":
        raise RuntimeError(f"{who}'s event stream does not end with data: [DONE]: {answer[-300:]!r}")
    content, finish = "", None
    for event in events[:-1]:
        if not event.startswith("data: "):
            raise RuntimeError(f"{who} sent an event that is not data: {event[:300]!r}")
        for choice in json.loads(event[len("data: "):]).get("choices", []):
            content += choice.get("delta", {}).get("content") or ""
            finish = choice.get("finish_reason") or finish
    if content != "".join(STREAM_CONTENT) or finish != "stop":
        raise RuntimeError(f"{who}'s event stream says {content!r} (finish {finish!r})")


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * q))]


def check_streams(targets):
    """`targets`: name -> (port, path). One streamed request to each, checked."""
    for name, (port, path) in targets.items():
        conn = KeptAlive(port)
        try:
            check_stream(name, *conn.post(path, STREAM_BODY)[1:])
        finally:
            conn.close()


def measure_ttfb(targets):
    """`targets`: key -> (port, path). Sends TTFB_REQUESTS sequential
    streamed requests to each on its own kept-alive connection, in alternating
    rounds, within TTFB_CAP_SECS. Returns key -> {"p50", "p99" (µs), "n"}."""
    conns = {}
    try:
        for key, (port, path) in targets.items():
            conns[key] = KeptAlive(port)
            for _ in range(TTFB_WARMUP):
                conns[key].post(path, STREAM_BODY)
        samples = {key: [] for key in targets}
        end = time.monotonic() + TTFB_CAP_SECS
        while time.monotonic() < end and any(len(s) < TTFB_REQUESTS for s in samples.values()):
            for key, (_, path) in targets.items():
                for _ in range(min(TTFB_ROUND, TTFB_REQUESTS - len(samples[key]))):
                    ttfb, status, _, _ = conns[key].post(path, STREAM_BODY)
                    if status != 200:
                        raise RuntimeError(f"{key} answered a streamed request {status}")
                    samples[key].append(ttfb / 1000.0)
                    if time.monotonic() >= end:
                        break
    finally:
        for c in conns.values():
            c.close()
    out = {}
    for key, values in samples.items():
        values.sort()
        if len(values) < TTFB_REQUESTS:
            log(f"time to first byte, {key}: only {len(values)} of {TTFB_REQUESTS} requests within {TTFB_CAP_SECS} s")
        out[key] = {"p50": percentile(values, 0.50) if values else None,
                    "p99": percentile(values, 0.99) if values else None, "n": len(values)}
    return out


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


NGINX_UPSTREAM_WORKERS = 2


def nginx_conf(tmp, port):
    return f"""
worker_processes {NGINX_UPSTREAM_WORKERS};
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
    location = /sse/v1/chat/completions {{
      default_type text/event-stream;
      return 200 '{CANNED_STREAM}';
    }}
    location /static/ {{
      root {tmp}/www;
      default_type application/json;
    }}
  }}
}}
"""


def nginx_proxy_conf(tmp, port, upstream_port, workers):
    """nginx as a plain reverse proxy: HTTP/1.1 with kept-alive connections to
    the upstream, one worker per gateway thread."""
    return f"""
worker_processes {workers};
pid {tmp}/nginx-proxy.pid;
error_log {tmp}/nginx-proxy-error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/nginx-proxy-body;
  proxy_temp_path {tmp}/nginx-proxy-temp;
  keepalive_requests 10000000;
  upstream fast {{
    server 127.0.0.1:{upstream_port};
    keepalive 256;
    keepalive_requests 10000000;
  }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://fast;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
}}
"""


def gateway_conf(nginx_port, slow_port):
    return f"""providers:
  fast: {{kind: openai, base_url: "http://127.0.0.1:{nginx_port}/v1", api_key_env: ZELPHGW_PERF_UPSTREAM_KEY}}
  slow: {{kind: openai, base_url: "http://127.0.0.1:{slow_port}/v1", api_key_env: ZELPHGW_PERF_UPSTREAM_KEY}}
  faststream: {{kind: openai, base_url: "http://127.0.0.1:{nginx_port}/sse/v1", api_key_env: ZELPHGW_PERF_UPSTREAM_KEY}}
models:
  - {{name: bench-fast, provider: fast, model: bench-fast, tier: fast, context_window: 128000}}
  - {{name: bench-slow, provider: slow, model: bench-slow, tier: balanced, context_window: 128000}}
  - {{name: bench-stream, provider: faststream, model: bench-stream, tier: fast, context_window: 128000}}
routing:
  confidence: {{on_ambiguous: ignore}}
  weak_retrieval: {{action: ignore}}
  learned_routes: {{enabled: true, min_observations: 1}}
cache: {{enabled: true, min_confidence: 0.0}}
server: {{max_in_flight: 4096}}
"""


def fmt_us(x):
    if x is None:
        return "n/a"
    return f"{x:,.0f} µs" if abs(x) < 1000 else f"{x / 1000:,.2f} ms"


def serving_threads():
    """The gateway's serving threads: one per core this process (and so the
    gateway it starts) may run on."""
    return len(os.sched_getaffinity(0)) or 1


# The rows of the table: label, key, anchor key, and the name the anchor goes by.
ROWS = [
    ("proxied: straight to the upstream", "direct", None, "direct"),
    ("proxied: nginx as a reverse proxy", "nginx_proxy", "direct", "nginx proxy"),
    ("proxied: the gateway", "gateway", "nginx_proxy", None),
    ("exact cache hit: nginx static", "static_hit", None, "nginx static"),
    ("exact cache hit: the gateway", "hit", "static_hit", None),
    ("learned route: nginx static", "static_learned", None, "nginx static"),
    ("learned route: the gateway", "learned", "static_learned", None),
]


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
        os.chmod(tmp, 0o755)  # nginx's workers read the static files as another user
        os.makedirs(f"{tmp}/www/static", mode=0o755)
        nginx_port, proxy_port, slow_port, gw_port = free_port(), free_port(), free_port(), free_port()
        threads = serving_threads()

        nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
        with open(f"{tmp}/nginx.conf", "w") as f:
            f.write(nginx_conf(tmp, nginx_port))
        with open(f"{tmp}/nginx-proxy.conf", "w") as f:
            f.write(nginx_proxy_conf(tmp, proxy_port, nginx_port, threads))
        nginx = procs.start("nginx", [nginx_bin, "-p", tmp, "-e", f"{tmp}/nginx-error.log", "-c", f"{tmp}/nginx.conf",
                                      "-g", "daemon off;"], signal.SIGQUIT)
        proxy = procs.start("nginx proxy", [nginx_bin, "-p", tmp, "-e", f"{tmp}/nginx-proxy-error.log", "-c",
                                            f"{tmp}/nginx-proxy.conf", "-g", "daemon off;"], signal.SIGQUIT)
        slow = procs.start("slow upstream", [sys.executable, os.path.abspath(__file__), "--slow-upstream",
                                             str(slow_port)], signal.SIGTERM)
        wait_for_port(nginx_port, nginx)
        wait_for_port(proxy_port, proxy)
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
        proxied = f"http://127.0.0.1:{proxy_port}/v1/chat/completions"
        through = f"http://127.0.0.1:{gw_port}/v1/chat/completions"
        status, answer = post(through, PROXIED_BODY)
        if status != 200 or json.loads(answer)["zelphgw"]["model"] != "bench-fast":
            raise RuntimeError(f"the proxied request was answered {status}: {answer[:300]!r}")
        status, answer = post(proxied, PROXIED_BODY)
        if status != 200 or json.loads(answer)["model"] != "bench-fast":
            raise RuntimeError(f"nginx as a proxy answered {status}: {answer[:300]!r}")
        post(through, CACHED_BODY)
        status, cached = post(through, CACHED_BODY)
        if status != 200 or not json.loads(cached)["zelphgw"].get("cache"):
            raise RuntimeError(f"the second identical request was not a cache hit ({status}): {cached[:300]!r}")
        status, taught = post(f"http://127.0.0.1:{gw_port}/v1/learn", LEARN_BODY)
        if status != 200 or json.loads(taught)["learned"] != 1:
            raise RuntimeError(f"the gateway did not learn the timetable route ({status}): {taught[:300]!r}")
        status, learned = post(through, LEARNED_BODY)
        if status != 200 or json.loads(learned)["zelphgw"].get("model") != "learned-route":
            raise RuntimeError(f"the learned route did not answer ({status}): {learned[-400:]!r}")
        ttfb_targets = {"ttfb_direct": (nginx_port, "/sse/v1/chat/completions"),
                        "ttfb_gateway": (gw_port, "/v1/chat/completions")}
        check_streams({"the streaming upstream": ttfb_targets["ttfb_direct"],
                       "the gateway": ttfb_targets["ttfb_gateway"]})

        static_files = {"static_hit": ("hit.json", cached), "static_learned": ("learned.json", learned)}
        for name, data in static_files.values():
            with open(f"{tmp}/www/static/{name}", "wb") as f:
                f.write(data)
            os.chmod(f"{tmp}/www/static/{name}", 0o644)
            url = f"http://127.0.0.1:{nginx_port}/static/{name}"
            if urllib.request.urlopen(url, timeout=5).read() != data:
                raise RuntimeError(f"nginx does not serve the bytes of {name}")

        proxied_lua = post_script(f"{tmp}/proxied.lua", PROXIED_BODY)
        cached_lua = post_script(f"{tmp}/cached.lua", CACHED_BODY)
        learned_lua = post_script(f"{tmp}/learned.lua", LEARNED_BODY)
        nginx_pids = [nginx.pid] + workers_of(nginx.pid, NGINX_UPSTREAM_WORKERS)
        proxy_pids = [proxy.pid] + workers_of(proxy.pid, threads)
        # key: (url, wrk script, the processes whose CPU the row counts)
        runs = {
            "direct": (direct, proxied_lua, nginx_pids),
            "nginx_proxy": (proxied, proxied_lua, proxy_pids),
            "gateway": (through, proxied_lua, [gw.pid]),
            "static_hit": (f"http://127.0.0.1:{nginx_port}/static/hit.json", None, nginx_pids),
            "hit": (through, cached_lua, [gw.pid]),
            "static_learned": (f"http://127.0.0.1:{nginx_port}/static/learned.json", None, nginx_pids),
            "learned": (through, learned_lua, [gw.pid]),
        }
        log(f"warming up, then {2 * len(runs)} wrk runs of {args.duration} s")
        for key in ("nginx_proxy", "gateway", "hit", "learned"):
            url, script, _ = runs[key]
            run_wrk(url, 16, 2, script)
        load_before = os.getloadavg()
        res = {}
        for c in (4, 64):
            for key, (url, script, pids) in runs.items():
                res[(key, c)] = run_wrk(url, c, args.duration, script, pids)
        time.sleep(2.0)
        rss_after = rss_mb(gw.pid)

        log(f"time to first byte: {TTFB_REQUESTS:,} streamed requests each, straight to the upstream and through "
            f"the gateway")
        ttfb = measure_ttfb(ttfb_targets)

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

        def vs_anchor(key, anchor):
            if anchor is None:
                return ""
            name = next(n for _, k, _, n in ROWS if k == anchor)
            parts = []
            r4, a4 = res[(key, 4)], res[(anchor, 4)]
            if r4["p50"] is not None and a4["p50"] is not None:
                parts.append(f"{r4['p50'] - a4['p50']:+,.0f} µs p50")
            parts.append(f"{res[(key, 64)]['rps'] / res[(anchor, 64)]['rps']:.0%} of its req/s")
            if res[(key, 64)]["cpu_us"] and res[(anchor, 64)]["cpu_us"]:
                parts.append(f"{res[(key, 64)]['cpu_us'] / res[(anchor, 64)]['cpu_us']:.1f}× its CPU per request")
            return f"vs {name}: " + "; ".join(parts)

        sizes = {"static_hit": len(cached), "static_learned": len(learned)}
        lines = [
            f"zelphgw on loopback: wrk {args.duration} s per run; nproc {os.cpu_count()}; gateway and nginx proxy "
            f"with {threads} serving threads; load average before the runs "
            f"{' '.join(f'{x:.1f}' for x in load_before)}, after {' '.join(f'{x:.1f}' for x in os.getloadavg())}",
            "",
            "| | p50 @ 4 conns | p99 @ 4 conns | req/s @ 64 conns | server CPU per request @ 64 conns | against its anchor |",
            "|---|---:|---:|---:|---:|---|",
        ]
        for label, key, anchor, _ in ROWS:
            r4, r64 = res[(key, 4)], res[(key, 64)]
            if key in sizes:
                label += f" ({sizes[key]} bytes)"
            lines.append(f"| {label} | {fmt_us(r4['p50'])} | {fmt_us(r4['p99'])} | {r64['rps']:,.0f} | "
                         f"{fmt_us(r64['cpu_us'])} | {vs_anchor(key, anchor)} |")
        for label, key in (("straight to the upstream", "ttfb_direct"), ("the gateway", "ttfb_gateway")):
            t, anchor = ttfb[key], ttfb["ttfb_direct"]
            against = ""
            if key != "ttfb_direct" and t["p50"] is not None and anchor["p50"] is not None:
                against = f"{t['p50'] - anchor['p50']:+,.0f} µs TTFB p50 vs direct"
            lines.append(f"| streamed: time to first byte, {label} ({t['n']:,} sequential requests, one connection) | "
                         f"{fmt_us(t['p50'])} | {fmt_us(t['p99'])} | n/a | n/a | {against} |")
        lines += [
            f"| gateway RSS idle (fresh / after the load) | {rss_idle:.1f} MB / {rss_after:.1f} MB | | | | |",
            f"| gateway RSS with {started:,} of {args.streams:,} streams held open | {rss_streams:.1f} MB | | | | |",
        ]
        errors = sum(r["bad"] for r in res.values())
        if errors:
            lines.append(f"\n{errors} answers were not 2xx (see above).")
        print("\n".join(lines))
        return 0
    except (RuntimeError, subprocess.SubprocessError, OSError, ValueError, KeyError) as e:
        log(f"failed: {e!r}")
        if os.path.exists(f"{tmp}/zelphgw.log"):
            with open(f"{tmp}/zelphgw.log") as f:
                log("the gateway's last lines:\n" + "".join(f.readlines()[-20:]))
        return 1
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
