#!/usr/bin/env python3
"""A full routes file at the default max_routes: written, restarted, exported, imported.

Starts `zelphgw serve` with `persist_path` and the default `server.max_body_mb`
(32 MiB), imports --routes routes (5,000 by default) each with a vector of
--dims components (1,536), about 19 KB a route and so a file of about
95 MB, far over the body cap. Then restarts the gateway on the same file and
checks that every route was loaded, exports the memory, and imports the
export into a fresh gateway of the same configuration. Fails (exit 1) when
an import is not answered 200 with "persisted": true, when the restart
loads fewer routes than were stored, when the file is set aside, or when
the export does not import whole, or when the peak resident memory of the
export or of the import of the export grew by more than --max-growth (2)
times the file. Prints the file's size, each step's time and the growth
of the gateway's peak resident memory during it (VmHWM, reset before the
step through /proc/<pid>/clear_refs, less VmRSS before it). No model is called; traffic stays on 127.0.0.1; every gateway started
here is stopped on the way out. Standard library only.

Usage: route_file_full.py [--gateway build/zelphgw] [--routes 5000] [--dims 1536] [--max-growth 2]
"""

import argparse
import http.client
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Gateway:
    def __init__(self, binary, workdir, name, persist_path):
        self.port = free_port()
        config = os.path.join(workdir, name + ".yaml")
        with open(config, "w") as f:
            f.write("providers:\n  up: {kind: openai, base_url: 'http://127.0.0.1:9/v1'}\n"
                    "models:\n  - {name: fast-1, provider: up, model: m, tier: fast, context_window: 128000}\n"
                    "routing:\n  learned_routes: {enabled: true, persist_interval_secs: 3600, "
                    f"persist_path: '{persist_path}'}}\n")
        self.log = open(os.path.join(workdir, name + ".log"), "w")
        self.proc = subprocess.Popen([binary, "-c", config, "serve", "--host", "127.0.0.1",
                                      "--port", str(self.port)], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(f"{name} did not listen")

    def call(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        headers = {"content-type": "application/json"} if body is not None else {}
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        return r.status, r.read()

    def status_kb(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def begin_step(self):
        """Resets the peak resident memory; returns the resident memory now (kB)."""
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")
        return self.status_kb("VmRSS")

    def step_growth_mb(self, before_kb):
        return (self.status_kb("VmHWM") - before_kb) / 1000.0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(120)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.log.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway", default="build/zelphgw")
    ap.add_argument("--routes", type=int, default=5000)
    ap.add_argument("--dims", type=int, default=1536)
    ap.add_argument("--max-growth", type=float, default=2.0)
    a = ap.parse_args()
    rnd = random.Random(7)
    routes = [{"shape": f"what is the weather in <text> on day {i}", "slot_types": ["Text"], "tool": "weather",
               "args_template": "{\"city\":\"{{s0}}\"}", "needs_analysis": False, "observations": 2, "hits": 0,
               "vector": [rnd.uniform(-1, 1) for _ in range(a.dims)]} for i in range(a.routes)]
    body = json.dumps({"routes": routes}).encode()
    workdir = tempfile.mkdtemp(prefix="route_file_full.")
    path = os.path.join(workdir, "routes.json")
    gateways = []
    failed = []
    try:
        g = Gateway(a.gateway, workdir, "first", path)
        gateways.append(g)
        t = time.time()
        before = g.begin_step()
        status, answer = g.call("POST", "/v1/routes/import", body)
        print(f"import of {len(body)} bytes: {status} in {time.time() - t:.1f} s, "
              f"peak resident +{g.step_growth_mb(before):.1f} MB")
        if status != 200 or not json.loads(answer).get("persisted"):
            failed.append(f"import answered {status} {answer[:300]!r}")
        print(f"file: {os.path.getsize(path)} bytes")
        g.stop()
        t = time.time()
        g = Gateway(a.gateway, workdir, "restarted", path)
        gateways.append(g)
        status, stats = g.call("GET", "/v1/stats")
        print(f"restart: {time.time() - t:.1f} s, peak resident {g.status_kb('VmHWM') / 1000.0:.1f} MB, "
              f"resident {g.status_kb('VmRSS') / 1000.0:.1f} MB")
        file_mb = os.path.getsize(path) / 1e6
        if any(n.startswith("routes.json.bad-") for n in os.listdir(workdir)):
            failed.append("the file was set aside")
        t = time.time()
        before = g.begin_step()
        status, exported = g.call("GET", "/v1/routes/export")
        growth = g.step_growth_mb(before)
        held = len(json.loads(exported)["routes"]) if status == 200 else 0
        print(f"export: {len(exported)} bytes, {held} routes in {time.time() - t:.1f} s, "
              f"peak resident +{growth:.1f} MB ({growth / file_mb:.2f}x the file)")
        if growth > a.max_growth * file_mb:
            failed.append(f"the export grew the peak resident memory by {growth:.1f} MB")
        if held != a.routes:
            failed.append(f"the restart holds {held} routes of {a.routes}")
        fresh = Gateway(a.gateway, workdir, "fresh", os.path.join(workdir, "fresh.json"))
        gateways.append(fresh)
        t = time.time()
        before = fresh.begin_step()
        status, answer = fresh.call("POST", "/v1/routes/import", exported)
        growth = fresh.step_growth_mb(before)
        print(f"import of the export: {status} in {time.time() - t:.1f} s, "
              f"peak resident +{growth:.1f} MB ({growth / file_mb:.2f}x the file)")
        if growth > a.max_growth * file_mb:
            failed.append(f"the import grew the peak resident memory by {growth:.1f} MB")
        if status != 200 or json.loads(answer).get("imported") != a.routes:
            failed.append(f"the export imported as {status} {answer[:300]!r}")
    finally:
        for g in gateways:
            g.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    for f in failed:
        print("FAIL:", f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
