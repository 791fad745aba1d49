#!/usr/bin/env python3
"""A tiny executor for examples/planner: answers the operations of
catalog.yaml from a fixed table. Standard library only.

    python3 examples/planner/executor.py [--port 8600]

The gateway POSTs {"op", "params", "question", "user", "tenant", "trace_id"}
to /run; the reply is {"ok": true, "data": ...} or {"ok": false, "error": ...}.
"""
import argparse
import json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ORDERS_BY_DAY = {
    "2024-05-01": {"count": 42, "total_eur": 3150.5},
    "2024-05-02": {"count": 37, "total_eur": 2890.0},
    "2024-05-03": {"count": 51, "total_eur": 4012.75},
}
ORDERS = {
    "ORD-1001": {"status": "shipped", "placed": "2024-05-01"},
    "ORD-1002": {"status": "packed", "placed": "2024-05-02"},
    "ORD-1003": {"status": "awaiting payment", "placed": "2024-05-03"},
}
PRODUCTS = [
    {"product": "espresso beans 1 kg", "units": 310},
    {"product": "milk frother", "units": 122},
    {"product": "ceramic cup", "units": 97},
    {"product": "descaler", "units": 64},
    {"product": "paper filters", "units": 58},
]
MAX_BODY = 64 * 1024


def run(op, params):
    # Only what the tables hold is answered: a day, an order or a ranking
    # they do not know is refused, so the gateway falls through to a model
    # instead of serving a figure made up here.
    if op == "orders_by_day":
        day = params.get("day")
        if not isinstance(day, str) or day not in ORDERS_BY_DAY:
            raise LookupError("no orders recorded for day %r" % (day,))
        return ORDERS_BY_DAY[day]
    if op == "order_status":
        order_id = params.get("order_id")
        order = ORDERS.get(order_id) if isinstance(order_id, str) else None
        if order is None:
            raise LookupError("no such order %r" % (order_id,))
        return order
    if op == "top_products":
        n = params.get("n", 3)
        if isinstance(n, bool) or not isinstance(n, int) or not 1 <= n <= len(PRODUCTS):
            raise ValueError("no ranking of %r products (1 to %d are known)" % (n, len(PRODUCTS)))
        return PRODUCTS[:n]
    raise LookupError("unknown operation %r" % (op,))


class Handler(BaseHTTPRequestHandler):
    # A client that announces a body and never sends it must not hold a
    # thread for ever.
    timeout = 10

    def do_POST(self):
        if self.path != "/run":
            return self.reply(404, {"ok": False, "error": "not found"})
        try:
            length = int(self.headers.get("content-length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            return self.reply(400, {"ok": False, "error": "bad request body"})
        try:
            call = json.loads(self.rfile.read(length))
            op, params = call["op"], call.get("params") or {}
        except (ValueError, KeyError, TypeError):
            return self.reply(400, {"ok": False, "error": "bad request body"})
        try:
            return self.reply(200, {"ok": True, "data": run(op, params)})
        except (LookupError, ValueError, TypeError) as e:
            return self.reply(200, {"ok": False, "error": str(e)})

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8600)
    args = parser.parse_args()
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    print(f"executor listening on http://{args.host}:{args.port}/run", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
