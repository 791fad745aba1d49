// The request and answer bodies the road benchmarks share: a typical chat
// body of about 6 KB (a system prompt, a few turns, two tools) and the
// upstream's Chat Completions answer to it. Built once; read-only afterwards.
#pragma once

#include <string>

namespace zelph::bench {

// The configuration the road benchmarks route with: one provider, one model
// per tier, no store; `extra` holds whole sections appended to it.
inline std::string bench_config(const std::string& extra = "") {
  return "providers:\n  p: {kind: openai}\n"
         "models:\n"
         "  - {name: gpt-4o-mini, provider: p, model: gpt-4o-mini, tier: fast, context_window: 128000, "
         "cost: {input: 0.15, output: 0.6}}\n"
         "  - {name: gpt-4o, provider: p, model: gpt-4o, tier: balanced, context_window: 128000, "
         "cost: {input: 2.5, output: 10.0}}\n"
         "  - {name: o3, provider: p, model: o3, tier: reasoning, context_window: 200000, "
         "cost: {input: 2.0, output: 8.0}}\n"
         "routing:\n  confidence: {on_ambiguous: ignore}\n  weak_retrieval: {action: ignore}\n" +
         extra;
}

// A chat body as an assistant client sends it mid-conversation.
inline const std::string& typical_chat_body() {
  static const std::string body = [] {
    const std::string system =
        "You are a careful travel assistant for a rail operator. Answer in the language of the question, "
        "keep answers short, cite the timetable when you use it, and never invent connections. When a "
        "question needs live data (weather, delays, seat availability) call the matching tool instead of "
        "guessing. Prices are in euros and include VAT. If the traveller mentions a discount card, apply "
        "its rules: BahnCard 25 and 50 reduce flexible fares, BahnCard 100 covers them entirely. Children "
        "under six travel free; from six to fourteen they travel free with a parent or grandparent who "
        "holds a ticket. Dogs larger than a cat pay half the second-class fare. Bicycles need a bicycle "
        "ticket and a reservation on long-distance trains. ";
    std::string s = R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":")";
    // The client resends its long instructions with every turn; five copies
    // bring the body to the size such clients send (about 6 KB).
    for (int i = 0; i < 5; ++i) s += system;
    s += R"("},{"role":"user","content":"I want to go from Paris to Berlin next Tuesday morning with my two children, aged 5 and 9, and a bicycle. Which trains can I take and what will it cost?"},)";
    s += R"({"role":"assistant","content":"There are two good options next Tuesday morning: the 07:55 TGV to Frankfurt with a connection to the 12:13 ICE to Berlin (arrival 16:21), or the 09:55 ICE via Cologne (arrival 18:02). Your five-year-old travels free; your nine-year-old travels free with you. The bicycle needs a bicycle ticket (from 9.90 EUR) and a reservation on both legs. Shall I check seat availability?"},)";
    s += R"({"role":"user","content":"Yes please, and also tell me whether it will rain when we arrive, because we want to cycle from the station to our hotel in Kreuzberg."}],)";
    s += R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Current weather and forecast for a city at a given time.","parameters":{"type":"object","properties":{"city":{"type":"string","description":"City name, e.g. Berlin"},"when":{"type":"string","description":"ISO 8601 date and time"},"units":{"type":"string","enum":["metric","imperial"]}},"required":["city"]}}},)";
    s += R"({"type":"function","function":{"name":"seat_availability","description":"Free seats and bicycle places on one train.","parameters":{"type":"object","properties":{"train":{"type":"string","description":"Train number, e.g. ICE 1537"},"date":{"type":"string","description":"ISO 8601 date"},"class":{"type":"integer","minimum":1,"maximum":2},"bicycle":{"type":"boolean"}},"required":["train","date"]}}}],)";
    s += R"("temperature":0.3,"max_tokens":800,"user":"traveller-42"})";
    return s;
  }();
  return body;
}

// The upstream's answer to the typical body: a short text answer with usage.
inline const std::string& typical_upstream_answer() {
  static const std::string body =
      R"({"id":"chatcmpl-9x8y7z","object":"chat.completion","created":1765000000,"model":"gpt-4o-mini",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"On Tuesday the 07:55 TGV to Frankfurt has )"
      R"(42 free second-class seats and 3 bicycle places; the 12:13 ICE to Berlin has 17 seats and 1 bicycle place. )"
      R"(Berlin is forecast at 14 \u00b0C with light wind and no rain around 16:00, good weather to cycle to )"
      R"(Kreuzberg (about 25 minutes from the Hauptbahnhof).","refusal":null},"logprobs":null,"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":1412,"completion_tokens":96,"total_tokens":1508,)"
      R"("prompt_tokens_details":{"cached_tokens":1024},"completion_tokens_details":{"reasoning_tokens":0}},)"
      R"("system_fingerprint":"fp_0123456789"})";
  return body;
}

}  // namespace zelph::bench
