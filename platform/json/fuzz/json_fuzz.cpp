// Bounded mutation fuzzing of the JSON reader and writer. From a built-in seed
// corpus (plus any files named on the command line) it derives mutated inputs
// with a deterministic generator, for a bounded time and count, and checks for
// each: parse never crashes and fails only with a message and a sane position;
// what parses encodes, and reading that text back gives the same value (numbers
// compared by value, as -0 and 1.0 come back as integers), and a second round
// is byte-stable in every layout.
//
// Usage: platform_json_fuzz [--seconds N] [--iterations N] [--seed N] [FILE...]
// A crash writes the input at fault to json_fuzz_crash.bin in the working
// directory; each one found becomes a row of the unit tests' tables.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "test/fuzz/args.h"
#include "test/fuzz/mutator.h"

namespace {

using velmora::json::Value;

const char* g_input = nullptr;
std::size_t g_input_size = 0;

extern "C" void on_crash(int sig) {
  const int fd = open("json_fuzz_crash.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0 && g_input != nullptr) {
    [[maybe_unused]] auto n = write(fd, g_input, g_input_size);
    close(fd);
  }
  static const char kMsg[] = "json_fuzz: crashed; input written to json_fuzz_crash.bin\n";
  [[maybe_unused]] auto n = write(2, kMsg, sizeof kMsg - 1);
  signal(sig, SIG_DFL);
  raise(sig);
}

const char* const kSeeds[] = {
    "null",
    "true",
    "false",
    "0",
    "-0",
    "1.5e-7",
    "1e400",
    "-1e-400",
    "9223372036854775808",
    R"("plain")",
    R"("\u00e9\ud83d\ude00\ud800\udc00\u2028<>&\"\\\/\b\f\n\r\t")",
    "\"\xff\xed\xa0\x80\xe2\x82\"",
    "[]",
    "{}",
    "[1,[2,[3,[4]]]]",
    R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x","labels":{"a":"b"}},)"
    R"("data":{"k":"v"},"n":[1,2.5,-3e10,true,null]})",
    R"({"a":1,"a":{"b":[]},"c":"\u0000"})",
    " [ 1 , 2 ] ",
    "{\"k\":\n\t\"v\"\r\n}",
    R"([0.1,0.2,0.30000000000000004,1e21,1e20,123456789012345678901234567890])",
};

const char* const kTokens[] = {"{",    "}",     "[",   "]",       ":",       ",",
                               "\"",   "\\",    "\\u", "\\ud800", "\\udc00", "0",
                               "-",    ".",     "e",   "E+",      "1e999",   "true",
                               "null", " ",     "\n",  "\xff",    "\xc3",    "\xe2\x80\xa8",
                               "\x00", "\"k\":"};

using velmora::fuzz::Edit;
using velmora::fuzz::Mutator;

const Edit kEdits[] = {Edit::kSetByte,  Edit::kInsertToken, Edit::kErase, Edit::kRepeatPiece,
                       Edit::kTruncate, Edit::kSplice,      Edit::kNest,  Edit::kFlipBit};

// Arrays or objects around `s`, their ends left off now and then.
std::string nest(Mutator& m, std::string s) {
  const std::size_t depth = 1 + m.pick(m.pick(16) == 0 ? 12000 : 50);
  const bool arrays = m.pick(2) == 0;
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    open += arrays ? "[" : "{\"k\":";
    close += arrays ? "]" : "}";
  }
  return open + s + (m.pick(3) == 0 ? std::string() : close);
}

// The same shape, numbers equal by value (an integral double may come back as
// an integer).
int depth(const Value& v) {
  int d = 0;
  if (v.is_array()) {
    for (const Value& e : v.as_array()) d = std::max(d, depth(e));
    return d + 1;
  }
  if (v.is_object()) {
    for (const auto& m : v.as_object()) d = std::max(d, depth(m.second));
    return d + 1;
  }
  return 0;
}

bool same(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
    return a.as_number() == b.as_number();
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->first != j->first || !same(i->second, j->second)) return false;
    }
    return true;
  }
  return a == b;
}

[[noreturn]] void fail(const std::string& input, const std::string& why) {
  std::ofstream("json_fuzz_failure.bin", std::ios::binary) << input;
  std::cerr << "json_fuzz: " << why << "\ninput (" << input.size()
            << " bytes) written to json_fuzz_failure.bin\n";
  std::exit(1);
}

void check(const std::string& input) {
  g_input = input.data();
  g_input_size = input.size();
  const auto v1 = velmora::json::parse(input);
  if (!v1) {
    if (v1.error().message().empty()) fail(input, "error without a message");
    if (const auto* p = velmora::errors::find_payload<velmora::json::SyntaxError>(v1.error())) {
      if (p->offset < 0 || p->offset > static_cast<std::int64_t>(input.size()) || p->line < 1 ||
          p->column < 1) {
        fail(input, "syntax error position out of range");
      }
    }
    return;
  }
  const auto e1 = velmora::json::encode(*v1);
  if (!e1) fail(input, "encoding a parsed value failed: " + e1.error().message());
  const auto v2 = velmora::json::parse(*e1);
  if (!v2) fail(input, "our own encoding does not parse: " + v2.error().message() + "\n" + *e1);
  if (!same(*v1, *v2)) fail(input, "value changed in a round trip:\n" + *e1);
  const velmora::json::EncodeOptions layouts[] = {
      {},
      {.sort_keys = true, .escape_html = false},
      {.indent = "  ", .prefix = "\t"},  // a blank prefix, so the text still parses
      {.spaced = true},
  };
  const bool deep = depth(*v2) > 200;  // indenting it would write a square of blanks
  for (const auto& options : layouts) {
    if (deep && options.indent) continue;
    const auto e2 = velmora::json::encode(*v2, options);
    if (!e2) fail(input, "second encoding failed");
    const auto v3 = velmora::json::parse(*e2);
    if (!v3) fail(input, "encoded layout does not parse: " + v3.error().message() + "\n" + *e2);
    const auto e3 = velmora::json::encode(*v3, options);
    if (!e3 || *e3 != *e2) fail(input, "second round not byte-stable:\n" + *e2);
    if (!options.sort_keys && !(*v3 == *v2)) fail(input, "second round changed the value:\n" + *e2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto args = velmora::fuzz::parse_args(argc, argv, "json_fuzz");
  if (!args) return 2;
  const double seconds = args->seconds;
  const std::uint64_t iterations = args->iterations;
  const std::uint64_t seed = args->seed;
  std::vector<std::string> corpus(std::begin(kSeeds), std::end(kSeeds));
  corpus.emplace_back("\"\0\"", 3);
  corpus.insert(corpus.end(), args->inputs.begin(), args->inputs.end());
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) signal(sig, on_crash);

  for (const std::string& s : corpus) check(s);
  Mutator m(seed, {.tokens = kTokens, .edits = kEdits, .nest = nest});
  std::vector<std::string> pool = corpus;  // seeds and inputs that parsed
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t n = 0, parsed = 0;
  for (; n < iterations; ++n) {
    if (n % 16 == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) {
      break;
    }
    const std::string& base = pool[m.pick(pool.size())];
    const std::string& other = pool[m.pick(pool.size())];
    std::string input = m.mutate(base, other);
    check(input);
    if (velmora::json::parse(input)) {
      ++parsed;
      if (pool.size() < 4096) {
        pool.push_back(std::move(input));
      } else {
        pool[corpus.size() + m.pick(pool.size() - corpus.size())] = std::move(input);
      }
    }
  }
  std::cout << "json_fuzz: " << n << " inputs, " << parsed << " parsed, no failures\n";
  return 0;
}
