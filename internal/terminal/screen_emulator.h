#pragma once

// For tests: replays what a terminal loop wrote and gives the lines a person would see.
// Knows the few sequences the loop writes (CR, LF, CSI n A, CSI J, CSI 2K, CSI K) and
// skips colours and cursor visibility.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::terminal {

inline std::vector<std::string> screen_lines(std::string_view bytes) {
  std::vector<std::vector<std::string>> screen(1);  // cells per line, one code point each
  std::size_t row = 0, col = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    if (c == '\r') {
      col = 0;
      ++i;
    } else if (c == '\n') {
      if (++row == screen.size()) screen.emplace_back();
      ++i;
    } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) ++j;
      const std::string params(bytes.substr(i + 2, j - i - 2));
      const char op = j < bytes.size() ? bytes[j] : '\0';
      if (op == 'A') {
        const std::size_t n = params.empty() ? 1 : std::stoul(params);
        row = n > row ? 0 : row - n;
      } else if (op == 'J') {
        screen[row].resize(std::min(col, screen[row].size()));
        screen.resize(row + 1);
      } else if (op == 'K' && params == "2") {
        screen[row].clear();
      } else if (op == 'K') {
        screen[row].resize(std::min(col, screen[row].size()));
      }
      i = j + 1;
    } else {
      std::size_t j = i + 1;
      while (j < bytes.size() && (static_cast<unsigned char>(bytes[j]) & 0xc0) == 0x80) ++j;
      auto& line = screen[row];
      if (line.size() <= col) line.resize(col + 1, " ");
      line[col++] = std::string(bytes.substr(i, j - i));
      i = j;
    }
  }
  std::vector<std::string> out;
  for (const auto& cells : screen) {
    std::string line;
    for (const auto& cell : cells) line += cell;
    out.push_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace velmora::terminal
