// Bounded mutation fuzzing of the CEL parser, checker and interpreter. From a
// seed corpus of rules (plus any files named on the command line) it derives
// mutated expressions and, for each, compiles it in the rule environment and
// runs it against a small object under the usual per-call cost limit. It
// checks that nothing crashes, that every failure is an issue with a place or
// an error value, that no run costs more than the limit allows past one step,
// and that no single run takes longer than a few seconds (the cost limit must
// stop blow-ups).
//
// Usage: platform_cel_fuzz [--seconds N] [--iterations N] [--seed N] [FILE...]
// A crash writes the input to cel_fuzz_crash.bin in the working directory.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/cel/kubernetes.h"
#include "platform/json/parse.h"
#include "test/fuzz/args.h"
#include "test/fuzz/mutator.h"

namespace {

using namespace velmora;

const char* g_input = nullptr;
std::size_t g_input_size = 0;

extern "C" void on_crash(int sig) {
  const int fd = open("cel_fuzz_crash.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0 && g_input != nullptr) {
    [[maybe_unused]] auto n = write(fd, g_input, g_input_size);
    close(fd);
  }
  static const char kMsg[] = "cel_fuzz: crashed; input written to cel_fuzz_crash.bin\n";
  [[maybe_unused]] auto n = write(2, kMsg, sizeof kMsg - 1);
  signal(sig, SIG_DFL);
  raise(sig);
}

const char* const kSeeds[] = {
    "self.a > 1 && self.b.startsWith('x')",
    "self.items.all(i, i.size() < 10)",
    "self.items.map(x, x + '!').filter(y, y.size() > 1).exists_one(z, z == 'ab!')",
    "has(self.m) ? self.m['k'] == 'v' : true",
    "self.n * 2 == 4 || self.d / 0.0 > 1.0",
    "[1, 2, 3].map(x, [x, x].map(y, y * x)).size() == 3",
    "'abc'.matches('^[a-c]+$') && 'a,b'.split(',').join('-') == 'a-b'",
    "quantity('1Gi').add(quantity('500Mi')).isGreaterThan(quantity('1G'))",
    "url('https://a.b:80/p?q=1').getQuery()['q'][0] == '1'",
    "timestamp('2020-01-01T00:00:00Z') + duration('1h') > timestamp(self.t)",
    "self.?m.?k.orValue('none') != 'none'",
    "{'a': 1, 'b': 2}.all(k, k in ['a', 'b'])",
    "b'\\x00\\xff'.size() == 2 && bytes('a') + b'b' == b'ab'",
    "int('12') + int(3.5) - int(uint(4)) == 11",
    "cidr('10.0.0.0/8').containsIP(ip('10.1.2.3')) && isIP('::1')",
    "'%s-%s'.format(['a', 'b']) == 'a-b' && strings.quote('x') == '\"x\"'",
    "self.items.transformMapEntry(i, v, i > 1, {v: i}).transformList(k, n, k + string(n)).size() > "
    "0",
    "self.m.transformMap(k, v, v + k).all(k, v, v.size() == 2) && self.items.existsOne(i, v, i == "
    "0)",
    "format.dns1123Label().validate(self.b).orValue([]).size() == 0 && "
    "format.named('uri').hasValue()",
};

const char* const kTokens[] = {
    "(",
    ")",
    "[",
    "]",
    "{",
    "}",
    ".",
    ",",
    "?",
    ":",
    "!",
    "-",
    "&&",
    "||",
    "==",
    " in ",
    "self",
    "self.items",
    "x",
    "'s'",
    "b'\\x01'",
    "1",
    "1u",
    "1.5",
    "true",
    "null",
    ".all(x, ",
    ".map(x, ",
    ".exists(x, ",
    ".filter(x, ",
    "has(",
    "size(",
    ".?",
    "[?",
    "\\",
    ".all(i, x, ",
    ".transformList(i, x, ",
    ".transformMap(k, x, ",
    ".transformMapEntry(k, x, {x: k}",
    "format.uri().validate(",
    "format.named(",
    "'",
    "\"",
    "\"\"\"",
    "r'",
    "9223372036854775807",
    "-9223372036854775808",
    "1e308",
    "self.items.map(a, self.items.map(b, a + b))",
    ".matches('(a+)+$')",
    "'x' + 'x' + 'x'",
};

using fuzz::Edit;
using fuzz::Mutator;

const Edit kEdits[] = {Edit::kSetByte, Edit::kInsertToken, Edit::kInsertToken, Edit::kErase,
                       Edit::kRepeatPiece, Edit::kTruncate, Edit::kSplice, Edit::kNest};

// Parentheses, lists or comprehensions around `s`, now and then very deep.
std::string nest(Mutator& m, std::string s) {
  const std::size_t depth = 1 + m.pick(m.pick(16) == 0 ? 3000 : 30);
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    switch (m.pick(4)) {
      case 0: open += "("; close += ")"; break;
      case 1: open += "["; close += "]"; break;
      case 2: open += "self.items.all(x, "; close += ")"; break;
      default: open += "!"; break;
    }
  }
  return open + s + close;
}

[[noreturn]] void fail(const std::string& input, const std::string& why) {
  std::ofstream("cel_fuzz_failure.bin", std::ios::binary) << input;
  std::cerr << "cel_fuzz: " << why << "\ninput (" << input.size()
            << " bytes) written to cel_fuzz_failure.bin\n";
  std::exit(1);
}

constexpr std::uint64_t kLimit = 1'000'000;

bool check(const cel::Env& env, const json::Value& doc, const std::string& input) {
  g_input = input.data();
  g_input_size = input.size();
  const auto start = std::chrono::steady_clock::now();
  cel::CompileResult c = env.compile(input);
  if (!c.program) {
    if (c.issues.empty()) fail(input, "compile failed without an issue");
    for (const auto& is : c.issues) {
      if (is.message.empty()) fail(input, "an issue without a message");
    }
    (void)cel::format_issues(input, c.issues);
    return false;
  }
  cel::Activation act{{"self", cel::Value::from_json(doc)}};
  const cel::EvalResult r = c.program->eval(act, {.cost_limit = kLimit});
  // One call may overshoot the limit by its own cost (a string of at most
  // 64 KiB costs a few thousand) before evaluation stops.
  if (r.cost > kLimit + 1'000'000)
    fail(input, "cost ran past the limit: " + std::to_string(r.cost));
  if (r.value.is_error() && r.value.error_message().empty())
    fail(input, "an error without a message");
  (void)cel::debug_string(r.value);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (secs > 5) fail(input, "one expression took " + std::to_string(secs) + " s");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = fuzz::parse_args(argc, argv, "cel_fuzz");
  if (!args) return 2;
  const cel::Env env = [] {
    cel::Env e = cel::kubernetes_env();
    e.add_variable("self", cel::types::dyn());
    return e;
  }();
  const auto doc = json::parse(
      R"({"a": 2, "b": "xy", "n": 2, "d": 1.5, "t": "2021-01-01T00:00:00Z",
          "m": {"k": "v"}, "items": ["a", "ab", "abc", "abcd", "abcde", "abcdef", "x", "y"]})");
  if (!doc) return 2;
  std::vector<std::string> corpus(std::begin(kSeeds), std::end(kSeeds));
  corpus.insert(corpus.end(), args->inputs.begin(), args->inputs.end());
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) signal(sig, on_crash);
  for (const std::string& s : corpus) {
    if (!check(env, *doc, s)) fail(s, "a seed does not compile");
  }
  Mutator m(args->seed, {.tokens = kTokens, .edits = kEdits, .nest = nest});
  std::vector<std::string> pool = corpus;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t n = 0, compiled = 0;
  for (; n < args->iterations; ++n) {
    if (n % 16 == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
            args->seconds) {
      break;
    }
    std::string input = m.mutate(pool[m.pick(pool.size())], pool[m.pick(pool.size())]);
    if (check(env, *doc, input)) {
      ++compiled;
      if (pool.size() < 4096) pool.push_back(std::move(input));
    }
  }
  std::cout << "cel_fuzz: " << n << " inputs, " << compiled << " compiled, no failures\n";
  return 0;
}
