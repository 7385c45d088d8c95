// Bounded mutation fuzzing of the template engine. From a built-in corpus of
// templates and data (plus template files named on the command line) it
// derives mutated templates with a deterministic generator, for a bounded time
// and count, and checks for each: parsing and execution never crash and never
// hang (a watchdog bounds every input); a failure is an error of the invalid-
// argument kind with Go's "template: " text; a template that parsed runs the
// same twice. When the Go reference program is at hand (--tmplref PATH), the
// inputs are also run through Go's text/template in batches and our output and
// error texts must equal Go's.
//
// Usage: platform_tmpl_fuzz [--seconds N] [--iterations N] [--seed N]
//                           [--tmplref PATH] [FILE...]
// A crash or hang writes the template at fault to tmpl_fuzz_crash.txt in the
// working directory, a failed check or a difference from Go to
// tmpl_fuzz_failure.txt.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gofmt/utf8.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/tmpl/funcs_yaml.h"
#include "platform/tmpl/template.h"
#include "test/fuzz/args.h"
#include "test/fuzz/mutator.h"
#include "test/goref/fmtref/fmtref.h"

namespace {

using velmora::json::Value;
namespace tmpl = velmora::tmpl;

// Every input runs under this bound; the engine's own limits keep honest
// templates far below it.
constexpr unsigned kWatchdogSeconds = 10;

const char* g_input = nullptr;
std::size_t g_input_size = 0;

void dump(const char* file, const char* message, std::size_t message_size) {
  const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0 && g_input != nullptr) {
    [[maybe_unused]] auto n = write(fd, g_input, g_input_size);
    close(fd);
  }
  [[maybe_unused]] auto n = write(2, message, message_size);
}

extern "C" void on_crash(int sig) {
  static const char kMsg[] = "tmpl_fuzz: crashed; template written to tmpl_fuzz_crash.txt\n";
  dump("tmpl_fuzz_crash.txt", kMsg, sizeof kMsg - 1);
  signal(sig, SIG_DFL);
  raise(sig);
}

extern "C" void on_hang(int) {
  static const char kMsg[] =
      "tmpl_fuzz: an input ran past the watchdog; written to "
      "tmpl_fuzz_crash.txt\n";
  dump("tmpl_fuzz_crash.txt", kMsg, sizeof kMsg - 1);
  _exit(1);
}

const char* const kTemplates[] = {
    "plain text",
    "{{.a}} {{.b}} {{.}}",
    "{{.c.d}}{{.c.e.f}}{{.missing.x}}",
    "  {{- .a -}}  \n x {{- .a}} {{.a -}} \n y",
    "a {{/* comment */}} b {{- /* c */ -}} c",
    "{{if .a}}yes{{else if .b}}maybe{{else}}no{{end}}",
    "{{with .c}}{{.d}}{{else}}none{{end}}",
    "{{range .b}}[{{.}}]{{else}}empty{{end}}",
    "{{range $k, $v := .c}}{{$k}}={{$v}};{{end}}",
    "{{range $i, $v := .b}}{{if eq $i 1}}{{continue}}{{end}}{{if gt $i 2}}{{break}}{{end}}"
    "{{$i}}:{{$v}} {{end}}",
    "{{$x := 1}}{{$x}}{{$x = .a}}{{$x}}{{with $y := .c}}{{$y.d}}{{end}}",
    "{{define \"a\"}}A{{.}}{{end}}{{template \"a\" 1}}{{template \"a\" .c}}",
    "{{define \"r\"}}{{if .}}{{len .}}{{template \"r\" (slice . 1)}}{{end}}{{end}}"
    "{{template \"r\" .b}}",
    "{{block \"b\" .}}default {{.a}}{{end}}",
    "{{printf \"%d %s %q %v %5.2f %x %-4d|\" 3 \"s\" \"q\" .b 3.14159 255 7}}",
    "{{print 1 2 \"a\" \"b\" nil}} {{println .a .s}}",
    "{{len .b}} {{index .b 1}} {{index .c \"d\"}} {{slice .s 1 3}} {{slice .b 1}}",
    "{{and 1 0 .a}} {{or 0 \"\" .a}} {{not .a}} {{and}}",
    "{{eq .a 1}} {{ne .a 2}} {{lt 1 2}} {{le 2 2}} {{gt 1.5 1}} {{ge \"b\" \"a\"}} {{eq 1 1 2}}",
    "{{html .s}} {{js .s}} {{urlquery .s \"a b\"}} {{.s | html | js}}",
    "{{(.c).d}} {{(index .b 3).k}} {{.c.d | printf \"%s!\"}}",
    "{{0x1F}} {{1e3}} {{'a'}} {{-1}} {{+2}} {{1_000}} {{0o17}} {{`raw\\n`}} {{\"\\u00e9\\t\"}}",
    "{{nil}}",
    "{{call .a}}",
    "{{.a.b}}",
    "{{template \"nope\"}}",
    "{{range 3}}{{.}}{{end}}",
    "{{range $i, $c := \"héllo\"}}{{$i}}{{$c}}{{end}}",
    "{{if}}{{end}}",
    "{{end}}",
    "{{define \"a\"}}{{$x}}{{end}}",
    "{{.a | printf \"%v\" | len}}",
    "{{dict \"k\" .a \"l\" .b | toYAML}}\n{{toYAML .c | indent 4}}",
};

const char* const kData[] = {
    "null",
    R"({"a":1,"b":[1,2.5,null,"s",true,{"k":"v"}],"c":{"d":"x","e":{"f":[]}},"s":"<a&b>'é"})",
    R"({"a":0,"b":[],"c":{},"s":""})",
    R"([1,"x",[2,3],{"k":"v"}])",
    R"("str")",
    "-0.5",
    R"({"a":"1","b":"abc","c":{"d":{"d":{"d":1}}},"s":"a\u0000b"})",
};

const char* const kTokens[] = {
    "{{",
    "}}",
    "{{-",
    " -}}",
    " ",
    "{{end}}",
    "{{else}}",
    "{{if .a}}",
    "{{range .b}}",
    "{{with .c}}",
    "{{break}}",
    "{{continue}}",
    "{{define \"x\"}}",
    "{{template \"x\" .}}",
    "{{block \"y\" .}}",
    "$x := ",
    "$x = ",
    "$",
    ".",
    ".a",
    ".b.c",
    "|",
    "(",
    ")",
    "\"",
    "`",
    "'",
    "/*",
    "*/",
    "printf \"%v\" ",
    "print ",
    "println ",
    "len ",
    "index ",
    "slice ",
    "and ",
    "or ",
    "not ",
    "eq ",
    "ne ",
    "lt ",
    "ge ",
    "html ",
    "js ",
    "urlquery ",
    "call ",
    "nil",
    "true",
    "false",
    "1",
    "-1",
    "0x1F",
    "1e3",
    "'a'",
    "\\",
    "\n",
    "é",
    "\xff",
    ",",
    ":=",
    "=",
    "else if ",
    "%",
    "%d",
    "%q",
    "%!",
    "dict ",
    "toYAML",
    "indent 2 ",
};

using velmora::fuzz::Edit;
using velmora::fuzz::Mutator;

const Edit kEdits[] = {Edit::kSetByte,     Edit::kInsertToken, Edit::kInsertToken,
                       Edit::kErase,       Edit::kRepeatPiece, Edit::kSplice,
                       Edit::kTruncate,    Edit::kNest,        Edit::kFlipBit};

// Deep nesting, past the engine's depth limits now and then.
std::string nest(Mutator& m, std::string s) {
  const std::size_t depth = 1 + m.pick(m.pick(8) == 0 ? 3000 : 40);
  std::string open, close;
  switch (m.pick(3)) {
    case 0:
      for (std::size_t i = 0; i < depth; ++i) open += "{{if 1}}", close += "{{end}}";
      break;
    case 1:
      open = "{{";
      for (std::size_t i = 0; i < depth; ++i) open += "(", close += ")";
      open += "print ";
      close += "}}";
      break;
    default:
      open = "{{define \"n\"}}";
      close = "{{template \"n\" .}}{{end}}{{template \"n\" .}}";
  }
  return open + s + (m.pick(4) == 0 ? std::string() : close);
}

struct Input {
  std::string text;
  std::size_t data;  // index into the parsed data
  std::string missingkey;
  bool batch_funcs;
};

struct Outcome {
  std::string out, err;
  bool parsed = false;
};

[[noreturn]] void fail(const std::string& input, const std::string& why) {
  std::ofstream("tmpl_fuzz_failure.txt", std::ios::binary) << input;
  std::cerr << "tmpl_fuzz: " << why << "\ntemplate (" << input.size()
            << " bytes) written to tmpl_fuzz_failure.txt\n";
  std::exit(1);
}

// A failure must be an error of the kind the engine promises, worded as Go's.
void check_error(const Input& in, const velmora::Error& e, const char* step) {
  if (e.code() != velmora::Code::kInvalidArgument) {
    fail(in.text, std::string(step) + " failed with another kind of error: " + e.text());
  }
  if (!e.text().starts_with("template: ")) {
    fail(in.text, std::string(step) + " error not in Go's form: " + e.text());
  }
}

// A template text that would loop for long on purpose, not by fault: a range
// over a large integer constant.
bool long_on_purpose(std::string_view text) {
  if (text.find("range") == std::string_view::npos) return false;
  std::size_t run = 0;
  for (char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= 6) return true;
  }
  return false;
}

Outcome run(const Input& in, const std::vector<Value>& data) {
  g_input = in.text.data();
  g_input_size = in.text.size();
  alarm(kWatchdogSeconds);
  Outcome o;
  tmpl::Template t("t");
  if (in.batch_funcs) t.funcs(tmpl::batch_funcs());
  if (!in.missingkey.empty()) {
    if (auto opt = t.option("missingkey=" + in.missingkey); !opt) {
      fail(in.text, "option refused: " + opt.error().text());
    }
  }
  if (auto p = t.parse(in.text); !p) {
    check_error(in, p.error(), "parse");
    alarm(0);
    return {"", p.error().text(), false};
  }
  o.parsed = true;
  if (!long_on_purpose(in.text)) {
    const auto e = t.execute(o.out, data[in.data]);
    if (!e) {
      check_error(in, e.error(), "execute");
      o.err = e.error().text();
    }
    std::string again;
    const auto e2 = t.execute(again, data[in.data]);
    if (again != o.out || (e2 ? "" : e2.error().text()) != o.err) {
      fail(in.text, "a second run differs:\n" + again + "\n" + (e2 ? "" : e2.error().text()));
    }
  }
  alarm(0);
  return o;
}

std::string request(const Input& in, const std::vector<std::string>& data_texts) {
  std::string r = "{\"name\":\"t\",\"text\":";
  velmora::json::append_string(r, in.text);
  r += ",\"data\":" + data_texts[in.data] + ",\"missingkey\":";
  velmora::json::append_string(r, in.missingkey);
  if (in.batch_funcs) r += ",\"funcs\":\"batch\"";
  return r + "}";
}

// What the engine refuses on purpose is not compared: nesting and recursion
// deeper than it allows (it stops sooner than Go, its stack being the
// machine's), and complex constants, which it does not have.
bool refused_on_purpose(const std::string& err) {
  return err.find("exceeded maximum template depth") != std::string::npos ||
         err.find("exceeded maximum template nesting") != std::string::npos ||
         err.find("max expression depth exceeded") != std::string::npos ||
         err.find("complex constants are not supported") != std::string::npos;
}

// `s` as a JSON text, cut to its first 300 bytes.
std::string shown(const std::string& s) {
  const std::string text = velmora::json::encode(Value(s.substr(0, 300))).value_or("?");
  return s.size() > 300 ? text + "..." : text;
}

// Runs a batch through Go's text/template and compares; returns how many differed.
std::size_t compare_with_go(const velmora::goref::Fmtref& ref, const std::vector<Input>& batch,
                            const std::vector<Outcome>& ours,
                            const std::vector<std::string>& data_texts) {
  std::vector<std::string> requests;
  for (const Input& in : batch) requests.push_back(request(in, data_texts));
  auto answers = ref.run("execute", requests);
  if (!answers) {
    std::cerr << "tmpl_fuzz: the reference program failed: " << answers.error() << "\n";
    std::exit(2);
  }
  std::size_t differ = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto& want = (*answers)[i];
    const std::string want_err = want.contains("err") ? want["err"] : "";
    if (refused_on_purpose(ours[i].err)) continue;
    if (ours[i].out == want["out"] && ours[i].err == want_err) continue;
    if (differ++ == 0) {
      std::ofstream("tmpl_fuzz_failure.txt", std::ios::binary) << batch[i].text;
    }
    if (differ <= 40) {
      std::cerr << "tmpl_fuzz: differs from Go: template " << shown(batch[i].text) << " data "
                << data_texts[batch[i].data] << " missingkey " << batch[i].missingkey
                << "\n  ours: out " << shown(ours[i].out) << " err " << shown(ours[i].err)
                << "\n  Go:   out " << shown(want["out"]) << " err " << shown(want_err) << "\n";
    }
  }
  return differ;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = velmora::fuzz::parse_args(argc, argv, "tmpl_fuzz", {"--tmplref"});
  if (!args) return 2;
  const double seconds = args->seconds;
  const std::uint64_t iterations = args->iterations;
  const std::uint64_t seed = args->seed;
  const std::string tmplref = args->extra["--tmplref"];
  std::vector<std::string> corpus(std::begin(kTemplates), std::end(kTemplates));
  corpus.insert(corpus.end(), args->inputs.begin(), args->inputs.end());
  // The handler runs on a stack of its own, so a stack overflow is reported too.
  static std::vector<char> alt(1 << 16);
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  sigaltstack(&ss, nullptr);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction sa {};
    sa.sa_handler = on_crash;
    sa.sa_flags = SA_ONSTACK;
    sigaction(sig, &sa, nullptr);
  }
  signal(SIGALRM, on_hang);

  std::vector<std::string> data_texts(std::begin(kData), std::end(kData));
  std::vector<Value> data;
  for (const auto& d : data_texts) data.push_back(velmora::json::parse(d).value());
  const velmora::goref::Fmtref ref(tmplref);
  const bool differential = ref.available();
  if (!tmplref.empty() && !differential) {
    std::cerr << "tmpl_fuzz: cannot run " << tmplref << "\n";
    return 2;
  }

  Mutator m(seed, {.tokens = kTokens, .edits = kEdits, .nest = nest});
  std::vector<std::string> pool = corpus;  // seeds and mutants that parsed
  std::vector<Input> batch;
  std::vector<Outcome> outcomes;
  std::size_t differ = 0, compared = 0;
  auto flush = [&] {
    if (differential && !batch.empty()) {
      differ += compare_with_go(ref, batch, outcomes, data_texts);
      compared += batch.size();
    }
    batch.clear();
    outcomes.clear();
  };
  static const char* const kMissing[] = {"", "", "", "zero", "error", "default"};
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t n = 0, parsed = 0;
  for (; n < iterations; ++n) {
    if (n % 16 == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) {
      break;
    }
    Input in;
    if (n < corpus.size()) {
      in.text = corpus[n];
    } else {
      in.text = m.mutate(pool[m.pick(pool.size())], pool[m.pick(pool.size())]);
    }
    in.data = m.pick(data.size());
    in.missingkey = kMissing[m.pick(std::size(kMissing))];
    in.batch_funcs = m.pick(4) == 0;
    Outcome o = run(in, data);
    const bool ok = o.parsed;
    if (ok) ++parsed;
    if (differential && velmora::gofmt::valid_utf8(in.text) && !long_on_purpose(in.text)) {
      batch.push_back(in);
      outcomes.push_back(std::move(o));
      if (batch.size() >= 500) flush();
    }
    if (n >= corpus.size() && ok) {
      if (pool.size() < 4096) {
        pool.push_back(std::move(in.text));
      } else {
        pool[corpus.size() + m.pick(pool.size() - corpus.size())] = std::move(in.text);
      }
    }
  }
  flush();
  std::cout << "tmpl_fuzz: " << n << " templates, " << parsed << " parsed";
  if (differential) std::cout << ", " << compared << " compared with Go";
  if (differ > 0) {
    std::cout << ", " << differ << " differed\n";
    return 1;
  }
  std::cout << ", no failures\n";
  return 0;
}
