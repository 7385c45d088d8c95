#pragma once

// The command line of the bounded mutation fuzzers:
//   NAME [--seconds N] [--iterations N] [--seed N] [EXTRA VALUE]... [FILE...]

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::fuzz {

struct Args {
  double seconds = 15;
  std::uint64_t iterations = UINT64_MAX;
  std::uint64_t seed = 1;
  std::map<std::string, std::string, std::less<>> extra;  // option -> value
  std::vector<std::string> inputs;                        // the files' texts
};

// The options, `extra` naming the fuzzer's own (each takes a value), and the
// texts of the files named. None, after "NAME: cannot read FILE" on standard
// error, when a file cannot be read.
inline std::optional<Args> parse_args(int argc, char** argv, std::string_view name,
                                      std::initializer_list<std::string_view> extra = {}) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool own = false;
    for (std::string_view e : extra) own = own || arg == e;
    if ((own || arg == "--seconds" || arg == "--iterations" || arg == "--seed") && i + 1 < argc) {
      const char* v = argv[++i];
      if (arg == "--seconds") args.seconds = std::atof(v);
      if (arg == "--iterations") args.iterations = std::strtoull(v, nullptr, 10);
      if (arg == "--seed") args.seed = std::strtoull(v, nullptr, 10);
      if (own) args.extra[std::string(arg)] = v;
      continue;
    }
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::cerr << name << ": cannot read " << arg << "\n";
      return std::nullopt;
    }
    std::stringstream text;
    text << f.rdbuf();
    args.inputs.push_back(text.str());
  }
  return args;
}

}  // namespace velmora::fuzz
