// Bounded mutation fuzzing of the YAML stream reader and the YAML-to-JSON
// conversion: seeds built here and read from testdata/suite, mutated by a
// seeded generator for a fixed time. Every input must either convert or fail
// with a positioned error; a crash or an unpositioned error stops the run
// with the input written to yaml_fuzz_failure.yaml.
//
//   platform_yaml_fuzz [--seconds N] [--seed S] [--corpus DIR]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/yaml/emitter.h"
#include "platform/yaml/internal/full_grammar.h"
#include "platform/yaml/reader.h"

namespace {

using velmora::Error;
namespace yaml = velmora::yaml;

// A splitmix64 generator: the state moves by a fixed odd step and the output is a mix of it, so a
// seed fixes the whole sequence and 0 is as usable as any other.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Yields 0 to n - 1. For n of 0 it returns 0 without advancing the state, so callers must still
  // check for emptiness before indexing.
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
};

// Whole pieces of syntax, since single bit flips would seldom build something like "!!binary " or
// a %TAG line. The raw bytes include U+0085 (C2 85), a byte order mark (EF BB BF) and FF, which
// never occurs in valid UTF-8.
const char* const kTokens[] = {":",
                               ": ",
                               "- ",
                               "? ",
                               "&a ",
                               "*a",
                               "!!str ",
                               "!!int ",
                               "!!binary ",
                               "<<: ",
                               "[",
                               "]",
                               "{",
                               "}",
                               ",",
                               "\n",
                               "  ",
                               "\t",
                               "#",
                               "|",
                               "|+",
                               ">-",
                               "'",
                               "\"",
                               "\\",
                               "---\n",
                               "...\n",
                               "%YAML 1.1\n",
                               "%TAG ! tag:x,2000:\n",
                               "~",
                               "yes",
                               "0x",
                               "1e9",
                               ".inf",
                               "\xc2\x85",
                               "\xef\xbb\xbf",
                               "\xff",
                               "\x00",
                               "&b [*a, *a, *a, *a]\n",
                               "2001-01-01",
                               "\"\\u00e9\"",
                               "!<tag:yaml.org,2002:str> "};

// Applies one to four random edits to its own copy of `s`. `corpus` must not be empty, because an
// entry is picked from it by index.
std::string mutate(Rng& r, std::string s, const std::vector<std::string>& corpus) {
  for (std::size_t n = 1 + r.below(4); n > 0; --n) {
    // The + 1 lets `pos` equal the size, so insertions can also append and work on an empty
    // string.
    std::size_t pos = r.below(s.size() + 1);
    switch (r.below(6)) {
      case 0:
        if (!s.empty()) s[r.below(s.size())] ^= static_cast<char>(1u << r.below(8));
        break;
      case 1:
        s.insert(pos, kTokens[r.below(std::size(kTokens))]);
        break;
      case 2:
        // Removes one to eight bytes. A `pos` at the end is pulled back to the last byte, and
        // erase stops at the end of the string by itself.
        if (!s.empty()) s.erase(pos < s.size() ? pos : s.size() - 1, 1 + r.below(8));
        break;
      case 3: {
        const std::string& other = corpus[r.below(corpus.size())];
        // `from` may equal the size, which substr accepts and answers with an empty piece; lengths
        // past the end are cut short.
        std::size_t from = r.below(other.size() + 1);
        s.insert(pos, other.substr(from, r.below(64)));
        break;
      }
      case 4:
        if (!s.empty()) {
          std::size_t from = r.below(s.size());
          // substr makes a separate copy, so inserting it into the same string is well defined.
          s.insert(pos, s.substr(from, r.below(32)));
        }
        break;
      default:
        // Up to 39 brackets nest flow sequences deeply; blanks shift indentation instead.
        s.insert(pos, std::string(r.below(40), r.below(2) ? '[' : ' '));
        break;
    }
  }
  // Bounds the cost of one input to 64 KiB. The cut goes by bytes and may split a UTF-8 character.
  if (s.size() > (64 << 10)) s.resize(64 << 10);
  return s;
}

bool positioned(const Error& e) {
  const std::string t = e.text();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  return t.rfind("yaml: line ", 0) == 0;
}

// Runs every entry point on `input`; false when a contract is broken.
bool check(const std::string& input) {
  auto v = yaml::parse(input);
  if (!v && !positioned(v.error())) return false;
  // The block-style scanner answers as the full grammar does.
  auto full = yaml::internal::parse_full_grammar(input);
  if (v.has_value() != full.has_value()) return false;
  // Both readers must give equal values, or word-for-word equal error texts, which includes the
  // reported position.
  if (v ? *v != *full : v.error().text() != full.error().text()) return false;
  if (v) {
    // A refusal by emit breaks no contract here; text it does write has to parse, but the value
    // read back is not compared with *v.
    auto y = yaml::emit(*v);
    if (y) {
      // What we write must read back, but for a key "<<", which Go's
      // emitter writes plain as well and which then reads as a merge.
      auto again = yaml::parse(*y);
      if (!again && again.error().text().find("map merge requires") == std::string::npos) {
        return false;
      }
    }
  }
  auto j = yaml::to_json(input);
  if (!j && !positioned(j.error())) return false;
  // to_json must succeed exactly when parse does. parse_stream below is held only to positioned
  // errors.
  if (v.has_value() != j.has_value()) return false;
  auto docs = yaml::parse_stream(input);
  if (!docs && !positioned(docs.error())) return false;
  return true;
}

std::vector<std::string> seeds(const std::string& dir) {
  std::vector<std::string> out = {
      "a: 1\nb: [x, y]\n",
      "- &a {k: v}\n- *a\n- <<: *a\n  k: w\n",
      "text: |\n  line\n   more\n",
      "kind: K\nspec:\n  list:\n  - name: a\n    text: a long plain text\n      folded on\n\n      "
      "lines\n"
      "  - 'q''s': \"d\"\n    e: [x, 'y', \"z\"]\n    f: {}\n  keep: |+\n    a\n\n  fold: >-\n    "
      "b\n    c\n...\n",
      "--- !!str 1\n...\n---\n- 0x1F\n- 0123\n",
      "{a: [1, {b: c}], ? complex : key}\n",
      "k: !!binary aGVsbG8=\nt: 2001-12-14t21:59:43.10-05:00\n",
      "\"quoted \\u00e9\": 'single ''q'''\n",
      "a: &x [1]\nb: *x\nc: &x 2\nd: *x\n",
      "d: \"wrapped \\\n  at the width\\\n  \\ x \\t\\x41\\u00e9\"\ns: 'one\n\n  two  \n  three'\n"
      "- \"a\n  b\"\n",
  };
  // With the error code, a directory that cannot be opened gives an empty iteration instead of an
  // exception, and the built-in seeds remain.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    // Binary mode keeps CR LF and other bytes as they are in the file.
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

}  // namespace

// Checks every seed unmutated, then mutated ones until time runs out. Returns 1 at the first
// broken contract, with the input saved, and 0 otherwise.
int main(int argc, char** argv) {
  double seconds = 15;
  std::uint64_t seed = 1;
  std::string corpus_dir = "testdata/suite";
  // Flags are read in pairs: a last flag without a value is ignored, and an unknown one is skipped
  // along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--corpus") corpus_dir = argv[i + 1];
  }
  std::vector<std::string> corpus = seeds(corpus_dir);
  Rng r{seed};
  // The clock starts before the seeds are checked, so their time counts too; with --seconds 0 only
  // the seeds run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t runs = 0;
  for (const std::string& s : corpus) {
    if (!check(s)) {
      std::ofstream("yaml_fuzz_failure.yaml", std::ios::binary) << s;
      std::cerr << "contract broken by a seed; input in yaml_fuzz_failure.yaml\n";
      return 1;
    }
  }
  while (std::chrono::steady_clock::now() < deadline) {
    // mutate receives a copy of the chosen entry, so the corpus keeps its original.
    std::string input = mutate(r, corpus[r.below(corpus.size())], corpus);
    ++runs;
    if (!check(input)) {
      std::ofstream("yaml_fuzz_failure.yaml", std::ios::binary) << input;
      std::cerr << "contract broken after " << runs << " inputs; input in yaml_fuzz_failure.yaml\n";
      return 1;
    }
    // About one passing input in eight joins the corpus, so edits build up over rounds: two rounds
    // can carry eight. The 16 KiB bound keeps large inputs from being fed back. The move comes
    // last, when `input` is no longer needed.
    if (r.below(8) == 0 && input.size() < (16 << 10)) corpus.push_back(std::move(input));
  }
  std::cout << runs << " mutated inputs, no contract broken\n";
  return 0;
}
