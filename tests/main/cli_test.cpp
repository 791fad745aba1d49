// The command line, through the real binary and through the parser.
#include "main/cli.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "support/process.hpp"

namespace zelph {
namespace {

using test::run_zelphgw;

// Puts the program name in front, since the parser expects a whole argv, and catches both streams
// in strings. `args` is taken by value, so a caller's vector keeps its own first element and can
// be changed and parsed again. `out` and `err` may be null when a test does not look at that text.
// On a refused command line the outcome holds no `cli`, so check it before dereferencing.
cli::ParseOutcome parse(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
  args.insert(args.begin(), "zelphgw");
  std::ostringstream o, e;
  auto r = cli::parse_cli(args, o, e);
  if (out) *out = o.str();
  if (err) *err = e.str();
  return r;
}

// Starts the real binary once per row, which covers what `parse` cannot: the exit status of the
// process and the stream the text lands on. Each row is a request for help or the version, or a
// usage error, so no command is carried out; a new row should keep to that, since a valid `serve`
// line would not be a parse-only case.
TEST(CliBinary, StatusMatrix) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool text_on_stdout;  // otherwise on stderr
  };
  const Case cases[] = {
      {{}, 2, false},
      {{"--help"}, 0, true},
      {{"help"}, 0, true},
      {{"help", "serve"}, 0, true},
      {{"serve", "--help"}, 0, true},
      {{"export-models", "--help"}, 0, true},
      {{"--version"}, 0, true},
      {{"frobnicate"}, 2, false},
      {{"-c", "x.yaml"}, 2, false},
      {{"serve", "--port", "65536"}, 2, false},
      {{"serve", "--port", "-1"}, 2, false},
      {{"ask", "q", "--stream", "--stream"}, 2, false},
      {{"ask", "q", "--stream=true"}, 2, false},
      {{"serve", "--host", "a", "--host", "b"}, 2, false},
      {{"route"}, 2, false},
      {{"route", "q", "--scores", "x"}, 2, false},
      {{"export-models"}, 2, false},
      {{"export-models", "--out", "m.json"}, 2, false},
      {{"augment", "--out", "a.jsonl"}, 2, false},
      {{"check", "--json"}, 2, false},
      {{"serve", "--version"}, 2, false},
      {{"eval", "f.jsonl", "--show", "-1"}, 2, false},
      {{"route", "q", "--scores", ""}, 2, false},
  };
  for (const auto& c : cases) {
    auto r = run_zelphgw(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined << "\nstdout: " << r.out << "\nstderr: " << r.err;
    // Asked-for help goes to stdout and leaves stderr empty, so it can be piped. For a refusal
    // only stderr is checked.
    if (c.text_on_stdout) {
      EXPECT_FALSE(r.out.empty()) << joined;
      EXPECT_TRUE(r.err.empty()) << joined << r.err;
    } else {
      EXPECT_FALSE(r.err.empty()) << joined;
      // The search is case-sensitive: the parser's own messages begin with a lowercase "error: ",
      // so a capital one would mean the failure was reported some other way.
      EXPECT_EQ(r.err.find("Error: "), std::string::npos) << joined;
    }
  }
}

// A word in the subcommand's place that names none is named in the error;
// a command line with no such word still says that a subcommand is missing.
TEST(CliParse, UnknownSubcommandIsNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Compared as the whole of stderr, blank line included, so any change to the wording or the
  // spacing fails here.
  const std::string unknown = "error: unrecognized subcommand 'nosuch'\n\nFor more information, try '--help'.\n";
  // To find the word in the subcommand's place the parser must step over options together with
  // their values: "x.yaml" after `-c` is a value, while `--config=x.yaml` carries its value in one
  // argument. Of "nosuch q" only the first word is named.
  const Case cases[] = {
      {{"nosuch"}, unknown},
      {{"-c", "x.yaml", "nosuch"}, unknown},
      {{"--config=x.yaml", "nosuch", "q"}, unknown},
      {{"--config", "serve", "nosuch"}, unknown},  // "serve" is the path here
      {{"-c", "x.yaml"}, "error: A subcommand is required\n\nFor more information, try '--help'.\n"},
  };
  for (const Case& c : cases) {
    std::string err;
    auto r = parse(c.args, nullptr, &err);
    EXPECT_FALSE(r.cli);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(err, c.err) << c.args.back();
  }
}

TEST(CliBinary, VersionAndHelpTexts) {
  auto v = run_zelphgw({"--version"});
  EXPECT_EQ(v.out, "zelphgw 0.1.1\n");
  auto h = run_zelphgw({"--help"});
  EXPECT_NE(h.out.find("The LLM gateway that learns to skip the LLM"), std::string::npos);
  EXPECT_NE(h.out.find("Path to the YAML config"), std::string::npos);
  // Subcommands listed in their order.
  size_t prev = 0;
  // Each search starts at the previous hit, so a name listed too early is not found. The newline
  // and two spaces tie the match to the start of a list entry: "eval" does not match inside
  // "decide-eval", nor in running prose. After one miss `prev` is npos and the names that follow
  // fail too, so read the first failure.
  for (const char* name : {"serve", "route", "ask", "check", "mine", "label", "export-models", "decide-eval",
                           "augment", "warm", "eval"}) {
    size_t at = h.out.find(std::string("\n  ") + name, prev);
    EXPECT_NE(at, std::string::npos) << name;
    prev = at;
  }
  auto e = run_zelphgw({"eval", "--help"});
  EXPECT_NE(e.out.find("Exit non-zero if tier accuracy is below this (0-100)"), std::string::npos);
  // The default of the accuracy option must be shown; the range "(0-100)" in its description does
  // not contain these digits.
  EXPECT_NE(e.out.find("99"), std::string::npos);
  // With no arguments the same help text is written, but to stderr, as it accompanies a failing
  // status.
  auto none = run_zelphgw({});
  EXPECT_NE(none.err.find("The LLM gateway that learns to skip the LLM"), std::string::npos);
}

TEST(CliBinary, HelpSubcommandWithoutTopicPrintsTheProgramHelp) {
  auto top = run_zelphgw({"--help"});
  auto help = run_zelphgw({"help"});
  EXPECT_EQ(help.status, 0);
  // Compared with the other spelling's output rather than with fixed text, so the help may be
  // reworded freely as long as both spellings agree.
  EXPECT_EQ(help.out, top.out);
  EXPECT_EQ(run_zelphgw({"help", "eval"}).out, run_zelphgw({"eval", "--help"}).out);
}

TEST(CliParse, DefaultsOfEachCommand) {
  auto serve = parse({"serve"});
  ASSERT_TRUE(serve.cli);
  EXPECT_EQ(serve.cli->config, "zelphgw.yaml");
  // A reference is fine here because `serve` is a named outcome that outlives it.
  auto& s = std::get<cli::Serve>(serve.cli->command);
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.port, 4000);

  EXPECT_EQ(std::get<cli::Serve>(parse({"serve", "-p", "8080"}).cli->command).port, 8080);
  EXPECT_EQ(std::get<cli::Serve>(parse({"serve", "--port", "8080"}).cli->command).port, 8080);

  // `auto` copies the command out before the temporary outcome is destroyed at the end of the
  // statement; `auto&` would dangle. `std::get` throws if the parser chose another command, which
  // also fails the test.
  auto ask = std::get<cli::Ask>(parse({"ask", "q"}).cli->command);
  EXPECT_EQ(ask.question, "q");
  EXPECT_TRUE(ask.context.empty());
  EXPECT_TRUE(ask.tags.empty());
  EXPECT_FALSE(ask.prompt);
  EXPECT_FALSE(ask.stream);
  EXPECT_TRUE(std::get<cli::Ask>(parse({"ask", "q", "--stream"}).cli->command).stream);

  auto mine = std::get<cli::Mine>(parse({"mine"}).cli->command);
  EXPECT_EQ(mine.since_hours, 24u);
  EXPECT_FALSE(mine.apply);
  EXPECT_FALSE(mine.json);
  EXPECT_FALSE(mine.report);
  EXPECT_FALSE(mine.export_decisions);

  auto ev = std::get<cli::Eval>(parse({"eval", "f.jsonl"}).cli->command);
  EXPECT_EQ(ev.min_accuracy, 99.0);
  EXPECT_EQ(ev.show, 25u);
  auto de = std::get<cli::DecideEval>(parse({"decide-eval", "f.jsonl"}).cli->command);
  EXPECT_EQ(de.show, 15u);
  EXPECT_EQ(de.task, "plan");
  auto warm = std::get<cli::Warm>(parse({"warm", "f.jsonl"}).cli->command);
  EXPECT_FALSE(warm.replay);
  EXPECT_EQ(warm.concurrency, 8u);
  auto label = std::get<cli::Label>(parse({"label", "f.jsonl"}).cli->command);
  EXPECT_EQ(label.concurrency, 4u);
  EXPECT_EQ(label.task, "plan");
  EXPECT_EQ(std::get<cli::Label>(parse({"label", "f.jsonl", "--task", "foo"}).cli->command).task, "foo");
  auto aug = std::get<cli::Augment>(parse({"augment", "a.jsonl"}).cli->command);
  // The output path is a positional argument here and for export-models; the status matrix expects
  // `--out` to be refused for both.
  EXPECT_EQ(aug.out, "a.jsonl");
  EXPECT_EQ(aug.per_op, 30u);
  EXPECT_EQ(std::get<cli::ExportModels>(parse({"export-models", "models.json"}).cli->command).out, "models.json");
}

TEST(CliParse, ListsSplitAtCommasAndAccumulate) {
  auto r = std::get<cli::Route>(
      parse({"route", "q", "--scores", "0.9,0.4", "--scores", "0.2", "--tags", "a,b"}).cli->command);
  EXPECT_EQ(r.question, "q");
  // Values come in command-line order across repeated options: "0.9,0.4" gives two, then "0.2" is
  // appended.
  EXPECT_EQ(r.scores, (std::vector<double>{0.9, 0.4, 0.2}));
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  // Only list values are split: a question with commas stays whole.
  auto a = std::get<cli::Ask>(parse({"ask", "a,b", "--prompt", "p,q", "--context", "x,y"}).cli->command);
  EXPECT_EQ(a.question, "a,b");
  EXPECT_EQ(*a.prompt, "p,q");
  EXPECT_EQ(a.context, (std::vector<std::string>{"x", "y"}));
}

// A value with n commas gives n + 1 pieces, empty ones included: "," gives two empty pieces, and
// "x" from the next option makes three. An empty value is one empty piece, not an empty list.
TEST(CliParse, ListPiecesKeepEmptyOnes) {
  struct Case {
    std::vector<std::string> tags;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"a,,b"}, {"a", "", "b"}},
      {{""}, {""}},
      {{"a,"}, {"a", ""}},
      {{",", "x"}, {"", "", "x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"route", "q"};
    // Every value gets its own `--tags`, so a row with two values tests splitting and accumulating
    // together.
    for (const auto& t : c.tags) args.insert(args.end(), {"--tags", t});
    auto r = parse(args);
    ASSERT_TRUE(r.cli) << c.tags[0];
    EXPECT_EQ(std::get<cli::Route>(r.cli->command).tags, c.want) << c.tags[0];
    // The same arguments are turned into an `ask` line, to hold `--context` to the same splitting.
    // The swap goes by the text of the argument, so no row may use "--tags" as a value.
    args[0] = "ask";
    for (auto& a : args) {
      if (a == "--tags") a = "--context";
    }
    EXPECT_EQ(std::get<cli::Ask>(parse(args).cli->command).context, c.want) << c.tags[0];
  }
}

// Numbers are plain decimal text: unsigned options take digits only, in range
// for their type; floats take the usual decimal syntax. Anything else is a
// usage error, never a wrapped or reinterpreted value.
TEST(CliParse, NumericValuesOutsideTheirSyntaxAreUsageErrors) {
  // The rows sit just outside what is accepted: 18446744073709551616 is 2^64, one more than 64
  // bits hold, 65536 is one past the last port, and 1e400 is beyond a double. Number lists differ
  // from text lists: "0.9,,0.4" has an empty piece, which is no number, so the whole option is
  // refused.
  const std::vector<std::vector<std::string>> rejected = {
      {"eval", "f", "--show", "-1"},
      {"eval", "f", "--show", "18446744073709551616"},
      {"eval", "f", "--show", "0x10"},
      {"eval", "f", "--show", " 2"},
      {"eval", "f", "--show", "2 "},
      {"eval", "f", "--show", "+2"},
      {"eval", "f", "--show", ""},
      {"eval", "f", "--show", "1.0"},
      {"decide-eval", "f", "--show", "-1"},
      {"mine", "--since-hours", "-5"},
      {"mine", "--since-hours", "1e3"},
      {"label", "f", "--concurrency", "-2"},
      {"warm", "f", "--concurrency", "0x8"},
      {"augment", "a.jsonl", "--per-op", "-1"},
      {"serve", "-p", "0x10"},
      {"serve", "-p", " 80"},
      {"serve", "-p", "+80"},
      {"serve", "-p", "65536"},
      {"eval", "f", "--min-accuracy", "0x10"},
      {"eval", "f", "--min-accuracy", " 5"},
      {"eval", "f", "--min-accuracy", "inf"},
      {"eval", "f", "--min-accuracy", "nan"},
      {"eval", "f", "--min-accuracy", "1e400"},
      {"eval", "f", "--min-accuracy", ""},
      {"eval", "f", "--min-accuracy", "5%"},
      {"eval", "f", "--min-accuracy", "."},
      {"eval", "f", "--min-accuracy", "1e"},
      {"route", "q", "--scores", ""},
      {"route", "q", "--scores", "0.9,,0.4"},
      {"route", "q", "--scores", "0.9,"},
      {"route", "q", "--scores", "0x1p-2"},
      {"route", "q", "--scores", "0.5 "},
  };
  for (const auto& args : rejected) {
    std::string joined;
    // Brackets make spaces and empty arguments visible in the failure message.
    for (const auto& a : args) joined += "[" + a + "]";
    std::string err;
    auto r = parse(args, nullptr, &err);
    EXPECT_FALSE(r.cli) << joined;
    EXPECT_EQ(r.exit_code, 2) << joined;
    EXPECT_NE(err.find("error: "), std::string::npos) << joined << err;
  }
}

// A refused value is quoted briefly and escaped: an escape code reaches no
// terminal and a 100 KB value is not echoed whole.
TEST(CliParse, ARefusedValueIsQuotedBriefly) {
  // Three forms of quoting: a plain value in single quotes; one with a control character in double
  // quotes, with the character escaped; and a long one cut after 100 bytes, followed by an
  // ellipsis in UTF-8 and the full length in bytes.
  const struct {
    std::string value;
    std::string quoted;
  } cases[] = {
      {"80x", "invalid value '80x' for '--port <PORT>'"},
      {"\x1b[31m80", "invalid value \"\\u{1b}[31m80\" for '--port <PORT>'"},
      {std::string(100000, '8'), "invalid value \"" + std::string(100, '8') + "\xE2\x80\xA6\" (100000 bytes) for"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto r = parse({"serve", "--port", c.value}, nullptr, &err);
    EXPECT_FALSE(r.cli);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(err.find(c.quoted), std::string::npos) << err.substr(0, 500);
    // Bounds the whole message, so the long value cannot slip in elsewhere, outside the quoted
    // part checked above.
    EXPECT_LT(err.size(), 2000u);
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
  }
}

TEST(CliParse, NumericValuesInTheirSyntaxConvert) {
  // The largest accepted text, 18446744073709551615, equals this where size_t has 64 bits.
  const size_t max_size = std::numeric_limits<size_t>::max();
  auto show = [](std::vector<std::string> a) { return std::get<cli::Eval>(parse(a).cli->command).show; };
  EXPECT_EQ(show({"eval", "f", "--show", "0"}), 0u);
  EXPECT_EQ(show({"eval", "f", "--show", "010"}), 10u);  // decimal, not octal
  EXPECT_EQ(show({"eval", "f", "--show=7"}), 7u);
  EXPECT_EQ(show({"eval", "f", "--show", "18446744073709551615"}), max_size);
  EXPECT_EQ(std::get<cli::Mine>(parse({"mine", "--since-hours", "18446744073709551615"}).cli->command).since_hours,
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(std::get<cli::Serve>(parse({"serve", "-p", "65535"}).cli->command).port, 65535);
  EXPECT_EQ(std::get<cli::Serve>(parse({"serve", "-p", "0"}).cli->command).port, 0);
  // Zero is valid syntax, so the parser passes it on; code that uses the count has to deal with
  // it.
  EXPECT_EQ(std::get<cli::Warm>(parse({"warm", "f", "--concurrency", "0"}).cli->command).concurrency, 0u);
  EXPECT_EQ(std::get<cli::Augment>(parse({"augment", "a", "--per-op", "3"}).cli->command).per_op, 3u);

  // A leading minus is read as part of the value, not as an option, and the parser does not hold
  // the number to 0-100: "-1" converts. The comparison below is exact, so "1E-2" must give the
  // same double as the literal 0.01.
  const std::pair<std::string, double> floats[] = {
      {"99.5", 99.5}, {"-1", -1.0}, {"1e2", 100.0}, {".5", 0.5}, {"5.", 5.0}, {"+3", 3.0}, {"1E-2", 0.01},
  };
  for (const auto& [text, want] : floats) {
    auto r = parse({"eval", "f", "--min-accuracy", text});
    ASSERT_TRUE(r.cli) << text;
    EXPECT_EQ(std::get<cli::Eval>(r.cli->command).min_accuracy, want) << text;
  }
  // The leading minus must not make the list look like an option either.
  EXPECT_EQ(std::get<cli::Route>(parse({"route", "q", "--scores", "-0.5,1e-3"}).cli->command).scores,
            (std::vector<double>{-0.5, 1e-3}));
}

TEST(CliParse, ConfigBeforeOrAfterSubcommand) {
  EXPECT_EQ(parse({"-c", "a.yaml", "serve"}).cli->config, "a.yaml");
  EXPECT_EQ(parse({"serve", "-c", "b.yaml"}).cli->config, "b.yaml");
  EXPECT_EQ(parse({"check", "--config", "other.yaml"}).cli->config, "other.yaml");
}

}  // namespace
}  // namespace zelph
