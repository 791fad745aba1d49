"""What the benches that load a gateway with wrk share: a stand-in upstream
served from a thread of the script, `zelphgw serve` started on a free port
of 127.0.0.1 with a configuration of the bench's own, wrk driven with a Lua
script, and the frame around a run (every process stopped on the way out,
also on failure and SIGTERM; a failure printed as "<bench>: FAILED: ...",
exit 1), and a /health pinger to run as a process of its own. Standard
library only (and wrk).
"""

import http.client
import http.server
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from perf import Processes, free_port, wait_for_port  # noqa: E402


def require(prog, *binaries):
    """Exits with a message when wrk or one of `binaries` is missing."""
    if subprocess.run(["which", "wrk"], capture_output=True).returncode != 0:
        sys.exit(f"{prog}: wrk not found (scripts/install-deps installs it)")
    for binary in binaries:
        if not os.access(binary, os.X_OK):
            sys.exit(f"{prog}: {binary} not found; build it first (make build)")


def start_gateway(procs, binary, conf, tmp, name="zelphgw"):
    """`zelphgw serve` of `binary` with the configuration text `conf` (its
    upstream key in ZELPHGW_BENCH_UPSTREAM_KEY): the process and its base URL."""
    with open(f"{tmp}/{name}.yaml", "w") as f:
        f.write(conf)
    port = free_port()
    env = dict(os.environ, ZELPHGW_BENCH_UPSTREAM_KEY="sk-bench", ZELPHGW_LOG=os.environ.get("ZELPHGW_BENCH_LOG", "warn"))
    gw = procs.start(name, [os.path.abspath(binary), "-c", f"{tmp}/{name}.yaml", "serve", "--host", "127.0.0.1",
                            "--port", str(port)], signal.SIGTERM, env=env,
                     stdout=subprocess.DEVNULL, stderr=open(f"{tmp}/{name}.log", "w"))
    wait_for_port(port, gw)
    return gw, f"http://127.0.0.1:{port}"


def lua_body(body):
    """`body` as a Lua long string."""
    level = "=" * 4
    assert f"]{level}]" not in body
    return f"[{level}[{body}]{level}]"


def start_wrk(script, url, connections, seconds, threads=1, timeout_secs=60):
    """wrk with the Lua `script` against `url`, running on its own; its output on stdout (text)."""
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", f"{timeout_secs}s", "-s", script,
           url]
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def run(prog, handler, work):
    """`work(tmp, procs, upstream_port)` beside an upstream serving `handler`
    (an http.server request handler class), in a temporary folder; its
    result. Stops everything it started on the way out."""
    procs = Processes()
    signal.signal(signal.SIGTERM, lambda *_: (procs.stop_all(), sys.exit(1)))
    upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    try:
        with tempfile.TemporaryDirectory(prefix=f"zelphgw-{prog.replace('_', '-')}-") as tmp:
            try:
                return work(tmp, procs, upstream.server_address[1])
            finally:
                procs.stop_all()
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        print(f"{prog}: FAILED: {e}", file=sys.stderr)
        sys.exit(1)
    finally:
        upstream.shutdown()


def ping(port, stop, out, pause=0.002):
    """One /health client on a kept connection until `stop`: (sent at,
    milliseconds) pairs into `out` (a multiprocessing queue) at the end. Run
    as a process of its own: threads of the bench would share one interpreter
    lock with each other and with its upstream, and the figures would time
    the bench as much as the gateway."""
    times = []
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        while not stop.is_set():
            t0 = time.monotonic()
            conn.request("GET", "/health")
            conn.getresponse().read()
            times.append((t0, (time.monotonic() - t0) * 1000))
            time.sleep(pause)
    except (OSError, http.client.HTTPException):
        pass
    finally:
        conn.close()
    out.put(times)
