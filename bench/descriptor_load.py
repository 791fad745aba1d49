#!/usr/bin/env python3
"""The gateway short of descriptors: many keep-alive clients, a slow upstream.

Starts a stand-in upstream that answers every chat completion after --delay
seconds (HTTP/1.1, keep-alive, a process of its own), and `zelphgw serve` in
front of it under a descriptor limit of --limit (soft and hard), then holds
--clients keep-alive connections that each post one question after another
for --seconds. A client whose connection is closed (the gateway makes room
at its connection cap) or cannot be opened counts it and connects again.

Prints how many answers were 200, how many 503 `overloaded`, any other
status, the connection failures, whether any model went into cooldown (the
gateway's own WARN lines that blame a model) and the status of one request
after the load. Fails (exit 1) when a model was blamed, when any answer was a
5xx other than 503 `overloaded`, or when the request after the load is not
answered 200. With --libcurl the gateway sends through libcurl (a proxy is
configured and no_proxy sends this upstream's requests directly), as it does
for https upstreams. Traffic stays on 127.0.0.1; everything started here is
stopped on the way out. Standard library only; a manual measurement, not part
of `make test`.

Usage: descriptor_load.py [--gateway build/zelphgw] [--limit 1024]
                          [--clients 740] [--seconds 20] [--delay 1.0] [--libcurl]
"""

import argparse
import asyncio
import collections
import json
import multiprocessing
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

ANSWER = json.dumps({
    "id": "chatcmpl-load", "object": "chat.completion", "created": 1765000000, "model": "m-fast",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "The Seine flows through Paris."},
                 "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 12, "completion_tokens": 7, "total_tokens": 19},
}, separators=(",", ":")).encode()


def log(msg):
    print("descriptor_load: " + msg, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def read_request(reader):
    """One request's head and body; None when the peer closed."""
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)
    return head


def raise_own_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def upstream_main(port, delay):
    raise_own_limit()

    async def serve(reader, writer):
        try:
            while True:
                await read_request(reader)
                await asyncio.sleep(delay)
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: "
                             + str(len(ANSWER)).encode() + b"\r\n\r\n" + ANSWER)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    async def main():
        server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=4096)
        async with server:
            await server.serve_forever()

    asyncio.run(main())


def request_bytes(port, i, n):
    body = json.dumps({"messages": [{"role": "user", "content": f"Which river flows through Paris? {i} {n}"}]})
    return (f"POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\ncontent-type: application/json\r\n"
            f"content-length: {len(body)}\r\n\r\n{body}").encode()


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    body = await reader.readexactly(length) if length else b""
    return status, body


async def one_client(port, i, until, counts):
    n = 0
    writer = None
    while time.monotonic() < until:
        try:
            if writer is None:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
            writer.write(request_bytes(port, i, n))
            n += 1
            status, body = await asyncio.wait_for(read_response(reader), 60)
            if status == 503 and b'"overloaded"' in body:
                counts["503 overloaded"] += 1
                if b"max_in_flight" in body:
                    counts["of which at max_in_flight"] += 1
            else:
                counts[str(status)] += 1
                if status >= 500:
                    counts.setdefault("first other 5xx", body[:300].decode(errors="replace"))
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, asyncio.LimitOverrunError):
            counts["connection closed or refused"] += 1
            if writer is not None:
                writer.close()
            writer = None
            await asyncio.sleep(0.05)
    if writer is not None:
        writer.close()


async def load(port, clients, seconds):
    counts = collections.Counter()
    until = time.monotonic() + seconds
    await asyncio.gather(*(one_client(port, i, until, counts) for i in range(clients)))
    return counts


def one_request(port):
    async def go():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(request_bytes(port, -1, 0))
        status, _ = await asyncio.wait_for(read_response(reader), 30)
        writer.close()
        return status
    return asyncio.run(go())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--gateway", default="build/zelphgw")
    ap.add_argument("--limit", type=int, default=1024)
    ap.add_argument("--clients", type=int, default=740)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--delay", type=float, default=1.0)
    ap.add_argument("--libcurl", action="store_true")
    args = ap.parse_args()
    raise_own_limit()

    up_port, gw_port = free_port(), free_port()
    upstream = multiprocessing.Process(target=upstream_main, args=(up_port, args.delay), daemon=True)
    upstream.start()
    tmp = tempfile.mkdtemp(prefix="descriptor-load-")
    conf = os.path.join(tmp, "zelphgw.yaml")
    with open(conf, "w") as f:
        f.write(f"""providers:
  up: {{kind: openai, base_url: "http://127.0.0.1:{up_port}/v1", api_key_env: ZELPHGW_LOAD_UPSTREAM_KEY}}
models:
  - {{name: fast-1, provider: up, model: m-fast, tier: fast, context_window: 128000, timeout_secs: 30}}
routing:
  error_cooldown_secs: 600
  confidence: {{on_ambiguous: ignore}}
  weak_retrieval: {{action: ignore}}
""")
    env = dict(os.environ, ZELPHGW_LOAD_UPSTREAM_KEY="sk-load", ZELPHGW_LOG="info", NO_COLOR="1")
    if args.libcurl:
        env.update(http_proxy="http://127.0.0.1:9", no_proxy="127.0.0.1")
    limit = args.limit

    def lower_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    log_path = os.path.join(tmp, "gateway.log")
    with open(log_path, "w") as log_file:
        gw = subprocess.Popen([args.gateway, "--config", conf, "serve", "--host", "127.0.0.1", "--port", str(gw_port)],
                              env=env, stdout=log_file, stderr=subprocess.STDOUT, preexec_fn=lower_limit)
    try:
        end = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", gw_port), timeout=0.5).close()
                break
            except OSError:
                if gw.poll() is not None or time.monotonic() > end:
                    raise RuntimeError("the gateway did not start; see " + log_path)
                time.sleep(0.05)
        log(f"{args.clients} keep-alive clients for {args.seconds:g} s, limit {limit}, upstream answers in "
            f"{args.delay:g} s, engine {'libcurl' if args.libcurl else 'plain HTTP/1.1'}")
        counts = asyncio.run(load(gw_port, args.clients, args.seconds))
        time.sleep(1)
        try:
            after = one_request(gw_port)
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError) as e:
            after = f"failed: {e}"
        exited = gw.poll()
    finally:
        gw.send_signal(signal.SIGTERM)
        try:
            gw.wait(timeout=20)
        except subprocess.TimeoutExpired:
            gw.kill()
        upstream.terminate()
    with open(log_path) as f:
        text = f.read()
    # A failed model call is logged as one of these, and cools the model down.
    blamed = [line for line in text.splitlines()
              if "provider error" in line or "stream open failed" in line or "stream failed before" in line]
    warn = [line for line in text.splitlines() if "descriptor limit too low" in line]
    other_5xx = sum(v for k, v in counts.items() if k.isdigit() and int(k) >= 500)
    print(json.dumps({"counts": dict(counts), "model_blamed_lines": len(blamed), "after_load_status": after,
                      "gateway_exited_during_run": exited, "start_warning": warn[0] if warn else None}, indent=2))
    for line in blamed[:5]:
        print("  " + line)
    failed = bool(blamed) or other_5xx > 0 or after != 200 or exited is not None
    print("FAIL" if failed else "PASS", "log:", log_path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
