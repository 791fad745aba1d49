// Loading a prompts directory: which entries count, names, the two file
// families, and the error chain of each failure.
#include "prompts/load_prompts.hpp"
#include "util/gateway_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace zelph {
namespace {

using test::make_temp_dir;
using test::write_file;

// A std::map walks its keys in byte order, so the names come out sorted and without duplicates.
// Expected lists must be written in that same order, for example "" before "." before "a".
std::vector<std::string> names_of(const std::map<std::string, Prompt>& prompts) {
  std::vector<std::string> names;
  for (const auto& [name, prompt] : prompts) names.push_back(name);
  return names;
}

// A load that succeeds becomes "<ok>", so an unexpected success shows up as a plain text mismatch
// and error() is not called on a result that holds none.
std::string chain_of(const Result<std::map<std::string, Prompt>>& r) {
  return r.ok() ? std::string("<ok>") : r.error().chain_text();
}

// Each entry probes one rule for the file name, and the sorted name list further down shows which
// ones got through. A skipped entry leaves no trace in the result and does not fail the load.
TEST(LoadPrompts, WhichEntriesAreLoadedAndTheirNames) {
  const std::string dir = make_temp_dir();
  const std::string outside = make_temp_dir();
  write_file(dir + "/a.md", "A");
  // Shares its stem with a.md on purpose. If extensions were matched without regard to case, "a"
  // could end up holding this text, which the check for "A" would catch.
  write_file(dir + "/a.MD", "upper-case extension");
  write_file(dir + "/b.TXT", "B");
  write_file(dir + "/c.yaml.bak", "C");
  // A leading dot marks a hidden file and does not start an extension, so this entry is skipped.
  // The next one has a second dot, which leaves "." as the stem and md as the extension, and is
  // loaded.
  write_file(dir + "/.md", "hidden, no extension");
  write_file(dir + "/..md", "stem is a dot");
  write_file(dir + "/noext", "N");
  write_file(dir + "/f.", "empty extension");
  // Just the last extension is cut off, so the prompt is called "x.b" and not "x".
  write_file(dir + "/x.b.md", "X");
  write_file(dir + "/y.yml", "");
  // A directory is passed over even when its own name ends in .md, and neither "d" nor "inner" may
  // turn up among the names.
  ASSERT_EQ(::mkdir((dir + "/d.md").c_str(), 0755), 0);
  write_file(dir + "/d.md/inner.md", "not descended into");
  write_file(outside + "/target.bin", "through a link");
  // The link's own name decides both the extension and the prompt name: l.txt gives "l", while the
  // .bin of the target plays no part. The text comes from the target.
  ASSERT_EQ(::symlink((outside + "/target.bin").c_str(), (dir + "/l.txt").c_str()), 0);
  // A link whose target does not exist is skipped and does not end the load, and so is the link to
  // a directory after it.
  ASSERT_EQ(::symlink((outside + "/missing").c_str(), (dir + "/dangling.md").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/dirlink.md").c_str()), 0);
  // The bytes ff fe cannot occur in UTF-8. The file is still loaded, under the empty name, which
  // is why "" heads the expected list.
  write_file(dir + "/\xff\xfe.txt", "stem is not UTF-8");

  auto r = load_prompts(dir);
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_EQ(names_of(*r), (std::vector<std::string>{"", ".", "a", "l", "x.b", "y"}));
  EXPECT_EQ(r->at("a").text, "A");
  EXPECT_EQ(r->at(".").text, "stem is a dot");
  EXPECT_EQ(r->at("x.b").text, "X");
  EXPECT_EQ(r->at("l").text, "through a link");
  EXPECT_EQ(r->at("").text, "stem is not UTF-8");

  // A trailing separator on the directory changes nothing.
  auto again = load_prompts(dir + "/");
  ASSERT_TRUE(again.ok());
  // Compares whole maps, so names, texts and metadata must all agree between the two loads.
  EXPECT_EQ(*again, *r);
}

// Covers both text extensions. The block between the fences becomes metadata and is cut from the
// text; what follows is kept byte for byte, including its line endings.
TEST(LoadPrompts, TextFilesWithFrontMatter) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/x.md", "---\nzelphgw:\n  tier: fast\n---\nBe brief.\n");
  // With CRLF endings the break after the closing fence is dropped as a pair, while the one that
  // ends the body stays, giving "Be brief.\r\n".
  write_file(dir + "/crlf.txt", "---\r\nzelphgw:\r\n  tier: fast\r\n---\r\nBe brief.\r\n");
  write_file(dir + "/bom.md", "\xEF\xBB\xBF---\nzelphgw:\n  tier: fast\n---\nBe brief.");
  // Without a closing fence there is no front matter at all: the tier is not read, and the whole
  // file, opening dashes included, is the prompt text.
  write_file(dir + "/unclosed.md", "---\nzelphgw:\n  tier: fast\nBe brief.\n");
  // A well-formed block without a zelphgw key is still removed from the text, and the metadata
  // keeps its defaults.
  write_file(dir + "/other.md", "---\ntitle: Greeting\nauthor: Ann\n---\nHello.\n");
  // Two byte-order marks in a row, to show that dropping them does not stop after the first.
  write_file(dir + "/plain.txt", "\xEF\xBB\xBF\xEF\xBB\xBFNo front matter.\n");
  write_file(dir + "/empty.txt", "");

  auto r = load_prompts(dir);
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  PromptMeta fast;
  fast.tier = Tier::Fast;
  EXPECT_EQ(r->at("x"), (Prompt{fast, "Be brief.\n"}));
  EXPECT_EQ(r->at("crlf"), (Prompt{fast, "Be brief.\r\n"}));
  EXPECT_EQ(r->at("bom"), (Prompt{fast, "Be brief."}));
  EXPECT_EQ(r->at("unclosed"), (Prompt{PromptMeta{}, "---\nzelphgw:\n  tier: fast\nBe brief.\n"}));
  EXPECT_EQ(r->at("other"), (Prompt{PromptMeta{}, "Hello.\n"}));
  EXPECT_EQ(r->at("plain"), (Prompt{PromptMeta{}, "No front matter.\n"}));
  EXPECT_EQ(r->at("empty"), (Prompt{PromptMeta{}, ""}));
}

// A YAML file is not split: its whole content is the text, set between an opening and a closing
// tag that carries the stem as name. Metadata is read from the same content and is not removed
// from it.
TEST(LoadPrompts, YamlFilesAreWrappedAgentDefinitions) {
  const std::string dir = make_temp_dir();
  // The trailing blank line with spaces would vanish if the content were trimmed. The key that
  // merely begins with zelphgw must not be taken for the metadata key.
  const std::string agent = "role: reviewer\nzelphgw_like: 1\n  \n";
  write_file(dir + "/agent.yaml", agent);
  write_file(dir + "/empty.yml", "");
  write_file(dir + "/meta.yaml", "\xEF\xBB\xBFzelphgw:\n  intent: code\n  always: true\n");

  auto r = load_prompts(dir);
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  // One line feed is added after the content even if it already ends in one, hence the blank line
  // before the closing tag. Empty content gives two line feeds in a row.
  EXPECT_EQ(r->at("agent"), (Prompt{PromptMeta{}, "<agent_definition name=\"agent\">\n" + agent + "\n</agent_definition>"}));
  EXPECT_EQ(r->at("empty"), (Prompt{PromptMeta{}, "<agent_definition name=\"empty\">\n\n</agent_definition>"}));
  PromptMeta code;
  code.intent = Intent::Code;
  code.always = true;
  // The byte-order mark stays in the wrapped text.
  EXPECT_EQ(r->at("meta"),
            (Prompt{code, "<agent_definition name=\"meta\">\n\xEF\xBB\xBFzelphgw:\n  intent: code\n  always: true\n\n"
                          "</agent_definition>"}));
}

TEST(LoadPrompts, SameStemKeepsOneOfTheFiles) {
  // Which file wins follows the listing order, which the system does not
  // promise; only that exactly one of them is kept, whole, is checked.
  const std::string dir = make_temp_dir();
  write_file(dir + "/p.txt", "from text");
  write_file(dir + "/p.yml", "k: v\n");
  auto r = load_prompts(dir);
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  ASSERT_EQ(names_of(*r), std::vector<std::string>{"p"});
  const std::string& text = r->at("p").text;
  // The two sources give different texts, the YAML one being wrapped, so a mixture of both files
  // would match neither side.
  EXPECT_TRUE(text == "from text" || text == "<agent_definition name=\"p\">\nk: v\n\n</agent_definition>") << text;
}

// Failures of the directory itself carry the path as it was passed in, followed by the system
// error, in one line.
TEST(LoadPrompts, DirectoryErrors) {
  const std::string base = make_temp_dir();
  write_file(base + "/file", "x");
  EXPECT_EQ(chain_of(load_prompts(base + "/missing")),
            "reading prompts dir " + base + "/missing: No such file or directory (os error 2)");
  // The empty path is not read as the current directory; it fails like a missing one, with nothing
  // between "dir " and the colon.
  EXPECT_EQ(chain_of(load_prompts("")), "reading prompts dir : No such file or directory (os error 2)");
  EXPECT_EQ(chain_of(load_prompts(base + "/file")),
            "reading prompts dir " + base + "/file: Not a directory (os error 20)");

  auto r = load_prompts(base + "/missing");
  ASSERT_FALSE(r.ok());
  // The report is the several-line form of the same chain: the outer message after "Error: ", then
  // each cause indented by four spaces.
  EXPECT_EQ(r.error().report(), "Error: reading prompts dir " + base +
                                    "/missing\n\nCaused by:\n    No such file or directory (os error 2)\n");

  // A directory without entries is a success with an empty map, unlike a missing directory.
  auto empty = load_prompts(make_temp_dir());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// What the gateway serves stands where no other user may swap it: a prompts
// folder every user may write refuses its prompt files, naming the folder.
TEST(LoadPrompts, AFolderOthersMayWriteIsRefused) {
  const std::string base = make_temp_dir();
  write_file(base + "/greet.md", "Hello");
  // Loading once before the mode changes shows that the refusal below comes from the mode alone.
  ASSERT_TRUE(load_prompts(base).ok());
  // chmod sets the mode exactly, without applying the umask, so the message can be expected to say
  // 0777.
  ASSERT_EQ(::chmod(base.c_str(), 0777), 0);
  const std::string chain = chain_of(load_prompts(base));
  // rfind with position 0 can match at the very start alone, so this is a prefix test. The wording
  // after the semicolon is left open, and the full chain is printed on a mismatch.
  EXPECT_EQ(chain.rfind("reading " + base + "/greet.md: the folder " + base + " (owner " +
                            uid_text(::geteuid()) + ", mode 0777) every user may write it;",
                        0),
            0u)
      << chain;
  ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
}

// One bad file fails the whole load, even with a good one beside it. Unreadable bytes are reported
// under "reading", bad YAML or metadata under "parsing"; text files add a "parsing prompt front
// matter" layer that YAML files lack.
TEST(LoadPrompts, FileErrorsEndTheLoad) {
  struct Case {
    std::string file;
    std::string content;
    std::vector<std::string> chain;  // message, then causes; "{path}" is the file's path
  };
  const Case cases[] = {
      {"bad.md", "ok\xff\n", {"reading {path}", "stream did not contain valid UTF-8"}},
      {"bad.yaml", "\xc3\x28", {"reading {path}", "stream did not contain valid UTF-8"}},
      {"bad.md",
       "---\nzelphgw: ~\n---\nbody\n",
       {"parsing {path}", "parsing prompt front matter",
        "zelphgw: invalid type: unit value, expected struct PromptMeta at line 1 column 10"}},
      {"bad.txt",
       "---\nzelphgw:\n  tier: quick\n---\nbody\n",
       {"parsing {path}", "parsing prompt front matter",
        "zelphgw.tier: unknown variant `quick`, expected one of `fast`, `balanced`, `reasoning` at line 2 column 9"}},
      {"bad.yaml", "Just one line of prose.\n",
       {"parsing {path}", "invalid type: string \"Just one line of prose.\", expected struct FrontMatter"}},
      {"bad.yml", "a: 1\n---\nb: 2\n",
       {"parsing {path}", "deserializing from YAML containing more than one document is not supported"}},
      {"bad.yaml", "zelphgw:\n  max_latency_ms: -1\n",
       {"parsing {path}",
        "zelphgw.max_latency_ms: invalid type: integer `-1`, expected u64 at line 2 column 19"}},
  };
  for (const auto& c : cases) {
    // Several cases reuse a file name, so each gets a fresh directory; a file left from an earlier
    // case could fail first.
    const std::string dir = make_temp_dir();
    write_file(dir + "/good.md", "fine");
    write_file(dir + "/" + c.file, c.content);
    auto r = load_prompts(dir);
    ASSERT_FALSE(r.ok()) << c.file << ": " << c.content;
    std::vector<std::string> chain{r.error().message()};
    for (const auto& cause : r.error().causes()) chain.push_back(cause);
    std::vector<std::string> want = c.chain;
    // The path is known once the directory has been made, so the placeholder is filled in here,
    // and just in the outermost message, the one place where the table uses it.
    if (want[0] == "parsing {path}") want[0] = "parsing " + dir + "/" + c.file;
    if (want[0] == "reading {path}") want[0] = "reading " + dir + "/" + c.file;
    EXPECT_EQ(chain, want) << c.content;
  }
}

// A device or a pipe among the prompts is passed over, never read (it could
// block the start or never end); a file over the cap ends the load.
TEST(LoadPrompts, OnlyRegularFilesWithinTheCapAreRead) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/ten.txt", "0123456789");
  // The type that counts is that of the link's target: a character device here, so the entry is
  // skipped despite its .txt name.
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo.md").c_str(), 0600), 0);
  // The cap is inclusive: ten bytes pass with a cap of 10, and the same file fails with 9 below.
  auto fits = load_prompts(dir, 10);
  ASSERT_TRUE(fits.ok()) << fits.error().chain_text();
  EXPECT_EQ(names_of(*fits), std::vector<std::string>{"ten"});
  EXPECT_EQ(fits->at("ten").text, "0123456789");

  auto over = load_prompts(dir, 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "reading " + dir + "/ten.txt");
  EXPECT_EQ(over.error().causes(), std::vector<std::string>{"file is larger than 9 bytes"});
}

TEST(LoadPrompts, UnreadableFileGivesTheSystemErrorNamingTheFile) {
  // /proc/self/mem is a regular file that opens but whose first page cannot
  // be read: a read failure even for a privileged test user.
  struct stat st {};
  // Skips where /proc is not mounted or the entry is no regular file, since the load would then
  // pass over the link and there would be no read error to check.
  if (::stat("/proc/self/mem", &st) != 0 || !S_ISREG(st.st_mode)) GTEST_SKIP() << "no /proc/self/mem";
  const std::string dir = make_temp_dir();
  ASSERT_EQ(::symlink("/proc/self/mem", (dir + "/mem.txt").c_str()), 0);
  auto r = load_prompts(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "reading " + dir + "/mem.txt");
  // The cause is the system's own text for EIO, number 5, with no hint of the link's target; the
  // message above names the link.
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"Input/output error (os error 5)"});
}

}  // namespace
}  // namespace zelph
