#include "internal/style/paragraph.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "internal/style/markdown.h"

namespace velmora::style {
namespace {

constexpr int kDefaultWidth = 80;
// What a break after a word without punctuation costs, in squared columns of
// slack: a line may end a little earlier to end after a full stop or comma.
constexpr std::int64_t kNoPunctuationCost = 16;

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

bool is_indented(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

bool ends_with_punctuation(std::string_view word) {
  return !word.empty() && std::string_view(".,:;!?)").find(word.back()) != std::string_view::npos;
}

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Minimum-raggedness line breaking: the sum over all lines but the last of the
// squared slack, plus the cost of breaks that do not follow punctuation.
std::vector<std::string> fill(const std::vector<std::string_view>& words, int width) {
  const std::size_t n = words.size();
  std::vector<std::size_t> len(n);
  for (std::size_t i = 0; i < n; ++i) len[i] = display_width(words[i]);
  if (width < 0) {
    std::string line;
    for (std::size_t i = 0; i < n; ++i) line += (i ? " " : "") + std::string(words[i]);
    return {line};
  }
  const auto w = static_cast<std::size_t>(width);
  constexpr std::int64_t kInf = std::numeric_limits<std::int64_t>::max() / 4;
  // best[i]: the cost of laying out words[i..n); next[i]: where the line starting at i ends.
  std::vector<std::int64_t> best(n + 1, kInf);
  std::vector<std::size_t> next(n + 1, n);
  best[n] = 0;
  for (std::size_t i = n; i-- > 0;) {
    std::size_t line_len = 0;
    for (std::size_t j = i; j < n; ++j) {
      line_len += len[j] + (j > i ? 1 : 0);
      if (line_len > w && j > i) break;
      std::int64_t cost = 0;
      if (j + 1 < n) {
        const auto slack = line_len > w ? 0 : static_cast<std::int64_t>(w - line_len);
        cost = slack * slack + (ends_with_punctuation(words[j]) ? 0 : kNoPunctuationCost);
      }
      if (best[j + 1] + cost < best[i]) {
        best[i] = best[j + 1] + cost;
        next[i] = j + 1;
      }
    }
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n; i = next[i]) {
    std::string line;
    for (std::size_t j = i; j < next[i]; ++j) line += (j > i ? " " : "") + std::string(words[j]);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string_view> words_of(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> words;
  for (std::string_view line : lines) {
    std::size_t i = 0;
    while (i < line.size()) {
      i = line.find_first_not_of(" \t\r", i);
      if (i == std::string_view::npos) break;
      std::size_t end = line.find_first_of(" \t\r", i);
      if (end == std::string_view::npos) end = line.size();
      words.push_back(line.substr(i, end - i));
      i = end;
    }
  }
  return words;
}

std::size_t indentation(std::string_view line) {
  const auto at = line.find_first_not_of(" \t");
  return at == std::string_view::npos ? line.size() : at;
}

// A single line whose words are separated by single spaces and that fits the
// width is its own layout: the help pages' short descriptions, most of the
// texts that come here. Without escape sequences its width is that of its
// words and the spaces between them.
bool fits_as_is(std::string_view text, int width) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  // One pass: no line break, tab or escape, no two blanks in a row, and the
  // width counted as display_width counts text without escapes.
  std::size_t columns = 0;
  char last = 0;
  for (const char ch : text) {
    if (ch == '\n' || ch == '\r' || ch == '\t' || ch == '\x1b') return false;
    if (ch == ' ' && last == ' ') return false;
    if (begins_code_point(ch)) ++columns;
    last = ch;
  }
  return width < 0 || columns <= static_cast<std::size_t>(width);
}

}  // namespace

std::string format_paragraphs(std::string_view text, int width, std::string_view code_prefix) {
  if (width == 0) width = kDefaultWidth;
  if (fits_as_is(text, width)) {
    std::string out;
    out.reserve(text.size() + 1);
    out.append(text);
    out += '\n';
    return out;
  }
  const std::vector<std::string_view> lines = split_text_lines(text);
  std::string out;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (is_blank(lines[i])) {
      ++i;
      continue;
    }
    if (!out.empty()) out += '\n';
    std::size_t end = i;
    if (is_indented(lines[i])) {
      // A preformatted block runs over blank lines while indented lines follow.
      std::size_t last = i;
      while (end < lines.size() && (is_indented(lines[end]) || is_blank(lines[end]))) {
        if (!is_blank(lines[end])) last = end;
        ++end;
      }
      end = last + 1;
      std::size_t common = std::string_view::npos;
      for (std::size_t k = i; k < end; ++k) {
        if (!is_blank(lines[k])) common = std::min(common, indentation(lines[k]));
      }
      for (std::size_t k = i; k < end; ++k) {
        if (is_blank(lines[k])) {
          out += '\n';
          continue;
        }
        std::string_view body = lines[k].substr(common);
        while (!body.empty() && (body.back() == ' ' || body.back() == '\r')) body.remove_suffix(1);
        out += std::string(code_prefix) + std::string(body) + '\n';
      }
    } else {
      while (end < lines.size() && !is_blank(lines[end]) && !is_indented(lines[end])) ++end;
      const std::vector<std::string_view> para(lines.begin() + static_cast<std::ptrdiff_t>(i),
                                               lines.begin() + static_cast<std::ptrdiff_t>(end));
      for (const std::string& l : fill(words_of(para), width)) out += l + '\n';
    }
    i = end;
  }
  return out;
}

}  // namespace velmora::style
