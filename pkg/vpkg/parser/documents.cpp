#include "pkg/vpkg/parser/documents.h"

#include <algorithm>
#include <array>

namespace velmora::vpkg::parser {
namespace {

std::string_view trim_space(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<bool> DocumentReader::fill() {
  std::array<char, 4096> buf;
  auto n = in_.read(buf);
  if (!n) return std::unexpected(std::move(n).error());
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf.data(), *n);
  return true;
}

Result<std::optional<std::string>> DocumentReader::next(std::string buffer) {
  std::string doc = std::move(buffer);
  doc.clear();
  std::size_t start = 0;  // where the unconsumed lines of pending_ begin
  // Where the search for the end of the line at `start` goes on: the bytes
  // before it hold no line break. A long line comes in many reads, and each
  // is searched once.
  std::size_t searched = 0;
  while (true) {
    const std::size_t eol = pending_.find('\n', std::max(start, searched));
    if (eol == std::string::npos && !eof_) {
      pending_.erase(0, start);
      start = 0;
      searched = pending_.size();
      if (auto r = fill(); !r) return std::unexpected(std::move(r).error());
      continue;
    }
    if (eol == std::string::npos && start >= pending_.size()) {
      pending_.clear();
      if (!doc.empty()) return doc;
      return std::optional<std::string>();
    }
    const std::size_t n = eol == std::string::npos ? pending_.size() - start : eol + 1 - start;
    const std::string_view line(pending_.data() + start, n);
    start += n;
    if (line.starts_with("---")) {
      const std::string_view tail = trim_space(line.substr(3));
      if (!tail.empty() && tail[0] != '#') {
        return fail(Code::kInvalidArgument, "yaml: line " + std::to_string(line_) +
                                                ": invalid Yaml document separator: " +
                                                std::string(tail));
      }
      ++line_;
      if (!doc.empty()) {
        pending_.erase(0, start);
        return doc;
      }
      continue;
    }
    doc.append(line);
    if (eol != std::string::npos) ++line_;
  }
}

}  // namespace velmora::vpkg::parser
