#include "platform/tabwriter/tabwriter.h"

#include <algorithm>

#include "platform/gofmt/utf8.h"

namespace velmora::tabwriter {
namespace {

constexpr char kEscape = '\xff';

int rune_count(std::string_view s) {
  int n = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max<std::size_t>(1, gofmt::decode_rune(s).size));
    ++n;
  }
  return n;
}

}  // namespace

Writer::Writer(io::Writer& out, Options options) : out_(out), options_(options) {
  options_.min_width = std::max(0, options_.min_width);
  options_.tab_width = std::max(0, options_.tab_width);
  options_.padding = std::max(0, options_.padding);
  reset();
}

void Writer::reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = {};
  escaped_ = false;
  lines_.clear();
  widths_.clear();
  lines_.emplace_back();
}

void Writer::append(std::string_view text) {
  buf_.append(text);
  cell_.size += static_cast<int>(text.size());
}

void Writer::update_width() {
  cell_.width += rune_count(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

void Writer::end_escape() {
  update_width();
  cell_.width -= 2;  // the two escape bytes take no room
  pos_ = buf_.size();
  escaped_ = false;
}

int Writer::terminate_cell(bool htab) {
  cell_.htab = htab;
  lines_.back().push_back(cell_);
  cell_ = {};
  return static_cast<int>(lines_.back().size());
}

Result<void> Writer::write(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (escaped_) {
      if (ch == kEscape) {
        append(text.substr(n, i + 1 - n));
        n = i + 1;
        end_escape();
      }
      continue;
    }
    if (ch == '\t' || ch == '\v' || ch == '\n' || ch == '\f') {
      append(text.substr(n, i - n));
      update_width();
      n = i + 1;
      const int cells = terminate_cell(ch == '\t');
      if (ch == '\n' || ch == '\f') {
        lines_.emplace_back();
        if (ch == '\f' || cells == 1) {
          if (auto r = flush_buffered(); !r) {
            reset();
            return r;
          }
        }
      }
    } else if (ch == kEscape) {
      append(text.substr(n, i - n));
      update_width();
      n = i;
      escaped_ = true;
    }
  }
  append(text.substr(n));
  return {};
}

Result<void> Writer::flush() {
  auto r = flush_buffered();
  if (!r) reset();
  return r;
}

Result<void> Writer::flush_buffered() {
  if (cell_.size > 0) {
    if (escaped_) end_escape();
    terminate_cell(false);
  }
  std::string out;
  out.reserve(buf_.size() + buf_.size() / 2);
  format(out, 0, 0, lines_.size());
  reset();
  if (out.empty()) return {};
  return out_.write(out);
}

// Lays out lines [line0, line1) for the columns from widths_.size() on: a
// block of lines that all have a cell in this column gets one width, and the
// columns to its right are laid out inside that block alone.
std::size_t Writer::format(std::string& out, std::size_t pos, std::size_t line0,
                           std::size_t line1) {
  const std::size_t column = widths_.size();
  for (std::size_t at = line0; at < line1; ++at) {
    if (column + 1 >= lines_[at].size()) continue;
    pos = write_lines(out, pos, line0, at);
    line0 = at;
    int width = options_.min_width;
    for (; at < line1; ++at) {
      const auto& line = lines_[at];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + options_.padding);
    }
    widths_.push_back(width);
    pos = format(out, pos, line0, at);
    widths_.pop_back();
    // The line that ended the block has no cell in this column: the step
    // past it skips nothing.
    line0 = at;
  }
  return write_lines(out, pos, line0, line1);
}

std::size_t Writer::write_lines(std::string& out, std::size_t pos, std::size_t line0,
                                std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const auto& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (c.size > 0) {
        out.append(buf_, pos, static_cast<std::size_t>(c.size));
        pos += static_cast<std::size_t>(c.size);
      }
      if (j < widths_.size()) write_padding(out, c.width, widths_[j]);
    }
    if (i + 1 == lines_.size()) {
      // The last buffered line has no line break yet: only its open cell.
      out.append(buf_, pos, static_cast<std::size_t>(cell_.size));
      pos += static_cast<std::size_t>(cell_.size);
    } else {
      out.push_back('\n');
    }
  }
  return pos;
}

void Writer::write_padding(std::string& out, int text_width, int cell_width) const {
  if (options_.pad_char == '\t') {
    if (options_.tab_width == 0) return;
    const int tw = options_.tab_width;
    cell_width = (cell_width + tw - 1) / tw * tw;
    const int n = cell_width - text_width;
    if (n > 0) out.append(static_cast<std::size_t>((n + tw - 1) / tw), '\t');
    return;
  }
  if (cell_width > text_width) {
    out.append(static_cast<std::size_t>(cell_width - text_width), options_.pad_char);
  }
}

}  // namespace velmora::tabwriter
