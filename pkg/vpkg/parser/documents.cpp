#include "pkg/vpkg/parser/documents.h"

#include <algorithm>
#include <span>
#include <string_view>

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
  // Read straight onto the end of pending_.
  static constexpr std::size_t kRead = 4096;
  const std::size_t at = pending_.size();
  Result<std::size_t> n = 0;
  pending_.resize_and_overwrite(at + kRead, [&](char* p, std::size_t) {
    n = in_.read(std::span<char>(p + at, kRead));
    return at + (n ? std::min(*n, kRead) : 0);
  });
  if (!n) return std::unexpected(std::move(n).error());
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  return true;
}

Result<std::optional<std::string>> DocumentReader::next(std::string buffer) {
  std::string doc = std::move(buffer);
  doc.clear();
  std::size_t start = 0;  // where the unconsumed lines of pending_ begin
  // The document's lines between `run` and `start` are appended to it in one
  // piece, before pending_ changes and when the document ends.
  std::size_t run = 0;
  const auto append_run = [&] {
    doc.append(pending_, run, start - run);
    run = start;
  };
  // Where the search for the end of the line at `start` goes on: the bytes
  // before it hold no line break. A long line comes in many reads, and each
  // is searched once.
  std::size_t searched = 0;
  while (true) {
    const std::size_t eol = pending_.find('\n', std::max(start, searched));
    if (eol == std::string::npos && !eof_) {
      append_run();
      pending_.erase(0, start);
      start = 0;
      run = 0;
      searched = pending_.size();
      if (auto r = fill(); !r) return std::unexpected(std::move(r).error());
      continue;
    }
    if (eol == std::string::npos && start >= pending_.size()) {
      append_run();
      pending_.clear();
      if (!doc.empty()) return doc;
      return std::optional<std::string>();
    }
    const std::size_t n = eol == std::string::npos ? pending_.size() - start : eol + 1 - start;
    const std::string_view line(pending_.data() + start, n);
    if (line.starts_with("---")) {
      append_run();
      start += n;
      run = start;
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
    start += n;
    if (eol != std::string::npos) ++line_;
  }
}

}  // namespace velmora::vpkg::parser
