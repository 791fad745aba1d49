#!/usr/bin/env python3
"""Large executor replies on loopback: the plan stage under eight 60 MB replies,
or, with --field, large answers: the operation's template renders one field
of tens of megabytes.

Starts a small loopback service in a process of its own (an OpenAI-style
chat endpoint that answers every planner call with one plan, and an executor
that answers every call with the same reply of --reply-mb megabytes, 60 by
default, a table of rows) and `zelphgw serve` in front of it. Then sends
--replies questions at once (8 by default) that the plan stage answers from
that reply, while --pingers clients (16, each a process of its own) ask
/health one after the other, and samples the gateway's resident memory. The
/health clients keep their connections, so the kernel's port reuse does not
show up as gateway latency, and only the answers to what they sent once the
questions went out are counted (their first rounds are their own warm-up).

With --field the executor's reply is {"data": {"text": ...}} with a text of
--reply-mb MiB (lines with quotes and tabs, so writing it as JSON
escapes), the operation's answer template is "{{text}}", so each
answer is that whole text, written as JSON into the client's answer. The
questions (4 by default) differ, half go to /v1/chat/completions and half to
/v1/responses, and the response cache is on: the first round stores each
answer in the cache, a second round asks the same questions again and is
answered from it.

Fails (exit 1) when an answer is not the table of the reply's first rows
(with --field: the whole text), when a /health answer took longer than
--max-health-ms (50; 100 with --field), or when the gateway's resident
memory went over --max-rss-mb (1200; 1600 with --field) at any sample.
Prints the answers' times, /health p50/p99/max and the memory peak. Traffic
stays on 127.0.0.1; everything started here is stopped on the way out (also
on failure and Ctrl-C); every wait is bounded. Standard library only.

Usage: executor_reply.py [--gateway build/zelphgw] [--reply-mb 60] [--replies 8] [--field]
"""

import argparse
import http.client
import http.server
import json
import multiprocessing
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

PLAN = json.dumps({"op": "customer_orders", "params": {"customer": "ACME"}})

GATEWAY_CONF = """providers:
  p: {{kind: openai, base_url: "http://127.0.0.1:{port}/v1"}}
models:
  - {{name: fast-1, provider: p, model: m1, tier: fast, context_window: 128000}}
routing:
  confidence: {{on_ambiguous: ignore}}
  weak_retrieval: {{action: ignore}}
server: {{request_timeout_ms: 120000}}
{cache}planner:
  enabled: true
  model: fast-1
  learn: false
  executor: {{url: "http://127.0.0.1:{port}/run", timeout_ms: 120000}}
  operations:
    - name: customer_orders
      description: Orders of one customer
      params: {{customer: {{type: string, max_len: 5}}}}
{template}"""


def reply_body(megabytes):
    """A reply of about `megabytes` MB: {"data": [rows]}; and the first rows."""
    rows, size, i = [], 0, 0
    target = megabytes * 1024 * 1024
    while size < target:
        row = '{"id":"A-%d","customer":"ACME","total":%d,"note":"%s"}' % (i, i, "n" * 40)
        rows.append(row)
        size += len(row) + 1
        i += 1
    body = ('{"data":[' + ",".join(rows) + "]}").encode()
    return body, i


def field_text(megabytes):
    """A text of `megabytes` MiB whose JSON form escapes: lines with quotes
    and a tab. Sparse enough that the reply of a 60 MiB text stays under the
    gateway's 64 MiB limit on an upstream body."""
    line = 'row %08d: "ACME"\tnote ' + "n" * 100 + "\n"
    target = megabytes * 1024 * 1024
    n = target // len(line % 0) + 1
    return "".join(line % i for i in range(n))[:target]


def field_body(text):
    return json.dumps({"data": {"text": text}}).encode()


def completion(content):
    return json.dumps({
        "id": "chatcmpl-plan", "object": "chat.completion", "model": "m1",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 100, "completion_tokens": 20},
    }).encode()


def serve_upstream(body):
    """The planner model and the executor on one loopback port."""
    planned = completion(PLAN)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("content-length", "0"))
            self.rfile.read(length)
            out = body if self.path == "/run" else planned
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    return server


def upstream_process(megabytes, field, ports):
    """Serves in a process of its own. It stands in for services on other
    machines, so it runs at a lower priority: its eight sends of tens of
    megabytes at once would otherwise take the CPUs that the gateway and the
    /health clients would not share with it in production, and the figures
    would measure this machine's run queue instead of the gateway."""
    os.nice(10)
    body = field_body(field_text(megabytes)) if field else reply_body(megabytes)[0]
    server = serve_upstream(body)
    ports.put(server.server_address[1])
    server.serve_forever()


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


def ask(port, timeout, question="orders of customer ACME", responses=False):
    """The answer's text and the model that served it."""
    if responses:
        path, body = "/v1/responses", {"input": question}
    else:
        path, body = "/v1/chat/completions", {"messages": [{"role": "user", "content": question}]}
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body).encode(), method="POST",
                                 headers={"content-type": "application/json", "x-zelph-intent": "lookup"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        a = json.loads(r.read())
    served = a.get("zelphgw", {}).get("model")
    if responses:
        texts = [p["text"] for item in a["output"] if item["type"] == "message" for p in item["content"]]
        return "".join(texts), served, a["zelphgw"]["cache"]
    return a["choices"][0]["message"]["content"], served, a["zelphgw"]["cache"]


def ping(port, stop, out):
    """One /health client: asks, waits 5 ms, asks again until `stop`; puts
    (sent at, milliseconds) pairs and any failure on `out`. A process of its
    own, so what it measures is the gateway and not the interpreter lock of
    a process shared with fifteen other clients. It keeps its connection, so
    the kernel's port reuse (a 1 s SYN retry now and then) does not show up
    as gateway latency either."""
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gateway", default="build/zelphgw")
    ap.add_argument("--reply-mb", type=int, default=60)
    ap.add_argument("--replies", type=int, default=None, help="questions at once (8; 4 with --field)")
    ap.add_argument("--pingers", type=int, default=16)
    ap.add_argument("--field", action="store_true",
                    help="the template renders one field of the reply: answers of --reply-mb each")
    ap.add_argument("--max-health-ms", type=float, default=None, help="50; 100 with --field")
    ap.add_argument("--max-rss-mb", type=float, default=None, help="1200; 1600 with --field")
    ap.add_argument("--timeout", type=float, default=120.0, help="seconds for each answer")
    args = ap.parse_args()
    if args.replies is None:
        args.replies = 4 if args.field else 8
    if args.max_health_ms is None:
        args.max_health_ms = 100.0 if args.field else 50.0
    if args.max_rss_mb is None:
        args.max_rss_mb = 1600.0 if args.field else 1200.0
    if not os.access(args.gateway, os.X_OK):
        sys.exit(f"executor_reply: {args.gateway} not found; build it first (make build)")

    if args.field:
        want = field_text(args.reply_mb)
        body_size, rows = len(field_body(want)), 0
    else:
        body, rows = reply_body(args.reply_mb)
        body_size = len(body)
        del body
        want = "| id | customer | total | note |\n| --- | --- | --- | --- |\n" + "".join(
            "| A-%d | ACME | %d | %s |\n" % (i, i, "n" * 40) for i in range(min(rows, 50)))
        if rows > 50:
            want += "\n(50 of %d rows shown)" % rows
    ports = multiprocessing.Queue()
    upstream = multiprocessing.Process(target=upstream_process, args=(args.reply_mb, args.field, ports),
                                       daemon=True)
    upstream.start()
    upstream_port = ports.get(timeout=120)
    gw = None
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        try:
            conf = f"{tmp}/zelphgw.yaml"
            with open(conf, "w") as f:
                f.write(GATEWAY_CONF.format(
                    port=upstream_port,
                    cache=f"cache: {{enabled: true, max_entries: {args.replies}}}\n" if args.field else "",
                    template='      answer_template: "{{text}}"\n' if args.field else ""))
            port = free_port()
            gw = subprocess.Popen([os.path.abspath(args.gateway), "-c", conf, "serve", "--host", "127.0.0.1",
                                   "--port", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
            wait_for_port(port, gw)
            idle = rss_mb(gw.pid)

            done = threading.Event()
            peak = [idle]
            round_peak = []  # the peak while each round's questions were open
            health_ms = []
            health_at = []  # when each /health was sent, seconds after the questions
            started = [time.monotonic()]

            def sample():
                while not done.is_set():
                    try:
                        now = rss_mb(gw.pid)
                        peak[0] = max(peak[0], now)
                        if round_peak:
                            round_peak[-1] = max(round_peak[-1], now)
                    except (OSError, RuntimeError):
                        return
                    done.wait(0.02)

            stop = multiprocessing.Event()
            pinged = multiprocessing.Queue()
            rounds = 2 if args.field else 1
            answers = [None] * (args.replies * rounds)

            def one(i):
                t = time.monotonic()
                n = i % args.replies
                try:
                    if args.field:
                        # Odd questions go to the Responses endpoint; the
                        # second round asks the first one's questions again.
                        text, served, cache = ask(port, args.timeout, f"orders of customer ACME, question {n}",
                                                  responses=n % 2 == 1)
                    else:
                        text, served, cache = ask(port, args.timeout)
                    answers[i] = (time.monotonic() - t, text, served, cache)
                except (OSError, ValueError, KeyError, TypeError) as e:
                    answers[i] = (time.monotonic() - t, f"failed: {e}", None, None)

            helpers = [threading.Thread(target=sample, daemon=True)]
            pingers = [multiprocessing.Process(target=ping, args=(port, stop, pinged), daemon=True)
                       for _ in range(args.pingers)]
            for h in pingers + helpers:  # forked before this process has threads
                h.start()
            time.sleep(0.5)  # the pingers start and warm up; their first rounds are not counted
            started[0] = time.monotonic()
            round_secs = []
            for r in range(rounds):
                t = time.monotonic()
                round_peak.append(0.0)
                askers = [threading.Thread(target=one, args=(r * args.replies + i,), daemon=True)
                          for i in range(args.replies)]
                for a in askers:
                    a.start()
                for a in askers:
                    a.join(args.timeout + 10)
                round_secs.append(time.monotonic() - t)
            if not args.replies:
                time.sleep(5)
            done.set()
            stop.set()
            for _ in pingers:
                times, failure = pinged.get(timeout=35)
                if failure:
                    failures.append(failure)
                for t, ms in times:
                    if t >= started[0]:  # the first rounds were the pingers' warm-up
                        health_ms.append(ms)
                        health_at.append(t - started[0])
            for h in helpers + pingers:
                h.join(35)

            what = f"a field of {len(want) / 1e6:.1f} MB" if args.field else f"{rows} rows"
            print(f"executor_reply: {args.replies} replies of {body_size / 1e6:.1f} MB ({what}), "
                  f"{args.pingers} /health clients")
            for i, a in enumerate(answers):
                if a is None:
                    failures.append(f"answer {i}: no answer")
                    continue
                secs, text, served, cache = a
                ok = text == want and served == "planner:customer_orders"
                if args.field:
                    # The second round is answered from the cache.
                    ok = ok and (cache is not None) == (i >= args.replies)
                    where = ("responses" if i % 2 else "chat") + (" from the cache" if cache else "")
                else:
                    where = "chat"
                print(f"  answer {i}: {secs:.2f} s, {len(text) / 1e6:.1f} MB, {where}, served_by {served} "
                      f"{'ok' if ok else 'WRONG'}")
                if not ok:
                    failures.append(f"answer {i}: {text[:200]!r} served by {served}, cache {cache}")
            if rounds > 1:
                print("  rounds: " + ", ".join(f"{s:.2f} s (peak {m:.0f} MB)" for s, m in zip(round_secs, round_peak)))
            worst = max(health_ms) if health_ms else 0.0
            print(f"  /health: {len(health_ms)} answers, p50 {percentile(health_ms, 50):.1f} ms, "
                  f"p99 {percentile(health_ms, 99):.1f} ms, max {worst:.1f} ms (limit {args.max_health_ms:.0f})")
            time.sleep(0.3)
            after = rss_mb(gw.pid)
            print(f"  resident memory: idle {idle:.0f} MB, peak {peak[0]:.0f} MB (limit {args.max_rss_mb:.0f}), "
                  f"{after:.0f} MB once the answers are done")
            slow = [(round(at, 2), round(ms)) for ms, at in zip(health_ms, health_at) if ms > args.max_health_ms]
            if slow:
                print(f"  /health over the limit: {len(slow)}; the slowest (sent at s, took ms): "
                      f"{sorted(slow, key=lambda x: -x[1])[:8]}")
            if worst > args.max_health_ms:
                failures.append(f"/health took {worst:.1f} ms")
            if peak[0] > args.max_rss_mb:
                failures.append(f"resident memory reached {peak[0]:.0f} MB")
        finally:
            if gw is not None and gw.poll() is None:
                os.killpg(gw.pid, signal.SIGTERM)
                try:
                    gw.wait(30)
                except subprocess.TimeoutExpired:
                    os.killpg(gw.pid, signal.SIGKILL)
                    gw.wait(10)
            upstream.terminate()
            upstream.join(10)
    for f in failures:
        print(f"executor_reply: FAIL {f}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
