/*
 * Turns the command line into one typed command, or into a message and an exit code. `build` binds
 * every option to a field of a `Raw`, the CLI11 parser fills those fields mostly as text, and
 * `parse_cli` converts the fields of the chosen subcommand into the matching command type. Checks
 * the parser does not make run around it: argument encoding and flags with values before, repeated
 * options after. Help and version text that was asked for goes to `out` with code 0; usage errors
 * go to `err` with code 2. The order in which `build` registers subcommands is shared state,
 * because the final switch selects by position.
 */
#include "main/cli.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstring>
#include <limits>
#include <ostream>
#include <system_error>
#include <type_traits>

#include "util/json_debug.hpp"
#include "util/text.hpp"

namespace zelph::cli {

namespace {

// Raw option storage for one parse; converted into `Cli` afterwards. Numbers
// and list occurrences are kept as given and converted by the rules below,
// not by the parser (which would take "0x10", " 2" or "-1").
struct Raw {
  std::string config = "zelphgw.yaml";
  // serve
  std::string host = "0.0.0.0";
  std::string port = "4000";
  // route / ask: one entry per occurrence, split at commas after the parse
  std::string question;
  // Stays text until `Conversion::float_list`, so a bad piece can be quoted in the error exactly
  // as typed.
  std::vector<std::string> scores;
  std::vector<std::string> tags;
  std::vector<std::string> context;
  std::optional<std::string> prompt;
  bool stream = false;
  // mine
  std::string since_hours = "24";
  bool apply = false;
  std::optional<std::string> report;
  bool json = false;
  // Left unset when the option is absent, so the command can tell "not asked for" from a given
  // path.
  std::optional<std::string> export_decisions;
  // label / decide-eval / warm / eval / export-models / augment
  std::string file;
  // `label` and `warm` both have a `--concurrency`, but with defaults 4 and 8. Each default lives
  // in the field bound to the option, so the two cannot share one; the same holds for the two
  // `--show` fields.
  std::string label_concurrency = "4";
  std::string warm_concurrency = "8";
  std::optional<std::string> out;
  std::string out_positional;
  std::string task = "plan";
  std::optional<std::string> teacher_model;
  std::string decide_show = "15";
  std::string eval_show = "25";
  std::string per_op = "30";
  std::optional<std::string> model;
  bool replay = false;
  std::string min_accuracy = "99";
  // the help subcommand
  std::string help_topic;
};

CLI::Option* text_opt(CLI::App* app, const std::string& name, std::string& target, const std::string& value_name,
                      const std::string& help = "") {
  return app->add_option(name, target, help)->type_name(value_name);
}

CLI::Option* opt_text(CLI::App* app, const std::string& name, std::optional<std::string>& target,
                      const std::string& value_name, const std::string& help = "") {
  return app->add_option(name, target, help)->type_name(value_name);
}

CLI::Option* flag(CLI::App* app, const std::string& name, bool& target, const std::string& help = "") {
  auto* o = app->add_flag(name, target, help);
  // Makes the parser refuse `--stream=false`. A value equal to what the flag would set anyway
  // still passes here, which is why `parse_cli` scans for `--stream=` and its like before parsing.
  o->disable_flag_override();
  // A flag given twice is a parse error instead of being folded into one.
  o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return o;
}

// A list option: each occurrence takes one value, kept whole here and split
// at commas by `split_list` after the parse.
CLI::Option* list_opt(CLI::App* app, const std::string& name, std::vector<std::string>& target,
                      const std::string& value_name, const std::string& help = "") {
  auto* o = app->add_option(name, target, help);
  // One value per occurrence keeps a following word free for the positional: in `route --tags a
  // why`, `why` is the question and not a second tag. The large upper limit lets the option be
  // repeated, and also exempts it from `single_valued_repeated`.
  o->type_name(value_name)->allow_extra_args(false)->expected(1, CLI::detail::expected_max_vector_size);
  o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return o;
}

// The options hold references into `raw`, so `raw` must outlive every use of `app`. The pointers
// put into `subs` are owned by `app`.
void build(CLI::App& app, Raw& raw, std::vector<CLI::App*>& subs) {
  app.description(std::string(kAbout));
  app.name(std::string(kProgramName));
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kVersion));
  app.require_subcommand(1);
  // Must precede the options and subcommands below, which copy these defaults when they are
  // created. It makes the help text show the initial values of `Raw`, such as 4000 for the port.
  app.option_defaults()->always_capture_default();
  app.add_option("-c,--config", raw.config, "Path to the YAML config")->type_name("CONFIG");

  auto add_sub = [&](std::string_view name, const std::string& about) {
    auto* s = app.add_subcommand(std::string(name), about);
    // Hands options the subcommand does not know to the top level, so `serve -c other.yaml` works
    // as well as `-c other.yaml serve`. It also lets `--version` through after a subcommand, which
    // `parse_cli` has to refuse itself.
    s->fallthrough();
    // The position in `subs` is the case number in `parse_cli`: `serve` is 0, `route` is 1, and so
    // on to `eval` at 10. Adding or moving a subcommand means renumbering that switch.
    subs.push_back(s);
    return s;
  };

  auto* serve = add_sub("serve", "Run the HTTP server");
  text_opt(serve, "--host", raw.host, "HOST");
  serve->add_option("-p,--port", raw.port)->type_name("PORT");

  auto* route = add_sub("route", "Explain where a question would go. No network calls");
  route->add_option("question", raw.question)->type_name("QUESTION")->required();
  list_opt(route, "--scores", raw.scores, "SCORES",
           "Retrieval scores of the chunks you would pass, e.g. --scores 0.9,0.4");
  list_opt(route, "--tags", raw.tags, "TAGS");

  auto* ask = add_sub("ask", "Route and answer a question");
  ask->add_option("question", raw.question)->type_name("QUESTION")->required();
  list_opt(ask, "--context", raw.context, "CONTEXT", "Files whose contents are passed as retrieved context");
  list_opt(ask, "--tags", raw.tags, "TAGS");
  opt_text(ask, "--prompt", raw.prompt, "PROMPT");
  flag(ask, "--stream", raw.stream);

  add_sub("check", "Validate the config and list models and prompts");

  auto* mine = add_sub("mine",
                       "Overnight miner: read the trace store, learn from clean turns, quarantine failing routes, "
                       "measure every lane and model, propose vocabulary and tuning, write a report");
  mine->add_option("--since-hours", raw.since_hours)->type_name("SINCE_HOURS");
  flag(mine, "--apply", raw.apply, "Write tuning, apply quarantines, prune by retention, persist routes");
  opt_text(mine, "--report", raw.report, "REPORT", "Markdown report path (stdout when omitted)");
  flag(mine, "--json", raw.json, "Print the report as JSON instead of markdown");
  opt_text(mine, "--export-decisions", raw.export_decisions, "EXPORT_DECISIONS",
           "Also write decision-engine training rows (question + the slow path's decision) here");

  auto* label = add_sub(
      "label",
      "Label questions for training zelphgw's own decision model. Lines with a \"label\" are recorded as given; "
      "lines with only a \"question\" are labelled by the teacher (the generative planner): decision only, "
      "validated against the catalog, nothing executed. A given label counts for its line's \"task\" "
      "(\"plan\" when absent): with --task skill a labelled line needs \"task\":\"skill\", or it is skipped");
  label->add_option("file", raw.file)->type_name("FILE")->required();
  label->add_option("--concurrency", raw.label_concurrency)->type_name("CONCURRENCY");
  opt_text(label, "--out", raw.out, "OUT",
           "Write {\"question\",\"label\"} lines here instead of recording training labels (to build an "
           "evaluation set labelled by the teacher)");
  text_opt(label, "--task", raw.task, "TASK",
           "What the teacher labels unlabelled lines for: `plan` (catalog operation) or `skill` (which skill file "
           "the question needs)");
  opt_text(label, "--teacher-model", raw.teacher_model, "TEACHER_MODEL",
           "Teacher model for `--task skill`; defaults to the planner model, else the first model");

  auto* exp = add_sub("export-models",
                      "Write the decision models in use (plan, tool, skill) to one JSON file. Ship it and point "
                      "`decisions.models_file` at it; no trace store is needed to serve");
  exp->add_option("out", raw.out_positional)->type_name("OUT")->required();

  auto* de = add_sub("decide-eval",
                     "Evaluate zelphgw's own decision model on labelled questions ({\"question\",\"label\"}): "
                     "accuracy, coverage, wrong decisions and decision time. Offline; no models called");
  de->add_option("file", raw.file)->type_name("FILE")->required();
  de->add_option("--show", raw.decide_show)->type_name("SHOW");
  text_opt(de, "--task", raw.task, "TASK", "`plan` (catalog operations) or `skill` (skill routing)");

  auto* aug = add_sub("augment",
                      "Generate varied training questions for the planner catalog with a generative model: many "
                      "phrasings per operation, plus questions none of them should answer. Write them as JSONL, "
                      "then run `label` so the planner (the teacher) labels them");
  aug->add_option("out", raw.out_positional, "Output JSONL (one {\"question\": ...} per line)")
      ->type_name("OUT")
      ->required();
  aug->add_option("--per-op", raw.per_op, "Questions to request per operation (and for the negatives)")
      ->type_name("PER_OP");
  opt_text(aug, "--model", raw.model, "MODEL", "Generator model; defaults to planner.model");

  auto* warm = add_sub(
      "warm",
      "Offline training. Ingest completed turns from a JSONL log (question, tool, arguments, tool_result, "
      "answer...) into the learned-route memory: no model calls. With --replay, lines that carry only a question "
      "are run through the planner model and, when a tool_result is present, the result hop as well. "
      "\"arguments\" is JSON text: a string holding the call's arguments object, e.g. \"{\\\"id\\\":7}\"");
  warm->add_option("file", raw.file)->type_name("FILE")->required();
  flag(warm, "--replay", raw.replay);
  warm->add_option("--concurrency", raw.warm_concurrency)->type_name("CONCURRENCY");

  auto* ev = add_sub("eval",
                     "Routing-accuracy evaluation over a labelled JSONL file. Offline: no model calls. Each line: "
                     "{\"question\", \"expected_intent\", \"expected_tier\", \"scores\": [..], \"tags\": [..], "
                     "\"tools\": [..]}");
  ev->add_option("file", raw.file)->type_name("FILE")->required();
  ev->add_option("--min-accuracy", raw.min_accuracy, "Exit non-zero if tier accuracy is below this (0-100)")
      ->type_name("MIN_ACCURACY");
  ev->add_option("--show", raw.eval_show, "Print up to this many mismatches")->type_name("SHOW");

  // The parser has no help subcommand of its own.
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("command", raw.help_topic)->type_name("COMMAND");
}

// Exactly plain decimal digits whose value fits T: no sign, blank, base
// prefix, fraction or exponent.
template <typename T>
std::optional<T> decimal_unsigned(std::string_view s) {
  static_assert(std::is_unsigned_v<T>, "a sign would be accepted");
  T value{};
  const char* end = s.data() + s.size();
  auto [stop, ec] = std::from_chars(s.data(), end, value);
  // Both tests are needed: "70000" as a 16-bit value sets `ec`, while "80a" converts to 80 without
  // an error and is refused only because `stop` is short of the end. Empty text sets `ec` too.
  if (ec != std::errc{} || stop != end) return std::nullopt;
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal float: an optional sign, digits with at most one decimal point
// (at least one digit), an optional exponent. No blanks, hexadecimal forms,
// "inf" or "nan"; a value a double cannot hold (1e400, 1e-400) is refused.
std::optional<double> decimal_float(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t n = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++n;
    return n;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Counts the digits on both sides of the point together, so "5." and ".5" pass while "." and "-"
  // do not.
  if (mantissa == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // `front` is valid because the mantissa check has already required a digit, so the text is not
  // empty.
  if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no plus sign
  double value = 0;
  const char* end = s.data() + s.size();
  auto [stop, ec] = std::from_chars(s.data(), end, value, std::chars_format::general);
  if (ec != std::errc{} || stop != end) return std::nullopt;
  return value;
}

// Every occurrence of a list option split at each comma, in command-line
// order; empty pieces are kept ("a,,b" is three pieces, "" is one).
std::vector<std::string> split_list(const std::vector<std::string>& occurrences) {
  std::vector<std::string> pieces;
  for (const auto& value : occurrences) {
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      pieces.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return pieces;
}

// Converts the kept option texts of the chosen subcommand; remembers the
// first value refused, worded as a usage error.
struct Conversion {
  // Once set, the values returned so far may include placeholder zeros, so the command built from
  // them must be dropped.
  std::optional<std::string> error;

  template <typename T>
  T unsigned_value(std::string_view option, const std::string& value) {
    // On refusal the 0 returned below only lets the command finish building; `error` is what tells
    // it from a real 0. The upper bound in the message follows T, for example 65535 for the port.
    if (auto v = decimal_unsigned<T>(value)) return *v;
    refuse(option, value,
           "expected a decimal number from 0 to " + std::to_string(std::numeric_limits<T>::max()));
    return 0;
  }

  double float_value(std::string_view option, const std::string& value) {
    if (auto v = decimal_float(value)) return *v;
    refuse(option, value, "expected a decimal floating-point number within the range of a 64-bit float");
    return 0;
  }

  std::vector<double> float_list(std::string_view option, const std::vector<std::string>& occurrences) {
    std::vector<double> values;
    // An empty piece is not a number, so "0.9," is refused for its second piece.
    for (const auto& piece : split_list(occurrences)) values.push_back(float_value(option, piece));
    return values;
  }

 private:
  void refuse(std::string_view option, const std::string& value, const std::string& reason) {
    // Keeps the first refusal, so the user sees the earliest bad value in conversion order.
    if (error) return;
    error = "invalid value " + shown_value(value, "'", "'") + " for '" + std::string(option) + "': " + reason;
  }
};

// Flags that may appear once only: reject a second occurrence even where the
// parser would accept it.
bool single_valued_repeated(const CLI::App& app) {
  for (const auto* opt : app.get_options()) {
    if (opt->get_name() == "--help" || opt->get_name() == "--version") continue;
    // List options have a maximum above 1 and are left alone; for them a repeat adds more values.
    if (opt->get_items_expected_max() <= 1 && opt->count() > 1) return true;
  }
  return false;
}

// The word in the subcommand's place when it names no subcommand, or none.
// The parser reports such a word only as a missing subcommand, which hides
// the misspelt name the user typed.
std::optional<std::string> unknown_subcommand(const std::vector<std::string>& args, CLI::App& app) {
  // Starts at 1 because `args[0]` is the program name.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "--config") {
      // Without this skip, `-c my.yaml srve` would report `my.yaml` as the unknown subcommand. The
      // joined form `--config=my.yaml` is one word and falls under the dash test below.
      ++i;  // its value
      continue;
    }
    // Words after `--` are plain positionals, so none of them is taken for a misspelt name.
    if (a == "--") return std::nullopt;
    if (a.starts_with("-")) continue;
    // An empty filter lists every registered subcommand, `help` included, where a call without
    // arguments would list only those parsed. If the first bare word is a known name, the error
    // has another cause and the parser's own message is used.
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == a) return std::nullopt;
    }
    return a;
  }
  return std::nullopt;
}

}  // namespace

// `args` includes the program name. The exit code alone does not say whether to run: printed help
// and a parsed command both carry 0, and only the latter has a command.
ParseOutcome parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Raw raw;
  CLI::App app;
  std::vector<CLI::App*> subs;
  build(app, raw, subs);

  if (args.size() <= 1) {
    // Help nobody asked for counts as a usage error, hence `err` and 2, unlike `--help`.
    err << app.help();
    return {std::nullopt, 2};
  }
  for (size_t i = 1; i < args.size(); ++i) {
    if (!is_valid_utf8(args[i])) {
      err << "error: invalid UTF-8 was detected in one or more arguments\n\nFor more information, try '--help'.\n";
      return {std::nullopt, 2};
    }
  }

  // A flag takes no value, not even one equal to what it would set.
  for (size_t i = 1; i < args.size(); ++i) {
    // After `--` such text is a positional, so `ask -- --json=1` asks the question "--json=1".
    if (args[i] == "--") break;
    // Each entry ends in `=`, so its length marks where the value begins and one less is the
    // flag's name: `--json=true` reports value `true` for `--json`.
    for (const char* f : {"--stream=", "--apply=", "--json=", "--replay=", "--help=", "--version="}) {
      if (args[i].rfind(f, 0) == 0) {
        err << "error: unexpected value '" << args[i].substr(std::strlen(f)) << "' for '"
            << std::string_view(f, std::strlen(f) - 1) << "' found; no more were expected\n\n"
            << "For more information, try '--help'.\n";
        return {std::nullopt, 2};
      }
    }
  }

  // CLI11 takes a vector of arguments in reverse order and consumes it from the back. Stopping one
  // short of `rend` leaves out the program name: {"zelphgw", "serve", "-p", "80"} becomes {"80",
  // "-p", "serve"}.
  std::vector<std::string> rev(args.rbegin(), args.rend() - 1);
  try {
    // The help and version exceptions derive from `ParseError`, so their handlers must stay ahead
    // of the general one, or asking for help would be reported as an error.
    app.parse(rev);
  } catch (const CLI::CallForHelp&) {
    // Help of the innermost subcommand that was selected.
    const CLI::App* target = &app;
    for (auto* s : subs) {
      if (s->parsed()) target = s;
    }
    out << target->help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion&) {
    // The version option belongs to the top level only.
    for (auto* s : subs) {
      if (s->parsed()) {
        err << "error: unexpected argument '--version' found\n\nFor more information, try '" << s->get_name()
            << " --help'.\n";
        return {std::nullopt, 2};
      }
    }
    out << kProgramName << " " << kVersion << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    const CLI::App* target = &app;
    for (auto* s : subs) {
      if (s->parsed()) target = s;
    }
    // With no subcommand selected, a missing-requirement error may really be a misspelt name:
    // `zelphgw srve` is then reported as an unrecognized subcommand 'srve'.
    if (target == &app && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
      if (std::optional<std::string> unknown = unknown_subcommand(args, app)) {
        err << "error: unrecognized subcommand '" << *unknown << "'\n\nFor more information, try '--help'.\n";
        return {std::nullopt, 2};
      }
    }
    err << "error: " << e.what() << "\n\n";
    // Points to the help of the selected subcommand, as in 'label --help', or to the top-level
    // '--help' when none was selected.
    err << "For more information, try '" << (target == &app ? "" : target->get_name() + " ") << "--help'.\n";
    return {std::nullopt, 2};
  }

  for (auto* s : subs) {
    if (s->parsed() && single_valued_repeated(*s)) {
      err << "error: an argument cannot be used multiple times\n\nFor more information, try '--help'.\n";
      return {std::nullopt, 2};
    }
  }
  // `--config` belongs to the top level, so the loop over `subs` does not see it. Thanks to the
  // fallthrough, `-c a serve -c b` counts as two on this one option.
  if (app.get_option("--config")->count() > 1) {
    err << "error: the argument '--config <CONFIG>' cannot be used multiple times\n\nFor more information, try "
           "'--help'.\n";
    return {std::nullopt, 2};
  }

  auto* help = app.get_subcommand("help");
  if (help->parsed()) {
    if (raw.help_topic.empty()) {
      // Not app.help(): with the help subcommand selected it would describe
      // that subcommand instead of the program.
      out << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      return {std::nullopt, 0};
    }
    for (auto* s : subs) {
      if (s->get_name() == raw.help_topic) {
        // Only `help` itself was parsed, so the required arguments of the subcommand described
        // here need not be given.
        out << s->help();
        return {std::nullopt, 0};
      }
    }
    err << "error: unrecognized subcommand '" << raw.help_topic << "'\n";
    return {std::nullopt, 2};
  }

  Cli cli;
  cli.config = raw.config;
  const CLI::App* chosen = nullptr;
  size_t index = 0;
  for (size_t i = 0; i < subs.size(); ++i) {
    if (subs[i]->parsed()) {
      chosen = subs[i];
      index = i;
    }
  }
  // Keeps the initial `index` of 0 from being read as a choice of `serve`.
  if (chosen == nullptr) {
    err << "error: a subcommand is required but one was not provided\n";
    return {std::nullopt, 2};
  }
  Conversion conv;
  // Only the chosen subcommand's texts are converted, so the number errors that can arise are
  // about its own options. The numbers follow the `add_sub` calls in `build`.
  switch (index) {
    case 0: cli.command = Serve{raw.host, conv.unsigned_value<uint16_t>("--port <PORT>", raw.port)}; break;
    case 1:
      // The option names passed to `conv` are used only in error messages; which text is converted
      // depends on the second argument.
      cli.command = Route{raw.question, conv.float_list("--scores <SCORES>", raw.scores), split_list(raw.tags)};
      break;
    case 2:
      cli.command = Ask{raw.question, split_list(raw.context), split_list(raw.tags), raw.prompt, raw.stream};
      break;
    case 3: cli.command = Check{}; break;
    case 4:
      cli.command = Mine{conv.unsigned_value<uint64_t>("--since-hours <SINCE_HOURS>", raw.since_hours), raw.apply,
                         raw.report, raw.json, raw.export_decisions};
      break;
    case 5:
      cli.command = Label{raw.file, conv.unsigned_value<size_t>("--concurrency <CONCURRENCY>", raw.label_concurrency),
                          raw.out, raw.task, raw.teacher_model};
      break;
    case 6: cli.command = ExportModels{raw.out_positional}; break;
    case 7:
      cli.command = DecideEval{raw.file, conv.unsigned_value<size_t>("--show <SHOW>", raw.decide_show), raw.task};
      break;
    case 8:
      cli.command = Augment{raw.out_positional, conv.unsigned_value<size_t>("--per-op <PER_OP>", raw.per_op),
                            raw.model};
      break;
    case 9:
      cli.command = Warm{raw.file, raw.replay,
                         conv.unsigned_value<size_t>("--concurrency <CONCURRENCY>", raw.warm_concurrency)};
      break;
    // Stands for position 10, `eval`. A subcommand registered after it would also land here until
    // it gets a case of its own.
    default:
      // Braced initialisers are evaluated left to right, so when both values are bad the message
      // names `--min-accuracy`.
      cli.command = Eval{raw.file, conv.float_value("--min-accuracy <MIN_ACCURACY>", raw.min_accuracy),
                         conv.unsigned_value<size_t>("--show <SHOW>", raw.eval_show)};
      break;
  }
  // Must come before the return: after a refusal `cli` holds a placeholder 0 where the bad value
  // was.
  if (conv.error) {
    err << "error: " << *conv.error << "\n\nFor more information, try '" << chosen->get_name() << " --help'.\n";
    return {std::nullopt, 2};
  }
  return {std::move(cli), 0};
}

}  // namespace zelph::cli
