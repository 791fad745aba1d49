#!/usr/bin/env python3
"""The learned road under load on loopback: what a route's context runs cost,
and what unanswered route-served calls hold.

Starts a small upstream of its own (an OpenAI-style chat endpoint, in a
thread of this script, used only while routes are learned) and `zelphgw
serve` in front of it with learned routes on (`min_observations: 1`).

Mode `throughput` (the default) learns two routes from served turns, under
the learner's system text "You assist our customer Jane Roe of acme-corp.":
one whose call copies the constant `account: "acme-corp"` from the system
text (its runs: system "acme-corp"), one whose call holds the city only (no
runs); each under a tool of its own, so in a scope of its own. Then wrk
loads route-served requests to each, alternating, --pairs (3) pairs of
--duration (10) s runs at --connections (16), in three cases:

  * 20k: a system text of 20 KB that starts with the learner's sentence;
  * 200k: the same at 200 KB;
  * history: the learner's sentence as the system text and 200 KB of
    earlier turns (user and assistant messages, no tool calls);
  * 2m (only when --cases names it): a system text of 2 MB.

Prints requests per second of each run, their median per case and road, and
the ratio with runs / without (the check of the runs is what the ratio
costs). With --baseline (another build of the gateway), that build learns
the routes with runs from the same turns and its requests are loaded in
turn with the others: the last table is this build's requests with runs
against the same requests to it.

Mode `costs` learns a route whose runs stand at the end of a 64 KB system
text, so that its check reads the whole text, and measures what one
request costs the gateway (CPU time over a few sequential requests, per byte
of its body, against the ASCII case), and /health's latency (p50, p99, max
of 200 sequential GETs) idle and while three connections of wrk send such
requests back to back, in these cases:

  * ascii: 64 KB of prose, then the learner's sentence;
  * marks: "a" and 16,000 pairs U+0316 U+0301 (combining classes that
    alternate), then the sentence;
  * calls: a route whose runs its learner's earlier turn wrote, asked with
    an earlier turn of 50,000 tool calls whose arguments are "" before that
    turn: 100,000 texts of the kind its runs name;
  * japanese: 64 KB of Japanese prose, then the learner's sentence (the
    route's runs are Latin: no span of the prose is split into words);
  * ja-runs: a route whose run is a Japanese name ("山田花子"), asked with
    64 KB of Japanese prose that holds none of its letters, then the name;
  * ja-names: the same with prose that writes a name sharing the family name
    in every sentence: every span holds letters of the run and is split
    with ICU's dictionaries (what such text costs at most);
  * learn-ascii, learn-marks, learn-japanese: a turn the gateway learns from
    (a model call), with 64 KB of ASCII, of marks or of Japanese in an
    earlier turn.

Then a route of 1,000 runs (a constant of 1,000 words that its learner's
system text writes apart) against a route of one run (the same constant,
which its learner's system text writes in a row), both asked with the same
small request (about 5 KB, the words in a row): requests per second of each (wrk) and their
ratio. With --baseline the same is measured on that build, in turn.

Mode `memory` teaches one route with an answer template of
--template-bytes (15,000) (POST /v1/learn), turns speculative answers on
and sends --requests (400,000) route-served requests whose tool results
never come back (wrk, --connections at once). Each served call is held for
its result (the served-calls table) and parks its template (the
parked-template map); with --without-template the route has none, so only
the served calls are held (the difference is what the parked templates
cost). Prints the gateway's resident memory at start, after half the
requests and after all of them, the growth between the two and over all;
with --baseline the same for that build, in turn.

Both modes check before loading that a request is served by the learned
route (no model call) and fail (exit 1) when it is not, or when wrk sees an
answer other than 200. Traffic stays on 127.0.0.1; everything started here is
stopped on the way out (also on failure and Ctrl-C); every wait is bounded.
Standard library only (and wrk).

Usage: learned_road.py [--gateway build/zelphgw] [--mode throughput|memory] [--duration 10] [--pairs 3]
                       [--baseline OTHER/zelphgw]
                       [--requests 400000]
"""

import argparse
import http.server
import json
import os
import re
import signal
import statistics
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_bench  # noqa: E402
from gateway_bench import lua_body, start_wrk  # noqa: E402
from perf import cpu_secs, post, rss_mb  # noqa: E402

LEARNER_SYSTEM = "You assist our customer Jane Roe of acme-corp. Answer briefly."
# Japanese prose without the customer's name, the same with a name that
# shares the customer's family name in every sentence, and the learner's
# sentence that names the customer (whose name the "weather_ja" tools copy).
JAPANESE_PROSE = "担当は東京都支店です。ご注文の品は明日の午前中に届きます。お支払いは月末までにお願いします。"
JAPANESE_NAMES = "山田太郎様のご注文は明日届きます。担当は東京都支店の山田です。"
JAPANESE_SYSTEM = "お客様は山田花子様です。"
# A constant of 1,000 words that a system text writes one at a time: a route
# learned with it holds 1,000 runs (mode costs).
MANY_RUNS = int(os.environ.get("MANY", "1000"))
MANY_NAMES = ["z" + "".join(chr(97 + (i // 26 ** k) % 26) for k in range(3)) for i in range(MANY_RUNS)]
MANY_WORDS = " ".join(MANY_NAMES)
MANY_SYSTEM = " ".join(f"{w} x" for w in MANY_NAMES) + " " + LEARNER_SYSTEM
# The same words in a row: one run of 1,000 words, and a text that writes
# every word of both routes.
ONE_RUN_SYSTEM = MANY_WORDS + ". " + LEARNER_SYSTEM

GATEWAY_CONF = """providers:
  up: {{kind: openai, base_url: "http://127.0.0.1:{port}/v1", api_key_env: ZELPHGW_BENCH_UPSTREAM_KEY}}
models:
  - {{name: bench-fast, provider: up, model: bench-fast, tier: fast, context_window: 100000000}}
routing:
  confidence: {{on_ambiguous: ignore}}
  weak_retrieval: {{action: ignore}}
  learned_routes: {{enabled: true, min_observations: 1, max_arg_len: 100000}}
  speculative_answer: {{enabled: {speculative}}}
cache: {{enabled: true, min_confidence: 0.0}}
server: {{max_in_flight: 4096, max_body_mb: 8}}
"""


def log(msg):
    print("learned_road: " + msg, file=sys.stderr, flush=True)


def tool(name):
    return {"type": "function", "function": {
        "name": name, "description": "The weather of a city for a customer account.",
        "parameters": {"type": "object", "properties": {"city": {"type": "string"}, "account": {"type": "string"}},
                       "required": ["city"]}}}


def filler(size):
    """Prose of about `size` bytes with names, numbers and dates, as a long system text holds."""
    out, i = [], 0
    total = 0
    while total < size:
        line = (f"Rule {i}: when a customer of the region North-{i % 40} asks about order {10000 + i * 7}, placed "
                f"on 2024-{1 + i % 12:02d}-{1 + i % 28:02d}, check the depot of Springfield and answer with the "
                f"delivery window; never quote more than {i % 90 + 10} percent of the price. ")
        out.append(line)
        total += len(line)
        i += 1
    return "".join(out)[:size]


def history(size):
    """Earlier turns of about `size` bytes: user and assistant messages, no tool call."""
    msgs, total, i = [], 0, 0
    while total < size:
        q = f"Tell me about the delivery of order {20000 + i} to Springfield and the depot North-{i % 30}. " * 12
        a = f"Order {20000 + i} left the depot North-{i % 30} on 2024-03-{1 + i % 28:02d}; it arrives tomorrow. " * 12
        msgs += [{"role": "user", "content": q}, {"role": "assistant", "content": a}]
        total += len(q) + len(a)
        i += 1
    return msgs


def request_body(tool_name, system, earlier=(), city="Berlin"):
    msgs = [{"role": "system", "content": system}] + list(earlier)
    msgs.append({"role": "user", "content": f"What is the weather in {city}?"})
    return json.dumps({"messages": msgs, "tools": [tool(tool_name)]}, separators=(",", ":"))


# ---- the upstream, for the learning turns only -----------------------------

def completion(message, finish):
    return json.dumps({"id": "chatcmpl-bench", "object": "chat.completion", "created": 1765000000,
                       "model": "bench-fast", "choices": [{"index": 0, "message": message, "finish_reason": finish}],
                       "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}}).encode()


class Upstream(http.server.BaseHTTPRequestHandler):
    """A tool-selecting request gets one call of its first tool: the city of
    the question, and for "weather_runs" the customer's account copied from
    the system text. A tool result gets a short answer."""

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("content-length", 0))))
        msgs = body.get("messages", [])
        last = msgs[-1] if msgs else {}
        if last.get("role") == "tool":
            out = completion({"role": "assistant", "content": "It is 20 degrees."}, "stop")
        else:
            question = last.get("content", "")
            city = re.findall(r"(\w+)\?", question)[-1] if "?" in question else "Paris"
            name = body["tools"][0]["function"]["name"]
            args = {"city": city}
            if name.startswith("weather_runs"):
                args["account"] = "acme-corp"
            elif name.startswith("weather_ja"):
                args["account"] = "山田花子"
            elif name.startswith("weather_many"):
                args["account"] = MANY_WORDS
            call = {"id": f"call_up{time.monotonic_ns()}", "type": "function",
                    "function": {"name": name, "arguments": json.dumps(args)}}
            out = completion({"role": "assistant", "content": None, "tool_calls": [call]}, "tool_calls")
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *_):
        pass


def served_by_route(answer):
    try:
        v = json.loads(answer)
        return v["zelphgw"].get("model") == "learned-route" and bool(v["choices"][0]["message"].get("tool_calls"))
    except (ValueError, KeyError, IndexError, TypeError):
        return False


def learn_from_turn(url, tool_name, system=LEARNER_SYSTEM, earlier=()):
    """One served turn: the model's call, then its result; the route is learned when the result settles."""
    status, answer = post(url, request_body(tool_name, system, earlier, city="Paris"))
    if status != 200:
        raise RuntimeError(f"learning turn for {tool_name}: status {status}: {answer[:300]!r}")
    call = json.loads(answer)["choices"][0]["message"]["tool_calls"][0]
    msgs = [{"role": "system", "content": system}] + list(earlier) + [
            {"role": "user", "content": "What is the weather in Paris?"},
            {"role": "assistant", "content": None, "tool_calls": [call]},
            {"role": "tool", "tool_call_id": call["id"], "content": '{"temp":20}'}]
    status, answer = post(url, json.dumps({"messages": msgs, "tools": [tool(tool_name)]}))
    if status != 200:
        raise RuntimeError(f"result of the learning turn for {tool_name}: status {status}: {answer[:300]!r}")


def wait_served(url, body, what):
    end = time.monotonic() + 10
    while time.monotonic() < end:
        status, answer = post(url, body, timeout=30)
        if status == 200 and served_by_route(answer):
            return
        time.sleep(0.1)
    raise RuntimeError(f"{what} is not served by the learned route: {answer[-400:]!r}")


def learned_runs(base):
    """The argument runs of each learned route, by tool (GET /v1/routes)."""
    with urllib.request.urlopen(base + "/v1/routes", timeout=30) as r:
        listed = json.loads(r.read())
    routes = listed.get("routes", listed) if isinstance(listed, dict) else listed
    return {route["tool"]: route.get("argument_context") or [] for route in routes}


WRK_LUA = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = %s
"""

COUNTED_LUA = """
local threads = {}
local limit = %(per_thread)d
function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
end
function init(args)
  done_count = 0
  bad_status = 0
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = %(body)s
end
function response(status, headers, body)
  done_count = done_count + 1
  if status ~= 200 then bad_status = bad_status + 1 end
  if done_count == limit then
    local f = io.open("%(marks)s/done-" .. id, "w")
    f:close()
    wrk.thread:stop()
  end
end
function done(summary, latency, requests)
  local total, bad = 0, 0
  for _, t in ipairs(threads) do
    total = total + t:get("done_count")
    bad = bad + t:get("bad_status")
  end
  io.write(string.format("counted: answers %%d bad_status %%d\\n", total, bad))
end
"""


def wrk_run(url, script, connections, duration, pid):
    """Requests per second of one wrk run, and the gateway's CPU time per request (µs)."""
    cpu_before = cpu_secs([pid])
    wrk = start_wrk(script, url, connections, duration, threads=min(4, connections), timeout_secs=10)
    out, _ = wrk.communicate(timeout=duration + 60)
    cpu = cpu_secs([pid]) - cpu_before
    if wrk.returncode != 0:
        raise RuntimeError(f"wrk failed:\n{out}")
    if re.search(r"Non-2xx or 3xx responses:\s+\d+", out) or re.search(r"Socket errors:", out):
        raise RuntimeError(f"wrk saw errors:\n{out}")
    requests = int(re.search(r"^\s*(\d+) requests in", out, re.M).group(1))
    rps = float(re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M).group(1))
    return rps, cpu * 1e6 / max(requests, 1)


def start_gateway(procs, args, tmp, up_port, speculative, binary=None, name="zelphgw"):
    conf = GATEWAY_CONF.format(port=up_port, speculative="true" if speculative else "false")
    return gateway_bench.start_gateway(procs, binary or args.gateway, conf, tmp, name)


def throughput(args, tmp, procs, up_port):
    gw, base = start_gateway(procs, args, tmp, up_port, speculative=False)
    url = base + "/v1/chat/completions"
    # Each case learns its routes (a tool each, so a scope each) under texts of
    # its own size: a run is met only where the requester's text of its kind
    # is of the order of the learner's.
    texts = {
        "20k": lambda: (LEARNER_SYSTEM + " " + filler(20_000), ()),
        "200k": lambda: (LEARNER_SYSTEM + " " + filler(200_000), ()),
        "history": lambda: (LEARNER_SYSTEM, history(200_000)),
        "2m": lambda: (LEARNER_SYSTEM + " " + filler(2_000_000), ()),
    }
    texts = {name: texts[name]() for name in args.cases.split(",")}
    for case, (system, earlier) in texts.items():
        for road in ("weather_runs", "weather_plain"):
            learn_from_turn(url, f"{road}_{case}", system, earlier)
    # Another build of the gateway, learning the same routes from the same
    # turns (whether it keeps runs is its own): its requests with runs are
    # loaded between this build's, for a third column.
    base_gw = None
    if args.baseline:
        base_gw, base_base = start_gateway(procs, args, tmp, up_port, speculative=False, binary=args.baseline,
                                           name="baseline")
        base_url = base_base + "/v1/chat/completions"
        for case, (system, earlier) in texts.items():
            learn_from_turn(base_url, f"weather_runs_{case}", system, earlier)
    runs = learned_runs(base)
    for case in texts:
        if not runs.get(f"weather_runs_{case}") or runs.get(f"weather_plain_{case}"):
            raise RuntimeError(f"the routes of {case} were not learned with the runs expected: {runs}")
        log(f"learned for {case}: weather_runs_{case} with runs {runs[f'weather_runs_{case}']}, "
            f"weather_plain_{case} with none")
    cases = {case: (lambda t, st=st: request_body(t, st[0], st[1])) for case, st in texts.items()}
    scripts = {}
    for case, make in cases.items():
        for name in ("weather_runs", "weather_plain"):
            body = make(f"{name}_{case}")
            wait_served(url, body, f"{case} to {name}")
            path = f"{tmp}/{case}-{name}.lua"
            with open(path, "w") as f:
                f.write(WRK_LUA % lua_body(body))
            scripts[(case, name)] = (path, len(body))
        if base_gw:
            wait_served(base_url, make(f"weather_runs_{case}"), f"{case} to the baseline")
    roads = [("weather_runs", url, gw), ("weather_plain", url, gw)]
    if base_gw:
        roads.append(("baseline", base_url, base_gw))
        for case in cases:
            scripts[(case, "baseline")] = scripts[(case, "weather_runs")]
    results = {key: [] for key in scripts}
    log(f"{len(cases)} cases, {args.pairs} pairs of {args.duration} s runs each, {args.connections} connections")
    for case in cases:
        wrk_run(url, scripts[(case, "weather_runs")][0], args.connections, 2, gw.pid)  # warm-up
        if base_gw:
            wrk_run(base_url, scripts[(case, "baseline")][0], args.connections, 2, base_gw.pid)
        for _ in range(args.pairs):
            for name, road_url, road_gw in roads:
                rps, cpu_us = wrk_run(road_url, scripts[(case, name)][0], args.connections, args.duration, road_gw.pid)
                results[(case, name)].append((rps, cpu_us))
                log(f"{case} {name}: {rps:,.0f} req/s, {cpu_us:,.0f} µs CPU a request")
    for road_gw in (gw, base_gw):
        if road_gw and road_gw.poll() is not None:
            raise RuntimeError(f"a gateway exited with {road_gw.returncode}")
    print(f"learned_road throughput: wrk {args.duration} s runs, {args.connections} connections, "
          f"{args.pairs} pairs, nproc {os.cpu_count()}")
    print(f"  {'case':<8} {'body':>9} {'with runs req/s':>16} {'without req/s':>14} {'ratio':>6}"
          f" {'CPU µs with':>12} {'CPU µs without':>15} {'CPU ratio':>10}")
    for case in cases:
        def median(name, i):
            return statistics.median(r[i] for r in results[(case, name)])
        with_runs, without = median("weather_runs", 0), median("weather_plain", 0)
        cpu_with, cpu_without = median("weather_runs", 1), median("weather_plain", 1)
        size = scripts[(case, "weather_runs")][1]
        print(f"  {case:<8} {size / 1000:>7.0f}kB {with_runs:>16,.0f} {without:>14,.0f} {with_runs / without:>6.2f}"
              f" {cpu_with:>12,.0f} {cpu_without:>15,.0f} {cpu_without / cpu_with:>10.2f}")
    if base_gw:
        print(f"  with runs against the baseline ({args.baseline}), the same requests:")
        print(f"  {'case':<8} {'with runs req/s':>16} {'baseline req/s':>15} {'ratio':>6}")
        for case in cases:
            with_runs = statistics.median(r[0] for r in results[(case, "weather_runs")])
            baseline = statistics.median(r[0] for r in results[(case, "baseline")])
            print(f"  {case:<8} {with_runs:>16,.0f} {baseline:>15,.0f} {with_runs / baseline:>6.2f}")


def memory(args, tmp, procs, up_port):
    figures = {"this build": memory_of(args, tmp, procs, up_port, args.gateway, "zelphgw")}
    if args.baseline:
        figures["baseline"] = memory_of(args, tmp, procs, up_port, args.baseline, "baseline")
    template = "none" if args.without_template else f"a template of {args.template_bytes:,} bytes"
    print(f"learned_road memory: route-served requests whose results never come back, {template}, "
          f"{args.connections} connections")
    for name, (start, phases) in figures.items():
        (first, rss1, _), (second, rss2, _) = phases
        total = first + second
        print(f"  {name}:")
        print(f"    resident at start                 {start:8.0f} MB")
        print(f"    after {first:>9,} requests        {rss1:8.0f} MB")
        print(f"    after {total:>9,} requests        {rss2:8.0f} MB")
        print(f"    growth over the second half       {rss2 - rss1:+8.0f} MB")
        print(f"    growth over all {total:>9,}       {rss2 - start:+8.0f} MB")


def memory_of(args, tmp, procs, up_port, binary, name):
    gw, base = start_gateway(procs, args, tmp, up_port, speculative=True, binary=binary, name=name)
    url = base + "/v1/chat/completions"
    # Words, so that the text reads as an answer; a template within the
    # gateway's bound on a template's bytes.
    text = "The weather in {{args.city}}: {{temp}} degrees."
    while len(text) < args.template_bytes:
        text += " Take an umbrella when it rains and a hat when the sun shines."
    text = text[:max(args.template_bytes, 48)]
    teach = json.dumps({"turns": [{
        "question": "What is the weather in Paris?", "tool": "weather",
        "arguments": json.dumps({"city": "Paris"}), "tool_names": ["weather"],
        "answer_template": None if args.without_template else text}]})
    status, taught = post(base + "/v1/learn", teach)
    if status != 200 or json.loads(taught).get("learned") != 1:
        raise RuntimeError(f"the gateway did not learn the route ({status}): {taught[:300]!r}")
    body = request_body("weather", LEARNER_SYSTEM)
    wait_served(url, body, "the taught route")
    start = rss_mb(gw.pid)
    half = args.requests // 2
    per_thread = -(-half // args.threads)
    figures = []
    for phase in (1, 2):
        marks = f"{tmp}/{name}-marks{phase}"
        os.mkdir(marks)
        script = f"{tmp}/{name}-memory{phase}.lua"
        with open(script, "w") as f:
            f.write(COUNTED_LUA % {"per_thread": per_thread, "body": lua_body(body), "marks": marks})
        began = time.monotonic()
        wrk = start_wrk(script, url, args.connections, args.max_seconds, threads=args.threads, timeout_secs=10)
        while wrk.poll() is None:
            if len([n for n in os.listdir(marks) if n.startswith("done-")]) >= args.threads:
                wrk.send_signal(signal.SIGINT)
                break
            time.sleep(0.05)
        out, _ = wrk.communicate(timeout=60)
        secs = time.monotonic() - began
        counted = re.search(r"counted: answers (\d+) bad_status (\d+)", out)
        if not counted:
            raise RuntimeError(f"wrk printed no count:\n{out}")
        answers, bad = int(counted.group(1)), int(counted.group(2))
        if bad:
            raise RuntimeError(f"{bad} answers other than 200")
        time.sleep(0.5)
        figures.append((answers, rss_mb(gw.pid), secs))
        log(f"{name} phase {phase}: {answers} answers in {secs:.1f} s, resident {figures[-1][1]:.0f} MB")
    if gw.poll() is not None:
        raise RuntimeError(f"the gateway exited with {gw.returncode}")
    procs.stop_all()
    return start, figures


def health_latency(base, count=200):
    """p50, p99 and max (ms) of `count` sequential GET /health."""
    times = []
    for _ in range(count):
        began = time.monotonic()
        with urllib.request.urlopen(base + "/health", timeout=30) as r:
            r.read()
        times.append((time.monotonic() - began) * 1000)
    times.sort()
    return times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))], times[-1]


def cpu_per_request(url, body, pid, count):
    """The gateway's CPU time (µs) per request over `count` sequential requests of `body`."""
    before = cpu_secs([pid])
    for _ in range(count):
        status, answer = post(url, body, timeout=120)
        if status != 200:
            raise RuntimeError(f"status {status}: {answer[:300]!r}")
    return (cpu_secs([pid]) - before) * 1e6 / count


def loaded_health(base, url, body, tmp, clients=3, seconds=6):
    """/health's latency while `clients` connections send `body` back to back:
    wrk, another process, loads the gateway, so that the measuring thread
    never waits for this interpreter's lock behind the clients."""
    path = f"{tmp}/health-load.lua"
    with open(path, "w") as f:
        f.write(WRK_LUA % lua_body(body))
    load = start_wrk(path, url, clients, seconds)
    try:
        time.sleep(0.5)
        began = time.monotonic()
        figures = health_latency(base)
        if time.monotonic() - began > seconds - 1:
            raise RuntimeError("/health was measured past the load's end")
    finally:
        out, _ = load.communicate(timeout=seconds + 180)
    if load.returncode != 0 or re.search(r"Non-2xx or 3xx responses:\s+\d+", out) or re.search(r"Socket errors:", out):
        raise RuntimeError(f"the load saw errors:\n{out}")
    return figures


def learning_body(tool_name, earlier_text):
    """A turn the gateway sends to the model and learns from: an earlier turn of `earlier_text`."""
    msgs = [{"role": "system", "content": LEARNER_SYSTEM}, {"role": "user", "content": earlier_text},
            {"role": "assistant", "content": "Noted."},
            {"role": "user", "content": "What is the weather in Paris?"}]
    return json.dumps({"messages": msgs, "tools": [tool(tool_name)]}, separators=(",", ":"), ensure_ascii=False)


def costs_of(args, tmp, procs, up_port, binary, name):
    gw, base = start_gateway(procs, args, tmp, up_port, speculative=False, binary=binary, name=name)
    url = base + "/v1/chat/completions"
    prose = filler(64_000)
    learn_from_turn(url, "weather_runs_costs", prose + " " + LEARNER_SYSTEM)
    noted = [{"role": "user", "content": LEARNER_SYSTEM}, {"role": "assistant", "content": "Noted."}]
    learn_from_turn(url, "weather_runs_hist", "You are a weather bot.", noted)
    japanese = JAPANESE_PROSE * (64_000 // len(JAPANESE_PROSE.encode()))
    names = JAPANESE_NAMES * (64_000 // len(JAPANESE_NAMES.encode()))
    learn_from_turn(url, "weather_ja_costs", japanese + JAPANESE_SYSTEM)
    learn_from_turn(url, "weather_ja_names", names + JAPANESE_SYSTEM)
    learn_from_turn(url, "weather_many_costs", MANY_SYSTEM)
    learn_from_turn(url, "weather_many_one", ONE_RUN_SYSTEM)
    runs = learned_runs(base)
    log(f"{name}: runs learned: costs {len(runs.get('weather_runs_costs', []))}, "
        f"many {len(runs.get('weather_many_costs', []))}, one {len(runs.get('weather_many_one', []))}")
    marks = "a" + "\u0316\u0301" * 16_000
    calls = [{"role": "assistant", "content": None, "tool_calls": [
        {"id": f"c{i}", "type": "function", "function": {"name": "lookup", "arguments": ""}} for i in range(50_000)]}]

    def served_body(system, earlier=(), tool_name="weather_runs_costs"):
        msgs = [{"role": "system", "content": system}] + list(earlier)
        msgs.append({"role": "user", "content": "What is the weather in Berlin?"})
        return json.dumps({"messages": msgs, "tools": [tool(tool_name)]}, separators=(",", ":"), ensure_ascii=False)

    cases = {
        "ascii": served_body(prose + " " + LEARNER_SYSTEM),
        "marks": served_body(marks + " " + LEARNER_SYSTEM),
        "japanese": served_body(japanese + " " + LEARNER_SYSTEM),
        "ja-runs": served_body(japanese + JAPANESE_SYSTEM, tool_name="weather_ja_costs"),
        "ja-names": served_body(names + JAPANESE_SYSTEM, tool_name="weather_ja_names"),
        "calls": served_body("You are a weather bot.", earlier=calls + noted, tool_name="weather_runs_hist"),
        "learn-ascii": learning_body("weather_learn", prose),
        "learn-marks": learning_body("weather_learn", marks),
        "learn-japanese": learning_body("weather_learn", japanese),
    }
    for case in ("ascii", "marks", "japanese", "ja-runs", "ja-names", "calls"):
        wait_served(url, cases[case], f"{name} {case}")
    out = {"idle": health_latency(base)}
    for case, body in cases.items():
        size = len(body.encode())
        count = 5 if case == "calls" else 60
        cpu = cpu_per_request(url, body, gw.pid, count)
        out[case] = (size, cpu, loaded_health(base, url, body, tmp))
        log(f"{name} {case}: {size / 1000:.0f} kB, {cpu:,.0f} µs CPU a request, /health p99 {out[case][2][1]:.1f} ms")
    # A route of 1,000 runs against a route of one, the same small request.
    rps = {}
    for road in ("weather_many_costs", "weather_many_one"):
        body = json.dumps({"messages": [{"role": "system", "content": ONE_RUN_SYSTEM},
                                        {"role": "user", "content": "What is the weather in Berlin?"}],
                           "tools": [tool(road)]}, separators=(",", ":"))
        wait_served(url, body, f"{name} {road}")
        path = f"{tmp}/{name}-{road}.lua"
        with open(path, "w") as f:
            f.write(WRK_LUA % lua_body(body))
        wrk_run(url, path, args.connections, 1, gw.pid)
        rps[road] = statistics.median(wrk_run(url, path, args.connections, args.duration, gw.pid)[0]
                                      for _ in range(args.pairs))
    out["many-runs"] = rps
    if gw.poll() is not None:
        raise RuntimeError(f"{name} exited with {gw.returncode}")
    return out


def costs(args, tmp, procs, up_port):
    builds = [("zelphgw", None)] + ([("baseline", args.baseline)] if args.baseline else [])
    results = {name: costs_of(args, tmp, procs, up_port, binary, name) for name, binary in builds}
    print(f"learned_road costs: nproc {os.cpu_count()}")
    for name, _ in builds:
        r = results[name]
        ascii_per_byte = r["ascii"][1] / r["ascii"][0]
        learn_per_byte = r["learn-ascii"][1] / r["learn-ascii"][0]
        idle = r["idle"]
        print(f"  {name}: /health idle p50 {idle[0]:.1f} ms, p99 {idle[1]:.1f} ms, max {idle[2]:.1f} ms")
        print(f"  {'case':<12} {'body':>8} {'CPU µs':>10} {'ns/byte':>8} {'x ascii':>8}"
              f" {'health p50':>11} {'p99':>7} {'max':>7} {'p99 x idle':>11}")
        for case in ("ascii", "marks", "japanese", "ja-runs", "ja-names", "calls", "learn-ascii", "learn-marks",
                     "learn-japanese"):
            size, cpu, (p50, p99, most) = r[case]
            per_byte = cpu / size
            against = per_byte / (learn_per_byte if case.startswith("learn") else ascii_per_byte)
            print(f"  {case:<12} {size / 1000:>6.0f}kB {cpu:>10,.0f} {per_byte * 1000:>8.1f} {against:>8.2f}"
                  f" {p50:>9.1f}ms {p99:>5.1f}ms {most:>5.1f}ms {p99 / max(idle[1], 0.1):>11.2f}")
        many = r["many-runs"]
        print(f"  route of {MANY_RUNS} runs {many['weather_many_costs']:,.0f} req/s, of one run "
              f"{many['weather_many_one']:,.0f} req/s, ratio {many['weather_many_costs'] / many['weather_many_one']:.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gateway", default="build/zelphgw")
    ap.add_argument("--mode", choices=("throughput", "memory", "costs"), default="throughput")
    ap.add_argument("--duration", type=int, default=10, help="seconds per wrk run (throughput)")
    ap.add_argument("--pairs", type=int, default=3, help="runs with and without runs, alternating (throughput)")
    ap.add_argument("--cases", default="20k,200k,history",
                    help="comma-separated, of 20k, 200k, history and 2m (throughput)")
    ap.add_argument("--baseline", help="another zelphgw binary whose requests with runs are loaded alongside "
                    "(throughput), or measured in turn (memory)")
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--threads", type=int, default=4, help="wrk threads (memory)")
    ap.add_argument("--requests", type=int, default=400_000, help="unanswered requests (memory)")
    ap.add_argument("--template-bytes", type=int, default=15_000, help="the taught template's bytes (memory)")
    ap.add_argument("--without-template", action="store_true",
                    help="teach the route no template: only the served calls are held (memory)")
    ap.add_argument("--max-seconds", type=int, default=900, help="each half is cut here (memory)")
    args = ap.parse_args()
    gateway_bench.require("learned_road", args.gateway)
    modes = {"throughput": throughput, "costs": costs, "memory": memory}
    gateway_bench.run("learned_road", Upstream, lambda tmp, procs, up_port: modes[args.mode](args, tmp, procs, up_port))


if __name__ == "__main__":
    main()
