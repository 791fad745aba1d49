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
for https upstreams.

With --https the upstream speaks TLS (HTTP/1.1) with a certificate of a test
CA made here (openssl command), and the gateway reaches it at an https://
URL, trusting that CA: it runs in a private mount namespace (unshare -m, or
unshare -Urm when not root) where a copy of libcurl's CA bundle with the test
CA appended is bind-mounted over the bundle, so the product's own defaults
stay as they are. The same load then runs over plain http in the same run
first, for comparison, and the run also fails when the https load gets fewer
than half as many 200 answers as the plain one.

The upstream runs in --upstream-processes processes sharing its port
(SO_REUSEPORT), so that its own TLS handshakes are not what limits the load.
Traffic stays on 127.0.0.1; everything started here is stopped on the way
out. Standard library and the openssl command only; a manual measurement, not
part of `make test`.

Usage: descriptor_load.py [--gateway build/zelphgw] [--limit 1024]
                          [--clients 740] [--seconds 20] [--delay 1.0] [--libcurl]
                          [--https] [--upstream-processes 4]
"""

import argparse
import asyncio
import collections
import json
import multiprocessing
import os
import resource
import shutil
import signal
import socket
import ssl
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


def upstream_main(port, delay, cert=None, key=None, connections=None):
    raise_own_limit()
    tls = None
    if cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)

    async def serve(reader, writer):
        if connections is not None:
            with connections.get_lock():
                connections.value += 1
        try:
            while True:
                await read_request(reader)
                await asyncio.sleep(delay)
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: "
                             + str(len(ANSWER)).encode() + b"\r\n\r\n" + ANSWER)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError, ssl.SSLError):
            pass
        finally:
            writer.close()

    async def main():
        server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=4096, ssl=tls, reuse_port=True,
                                            ssl_handshake_timeout=30 if tls else None)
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


def make_test_ca(tmp):
    """A test CA and a certificate for 127.0.0.1 signed by it (EC P-256)."""
    ca_key, ca_crt = os.path.join(tmp, "ca.key"), os.path.join(tmp, "ca.crt")
    key, csr, crt = os.path.join(tmp, "up.key"), os.path.join(tmp, "up.csr"), os.path.join(tmp, "up.crt")
    ext = os.path.join(tmp, "up.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=descriptor_load test CA")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt, "-days", "2",
        "-extfile", ext)
    return ca_crt, crt, key


def libcurl_ca_bundle():
    out = subprocess.run(["curl-config", "--ca"], capture_output=True, text=True).stdout.strip()
    return out or "/etc/ssl/certs/ca-certificates.crt"


def run_load(args, tmp, https, ca=None):
    """One gateway and upstream, one load; the figures as a dict."""
    tag = "https" if https else "http"
    up_port, gw_port = free_port(), free_port()
    cert = key = None
    if https:
        _, cert, key = ca
    connections = multiprocessing.Value("q", 0)
    upstreams = [multiprocessing.Process(target=upstream_main, args=(up_port, args.delay, cert, key, connections),
                                         daemon=True)
                 for _ in range(args.upstream_processes)]
    for u in upstreams:
        u.start()
    conf = os.path.join(tmp, f"zelphgw-{tag}.yaml")
    scheme = "https" if https else "http"
    with open(conf, "w") as f:
        f.write(f"""providers:
  up: {{kind: openai, base_url: "{scheme}://127.0.0.1:{up_port}/v1", api_key_env: ZELPHGW_LOAD_UPSTREAM_KEY}}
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

    command = [args.gateway, "--config", conf, "serve", "--host", "127.0.0.1", "--port", str(gw_port)]
    if https:
        # The test CA beside the system's, seen by the gateway only.
        system_bundle = libcurl_ca_bundle()
        bundle = os.path.join(tmp, "ca-bundle.crt")
        with open(bundle, "wb") as out:
            for part in (system_bundle, ca[0]):
                with open(part, "rb") as f:
                    out.write(f.read().rstrip(b"\n") + b"\n")
        unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-Urm"]
        command = unshare + ["sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", bundle,
                             system_bundle, os.path.abspath(command[0])] + command[1:]

    log_path = os.path.join(tmp, f"gateway-{tag}.log")
    with open(log_path, "w") as log_file:
        gw = subprocess.Popen(command, env=env, stdout=log_file, stderr=subprocess.STDOUT, preexec_fn=lower_limit)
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
        engine = "libcurl" if (args.libcurl or https) else "plain HTTP/1.1"
        log(f"{args.clients} keep-alive clients for {args.seconds:g} s, limit {limit}, upstream answers in "
            f"{args.delay:g} s over {scheme}, engine {engine}")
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
        for u in upstreams:
            u.terminate()
    with open(log_path) as f:
        text = f.read()
    # A failed model call is logged as one of these, and cools the model down.
    blamed = [line for line in text.splitlines()
              if "provider error" in line or "stream open failed" in line or "stream failed before" in line]
    warn = [line for line in text.splitlines() if "descriptor limit too low" in line]
    other_5xx = sum(v for k, v in counts.items() if k.isdigit() and int(k) >= 500)
    # How many connections (over https: full or resumed handshakes) the upstream took.
    result = {"scheme": scheme, "counts": dict(counts), "upstream_connections": connections.value,
              "model_blamed_lines": len(blamed), "after_load_status": after,
              "gateway_exited_during_run": exited, "start_warning": warn[0] if warn else None, "log": log_path}
    print(json.dumps(result, indent=2))
    for line in blamed[:5]:
        print("  " + line)
    result["failed"] = bool(blamed) or other_5xx > 0 or after != 200 or exited is not None
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--gateway", default="build/zelphgw")
    ap.add_argument("--limit", type=int, default=1024)
    ap.add_argument("--clients", type=int, default=740)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--delay", type=float, default=1.0)
    ap.add_argument("--libcurl", action="store_true")
    ap.add_argument("--https", action="store_true")
    ap.add_argument("--upstream-processes", type=int, default=4)
    args = ap.parse_args()
    raise_own_limit()
    if args.https and (shutil.which("openssl") is None or shutil.which("unshare") is None):
        log("--https needs the openssl and unshare commands")
        return 2

    tmp = tempfile.mkdtemp(prefix="descriptor-load-")
    runs = []
    if args.https:
        ca = make_test_ca(tmp)
        runs.append(run_load(args, tmp, https=False))
        runs.append(run_load(args, tmp, https=True, ca=ca))
    else:
        runs.append(run_load(args, tmp, https=False))
    failed = any(r["failed"] for r in runs)
    if args.https:
        plain_ok = runs[0]["counts"].get("200", 0)
        tls_ok = runs[1]["counts"].get("200", 0)
        log(f"200 answers: {plain_ok} over http, {tls_ok} over https")
        if tls_ok * 2 < plain_ok:
            log("https got fewer than half as many 200 answers as plain http")
            failed = True
    print("FAIL" if failed else "PASS", "logs in:", tmp)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
