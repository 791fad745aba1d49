#!/usr/bin/env python3
"""Bodies a hostile client sends, and what they cost every other connection.

Starts a small upstream of its own (an OpenAI-style chat endpoint in a thread
of this script, answering every tool-selecting request with one call of its
first tool) and `zelphgw serve` in front of it with learned routes on. Then,
load by load, wrk sends one kind of body back to back on a few connections
while this script polls GET /health on eight keep-alive connections:

  * question: chat requests each with one 16 MiB question and a tool offered
    (the learned-route look-up reads the question);
  * route: POST /v1/route bodies of about 11 MB, 150,000 tool calls in one
    assistant message;
  * escapes: chat requests whose question is 1.99 MB of `\\n` escapes;
  * messages: chat requests of 600,000 messages (refused "too many
    messages (max 512)").

Each load lasts its own time (40 s for the questions, which go on to the
upstream and take seconds each; 10 s for the others) or --seconds. Prints
/health p50/p99/max at idle, beside as many busy loops as the loads keep
running (no load: what saturated cores alone cost), and under each load, the answers' statuses
(every answer must have the status the load expects: 200, or 400 for the
messages; a build too slow to answer within the load's time shows 0), and the gateway's resident memory before the load and its peak
during it. With --baseline (another build of the gateway) the same is measured
on that build. Fails (exit 1) when a load gets another status.

Traffic stays on 127.0.0.1; everything started here is stopped on the way
out; every wait is bounded. Standard library only (and wrk).

Usage: hostile_bodies.py [--gateway build/zelphgw] [--baseline OTHER/zelphgw] [--seconds N]
                         [--loads question,route,escapes,messages]
"""

import argparse
import http.server
import json
import multiprocessing
import os
import queue
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_bench import ping, require, run, start_gateway, start_wrk  # noqa: E402

GATEWAY_CONF = """providers:
  up: {{kind: openai, base_url: "http://127.0.0.1:{port}/v1", api_key_env: ZELPHGW_BENCH_UPSTREAM_KEY}}
models:
  - {{name: bench-fast, provider: up, model: bench-fast, tier: fast, context_window: 100000000}}
routing:
  confidence: {{on_ambiguous: ignore}}
  weak_retrieval: {{action: ignore}}
  learned_routes: {{enabled: true, min_observations: 1, max_arg_len: 100000}}
cache: {{enabled: false}}
server: {{max_in_flight: 4096, max_body_mb: 32}}
"""

TOOL = {"type": "function", "function": {
    "name": "weather", "description": "The weather of a city.",
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}


def log(msg):
    print("hostile_bodies: " + msg, file=sys.stderr, flush=True)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def question_body():
    words = "What is the weather in Berlin and in the towns around it today? "
    text = (words * (16 * 1024 * 1024 // len(words) + 1))[:16 * 1024 * 1024]
    return compact({"messages": [{"role": "user", "content": text}], "tools": [TOOL]})


def route_body():
    calls = [{"id": f"c{i}", "type": "function", "function": {"name": "weather", "arguments": "{}"}}
             for i in range(150_000)]
    return compact({"messages": [{"role": "user", "content": "What is the weather?"},
                                 {"role": "assistant", "content": None, "tool_calls": calls},
                                 {"role": "user", "content": "And in Berlin?"}], "tools": [TOOL]})


def escapes_body():
    head = '{"messages":[{"role":"user","content":"'
    tail = '"}],"tools":[' + compact(TOOL) + ']}'
    return head + "\\n" * ((1_990_000 - len(head) - len(tail)) // 2) + tail


def messages_body():
    return compact({"messages": [{"role": "user", "content": "hi"}] * 600_000, "tools": [TOOL]})


LOADS = {
    # name: (path, body maker, expected status, clients, seconds); a 16 MiB
    # question goes on to the upstream, seconds a request.
    "question": ("/v1/chat/completions", question_body, 200, 8, 40),
    "route": ("/v1/route", route_body, 200, 4, 10),
    "escapes": ("/v1/chat/completions", escapes_body, 200, 8, 10),
    "messages": ("/v1/chat/completions", messages_body, 400, 8, 10),
}

# wrk's threads keep their own Lua states: `done` sums each thread's counts.
LOAD_LUA_STATUS = """
local threads = {}
function setup(thread)
  table.insert(threads, thread)
end
function init(args)
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  local f = io.open("%(body)s", "rb")
  wrk.body = f:read("*a")
  f:close()
  ok = 0
  other = 0
end
function response(status, headers, body)
  if status == %(expected)d then ok = ok + 1 else other = other + 1 end
end
function done(summary, latency, requests)
  local o, x = 0, 0
  for _, t in ipairs(threads) do
    o = o + t:get("ok")
    x = x + t:get("other")
  end
  io.write(string.format("statuses: expected %%d other %%d\\n", o, x))
end
"""


class Upstream(http.server.BaseHTTPRequestHandler):
    """One call of the first tool offered, or a short answer."""

    def do_POST(self):
        length = int(self.headers.get("content-length", 0))
        remaining = length
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 1 << 20))
            if not chunk:
                break
            remaining -= len(chunk)
        call = {"id": f"call_up{time.monotonic_ns()}", "type": "function",
                "function": {"name": "weather", "arguments": "{\"city\":\"Berlin\"}"}}
        out = json.dumps({"id": "chatcmpl-bench", "object": "chat.completion", "created": 1765000000,
                          "model": "bench-fast",
                          "choices": [{"index": 0, "finish_reason": "tool_calls",
                                       "message": {"role": "assistant", "content": None, "tool_calls": [call]}}],
                          "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}}).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *_):
        pass


def rss_and_peak_mb(pid):
    rss = peak = 0.0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
            elif line.startswith("VmHWM:"):
                peak = int(line.split()[1]) / 1024
    return rss, peak


def reset_peak(pid):
    """Clears the peak resident size (Linux 4.0+); false when not allowed."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def health_for(port, seconds, pollers=8):
    """/health p50/p99/max (ms) from `pollers` keep-alive pollers over `seconds`, and the count.

    Each poller is a process of its own (gateway_bench.ping): the upstream
    stub of this script reads 16 MiB bodies under the question load."""
    ctx = multiprocessing.get_context("spawn")
    stop, out = ctx.Event(), ctx.Queue()
    procs = [ctx.Process(target=ping, args=(port, stop, out, 0.005), daemon=True) for _ in range(pollers)]
    for p in procs:
        p.start()
    time.sleep(seconds)
    stop.set()
    times = []
    try:
        for _ in procs:
            times.extend(ms for _, ms in out.get(timeout=70))
    except queue.Empty:
        raise RuntimeError("a /health poller ended without its figures") from None
    for p in procs:
        p.join(timeout=10)
        if p.is_alive():
            p.kill()
    return figures(times), len(times)


def figures(times):
    times = sorted(times)
    if not times:
        return (float("nan"),) * 3
    return times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))], times[-1]


# The loads keep about this many threads running beside the gateway's (wrk's
# connections sending, the gateway's threads working); as many plain busy
# loops show what /health costs on cores that busy when the gateway itself
# does nothing else: the floor no gateway goes below on a saturated machine.
BUSY_LOOPS = 8


def health_while_busy(port, seconds):
    """/health figures as health_for gives them while BUSY_LOOPS busy loops
    run on this script's cores."""
    loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(BUSY_LOOPS)]
    try:
        time.sleep(0.5)
        return health_for(port, seconds)
    finally:
        for p in loops:
            p.kill()
        for p in loops:
            p.wait(timeout=10)


def measure(binary, name, args, tmp, procs, up_port, bodies):
    gw, url = start_gateway(procs, binary, GATEWAY_CONF.format(port=up_port), tmp, name)
    port = int(url.rsplit(":", 1)[1])
    out = {}
    idle, n = health_for(port, 3)
    out["idle"] = (idle, n, None, None, "")
    log(f"{name}: idle /health p50 {idle[0]:.1f} ms p99 {idle[1]:.1f} ms")
    busy, n = health_while_busy(port, 3)
    out["busy"] = (busy, n, None, None, "")
    log(f"{name}: /health beside {BUSY_LOOPS} busy loops p50 {busy[0]:.1f} ms p99 {busy[1]:.1f} ms")
    for load in args.loads:
        path, _, expected, clients, seconds = LOADS[load]
        seconds = args.seconds or seconds
        script = f"{tmp}/{load}.lua"
        with open(script, "w") as f:
            f.write(LOAD_LUA_STATUS % {"body": bodies[load], "expected": expected})
        rss_before, _ = rss_and_peak_mb(gw.pid)
        reset_peak(gw.pid)
        wrk = start_wrk(script, url + path, clients, seconds)
        try:
            time.sleep(1.0)
            health, n = health_for(port, max(1, seconds - 2))
        finally:
            text, _ = wrk.communicate(timeout=seconds + 240)
        _, peak = rss_and_peak_mb(gw.pid)
        m = re.search(r"statuses: expected (\d+) other (\d+)", text)
        if wrk.returncode != 0 or m is None:
            raise RuntimeError(f"{name}: load {load}: wrk failed:\n{text}")
        answered, other = int(m.group(1)), int(m.group(2))
        if other:
            raise RuntimeError(f"{name}: load {load}: {answered} answers of status {expected}, {other} of another")
        out[load] = (health, n, rss_before, peak, f"{answered} x {expected}")
        log(f"{name}: {load}: /health p99 {health[1]:.1f} ms; {answered} answered {expected}; "
            f"resident {rss_before:.0f} MB, peak {peak:.0f} MB")
        time.sleep(1.0)
    procs.stop_all()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--gateway", default="build/zelphgw")
    ap.add_argument("--baseline", help="another zelphgw binary measured the same way")
    ap.add_argument("--seconds", type=int, default=0, help="seconds of every load (default: each its own)")
    ap.add_argument("--loads", default="question,route,escapes,messages")
    args = ap.parse_args()
    args.loads = [x for x in args.loads.split(",") if x]
    for load in args.loads:
        if load not in LOADS:
            sys.exit(f"hostile_bodies: unknown load {load!r} (one of {', '.join(LOADS)})")
    builds = [("zelphgw", args.gateway)] + ([("baseline", args.baseline)] if args.baseline else [])
    require("hostile_bodies", *(binary for _, binary in builds))

    def work(tmp, procs, up_port):
        bodies = {}
        for load in args.loads:
            bodies[load] = f"{tmp}/{load}.json"
            with open(bodies[load], "w") as f:
                f.write(LOADS[load][1]())
        return {name: measure(binary, name, args, tmp, procs, up_port, bodies) for name, binary in builds}

    results = run("hostile_bodies", Upstream, work)

    print(f"hostile_bodies: nproc {os.cpu_count()}, {len(os.sched_getaffinity(0))} usable, "
          f"/health from 8 keep-alive pollers; busy: beside {BUSY_LOOPS} busy loops, no load")
    print(f"  {'build':<9} {'load':<9} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} {'p99/idle':>9} {'p99/busy':>9} "
          f"{'answers':>14} {'rss MB':>7} {'peak MB':>8}")
    for name, out in results.items():
        idle_p99 = out["idle"][0][1]
        busy_p99 = out["busy"][0][1]
        for load, (h, _, rss, peak, answers) in out.items():
            rss_text = f"{rss:7.0f}" if rss is not None else f"{'':>7}"
            peak_text = f"{peak:8.0f}" if peak is not None else f"{'':>8}"
            print(f"  {name:<9} {load:<9} {h[0]:8.1f} {h[1]:8.1f} {h[2]:8.1f} {h[1] / idle_p99:9.1f} "
                  f"{h[1] / busy_p99:9.1f} {answers:>14} {rss_text} {peak_text}")


if __name__ == "__main__":
    main()
