// Differential tests against the Go reference program (test/goref/yamlref):
// our bytes must equal Go's for tricky documents, generated corpora and a
// the whole YAML test suite.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/encode.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/reader.h"

namespace velmora::yaml {
namespace {

constexpr const char* kYamlref = VELMORA_GOREF_YAMLREF;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the reference program on `input` in batch mode: one answer per record.
std::vector<std::string> reference(const std::string& in_mode, const std::string& out_mode,
                                   const std::vector<std::string>& records,
                                   const std::string& flags = "") {
  std::string input;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) input.push_back('\0');
    input += records[i];
  }
  char in_path[] = "/tmp/yamlref-in-XXXXXX";
  int fd = mkstemp(in_path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  std::string out_path = std::string(in_path) + ".out";
  std::string cmd = std::string(kYamlref) + " -in " + in_mode + " -out " + out_mode + flags + " < " +
                    in_path + " > " + out_path;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string out = read_file(out_path);
  std::remove(in_path);
  std::remove(out_path.c_str());
  // Answers start at lines "---"; no answer holds such a line of its own.
  std::vector<std::string> answers;
  std::size_t pos = 0;
  while (pos < out.size()) {
    EXPECT_EQ(out.compare(pos, 4, "---\n"), 0);
    pos += 4;
    std::size_t next = out.find("\n---\n", pos - 1);
    std::size_t end = next == std::string::npos ? out.size() : next + 1;
    answers.push_back(out.substr(pos, end - pos));
    pos = end;
  }
  EXPECT_EQ(answers.size(), records.size());
  return answers;
}

std::string ours_json(const std::string& yaml) {
  auto j = to_json(yaml);
  return j ? *j + "\n" : "!error\n";
}

std::string ours_yaml(const std::string& yaml) {
  auto v = parse(yaml);
  if (!v) return "!error\n";
  auto y = emit(*v);
  return y ? *y : "!error\n";
}

std::string ours_emit(const json::Value& v) {
  auto y = emit(v);
  return y ? *y : "!error\n";
}

void compare_yaml_documents(const std::vector<std::string>& docs) {
  auto want_json = reference("yaml-batch", "json", docs);
  auto want_yaml = reference("yaml-batch", "yaml", docs);
  ASSERT_EQ(want_json.size(), docs.size());
  ASSERT_EQ(want_yaml.size(), docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE("document:\n" + docs[i]);
    EXPECT_EQ(ours_json(docs[i]), want_json[i]);
    EXPECT_EQ(ours_yaml(docs[i]), want_yaml[i]);
  }
}

class GoReference : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(kYamlref).empty()) GTEST_SKIP() << "no Go toolchain: reference program not built";
  }
};

TEST_F(GoReference, TrickyDocuments) {
  const std::vector<std::string> docs = {
      "n: [yes, No, ON, off, y, N, true, FALSE, ~, null, '', \"\"]\n",
      "nums: [0123, 0x1F, 0o17, 0b101, 1_000, 1.0, 1e3, -0.0, .5, 08, 1e400, 9223372036854775807]\n",
      "when: [2001-12-14, 2001-12-14t21:59:43.10-05:00, '2001-01-01', 1:20:30]\n",
      "1: a\ntrue: b\n1.5: c\n0x10: d\n3.14159265358979: e\nfalse: f\n",
      "empty: {}\nlist: []\nnothing:\nnull_list: [~, null]\n",
      "unicode: \"h\\u00e9llo \\U0001F600\"\nplain: héllo ✓ 😀\nkey ✓: v\n",
      "text: |\n  line one\n  line two   \n\nstrip: |-\n  a\n  b\nkeep: |+\n  a\n\n",
      "folded: >\n  a\n  b\n\n  c\n",
      "long: Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
      "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam.\n",
      "\"k: v\": 1\n\"#c\": 2\n\"- x\": 3\n' lead': 4\n\"yes\": 5\n\"\": 6\n\"a\\nb\": 7\n",
      "deep:\n  a:\n    b:\n      c:\n        d:\n          - - - [x]\n",
      "base: &b {x: 1, y: 2}\nd:\n  <<: *b\n  y: 3\nm:\n  <<: [*b, {z: 4}]\n",
      "a: &s text\nb: *s\nc: &l [1, 2]\nd: *l\n",
      "tags: [!!str 1, !!int '2', !!float 3, !!bool yes, !!binary aGVsbG8=, !x y, ! 1]\n",
      "bad: !!int x\n",
      "a: b: c\n",
      "- a\nb: c\n",
      "a: *undefined\n",
      "? [1]\n: x\n",
      "%YAML 1.2\n---\na: 1\n",
      "- 'it''s'\n- \"tab\\there\"\n- 'multi\n  line'\n",
      "d: \"Go's emitter wraps a long text \\\n  at the width,\\\n  \\ keeping a blank\"\n"
      "e: \"folded  \n\n   with an empty line\\x41\\N\"\nf: 'and ''single''\n  too'\n",
      "a: 1\n...\n",
      "",
      "# just a comment\n",
      "k: [a, {b: c}, [d]]\n",
      "dup: 1\ndup: 2\n",
      "x: .inf\n",
  };
  compare_yaml_documents(docs);
}

// A deterministic generator with its own mapping from engine output to
// choices, so the corpus is the same on every platform.
class Prng {
 public:
  explicit Prng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // SplitMix64.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

std::string random_text(Prng& r) {
  static const char* const kPieces[] = {
      "a",     "word", "yes",  "No",   "1",   "0x1F", " ",    "  ",   "\n",  ":",    ": ",
      "#",     " #",   "-",    "- ",   "'",   "\"",   "\\",   "é",    "✓",   "😀",   "\t",
      "~",     "null", "1:20", "2001-01-01", "<", ">", "&",  "\u2028", "{", "}", "[", "]", ",",
      "!",     "%",    "@",    "`",    "*",   "?",    "|",   ".5",   "1e3", "---",  "...",
      "Lorem ipsum dolor sit amet", "consectetur", "\r", "\xc2\x85", "\xef\xbb\xbf", "\x01"};
  std::string s;
  std::size_t n = r.chance(10) ? 20 + r.below(40) : r.below(6);
  for (std::size_t i = 0; i < n; ++i) s += r.pick(kPieces);
  return s;
}

std::string random_key(Prng& r) {
  static const char* const kPrefixes[] = {"a",  "b", "app", "x-y", "k8s.io/name", "_p",
                                          "A",  "Z", "é",   "",    "metadata",    "spec"};
  static const char* const kSuffixes[] = {"", "", "0", "1", "2", "9", "10", "01", "007", "100"};
  if (r.chance(10)) return random_text(r);
  std::string k = r.pick(kPrefixes);
  k += r.pick(kSuffixes);
  return k;
}

double random_double(Prng& r) {
  static const double kSpecial[] = {0.0, -0.0, 1.0, 1e21, 1e20, 9223372036854775808.0,
                                    18446744073709551616.0, 1e-6, 1e-7, 0.1, 123456789.0, 1.5e300};
  if (r.chance(30)) return r.pick(kSpecial);
  double mant = static_cast<double>(r.next() >> 11) / static_cast<double>(1ULL << 53);
  int exp = static_cast<int>(r.below(61)) - 30;
  double f = mant * std::pow(10.0, exp);
  if (r.chance(20)) f = std::floor(f);
  return r.chance(50) ? -f : f;
}

json::Value random_value(Prng& r, int depth) {
  std::size_t kind = r.below(depth >= 4 ? 6 : 9);
  switch (kind) {
    case 0:
      return json::Value();
    case 1:
      return json::Value(r.chance(50));
    case 2:
      return json::Value(static_cast<std::int64_t>(r.next()) >> r.below(64));
    case 3:
      return json::Value(random_double(r));
    case 4:
    case 5:
      return json::Value(random_text(r));
    case 6: {
      json::Array a;
      for (std::size_t n = r.below(5); n > 0; --n) a.push_back(random_value(r, depth + 1));
      return json::Value(std::move(a));
    }
    default: {
      json::Object o;
      for (std::size_t n = r.below(6); n > 0; --n) o.set(random_key(r), random_value(r, depth + 1));
      return json::Value(std::move(o));
    }
  }
}

// Emits every value and compares the bytes with what Go's JSONToYAML writes
// for its JSON text.
void expect_emitted_as_go(const std::vector<json::Value>& values) {
  std::vector<std::string> records;
  for (const json::Value& v : values) {
    auto text = json::encode(v);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    records.push_back(std::move(*text));
  }
  auto want = reference("json-batch", "yaml", records);
  ASSERT_EQ(want.size(), values.size());
  int differences = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string got = ours_emit(values[i]);
    if (got != want[i]) {
      ++differences;
      ADD_FAILURE() << "JSON: " << records[i] << "\nours:\n" << got << "Go:\n" << want[i];
    }
  }
  EXPECT_EQ(differences, 0);
}

TEST_F(GoReference, GeneratedValuesEmitAsJsonToYaml) {
  Prng r(20240601);
  std::vector<json::Value> values;
  for (int i = 0; i < 3000; ++i) values.push_back(random_value(r, 0));
  expect_emitted_as_go(values);
}

// Long texts of printable ASCII words, single and double blanks, at several
// depths and in sequences: where the emitter folds a plain scalar past column
// 80, and where a run of blanks keeps it from folding.
TEST_F(GoReference, LongPlainTextsFoldAsGoFolds) {
  Prng r(20261216);
  std::vector<json::Value> values;
  for (int i = 0; i < 600; ++i) {
    std::string text;
    const std::size_t length = 40 + r.below(400);
    while (text.size() < length) {
      if (!text.empty()) text += r.chance(15) ? "  " : (r.chance(3) ? "   " : " ");
      const std::size_t word = 1 + (r.chance(5) ? r.below(120) : r.below(12));
      for (std::size_t k = 0; k < word; ++k) text.push_back(static_cast<char>('a' + r.below(26)));
    }
    json::Value v(std::move(text));
    for (std::size_t d = r.below(8); d > 0; --d) {
      if (r.chance(30)) {
        v = json::Value(json::Array{std::move(v)});
      } else {
        json::Object o;
        o.append(std::string(1 + r.below(r.chance(10) ? 60 : 8), 'k'), std::move(v));
        v = json::Value(std::move(o));
      }
    }
    values.push_back(std::move(v));
  }
  expect_emitted_as_go(values);
}

// Random YAML text from a small grammar: block and flow collections, many
// spellings of scalars, tags, anchors and aliases, merges, comments and block
// scalars. Not every document is valid; both readers must agree either way.
class YamlWriter {
 public:
  explicit YamlWriter(Prng& r) : r_(r) {}

  std::string document() {
    out_.clear();
    anchors_ = 0;
    if (r_.chance(5)) out_ += "# leading comment\n";
    block(0, true);
    return out_;
  }

 private:
  std::string scalar() {
    static const char* const kScalars[] = {
        "yes", "No", "on", "OFF", "y", "n", "~", "null", "0123", "0x1F", "0o17", "1_000", "1.0",
        "1e3", "-0.0", ".5", "2001-01-01", "2001-12-14t21:59:43.10-05:00", "1:20", "12", "-7",
        "+3", "0b101", "abc", "a b c", "héllo", "😀", "'quoted'", "\"dq \\u00e9\\t\"",
        "!!str 12", "!!int '7'", "!!float 2", "!!binary aGk=", "''", "\"\"", "'it''s'",
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
        "incididunt ut labore et dolore magna aliqua",
        "x #comment", "a:b", "-x", "08", "1e400", ".inf", "9223372036854775807", "true", "False"};
    if (anchors_ > 0 && r_.chance(10)) return "*a" + std::to_string(r_.below(anchors_));
    std::string s = r_.pick(kScalars);
    if (r_.chance(8)) s = "&a" + std::to_string(anchors_++) + " " + s;
    return s;
  }

  std::string key() {
    static const char* const kKeys[] = {"a",  "b",    "key", "1",   "2",   "true", "1.5", "01",
                                        "0x10", "a1", "a10", "\"q\"", "'s'", "yes", "<<",  "é"};
    return r_.pick(kKeys);
  }

  std::string flow(int depth) {
    if (depth > 2 || r_.chance(40)) return scalar();
    std::string s;
    if (r_.chance(50)) {
      s = "[";
      for (std::size_t n = r_.below(4), i = 0; i < n; ++i) s += (i ? ", " : "") + flow(depth + 1);
      return s + "]";
    }
    s = "{";
    for (std::size_t n = r_.below(4), i = 0; i < n; ++i) {
      s += (i ? ", " : "") + key() + ": " + flow(depth + 1);
    }
    return s + "}";
  }

  void literal(int indent) {
    static const char* const kHeads[] = {"|", "|-", "|+", ">", ">-"};
    out_ += r_.pick(kHeads);
    out_ += "\n";
    for (std::size_t n = 1 + r_.below(3); n > 0; --n) {
      out_ += std::string(static_cast<std::size_t>(indent), ' ');
      // Lines of blanks only are left out: Go's reader takes a first such line
      // deeper than the text as content, which YAML forbids.
      out_ += "text line";
      if (r_.chance(15)) out_ += "  ";
      out_ += "\n";
    }
  }

  // A node at `indent` whose first line continues the current line.
  void block(int indent, bool top) {
    std::size_t kind = r_.below(indent > 8 ? 3 : 6);
    std::string pad(static_cast<std::size_t>(indent), ' ');
    if (kind < 3 && !top) out_ += " ";
    switch (kind) {
      case 0:
        out_ += scalar() + "\n";
        return;
      case 1:
        out_ += flow(0) + "\n";
        return;
      case 2:
        literal(indent + 2);
        return;
      case 3:
      case 4: {
        if (!top) out_ += "\n";
        if (r_.chance(10) && !top) out_ += pad + "# comment\n";
        for (std::size_t n = 1 + r_.below(4); n > 0; --n) {
          out_ += pad + key() + ":";
          if (r_.chance(30)) {
            out_ += "\n";
            out_ += pad;
            out_ += "- " + scalar() + "\n";
          } else if (r_.chance(30)) {
            block(indent + 2, false);
          } else {
            out_ += " ";
            block(indent + 2, true);
          }
        }
        return;
      }
      default: {
        if (!top) out_ += "\n";
        for (std::size_t n = 1 + r_.below(4); n > 0; --n) {
          out_ += pad + "- ";
          block(indent + 2, true);
        }
        return;
      }
    }
  }

  Prng& r_;
  std::string out_;
  std::size_t anchors_ = 0;
};

TEST_F(GoReference, GeneratedYamlConvertsAsYamlToJson) {
  Prng r(777);
  YamlWriter w(r);
  std::vector<std::string> docs;
  for (int i = 0; i < 2000; ++i) docs.push_back(w.document());
  compare_yaml_documents(docs);
}

// Splits an error text of either reader into its line (0 when it names none)
// and its message. Ours read "yaml: line L, column C: message"; Go's
// "yaml: line L: message" or "yaml: message".
std::pair<int, std::string> error_parts(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.rfind("yaml: ", 0) == 0) text.erase(0, 6);
  int line = 0;
  if (text.rfind("line ", 0) == 0) {
    std::size_t i = 5;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      line = line * 10 + (text[i++] - '0');
    }
    std::size_t colon = text.find(": ", i);
    if (colon != std::string::npos) text.erase(0, colon + 2);
  }
  return {line, text};
}

// Go's error text from the reference's "!error <Go string literal>" answer.
std::string unquote_go(std::string_view s) {
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'x':
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
        break;
      default: out.push_back(c); break;
    }
  }
  return out;
}

// Inputs on which our reader still answers otherwise than Go's, and why.
// The test fails once one of them agrees, so that the list stays true.
struct KnownDifference {
  const char* file;
  const char* reason;
};
// All seven come from grammar that the C library (0.2.5) took up after Go's
// library was ported from it; our reader reads with the C library.
const std::vector<KnownDifference> kKnownDifferences = {
    {"4ABK-0.yaml", "':' before ',' in a flow mapping: Go ends the key there, ours refuses it"},
    {"FRK4-0.yaml", "'foo :,' in a flow mapping: both refuse, ours with \"found unexpected ':'\""},
    {"HRE5-0.yaml", "the escape \\' in a double-quoted scalar: Go reads it, ours refuses it"},
    {"JR7V-0.yaml", "'?' inside a flow plain scalar: ours reads it as text, Go as an indicator"},
    {"M2N8-1.yaml", "'? []: x': Go refuses the grammar, ours the sequence as a map key"},
    {"U99R-0.yaml", "'!!str,': Go takes ',' into the tag, ours refuses it"},
    {"WZ62-0.yaml", "'!!str,' in a flow mapping: Go refuses it, ours reads an empty tagged scalar"},
};

// platform/yaml/testdata/suite holds every input of the YAML test suite (see
// its README): the same accept or refuse as Go's library, the same JSON and
// YAML where both accept, the same message where both refuse, at the line Go
// names. Go counts the lines of parser errors from 0 (and names none on the
// first line); ours count from 1, so where Go names line G ours is G or G+1.
TEST_F(GoReference, YamlTestSuite) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator("testdata/suite")) {
    if (entry.path().extension() == ".yaml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 402u);
  std::vector<std::string> docs;
  for (const auto& f : files) docs.push_back(read_file(f));
  auto want_json = reference("yaml-batch", "json", docs, " -errors");
  auto want_yaml = reference("yaml-batch", "yaml", docs);
  ASSERT_EQ(want_json.size(), docs.size());
  ASSERT_EQ(want_yaml.size(), docs.size());
  int accepted = 0;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::string name = files[i].filename().string();
    SCOPED_TRACE(name + ":\n" + docs[i]);
    auto ours = to_json(docs[i]);
    const std::string& want = want_json[i];
    bool same = false;
    std::string detail;
    if (want.rfind("!error ", 0) == 0) {
      auto [go_line, go_message] = error_parts(unquote_go(std::string_view(want).substr(7, want.size() - 8)));
      if (ours) {
        detail = "ours accepts as " + *ours + ", Go refuses: " + go_message;
      } else {
        auto [line, message] = error_parts(ours.error().text());
        same = message == go_message && (go_line == 0 || line == go_line || line == go_line + 1);
        detail = "ours: " + ours.error().text() + "\nGo:   " + want;
      }
    } else if (!ours) {
      detail = "ours refuses (" + ours.error().text() + "), Go accepts as " + want;
    } else {
      ++accepted;
      same = *ours + "\n" == want && ours_yaml(docs[i]) == want_yaml[i];
      detail = "ours: " + *ours + "\nGo:   " + want;
    }
    const KnownDifference* known = nullptr;
    for (const auto& k : kKnownDifferences) {
      if (name == k.file) known = &k;
    }
    if (known) {
      EXPECT_FALSE(same) << "now agrees with Go; drop it from the known differences";
    } else {
      EXPECT_TRUE(same) << detail;
    }
  }
  EXPECT_GT(accepted, 200);
}

}  // namespace
}  // namespace velmora::yaml
