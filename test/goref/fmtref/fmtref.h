#pragma once

// The C++ side of the fmtref reference program (main.go beside this file), for
// differential tests: runs the built program over a batch of requests and
// returns its answers with their base64 values decoded. Test-only code.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::goref {

// One answer: member name to the decoded bytes of its value.
using Answer = std::map<std::string, std::string>;

inline std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v =
        static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], '='};
  }
  return out;
}

inline std::string unbase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    acc = acc << 6 | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  return out;
}

// Reads one answer line: {"name":"base64",...}, as Go's encoder writes a
// map[string]string of base64 values (no escapes can occur).
inline std::expected<Answer, std::string> parse_answer(std::string_view line) {
  Answer a;
  std::size_t i = 0;
  auto quoted = [&](std::string& out) {
    if (i >= line.size() || line[i] != '"') return false;
    const std::size_t end = line.find('"', i + 1);
    if (end == std::string_view::npos) return false;
    out.assign(line.substr(i + 1, end - i - 1));
    i = end + 1;
    return true;
  };
  if (line.empty() || line[0] != '{')
    return std::unexpected("answer is not an object: " + std::string(line));
  i = 1;
  while (i < line.size() && line[i] != '}') {
    std::string key, value;
    if (!quoted(key) || i >= line.size() || line[i++] != ':' || !quoted(value)) {
      return std::unexpected("cannot read answer: " + std::string(line));
    }
    a[key] = unbase64(value);
    if (i < line.size() && line[i] == ',') ++i;
  }
  return a;
}

// The program at `path` (the build's goref_fmtref_PATH); an empty path means
// the Go toolchain was absent when the build was configured.
class Fmtref {
 public:
  explicit Fmtref(std::string path) : path_(std::move(path)) {}

  bool available() const { return !path_.empty() && access(path_.c_str(), X_OK) == 0; }

  // Runs `mode` over `requests` (one JSON text each, without line breaks) and
  // returns one answer per request, or why it could not.
  std::expected<std::vector<Answer>, std::string> run(
      std::string_view mode, const std::vector<std::string>& requests) const {
    char in_name[] = "/tmp/fmtref-in-XXXXXX";
    const int fd = mkstemp(in_name);
    if (fd < 0) return std::unexpected("cannot create a temporary file");
    close(fd);
    const std::string out_name = std::string(in_name) + ".out";
    {
      std::ofstream in(in_name, std::ios::binary);
      for (const std::string& r : requests) in << r << '\n';
    }
    const std::string command =
        "'" + path_ + "' " + std::string(mode) + " < " + in_name + " > " + out_name;
    const int status = std::system(command.c_str());
    std::ifstream out(out_name, std::ios::binary);
    std::stringstream text;
    text << out.rdbuf();
    std::remove(in_name);
    std::remove(out_name.c_str());
    if (status != 0) return std::unexpected("fmtref " + std::string(mode) + " failed: " + command);
    std::vector<Answer> answers;
    std::string line;
    while (std::getline(text, line)) {
      auto a = parse_answer(line);
      if (!a) return std::unexpected(a.error());
      answers.push_back(std::move(*a));
    }
    if (answers.size() != requests.size()) {
      return std::unexpected("fmtref " + std::string(mode) + " answered " +
                             std::to_string(answers.size()) + " of " +
                             std::to_string(requests.size()) + " requests");
    }
    return answers;
  }

 private:
  std::string path_;
};

}  // namespace velmora::goref
