// The providers and models sections: keys, defaults, enumerations, reading
// errors with their paths and positions, and the "none means" accessors.
#include "config/providers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace zelph {
namespace {

// The quotes keep a present value apart from an absent one: a string holding the word none prints
// as "none" in quotes, an unset one as bare none.
std::string providers_opt(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "none"; }
// Numbers need no quotes, since no number prints as the word none.
template <typename T>
std::string providers_opt_num(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : "none";
}

// Every key in declared order, so a changed default shows up as a text diff.
std::string dump(const ProviderConfig& p) {
  // Prints the stored fields, not the effective_ accessors, so a setting left out shows as none
  // and not as the default its kind would give.
  return fmt::format(
      "kind={} api_key_env={} base_url={} timeout_secs={} connect_timeout_secs={} api_version={} auth={} api={}",
      provider_kind_name(p.kind), providers_opt(p.api_key_env), providers_opt(p.base_url), p.timeout_secs, p.connect_timeout_secs,
      providers_opt(p.api_version), p.auth ? std::string(auth_style_name(*p.auth)) : "none", upstream_api_name(p.api));
}

// Lists the fields in a fixed order that the expected strings below repeat, so a new field has to
// be added in both places. `thinking` has three states: unset, true and false.
std::string dump(const ModelConfig& m) {
  std::string tags;
  // The comma goes before each tag but the first, so tags a and b give `a,b` and an empty list
  // gives `[]`.
  for (const auto& t : m.tags) tags += (tags.empty() ? "" : ",") + t;
  return fmt::format(
      "name={} kind={} provider={} model={} tier={} context_window={} max_output={} cost={}/{} tags=[{}] "
      "thinking={} effort={} allow_sampling={} server_fallbacks={} timeout_secs={} max_concurrency={} routable={}",
      m.name, model_kind_name(m.kind), m.provider, m.model, tier_name(m.tier), m.context_window, m.max_output,
      m.cost.input, m.cost.output, tags, m.thinking ? (*m.thinking ? "true" : "false") : "none", providers_opt(m.effort),
      m.allow_sampling, m.server_fallbacks, providers_opt_num(m.timeout_secs), providers_opt_num(m.max_concurrency), m.routable);
}

// Returns the outer message, or "<ok>" if the text parses, so a row that unexpectedly succeeds
// shows up as a plain text difference.
std::string providers_parse_error(std::string_view text) {
  auto r = parse_config(text);
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// A file whose only provider is `p` with the given flow-mapping body.
Result<ProviderConfig> provider(std::string_view body) {
  // Doubled braces are literal ones in fmt, and the single pair takes the body. `{kind: openai}`
  // becomes `providers: {p: {kind: openai}}`. The empty `models:` is there because that section is
  // required.
  auto r = parse_config(fmt::format("providers: {{p: {}}}\nmodels:\n", body));
  if (!r.ok()) return r.error();
  return r->providers.at("p");
}

// A file whose only model has the given flow-mapping body.
Result<ModelConfig> model(std::string_view body) {
  // The body starts at column 10 of the second line, right after `models: [`. Square brackets mean
  // nothing to fmt and need no doubling.
  auto r = parse_config(fmt::format("providers:\nmodels: [{}]\n", body));
  if (!r.ok()) return r.error();
  return r->models.at(0);
}

// The closing brace is left off so that a test can append more keys. Each use must add `}` itself,
// or the text is not valid YAML.
constexpr std::string_view kMinimalModel = "{name: m, provider: p, model: x, tier: fast, context_window: 1000";

TEST(ProviderConfig, Defaults) {
  const std::string expected =
      "kind=openai api_key_env=none base_url=none timeout_secs=120 connect_timeout_secs=3 api_version=none "
      "auth=none api=chat";
  EXPECT_EQ(dump(ProviderConfig{}), expected);
  // Only `kind` is given, as it is required in a file even though the struct has a default for it.
  // The result must equal a default-built record, so the reader may not alter keys that are left
  // out.
  auto read = provider("{kind: openai}");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, ProviderConfig{});
}

TEST(ProviderConfig, EveryKey) {
  // Each declared key gets a value other than its default, so one that was ignored would show in
  // the dump. The hexadecimal 0x10 reads as 16, the unquoted date stays text, and base_url keeps
  // its trailing slash as stored. The undeclared `extra` is skipped along with its nested content.
  auto p = provider(
      "{kind: azure, api_key_env: AZ_KEY, base_url: 'https://x.example/', timeout_secs: 7, "
      "connect_timeout_secs: 0x10, api_version: 2024-06-01, auth: bearer, api: responses, extra: [1, {a: b}]}");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(dump(*p),
            "kind=azure api_key_env=\"AZ_KEY\" base_url=\"https://x.example/\" timeout_secs=7 connect_timeout_secs=16 "
            "api_version=\"2024-06-01\" auth=bearer api=responses");
}

TEST(ProviderConfig, ReadingErrors) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  // An empty `p:` is taken as an empty mapping and fails for lack of `kind`, while `p: ~` has the
  // wrong type. Enumerations compare the text as written, so case matters and `~` is just an
  // unknown variant. Missing and duplicate fields are reported at the start of the mapping (column
  // 16 in the one-line rows), a bad value at the value itself.
  const Case cases[] = {
      {"providers:\n  p:\nmodels:\n", "providers.p: missing field `kind` at line 2 column 5"},
      {"providers:\n  p: ~\nmodels:\n",
       "providers.p: invalid type: unit value, expected struct ProviderConfig at line 2 column 6"},
      {"providers:\n  p: [openai]\nmodels:\n",
       "providers.p: invalid type: sequence, expected struct ProviderConfig at line 2 column 6"},
      {"providers:\n  openai: {kind: Anthropic}\nmodels:\n",
       "providers.openai.kind: unknown variant `Anthropic`, expected one of `anthropic`, `openai`, `azure` at line 2 "
       "column 18"},
      {"providers: {p: {kind: openai, api: ~}}\nmodels:\n",
       "providers.p.api: unknown variant `~`, expected `chat` or `responses` at line 1 column 36"},
      {"providers: {p: {kind: openai, api: }}\nmodels:\n",
       "providers.p.api: unknown variant ``, expected `chat` or `responses` at line 1 column 36"},
      {"providers: {p: {kind: openai, auth: Bearer}}\nmodels:\n",
       "providers.p.auth: unknown variant `Bearer`, expected `bearer` or `api_key` at line 1 column 37"},
      {"providers: {p: {kind: openai, timeout_secs: ~}}\nmodels:\n",
       "providers.p.timeout_secs: invalid type: unit value, expected u64 at line 1 column 45"},
      {"providers: {p: {kind: openai, timeout_secs: '5'}}\nmodels:\n",
       "providers.p.timeout_secs: invalid type: string \"5\", expected u64 at line 1 column 45"},
      {"providers: {p: {kind: openai, kind: azure}}\nmodels:\n",
       "providers.p: duplicate field `kind` at line 1 column 16"},
      {"providers: {p: {Kind: openai}}\nmodels:\n", "providers.p: missing field `kind` at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(providers_parse_error(c.yaml), c.message) << c.yaml;
}

TEST(ProviderConfig, NullAuthIsNoneAndLaterEntryWins) {
  // `auth` is optional, so all three ways of writing null leave it unset. `api` is an enumeration
  // with a default, and there the same `~` is an error.
  for (std::string_view body : {"{kind: azure, auth: ~}", "{kind: azure, auth: null}", "{kind: azure, auth: }"}) {
    auto p = provider(body);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->auth, std::nullopt) << body;
  }
  // A repeated provider name is no error and the later entry replaces the earlier one. A repeated
  // field inside one provider, such as `kind`, is rejected as a duplicate.
  auto r = parse_config("providers:\n  p: {kind: openai}\n  p: {kind: anthropic}\nmodels:\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->providers.size(), 1u);
  EXPECT_EQ(r->providers.at("p").kind, ProviderKind::Anthropic);
}

TEST(ProviderConfig, NoneMeansTheKindsDefault) {
  struct Case {
    ProviderConfig p;
    std::optional<std::string> key_env;
    std::optional<std::string> url;
    AuthStyle auth;
  };
  // Takes just the four fields the accessors are tested with and leaves the others at their
  // defaults.
  auto make = [](ProviderKind kind, std::optional<std::string> env, std::optional<std::string> url,
                 std::optional<AuthStyle> auth) {
    ProviderConfig p;
    p.kind = kind;
    p.api_key_env = std::move(env);
    p.base_url = std::move(url);
    p.auth = auth;
    return p;
  };
  const Case cases[] = {
      {make(ProviderKind::Anthropic, {}, {}, {}), "ANTHROPIC_API_KEY", "https://api.anthropic.com", AuthStyle::Bearer},
      {make(ProviderKind::OpenAi, {}, {}, {}), std::nullopt, "https://api.openai.com/v1", AuthStyle::Bearer},
      {make(ProviderKind::Azure, {}, {}, {}), std::nullopt, std::nullopt, AuthStyle::ApiKey},
      {make(ProviderKind::Azure, "K", "https://r.example//", AuthStyle::Bearer), "K", "https://r.example",
       AuthStyle::Bearer},
      {make(ProviderKind::OpenAi, "K", "http://h:1/v1/", AuthStyle::ApiKey), "K", "http://h:1/v1", AuthStyle::ApiKey},
      {make(ProviderKind::Anthropic, "MY_KEY", "/", {}), "MY_KEY", "", AuthStyle::Bearer},
  };
  for (const auto& c : cases) {
    // Adds the record to the failure messages of the three checks below, which would not otherwise
    // tell which row they belong to.
    SCOPED_TRACE(dump(c.p));
    EXPECT_EQ(c.p.key_env(), c.key_env);
    EXPECT_EQ(c.p.effective_base_url(), c.url);
    EXPECT_EQ(c.p.effective_auth(), c.auth);
  }
}

TEST(ModelConfig, Defaults) {
  EXPECT_EQ(dump(ModelConfig{}),
            "name= kind=chat provider= model= tier=fast context_window=0 max_output=8192 cost=0/0 tags=[] "
            "thinking=none effort=none allow_sampling=false server_fallbacks=false timeout_secs=none "
            "max_concurrency=none routable=true");
  // Gives only the five required keys. The struct also has defaults for tier (fast) and
  // context_window (0), but a file must name both, as the reading errors further down show.
  auto m = model(std::string(kMinimalModel) + "}");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(dump(*m),
            "name=m kind=chat provider=p model=x tier=fast context_window=1000 max_output=8192 cost=0/0 tags=[] "
            "thinking=none effort=none allow_sampling=false server_fallbacks=false timeout_secs=none "
            "max_concurrency=none routable=true");
}

TEST(ModelConfig, EveryKey) {
  // Holds the largest values accepted: 4294967295 is the u32 maximum, 2^32 - 1, and
  // 2305843009213693951 is 2^61 - 1, the bound for max_concurrency. One more in either is an
  // error, checked further down. A max_output of 0 is kept as 0 and not replaced by the default
  // 8192. The integer cost 3 is read as a floating-point number and prints without a fraction.
  auto m = model(
      "{name: big, kind: embedding, provider: anth, model: claude-x, tier: reasoning, context_window: 4294967295, "
      "max_output: 0, cost: {input: 3, output: 15.5}, tags: [a, b], thinking: false, effort: high, "
      "allow_sampling: true, server_fallbacks: true, timeout_secs: 30, max_concurrency: 2305843009213693951, "
      "routable: false}");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(dump(*m),
            "name=big kind=embedding provider=anth model=claude-x tier=reasoning context_window=4294967295 "
            "max_output=0 cost=3/15.5 tags=[a,b] thinking=false effort=\"high\" allow_sampling=true "
            "server_fallbacks=true timeout_secs=30 max_concurrency=2305843009213693951 routable=false");
}

TEST(ModelConfig, MissingTierOfSecondModel) {
  const std::string yaml =
      "providers:\n"
      "  p: {kind: openai}\n"
      "models:\n"
      "  - name: a\n"
      "    provider: p\n"
      "    model: x\n"
      "    tier: fast\n"
      "    context_window: 1000\n"
      "  - name: b\n"
      "    provider: p\n"
      "    model: y\n"
      "    context_window: 1000\n";
  // The index is zero-based, so the second model is models[1]. The position is where that model's
  // mapping begins, at its `name` key, since a missing key has no place of its own.
  EXPECT_EQ(providers_parse_error(yaml), "models[1]: missing field `tier` at line 9 column 5");
}

TEST(ModelConfig, ReadingErrors) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Copied to a std::string because the rows join it to literals with +.
  const std::string m(kMinimalModel);
  // With several required keys absent, only the first in the order name, provider, model, tier,
  // context_window is reported: `{name: a, provider: p}` complains of `model` alone. A number too
  // large for its field is an invalid value, a negative one an invalid type. The minimal text is
  // 65 characters long and starts at column 10, so in `, kind: ~` the value falls on column 83. A
  // change to that text shifts these columns.
  const Case cases[] = {
      {"{}", "models[0]: missing field `name` at line 2 column 10"},
      {"{name: a, provider: p}", "models[0]: missing field `model` at line 2 column 10"},
      {"{Name: a, provider: p, model: x, tier: fast, context_window: 1}",
       "models[0]: missing field `name` at line 2 column 10"},
      {"{name: a, provider: p, model: x, context_window: 1}", "models[0]: missing field `tier` at line 2 column 10"},
      {"{name: a, provider: p, model: x, tier: fast}",
       "models[0]: missing field `context_window` at line 2 column 10"},
      {"~", "models[0]: invalid type: unit value, expected struct ModelConfig at line 2 column 10"},
      {"{name: a, provider: p, model: x, tier: fast, context_window: 4294967296}",
       "models[0].context_window: invalid value: integer `4294967296`, expected u32 at line 2 column 71"},
      {m + ", max_output: 4294967296}",
       "models[0].max_output: invalid value: integer `4294967296`, expected u32 at line 2 column 89"},
      {m + ", max_output: -1}",
       "models[0].max_output: invalid type: integer `-1`, expected u32 at line 2 column 89"},
      {m + ", tier: fast}", "models[0]: duplicate field `tier` at line 2 column 10"},
      {"{name: a, provider: p, model: x, tier: Fast, context_window: 1}",
       "models[0].tier: unknown variant `Fast`, expected one of `fast`, `balanced`, `reasoning` at line 2 column 49"},
      {m + ", kind: ~}", "models[0].kind: unknown variant `~`, expected `chat` or `embedding` at line 2 column 83"},
      {m + ", cost: {input: 3}}", "models[0].cost: missing field `output` at line 2 column 83"},
      {m + ", cost: ~}", "models[0].cost: invalid type: unit value, expected struct Cost at line 2 column 83"},
      {m + ", cost: {input: '3', output: 1}}",
       "models[0].cost.input: invalid type: string \"3\", expected f64 at line 2 column 91"},
      {m + ", routable: yes}",
       "models[0].routable: invalid type: string \"yes\", expected a boolean at line 2 column 87"},
      {m + ", tags: ~}", "models[0].tags: invalid type: unit value, expected a sequence at line 2 column 83"},
      {m + ", max_concurrency: -1}",
       "models[0].max_concurrency: invalid type: integer `-1`, expected usize at line 2 column 94"},
      {m + ", max_concurrency: 2305843009213693952}",
       "models[0].max_concurrency: invalid value: integer `2305843009213693952`, expected usize at most "
       "2305843009213693951 at line 2 column 94"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(providers_parse_error("providers:\nmodels: [" + c.body + "]\n"), c.message) << c.body;
  }
}

TEST(ModelConfig, OptionalAndEmptyValues) {
  const std::string m(kMinimalModel);
  // The optional keys accept `~`, `null`, `NULL` and nothing at all as unset. `tags` is a list and
  // not optional: left empty it gives an empty list, but `tags: ~` is an error, as in the table
  // above.
  auto nulls = model(m + ", thinking: ~, effort: null, timeout_secs: , max_concurrency: NULL, tags: }");
  ASSERT_TRUE(nulls.ok()) << nulls.error().message();
  // Compares whole records, so a null that changed any compared field would be caught, not just
  // the ones named here.
  EXPECT_EQ(*nulls, *model(m + "}"));

  // The model also lacks provider, model, tier and context_window, yet the error is about
  // `cost.input`. Nested values are read as they are met, before the check for the model's own
  // missing keys.
  auto empty_cost = parse_config("providers:\nmodels:\n  - name: a\n    cost:\n");
  ASSERT_FALSE(empty_cost.ok());
  EXPECT_EQ(empty_cost.error().message(), "models[0].cost: missing field `input` at line 4 column 10");

  // Text fields take a plain scalar exactly as written, so 0123 keeps its zero, and `~` and `true`
  // are ordinary strings. The number field accepts a sign before a hexadecimal value: +0x10 is 16.
  auto plain_texts = model("{name: 0123, provider: ~, model: true, tier: balanced, context_window: +0x10}");
  ASSERT_TRUE(plain_texts.ok()) << plain_texts.error().message();
  EXPECT_EQ(plain_texts->name, "0123");
  EXPECT_EQ(plain_texts->provider, "~");
  EXPECT_EQ(plain_texts->model, "true");
  EXPECT_EQ(plain_texts->context_window, 16u);
}

TEST(ModelConfig, CountsAsRules) {
  ModelConfig m;
  // Unset means no limit. A limit of 0 is raised to 1, so the result is never a limit that lets no
  // call through.
  EXPECT_EQ(m.concurrency_limit(), std::nullopt);
  m.max_concurrency = 0;
  EXPECT_EQ(m.concurrency_limit(), 1u);
  m.max_concurrency = 7;
  EXPECT_EQ(m.concurrency_limit(), 7u);

  // The argument is the fallback used while the model has no timeout of its own. Once set, the
  // model's value replaces it, even when it is shorter.
  EXPECT_EQ(m.call_timeout_secs(60), 60u);
  m.timeout_secs = 5;
  EXPECT_EQ(m.call_timeout_secs(60), 5u);

  struct Thinking {
    std::optional<bool> thinking;
    std::string model;
    bool requested;
  };
  // With `thinking` unset, the answer depends on the model's name: one containing "haiku", in any
  // letter case and at any place, does not request it. An explicit true or false overrides the
  // name.
  const Thinking cases[] = {
      {std::nullopt, "claude-sonnet", true}, {std::nullopt, "claude-3-HAIKU", false},
      {std::nullopt, "Haiku-x", false},      {true, "claude-haiku", true},
      {false, "claude-opus", false},
  };
  for (const auto& c : cases) {
    m.thinking = c.thinking;
    m.model = c.model;
    EXPECT_EQ(m.thinking_requested(), c.requested) << c.model;
  }

  // Prices are per million tokens, input first: 3 * 1 + 15 * 2 = 33. The outer parentheses are
  // needed because the macro would otherwise split its arguments at the comma inside the braces.
  EXPECT_EQ((Cost{3, 15}).usd(1000000, 2000000), 33.0);
  EXPECT_EQ((Cost{}).usd(123, 456), 0.0);
}

}  // namespace
}  // namespace zelph
