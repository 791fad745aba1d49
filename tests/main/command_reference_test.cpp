// README.md and docs/ against the command line: every `zelphgw <command>`
// they show is a command that `zelphgw --help` lists, so a reader who copies
// one runs something that exists. A command renamed or removed without a
// word in the docs fails here, as a configuration key does in
// tests/config/reference_test.cpp. Also: `make run`, run, serves where the
// README says it does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace zelph {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The subcommands `zelphgw --help` lists ("  name   what it does").
std::set<std::string> listed_commands() {
  const test::ProcessResult help = test::run_zelphgw({"--help"});
  std::set<std::string> names;
  std::istringstream in(help.out);
  std::string line;
  bool in_list = false;
  static const std::regex entry(R"(^  ([a-z][a-z-]*)(\s.*)?$)");
  while (std::getline(in, line)) {
    if (line.rfind("Subcommands:", 0) == 0) {
      in_list = true;
      continue;
    }
    std::smatch m;
    if (in_list && std::regex_match(line, m, entry)) names.insert(m[1].str());
  }
  return names;
}

// The code of a markdown text, each piece with the line it starts on: every
// line of a fenced block, and every inline code span (which may run over a
// line break, not over a blank line).
std::vector<std::pair<size_t, std::string>> code_pieces(const std::string& text) {
  std::vector<std::pair<size_t, std::string>> pieces;
  std::istringstream in(text);
  std::string line;
  size_t number = 0;
  bool fenced = false;
  std::string span;  // an inline span still open at the end of a line
  size_t span_line = 0;
  bool in_span = false;
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      in_span = false;
      continue;
    }
    if (fenced) {
      pieces.emplace_back(number, line);
      continue;
    }
    if (line.find_first_not_of(" \t") == std::string::npos) {
      in_span = false;
      continue;
    }
    for (char c : line) {
      if (c != '`') {
        if (in_span) span.push_back(c);
        continue;
      }
      if (in_span) {
        pieces.emplace_back(span_line, span);
      } else {
        span.clear();
        span_line = number;
      }
      in_span = !in_span;
    }
    if (in_span) span.push_back(' ');
  }
  return pieces;
}

bool is_program(const std::string& token) {
  return token == "zelphgw" || (token.size() > 8 && token.compare(token.size() - 8, 8, "/zelphgw") == 0 &&
                                 (token.rfind("./", 0) == 0 || token.rfind("build", 0) == 0));
}

// The words of `code` that stand where a command of `zelphgw` stands and
// name none of `commands`. The program counts where a shell runs it: first
// in the code, after a separator, after `sudo` and its options, or after
// variable assignments. Before the command stand only its own options
// (-c FILE, [-c CONFIG]); a placeholder <command> stands for any, and
// <a|b> for each of its names.
std::vector<std::string> unknown_commands(const std::string& code, const std::set<std::string>& commands) {
  std::vector<std::string> tokens;
  std::istringstream in(code);
  for (std::string t; in >> t;) {
    // "mine;" is the word and a separator.
    const bool separated = t.size() > 1 && t.back() == ';';
    if (separated) t.pop_back();
    tokens.push_back(t);
    if (separated) tokens.emplace_back(";");
  }
  static const std::regex assignment(R"(^[A-Za-z_][A-Za-z0-9_]*=.*$)");
  std::vector<std::string> unknown;
  bool command_position = true;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t == "|" || t == "&&" || t == "||" || t == ";" || t == "&" || t == "$") {
      command_position = true;
      continue;
    }
    if (!command_position) continue;
    if (std::regex_match(t, assignment)) continue;
    if (t == "sudo") {
      while (i + 1 < tokens.size() && tokens[i + 1].rfind('-', 0) == 0) {
        ++i;
        if ((tokens[i] == "-u" || tokens[i] == "-g") && i + 1 < tokens.size()) ++i;
      }
      continue;
    }
    command_position = false;
    if (!is_program(t)) continue;
    size_t k = i + 1;
    bool invocation = true;
    while (k < tokens.size() && invocation) {
      const std::string& o = tokens[k];
      if (o == "-c" || o == "--config") {
        k += 2;
      } else if (o.rfind("--config=", 0) == 0 || o == "-h" || o == "--help" || o == "-V" || o == "--version") {
        ++k;
      } else if (o.rfind("[-", 0) == 0) {
        while (k < tokens.size() && tokens[k].back() != ']') ++k;
        ++k;
      } else if (o.rfind('-', 0) == 0) {
        invocation = false;  // no option of zelphgw: another program's word
      } else {
        break;
      }
    }
    if (!invocation || k >= tokens.size()) continue;
    std::string word = tokens[k];
    while (!word.empty() && std::string(".,;:)").find(word.back()) != std::string::npos) word.pop_back();
    if (word.size() > 2 && word.front() == '<' && word.back() == '>') {
      const std::string inner = word.substr(1, word.size() - 2);
      if (inner.find('|') == std::string::npos) continue;  // a placeholder
      std::istringstream names(inner);
      for (std::string name; std::getline(names, name, '|');) {
        if (!commands.count(name)) unknown.push_back(name);
      }
      continue;
    }
    if (!commands.count(word)) unknown.push_back(word);
  }
  return unknown;
}

TEST(CommandReference, HelpListsTheCommands) {
  const std::set<std::string> commands = listed_commands();
  for (const char* name : {"serve", "check", "mine", "export-models", "warm", "eval", "help"}) {
    EXPECT_TRUE(commands.count(name)) << name;
  }
  EXPECT_FALSE(commands.count("export"));
}

TEST(CommandReference, WordsInCommandPositionAreChecked) {
  const std::set<std::string> commands = {"serve", "mine", "help", "warm"};
  struct Case {
    const char* code;
    std::vector<std::string> unknown;
  } cases[] = {
      {"zelphgw serve", {}},
      {"zelphgw export", {"export"}},
      {"./build/zelphgw -c learn.yaml warm turns.jsonl", {}},
      {"./build/zelphgw --config=x.yaml export-model OUT", {"export-model"}},
      {"zelphgw [-c CONFIG] <serve|route|mine> [OPTIONS]", {"route"}},
      {"zelphgw <command> --help", {}},
      {"zelphgw help <command>", {}},
      {"sudo -u zelphgw zelphgw mine", {}},
      {"sudo -u zelphgw zelphgw mines", {"mines"}},
      {"ZELPHGW_LOG=error zelphgw rout \"What?\" | jq", {"rout"}},
      {"cat x | zelphgw warm -", {}},
      {"zelphgw mine; zelphgw report", {"report"}},
      // Not the program in command position: a log line, a user name, a path.
      {"INFO zelphgw: zelphgw listening on http://127.0.0.1:4000", {}},
      {"install -d -o zelphgw -g zelphgw -m 0700 /var/lib/zelphgw", {}},
      {"zelphgw.yaml", {}},
      {"zelphgw", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(unknown_commands(c.code, commands), c.unknown) << c.code;

  // Inline spans may run over a line break; fenced blocks go line by line.
  const std::string md = "Run `zelphgw\nexport` or\n\n```sh\nzelphgw serve\nzelphgw nope\n```\n`a` `zelphgw mine`\n";
  std::vector<std::string> found;
  for (const auto& [line, code] : code_pieces(md)) {
    for (const std::string& w : unknown_commands(code, commands)) found.push_back(std::to_string(line) + ":" + w);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"1:export", "6:nope"}));
}

TEST(CommandReference, EveryCommandTheDocsShowExists) {
  const std::set<std::string> commands = listed_commands();
  ASSERT_FALSE(commands.empty());
  const std::filesystem::path root(ZELPHGW_SOURCE_DIR);
  std::vector<std::filesystem::path> files = {root / "README.md"};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "docs")) {
    if (entry.is_regular_file() && entry.path().extension() == ".md") files.push_back(entry.path());
  }
  size_t shown = 0;
  for (const std::filesystem::path& file : files) {
    const std::string text = read_file(file);
    ASSERT_FALSE(text.empty()) << "cannot read " << file;
    for (const auto& [line, code] : code_pieces(text)) {
      for (const std::string& word : unknown_commands(code, commands)) {
        ADD_FAILURE() << file.lexically_relative(root).string() << ":" << line << ": `zelphgw " << word
                      << "` is no command `zelphgw --help` lists";
      }
      if (code.find("zelphgw ") != std::string::npos) ++shown;
    }
  }
  // The walk found the commands the README shows.
  EXPECT_GT(shown, 20u);
}

// What `make run` runs, run: its recipe as make prints it, in a copy of the
// layout it names and in a network namespace of its own (its port is fixed,
// and another test may hold it here), prints the README's start line on the
// stream the README names, and the address in that line answers.
TEST(CommandReference, MakeRunServesWhereTheReadmeSays) {
  namespace fs = std::filesystem;
  const fs::path root(ZELPHGW_SOURCE_DIR);
  const test::ProcessResult dry = test::run_process("/usr/bin/make", {"-s", "-n", "-C", root.string(), "run"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  std::vector<std::string> lines;
  {
    std::istringstream in(dry.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.rfind("make", 0) != 0) lines.push_back(line);
    }
  }
  ASSERT_FALSE(lines.empty()) << dry.out;
  std::vector<std::string> words;
  {
    std::istringstream in(lines.back());
    for (std::string word; in >> word;) words.push_back(word);
  }
  ASSERT_GE(words.size(), 2u) << lines.back();

  // The README's first request: the stream it names and the line it shows.
  const std::string readme = read_file(root / "README.md");
  const size_t section = readme.find("## First request");
  ASSERT_NE(section, std::string::npos);
  const std::string says = "says so on standard ";
  const size_t said = readme.find(says, section);
  ASSERT_NE(said, std::string::npos) << "the README says on which stream `make run` says where it listens";
  const std::string stream = readme.substr(said + says.size(), readme.find_first_of(":. \n", said + says.size()) -
                                                                   said - says.size());
  ASSERT_TRUE(stream == "output" || stream == "error") << stream;
  const size_t fence = readme.find("```\n", said);
  ASSERT_NE(fence, std::string::npos);
  const std::string shown = readme.substr(fence + 4, readme.find('\n', fence + 4) - fence - 4);
  // The time stamp differs from run to run; the rest is what a user sees.
  const size_t level = shown.find("  ");
  ASSERT_NE(level, std::string::npos) << shown;
  const std::string start_line = shown.substr(level + 2);
  const size_t url_at = start_line.find("http://");
  ASSERT_NE(url_at, std::string::npos) << start_line;
  const std::string url = start_line.substr(url_at);

  // The layout the recipe names, relative to the folder make runs it in.
  const std::string dir = test::make_temp_dir();
  fs::create_directories(fs::path(dir) / fs::path(words[0]).parent_path());
  fs::create_symlink(ZELPHGW_BIN, fs::path(dir) / words[0]);
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].front() == '-' || !fs::is_regular_file(root / words[i])) continue;
    fs::create_directories(fs::path(dir) / fs::path(words[i]).parent_path());
    fs::copy_file(root / words[i], fs::path(dir) / words[i]);
  }
  const std::string script =
      "ip link set lo up || exit 97\n"
      "url=$1; shift\n"
      "\"$@\" >out 2>err & pid=$!\n"
      "i=0; while [ $i -lt 600 ] && ! grep -q 'listening on' out err; do sleep 0.05; i=$((i+1)); done\n"
      "curl -s -m 10 -o /dev/null -w '%{http_code}' \"$url/health\" >health\n"
      "kill -TERM $pid; wait $pid\n";
  std::vector<std::string> args = {"-rn", "sh", "-c", script, "sh", url};
  args.insert(args.end(), words.begin(), words.end());
  test::ProcessOptions options;
  options.cwd = dir;
  options.env["ZELPHGW_LOG"] = std::nullopt;  // as a user runs it
  options.env["OPENAI_API_KEY"] = std::string("sk-example");
  const test::ProcessResult ran = test::run_process("/usr/bin/unshare", args, options);
  if (ran.status != 0 && !fs::exists(fs::path(dir) / "out")) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no network namespace of its own here: " << ran.err;
  }
  const std::string out = read_file(fs::path(dir) / "out");
  const std::string err = read_file(fs::path(dir) / "err");
  const std::string& named = stream == "output" ? out : err;
  const std::string& other = stream == "output" ? err : out;
  EXPECT_NE(named.find(start_line + "\n"), std::string::npos) << "standard " << stream << ":\n" << named;
  EXPECT_EQ(other.find("listening on"), std::string::npos) << other;
  EXPECT_EQ(read_file(fs::path(dir) / "health"), "200") << out << err;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelph
