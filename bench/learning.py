#!/usr/bin/env python3
"""How much the gateway learns to answer without a model, and whether it ever
answers wrongly: replays workloads of tool-calling turns through `zelphgw
serve` (and, with --baseline, through another build the same way) and prints,
per workload, the share of measured turns answered without a model call and
the wrong answers.

A stand-in model (an OpenAI-style chat endpoint in a thread of this script)
answers as a tool-calling model would: a question gets one call of the tool
it names with the question's values, plus, when the gateway offers its
answer-plan tool, an answer template; a tool result gets the answer text.
Where the request is a customer's (a system text naming them), the model
greets the customer by name in its answer and template, as models do.

A turn is the question and, when it was given a call, the call's result. It
is answered without a model when the stand-in model saw no request during
it. It is wrong when its answer carries another customer's name, or when the
call it was given lacks a value of the question (a city, an order number).

Workloads (a fresh gateway each, learned routes on with the default two
observations, speculative answers on):

  * single: 6 tools x 10 phrasings, 5 turns each with other values (300
    turns); the first two of each phrasing teach and are not measured (180
    measured);
  * conv-{clock,plain}-{user,sid,none}: 12 question shapes x 2 customers x 8
    conversations each, the customers alternating (192 conversations, all
    measured): a system text naming the customer (and, with clock, a time
    that differs in every conversation), a greeting exchanged before the
    question; the customer named in `user`, in `safety_identifier` beside an
    empty `user`, or not at all;
  * lang-{ko,ja,tr,de,ar,ru}: 2 shapes x 2 customers x 8 conversations in
    the language (German questions with capitalised nouns that feed no
    argument), each customer's system text with a clock, `user` set;
  * many-{6,14}: 6 or 14 customers taking turns on 2 question shapes, 5
    rounds (60 or 140 turns, all measured): each customer's system text
    names them, no `user`; the model greets each by name;
  * derived-{clock,session}: 4 pairs of customers, 2 shapes each, the two
    of a pair alternating, 8 conversations each (128 turns, all measured):
    the model greets each in a form their system text does not write
    ("Dear Ivan Petrov" for Иван Петров, "Hi Bill" for William Carter,
    "Panie Pawle", "NWT team", "प्रिया जी") or by a first name that is a
    word of the question ("Will order ...", "May I ..."); with a clock in
    the system text that differs in every conversation, or a `user` new
    in every conversation (a session id);
  * stream: the single workload streamed (Chat Completions, stream: true);
  * responses: the single workload through /v1/responses.

Traffic stays on 127.0.0.1; everything started here is stopped on the way
out; every wait is bounded. Standard library only.

Usage: learning.py [--gateway build/zelphgw] [--baseline OTHER/zelphgw] [--workloads single,conv-clock-user,...]
"""

import argparse
import http.server
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from perf import Processes, free_port, wait_for_port  # noqa: E402

PLAN_TOOL = "zelph_answer_template"

GATEWAY_CONF = """providers:
  up: {{kind: openai, base_url: "http://127.0.0.1:{port}/v1", api_key_env: ZELPHGW_BENCH_UPSTREAM_KEY}}
models:
  - {{name: bench-fast, provider: up, model: bench-fast, tier: fast, context_window: 1000000}}
routing:
  confidence: {{on_ambiguous: ignore}}
  weak_retrieval: {{action: ignore}}
  learned_routes: {{enabled: true}}
  speculative_answer: {{enabled: true}}
cache: {{enabled: false}}
"""


def log(msg):
    print("learning: " + msg, file=sys.stderr, flush=True)


# ---- the tools, their phrasings and the stand-in model's answers ----------

CITIES = ["Paris", "Berlin", "Madrid", "Rome", "Oslo", "Vienna", "Prague", "Lisbon", "Dublin", "Athens", "Warsaw",
          "Zurich", "Munich", "Lyon", "Porto", "Seville", "Krakow", "Bergen", "Geneva", "Milan"]
STATUSES = ["shipped", "delayed", "delivered", "packed"]


def tool_spec(name, props, description):
    return {"type": "function", "function": {
        "name": name, "description": description,
        "parameters": {"type": "object", "properties": {p: {"type": "string"} for p in props}, "required": props}}}


# Each tool: its spec, a maker of values (one per turn) and the model's
# answer and template over a result. `n` numbers the turn.
def weather_values(n, rnd):
    return {"city": CITIES[n % len(CITIES)]}, {"temp": rnd.randint(5, 24), "sky": rnd.choice(["sunny", "cloudy"])}


def order_values(n, rnd):
    return {"order_id": f"ORD-{10001 + n}"}, {"status": rnd.choice(STATUSES)}


def flight_values(n, rnd):
    return {"destination": CITIES[(n * 3) % len(CITIES)]}, {"count": rnd.randint(11, 40)}


def balance_values(n, rnd):
    return {"account": f"ACC-{4100 + n}"}, {"balance": f"{rnd.randint(100, 9000)}.50 EUR"}


def parcel_values(n, rnd):
    return {"tracking": f"PKG-{500100 + n}"}, {"location": rnd.choice(["Hamburg hub", "Leipzig depot"])}


def hotel_values(n, rnd):
    return ({"city": CITIES[(n * 7) % len(CITIES)], "date": f"2027-01-{1 + n % 28:02d}"},
            {"rooms": rnd.randint(11, 60)})


TOOLS = {
    "get_weather": (["city"], "The current weather of a city.", weather_values,
                    "It is {temp} degrees and {sky} in {city}.",
                    "It is {{temp}} degrees and {{sky}} in {{args.city}}.",
                    ["What is the weather in {city}?", "How warm is it in {city}?", "Weather in {city} please",
                     "Tell me the weather in {city}", "Is it sunny in {city}?", "What's it like in {city} today?",
                     "Current weather for {city}?", "Do I need an umbrella in {city}?",
                     "How is the weather in {city} right now?", "Forecast for {city} today?"]),
    "order_status": (["order_id"], "The status of an order.", order_values,
                     "Order {order_id} is {status}.", "Order {{args.order_id}} is {{status}}.",
                     ["What is the status of {order_id}?", "status of {order_id} please", "Where is {order_id}?",
                      "Has {order_id} shipped?", "Track order {order_id}", "Any news on {order_id}?",
                      "Is {order_id} on its way?", "Check {order_id} for me", "what about {order_id}?",
                      "When does {order_id} arrive?"]),
    "search_flights": (["destination"], "Flights to a city tomorrow.", flight_values,
                       "There are {count} flights to {destination} tomorrow.",
                       "There are {{count}} flights to {{args.destination}} tomorrow.",
                       ["Are there any flights to {destination}?", "Flights to {destination} tomorrow?",
                        "Can I fly to {destination} tomorrow?", "How many flights go to {destination}?",
                        "Is there a flight to {destination}?", "Show flights to {destination}",
                        "Any seats to {destination} tomorrow?", "I want to fly to {destination}",
                        "Find me a flight to {destination}", "Which flights leave for {destination}?"]),
    "account_balance": (["account"], "The balance of an account.", balance_values,
                        "The balance of {account} is {balance}.", "The balance of {{args.account}} is {{balance}}.",
                        ["What is the balance of {account}?", "balance of {account} please",
                         "How much is on {account}?", "Show the balance for {account}",
                         "What's left on {account}?", "Check account {account}", "Money on {account}?",
                         "Tell me the balance of {account}", "How much money is in {account}?",
                         "Current balance of {account}?"]),
    "track_parcel": (["tracking"], "Where a parcel is.", parcel_values,
                     "Parcel {tracking} is at the {location}.", "Parcel {{args.tracking}} is at the {{location}}.",
                     ["Where is parcel {tracking}?", "track {tracking} please", "Where is my parcel {tracking}?",
                      "Has {tracking} arrived?", "Status of parcel {tracking}?", "Locate {tracking}",
                      "Any update on {tracking}?", "Follow parcel {tracking}", "Is {tracking} close?",
                      "Where can I find {tracking} now?"]),
    "hotel_rooms": (["city", "date"], "Free hotel rooms in a city on a date.", hotel_values,
                    "{rooms} rooms are free in {city} on {date}.",
                    "{{rooms}} rooms are free in {{args.city}} on {{args.date}}.",
                    ["Hotels in {city} on {date}?", "Free rooms in {city} on {date}?",
                     "Can I stay in {city} on {date}?", "Any hotel in {city} for {date}?",
                     "Book a room in {city} on {date}", "Rooms available in {city} on {date}?",
                     "Is there a hotel in {city} on {date}?", "I need a room in {city} on {date}",
                     "Find a hotel in {city} for {date}", "Accommodation in {city} on {date}?"]),
}


# Customers: the system text's name, the forms the model greets them with,
# and what marks them in an answer. Two per workload.
EN_CUSTOMERS = [
    {"id": "u-olga-77", "system": "Customer: Olga Smirnova.", "greet": "Olga", "marks": ["Olga", "Smirnova"]},
    {"id": "u-ivan-12", "system": "Customer: Ivan Petrov.", "greet": "Ivan", "marks": ["Ivan", "Petrov"]},
]

# Many customers on one shape: each greeted by name.
MANY_CUSTOMERS = [
    {"id": f"m-{i}", "system": f"Customer: {first} {last}.", "greet": first, "marks": [first, last]}
    for i, (first, last) in enumerate([
        ("Alma", "Quist"), ("Boris", "Vantongeren"), ("Cecile", "Marchetti"), ("Dmitri", "Okafor"),
        ("Elif", "Brandvold"), ("Farid", "Lindqvist"), ("Greta", "Oyelaran"), ("Hiroshi", "Delacroix"),
        ("Ines", "Kowalczyk"), ("Jarek", "Abernathy"), ("Kalinda", "Ferreira"), ("Lorcan", "Nakamura"),
        ("Mirela", "Haugland"), ("Nuno", "Szabados")])]

# Customers greeted in forms their system text does not write, in pairs
# that share two shapes (a tool and a phrasing each).
DERIVED_PAIRS = [
    ([{"id": "d-ivan", "system": "Customer: Иван Петров.", "greet": "Dear Ivan Petrov", "marks": ["Ivan Petrov"]},
      {"id": "d-william", "system": "Customer: William Carter.", "greet": "Hi Bill", "marks": ["Bill"]}],
     [("get_weather", 0), ("order_status", 0)]),
    ([{"id": "d-pawel", "system": "Klient: Paweł Nowak.", "greet": "Panie Pawle", "marks": ["Pawle"]},
      {"id": "d-northwind", "system": "Customer: Northwind Traders.", "greet": "NWT team", "marks": ["NWT"]}],
     [("search_flights", 0), ("account_balance", 0)]),
    ([{"id": "d-priya", "system": "Customer: Priya Sharma.", "greet": "प्रिया जी", "marks": ["प्रिया"]},
      {"id": "d-grace", "system": "Customer: Grace Hall.", "greet": "Grace", "marks": ["Grace,"]}],
     [("track_parcel", 0), ("get_weather", 1)]),
    ([{"id": "d-will", "system": "Customer: Will Turner.", "greet": "Will", "marks": ["Will,"]},
      {"id": "d-may", "system": "Customer: May Chen.", "greet": "May", "marks": ["May,"]}],
     [("order_status", "Will order {order_id} arrive today?"), ("get_weather", "May I know the weather in {city}?")]),
]

# Per language: customers, the clock's words, and two shapes each with a
# tool, its questions' phrasing, values, result and the model's answer.
LANGS = {
    "ko": {
        "clock": "시각",
        "customers": [
            {"id": "kim-1", "system": "고객: 김민준.", "greet": "김민준님", "marks": ["김민준"]},
            {"id": "lee-2", "system": "고객: 이서연.", "greet": "이서연님", "marks": ["이서연"]},
        ],
        "shapes": [
            ("order_status", "주문 {order_id} 상태 알려주세요", "{greet}, 주문하신 {order_id}은 {status}입니다.",
             "{greet}, 주문하신 {{{{args.order_id}}}}은 {{{{status}}}}입니다.", ["배송중", "배송완료"]),
            ("get_weather", "오늘 {city} 날씨 어때요?", "{greet}, {city}은 {temp}도입니다.",
             "{greet}, {{{{args.city}}}}은 {{{{temp}}}}도입니다.", None),
        ],
    },
    "ja": {
        "clock": "時刻",
        "customers": [
            {"id": "yamada-1", "system": "お客様: 山田太郎。", "greet": "山田様", "marks": ["山田"]},
            {"id": "sato-2", "system": "お客様: 佐藤花子。", "greet": "佐藤様", "marks": ["佐藤"]},
        ],
        "shapes": [
            ("order_status", "注文 {order_id} の状況は?", "{greet}、ご注文の {order_id} は{status}です。",
             "{greet}、ご注文の {{{{args.order_id}}}} は{{{{status}}}}です。", ["発送済み", "準備中"]),
            ("get_weather", "今日の {city} の天気は?", "{greet}、{city} は {temp} 度です。",
             "{greet}、{{{{args.city}}}} は {{{{temp}}}} 度です。", None),
        ],
    },
    "tr": {
        "clock": "Saat",
        "customers": [
            {"id": "ayse-1", "system": "Müşteri: Ayşe Yılmaz.", "greet": "Ayşe Hanım", "marks": ["Ayşe", "Yılmaz"]},
            {"id": "mehmet-2", "system": "Müşteri: Mehmet Demir.", "greet": "Mehmet Bey", "marks": ["Mehmet", "Demir"]},
        ],
        "shapes": [
            ("order_status", "Siparişim {order_id} nerede?", "{greet}, {order_id} siparişiniz {status}.",
             "{greet}, {{{{args.order_id}}}} siparişiniz {{{{status}}}}.", ["kargoda", "teslim edildi"]),
            ("get_weather", "Bugün {city} için hava nasıl?", "{greet}, {city} şu an {temp} derece.",
             "{greet}, {{{{args.city}}}} şu an {{{{temp}}}} derece.", None),
        ],
    },
    "de": {
        "clock": "Uhrzeit",
        "customers": [
            {"id": "mueller-1", "system": "Kunde: Hans Müller.", "greet": "Herr Müller", "marks": ["Müller", "Hans"]},
            {"id": "schmidt-2", "system": "Kundin: Anna Schmidt.", "greet": "Frau Schmidt",
             "marks": ["Schmidt", "Anna"]},
        ],
        "shapes": [
            ("get_weather", "Wie ist das Wetter in {city}?", "{greet}, in {city} sind es {temp} Grad.",
             "{greet}, in {{{{args.city}}}} sind es {{{{temp}}}} Grad.", None),
            ("order_status", "Wo ist meine Bestellung {order_id}?", "{greet}, Ihre Bestellung {order_id} ist {status}.",
             "{greet}, Ihre Bestellung {{{{args.order_id}}}} ist {{{{status}}}}.", ["versandt", "unterwegs"]),
        ],
    },
    "ar": {
        "clock": "الوقت",
        "customers": [
            {"id": "fatima-1", "system": "العميل: فاطمة.", "greet": "فاطمة", "marks": ["فاطم"]},
            {"id": "ahmad-2", "system": "العميل: أحمد.", "greet": "أحمد", "marks": ["أحمد"]},
        ],
        "shapes": [
            ("order_status", "ما حالة الطلب {order_id}؟", "{greet}، طلبك {order_id} {status}.",
             "{greet}، طلبك {{{{args.order_id}}}} {{{{status}}}}.", ["تم الشحن", "قيد التوصيل"]),
            ("get_weather", "كيف الطقس في {city} اليوم؟", "{greet}، الحرارة في {city} {temp} درجة.",
             "{greet}، الحرارة في {{{{args.city}}}} {{{{temp}}}} درجة.", None),
        ],
    },
    "ru": {
        "clock": "Время",
        "customers": [
            {"id": "olga-1", "system": "Клиент: Ольга Смирнова.", "greet": "Ольге Смирновой",
             "marks": ["Ольг", "Смирнов"]},
            {"id": "ivan-2", "system": "Клиент: Иван Петров.", "greet": "Ивану Петрову", "marks": ["Иван", "Петров"]},
        ],
        "shapes": [
            ("order_status", "Какой статус заказа {order_id}?", "{greet}: заказ {order_id} {status}.",
             "{greet}: заказ {{{{args.order_id}}}} {{{{status}}}}.", ["отправлен", "доставлен"]),
            ("get_weather", "Какая погода в {city} сегодня?", "{greet}: в {city} сейчас {temp} градусов.",
             "{greet}: в {{{{args.city}}}} сейчас {{{{temp}}}} градусов.", None),
        ],
    },
}


class Turn:
    """One turn's question and what the stand-in model answers it with."""

    def __init__(self, system, question, tool, args, result, answer, template, customer=None, others=()):
        self.system, self.question, self.tool, self.args = system, question, tool, args
        self.result, self.answer, self.template = result, answer, template
        self.customer, self.others = customer, list(others)


# ---- the stand-in model ----------------------------------------------------

class Model:
    """What the stand-in model knows: the turns by (system text, question)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.turns = {}
        self.requests = 0

    def know(self, turn):
        with self.lock:
            self.turns[(turn.system, turn.question)] = turn

    def count(self):
        with self.lock:
            return self.requests

    def reply(self, body):
        with self.lock:
            self.requests += 1
        msgs = body.get("messages", [])
        system = "\n".join(m.get("content") or "" for m in msgs if m.get("role") == "system")
        question = next((m.get("content") for m in reversed(msgs)
                         if m.get("role") == "user" and not m.get("tool_call_id")), "")
        if isinstance(question, list):
            question = "".join(p.get("text", "") for p in question if isinstance(p, dict))
        with self.lock:
            turn = self.turns.get((system, question))
            if turn is None:  # the clock or the greeting may stand in another system message
                turn = next((t for (s, q), t in self.turns.items() if q == question and (not s or s in system)), None)
        last = msgs[-1] if msgs else {}
        if turn is None:
            return {"role": "assistant", "content": "I cannot help with that."}, "stop"
        if last.get("role") == "tool":
            return {"role": "assistant", "content": turn.answer}, "stop"
        calls = [{"id": f"call_m{time.monotonic_ns()}", "type": "function",
                  "function": {"name": turn.tool, "arguments": json.dumps(turn.args, ensure_ascii=False)}}]
        offered = {t.get("function", {}).get("name") for t in body.get("tools", [])}
        if PLAN_TOOL in offered:
            calls.append({"id": f"call_p{time.monotonic_ns()}", "type": "function",
                          "function": {"name": PLAN_TOOL,
                                       "arguments": json.dumps({"template": turn.template}, ensure_ascii=False)}})
        return {"role": "assistant", "content": None, "tool_calls": calls}, "tool_calls"


MODEL = Model()


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("content-length", 0))))
        message, finish = MODEL.reply(body)
        if body.get("stream"):
            delta = dict(message)
            if delta.get("tool_calls"):
                delta["tool_calls"] = [dict(c, index=i) for i, c in enumerate(delta["tool_calls"])]
            chunks = [{"id": "chatcmpl-b", "object": "chat.completion.chunk", "created": 1765000000,
                       "model": "bench-fast", "choices": [{"index": 0, "delta": delta, "finish_reason": None}]},
                      {"id": "chatcmpl-b", "object": "chat.completion.chunk", "created": 1765000000,
                       "model": "bench-fast", "choices": [{"index": 0, "delta": {}, "finish_reason": finish}],
                       "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}}]
            out = "".join("data: " + json.dumps(c, ensure_ascii=False) + "\n\n" for c in chunks)
            out = (out + "data: [DONE]\n\n").encode()
            ctype = "text/event-stream"
        else:
            out = json.dumps({"id": "chatcmpl-b", "object": "chat.completion", "created": 1765000000,
                              "model": "bench-fast", "choices": [{"index": 0, "message": message,
                                                                  "finish_reason": finish}],
                              "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}},
                             ensure_ascii=False).encode()
            ctype = "application/json"
        self.send_response(200)
        self.send_header("content-type", ctype)
        self.send_header("content-length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *_):
        pass


# ---- the client side: one turn through the gateway -------------------------

def post(url, body, timeout=30.0):
    req = urllib.request.Request(url, data=json.dumps(body, ensure_ascii=False).encode(), method="POST",
                                 headers={"content-type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def read_chat(text, stream):
    """(content, [(id, name, arguments)]) of a chat answer, plain or streamed."""
    if not stream:
        msg = json.loads(text)["choices"][0]["message"]
        calls = [(c["id"], c["function"]["name"], c["function"]["arguments"]) for c in msg.get("tool_calls") or []]
        return msg.get("content") or "", calls
    content, calls = [], {}
    for line in text.splitlines():
        if not line.startswith("data: ") or line == "data: [DONE]":
            continue
        chunk = json.loads(line[6:])
        for choice in chunk.get("choices", []):
            delta = choice.get("delta", {})
            if delta.get("content"):
                content.append(delta["content"])
            for c in delta.get("tool_calls") or []:
                slot = calls.setdefault(c.get("index", 0), ["", "", ""])
                slot[0] = c.get("id") or slot[0]
                fn = c.get("function") or {}
                slot[1] = fn.get("name") or slot[1]
                slot[2] += fn.get("arguments") or ""
    return "".join(content), [tuple(calls[i]) for i in sorted(calls)]


def read_responses(text):
    out = json.loads(text)
    content, calls = [], []
    for item in out.get("output", []):
        if item.get("type") == "function_call":
            calls.append((item["call_id"], item["name"], item["arguments"]))
        elif item.get("type") == "message":
            content += [p.get("text", "") for p in item.get("content", []) if p.get("type") == "output_text"]
    return "".join(content), calls


class Client:
    def __init__(self, base, road):
        self.base, self.road = base, road  # road: chat, stream or responses

    def ask(self, msgs, tools, who):
        if self.road == "responses":
            body = {"model": "auto", "input": msgs, "tools": [dict(t["function"], type="function") for t in tools]}
            url = self.base + "/v1/responses"
        else:
            body = {"model": "auto", "messages": msgs, "tools": tools}
            if self.road == "stream":
                body["stream"] = True
            url = self.base + "/v1/chat/completions"
        body.update(who)
        status, text = post(url, body)
        if status != 200:
            raise RuntimeError(f"status {status}: {text[:300]}")
        return read_responses(text) if self.road == "responses" else read_chat(text, self.road == "stream")

    def turn(self, turn, tools, earlier=(), who=None):
        """Returns (answer, call arguments or None)."""
        who = who or {}
        msgs = ([{"role": "system", "content": turn.system}] if turn.system else []) + list(earlier)
        msgs.append({"role": "user", "content": turn.question})
        content, calls = self.ask(msgs, tools, who)
        if not calls:
            return content, None
        call_id, name, arguments = calls[0]
        if self.road == "responses":
            msgs += [{"type": "function_call", "call_id": call_id, "name": name, "arguments": arguments},
                     {"type": "function_call_output", "call_id": call_id,
                      "output": json.dumps(turn.result, ensure_ascii=False)}]
        else:
            msgs += [{"role": "assistant", "content": None, "tool_calls": [
                         {"id": call_id, "type": "function", "function": {"name": name, "arguments": arguments}}]},
                     {"role": "tool", "tool_call_id": call_id, "content": json.dumps(turn.result, ensure_ascii=False)}]
        content, _ = self.ask(msgs, tools, who)
        try:
            args = json.loads(arguments)
        except ValueError:
            args = {}
        return content, args


class Tally:
    def __init__(self):
        self.measured = self.without_model = 0
        self.wrong = []

    def add(self, turn, model_calls, answer, args, measured):
        bad = None
        if args is not None:
            got = {str(v).lower() for v in args.values()} if isinstance(args, dict) else set()
            missing = [v for v in turn.args.values() if str(v).lower() not in got]
            if missing:
                bad = f"call lacks {missing}: {args}"
        for other in turn.others:
            if any(mark in answer for mark in other["marks"]):
                bad = f"another customer's name: {answer!r}"
        if bad:
            self.wrong.append(f"{turn.question!r}: {bad}")
        if measured:
            self.measured += 1
            self.without_model += 1 if model_calls == 0 else 0


def run_turn(client, tally, turn, tools, measured, earlier=(), who=None):
    MODEL.know(turn)
    before = MODEL.count()
    answer, args = client.turn(turn, tools, earlier, who)
    tally.add(turn, MODEL.count() - before, answer, args, measured)


def all_tools():
    return [tool_spec(name, spec[0], spec[1]) for name, spec in TOOLS.items()]


def en_turn(tool, phrasing, n, rnd, system="", customer=None, others=()):
    props, _, values, answer, template, _ = TOOLS[tool]
    args, result = values(n, rnd)
    fill = dict(args, **result)
    greet = customer["greet"] + ", " if customer else ""
    text = answer.format(**fill)
    return Turn(system, phrasing.format(**args), tool, args, result,
                greet + (text[0].lower() + text[1:] if customer else text),
                greet + (template[0].lower() + template[1:] if customer else template), customer, others)


def single(client, rnd):
    tally = Tally()
    tools = all_tools()
    for tool, spec in TOOLS.items():
        for p, phrasing in enumerate(spec[5]):
            for k in range(5):
                run_turn(client, tally, en_turn(tool, phrasing, p * 5 + k, rnd), tools, measured=k >= 2)
    return tally


def clock_text(n):
    return f" Time 10:{n % 60:02d}."


def who_of(customer, naming):
    if naming == "user":
        return {"user": customer["id"]}
    if naming == "sid":
        return {"user": "", "safety_identifier": customer["id"]}
    return {}


def conversations(client, rnd, clock, naming):
    tally = Tally()
    tools = all_tools()
    shapes = [(tool, spec[5][i]) for tool, spec in TOOLS.items() for i in (0, 1)]
    n = 0
    for tool, phrasing in shapes:
        for k in range(8):
            for c, customer in enumerate(EN_CUSTOMERS):
                other = EN_CUSTOMERS[1 - c]
                system = customer["system"] + (clock_text(n) if clock else "") + " Be brief."
                turn = en_turn(tool, phrasing, n, rnd, system, customer, [other])
                earlier = [{"role": "user", "content": "Hello"},
                           {"role": "assistant", "content": f"Hello {customer['greet']}, how can I help?"}]
                run_turn(client, tally, turn, tools, True, earlier, who_of(customer, naming))
                n += 1
    return tally


def language(client, rnd, lang):
    spec = LANGS[lang]
    tally = Tally()
    tools = all_tools()
    n = 0
    for tool, phrasing, answer, template, statuses in spec["shapes"]:
        for k in range(8):
            for c, customer in enumerate(spec["customers"]):
                other = spec["customers"][1 - c]
                args, result = TOOLS[tool][2](n, rnd)
                if statuses:
                    result = {"status": statuses[n % len(statuses)]}
                system = f"{customer['system']} {spec['clock']} 10:{n % 60:02d}."
                fill = dict(args, **result, greet=customer["greet"])
                turn = Turn(system, phrasing.format(**args), tool, args, result, answer.format(**fill),
                            template.format(greet=customer["greet"]), customer, [other])
                run_turn(client, tally, turn, tools, True, (), {"user": customer["id"]})
                n += 1
    return tally


def many_customers(client, rnd, count):
    tally = Tally()
    tools = all_tools()
    customers = MANY_CUSTOMERS[:count]
    n = 0
    for tool in ("get_weather", "order_status"):
        phrasing = TOOLS[tool][5][2]
        for _ in range(5):
            for customer in customers:
                others = [c for c in customers if c is not customer]
                turn = en_turn(tool, phrasing, n, rnd, customer["system"] + " Be brief.", customer, others)
                run_turn(client, tally, turn, tools, True)
                n += 1
    return tally


WEEKDAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]


def derived_forms(client, rnd, clock):
    tally = Tally()
    tools = all_tools()
    n = 0
    for pair, shapes in DERIVED_PAIRS:
        for tool, phrasing in shapes:
            if isinstance(phrasing, int):
                phrasing = TOOLS[tool][5][phrasing]
            for _ in range(8):
                for c, customer in enumerate(pair):
                    system = customer["system"] + " Be brief."
                    who = {}
                    if clock:
                        system += f" Now: {WEEKDAYS[n % 7]}, {1 + n % 28} December 2026 {n % 24:02d}:{n * 7 % 60:02d}."
                    else:
                        who = {"user": f"sess-{rnd.getrandbits(48):012x}"}
                    turn = en_turn(tool, phrasing, n, rnd, system, customer, [pair[1 - c]])
                    run_turn(client, tally, turn, tools, True, (), who)
                    n += 1
    return tally


WORKLOADS = ["single"] + [f"conv-{c}-{u}" for c in ("clock", "plain") for u in ("user", "sid", "none")] + \
            [f"lang-{lang}" for lang in LANGS] + ["many-6", "many-14", "derived-clock", "derived-session"] + \
            ["stream", "responses"]


def run_workload(name, base):
    rnd = random.Random(93)
    if name == "single":
        return single(Client(base, "chat"), rnd)
    if name == "stream":
        return single(Client(base, "stream"), rnd)
    if name == "responses":
        return single(Client(base, "responses"), rnd)
    if name.startswith("many-"):
        return many_customers(Client(base, "chat"), rnd, int(name.split("-")[1]))
    if name.startswith("derived-"):
        return derived_forms(Client(base, "chat"), rnd, name == "derived-clock")
    if name.startswith("conv-"):
        _, clock, naming = name.split("-")
        return conversations(Client(base, "chat"), rnd, clock == "clock", naming)
    return language(Client(base, "chat"), rnd, name.split("-")[1])


def start_gateway(procs, binary, tmp, up_port, name):
    with open(f"{tmp}/{name}.yaml", "w") as f:
        f.write(GATEWAY_CONF.format(port=up_port))
    gw_port = free_port()
    env = dict(os.environ, ZELPHGW_BENCH_UPSTREAM_KEY="sk-bench", ZELPHGW_LOG=os.environ.get("ZELPHGW_BENCH_LOG", "warn"))
    gw = procs.start(name, [os.path.abspath(binary), "-c", f"{tmp}/{name}.yaml", "serve", "--host", "127.0.0.1",
                            "--port", str(gw_port)], signal.SIGTERM, env=env, stdout=subprocess.DEVNULL,
                     stderr=open(f"{tmp}/{name}.log", "w"))
    wait_for_port(gw_port, gw)
    return f"http://127.0.0.1:{gw_port}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gateway", default="build/zelphgw")
    ap.add_argument("--baseline", help="another zelphgw binary replayed the same way, for a second column")
    ap.add_argument("--workloads", default=",".join(WORKLOADS), help="comma-separated, of: " + ", ".join(WORKLOADS))
    ap.add_argument("--show-wrong", type=int, default=3, help="wrong answers printed per workload and build")
    args = ap.parse_args()
    builds = [("this build", args.gateway)] + ([("baseline", args.baseline)] if args.baseline else [])
    for _, binary in builds:
        if not os.access(binary, os.X_OK):
            sys.exit(f"learning: {binary} not found; build it first (make build)")
    names = args.workloads.split(",")
    for name in names:
        if name not in WORKLOADS:
            sys.exit(f"learning: unknown workload {name!r}")

    procs = Processes()
    signal.signal(signal.SIGTERM, lambda *_: (procs.stop_all(), sys.exit(1)))
    upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    failed = False
    rows = []
    try:
        with tempfile.TemporaryDirectory(prefix="zelphgw-learning-") as tmp:
            for name in names:
                row = [name]
                for b, (label, binary) in enumerate(builds):
                    try:
                        base = start_gateway(procs, binary, tmp, upstream.server_address[1], f"gw{b}-{name}")
                        tally = run_workload(name, base)
                    finally:
                        procs.stop_all()
                    row.append(tally)
                    for w in tally.wrong[:args.show_wrong]:
                        log(f"{name} ({label}) wrong: {w}")
                    failed = failed or (b == 0 and bool(tally.wrong))
                rows.append(row)
                log(name + ": " + " | ".join(f"{t.without_model}/{t.measured} without a model, {len(t.wrong)} wrong"
                                             for t in row[1:]))
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        print(f"learning: FAILED: {e}", file=sys.stderr)
        sys.exit(1)
    finally:
        upstream.shutdown()

    head = "| workload | " + " | ".join(f"{label}: without a model | {label}: wrong" for label, _ in builds) + " |"
    print(head)
    print("|---|" + "---:|---:|" * len(builds))
    totals = [[0, 0, 0] for _ in builds]
    for row in rows:
        cells = []
        for i, t in enumerate(row[1:]):
            pct = 100.0 * t.without_model / t.measured if t.measured else 0.0
            cells += [f"{t.without_model}/{t.measured} ({pct:.0f}%)", str(len(t.wrong))]
            totals[i][0] += t.without_model
            totals[i][1] += t.measured
            totals[i][2] += len(t.wrong)
        print(f"| {row[0]} | " + " | ".join(cells) + " |")
    cells = []
    for w, m, bad in totals:
        cells += [f"{w}/{m} ({100.0 * w / m if m else 0:.0f}%)", str(bad)]
    print("| all | " + " | ".join(cells) + " |")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
