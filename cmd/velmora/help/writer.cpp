/*
 * Lays out help pages as a list of lines kept in memory and sends them to the output in one write.
 * A page starts with a width taken from the console; indented writers are copies that append to
 * the same list, so sections appear in the order in which they were printed. Flags and arguments
 * are first turned into rows of a left and a right cell, and the two-column layout then measures
 * all the rows before it prints the first. Nothing reaches the stream until write is called.
 */
#include "cmd/velmora/help/writer.h"

#include <algorithm>
#include <ostream>

#include "internal/style/paragraph.h"
#include "internal/style/style.h"
#include "platform/term/console.h"

namespace velmora::cmd::help {
namespace {

constexpr std::size_t kColumnGap = 4;
// Narrow pages keep a usable left column: at width 78 the share is 78 * 375 / 1000 = 29, which is
// raised to 30.
constexpr int kMinLeftLimit = 30;

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Text with n line ends gives n + 1 pieces, so empty text gives one empty piece and the result is
// never empty; the table layout relies on this when it takes the first line. The pieces point into
// the argument, which has to outlive them.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

}  // namespace

int help_width(const std::ostream& out, const cli::HelpOptions& options) {
  int width = std::min(term::console_width(out), style::kMaxWidth);
  // Without a console the width is 0, and a positive bound is never below that, so the option
  // can't turn wrapping on for redirected output.
  if (options.wrap_upper_bound > 0 && options.wrap_upper_bound < width) {
    width = options.wrap_upper_bound;
  }
  return width;
}

HelpWriter::HelpWriter(const cli::HelpOptions& options, int width, DetailRenderer render_detail)
    : options_(options),
      width_(width),
      render_detail_(std::move(render_detail)),
      lines_(std::make_shared<std::vector<std::string>>()) {}

// Copying the writer copies the shared pointer and not the lines. A width of 0 becomes -2 here,
// which still stands for no console.
HelpWriter HelpWriter::indent() const {
  HelpWriter w = *this;
  w.indent_ += "  ";
  w.width_ -= 2;
  return w;
}

void HelpWriter::print(std::string_view text) {
  // The indent is added before trailing blanks are removed, so empty text in an indented section
  // becomes an empty line and not one made of blanks.
  std::string line = indent_ + std::string(text);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  lines_->push_back(std::move(line));
}

void HelpWriter::wrap(std::string_view text) {
  // Outer white space is removed first, so blanks around a help string don't affect how it is
  // re-flowed.
  const std::string formatted = style::format_paragraphs(trim(text), width_, "    ");
  // Each line goes through print separately because print indents only the start of what it is
  // given.
  for (std::string_view line : split(trim(formatted))) print(line);
}

Result<void> HelpWriter::write(std::ostream& out) const {
  std::string page;
  for (const std::string& line : *lines_) {
    page += line;
    page += '\n';
  }
  out.write(page.data(), static_cast<std::streamsize>(page.size()));
  out.flush();
  // The state is checked after the flush, since a buffered stream may report a failed write only
  // then.
  if (!out) return fail(Code::kUnavailable, "writing help: the output is closed");
  return {};
}

HelpWriter new_help_writer(cli::Context& ctx, const cli::HelpOptions& options) {
  const std::ostream* out = &ctx.out();
  // The renderer keeps the address of the context's stream, so that stream has to outlive this
  // writer and those derived from it when they draw long help.
  return HelpWriter(options, help_width(*out, options), [out](std::string_view markdown) {
    return style::render_markdown(markdown, *out);
  });
}

void write_two_columns(HelpWriter& w, const std::vector<Row>& rows) {
  // The maximum is taken before the conversion to an unsigned type, so a negative width gives 30
  // and not a huge limit.
  const std::size_t left_limit =
      static_cast<std::size_t>(std::max(w.width() * 375 / 1000, kMinLeftLimit));
  std::size_t left_width = 0;
  for (const auto& [left, right] : rows) {
    // Cells at or over the limit don't widen the column, otherwise one long flag would push all
    // the descriptions to the right.
    if (left.size() < left_limit) left_width = std::max(left_width, left.size());
  }
  // This goes below zero when the page has no wrap width: -2 with a left column of 2 gives -2 - 2
  // - 4 = -8, and the text then stays unwrapped.
  const int description_width =
      w.width() - static_cast<int>(left_width) - static_cast<int>(kColumnGap);
  const std::string hang(left_width + kColumnGap, ' ');
  for (const auto& [left, right] : rows) {
    std::string formatted = style::format_paragraphs(right, description_width, "  ");
    while (!formatted.empty() && formatted.back() == '\n') formatted.pop_back();
    std::vector<std::string_view> lines = split(formatted);
    std::string first = left;
    if (first.size() < left_width) first.resize(left_width, ' ');
    std::size_t next = 0;
    // A short cell shares its line with the first description line. Otherwise next stays 0 and the
    // whole description goes below, behind the hanging indent.
    if (left.size() < left_limit) {
      first += std::string(kColumnGap, ' ');
      first += lines[0];
      next = 1;
    }
    // Padding after a cell without a description is removed by print, which is also how a row of
    // two empty cells becomes an empty line.
    w.print(first);
    for (; next < lines.size(); ++next) w.print(hang + std::string(lines[next]));
  }
}

void write_positionals(HelpWriter& w, const std::vector<const cli::Positional*>& args) {
  std::vector<Row> rows;
  for (const cli::Positional* p : args)
    rows.emplace_back(p->summary(), value_help(p->help, p->envs));
  write_two_columns(w, rows);
}

void write_flags(HelpWriter& w, const std::vector<std::vector<const cli::Flag*>>& levels) {
  // This has to be known before the first cell is formatted, because a flag without a short form
  // is shifted as soon as another level has one.
  bool have_short = false;
  for (const auto& level : levels) {
    for (const cli::Flag* f : level) have_short = have_short || f->short_name != 0;
  }
  std::vector<Row> rows;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) rows.emplace_back();
    for (const cli::Flag* f : levels[i]) {
      if (f->hidden) continue;
      rows.emplace_back(format_flag(have_short, *f), value_help(f->help, f->envs));
    }
  }
  // The levels go out as one table so that their descriptions start in the same column.
  write_two_columns(w, rows);
}

std::string format_flag(bool have_short, const cli::Flag& flag) {
  std::string out;
  if (flag.short_name != 0) {
    // The short form with its comma and blank takes four columns, the same as the blanks in the
    // other branch, so the long names line up.
    out = std::string("-") + flag.short_name + ", ";
  } else if (have_short) {
    out = "    ";
  }
  std::string name = flag.name;
  // A lone "_" asks for the standard "no-" form, while other non-empty text is a word of its own
  // shown after a slash.
  if (flag.is_bool() && flag.negation == "_") {
    name = "[no-]" + name;
  } else if (flag.is_bool() && !flag.negation.empty()) {
    name += "/" + flag.negation;
  }
  out += "--" + name;
  if (!flag.is_bool() && !flag.is_counter()) out += "=" + flag.formatted_placeholder();
  return out;
}

std::string value_help(std::string_view help, const std::vector<std::string>& envs) {
  // Help that places its variables through "${env}" is returned with the placeholder still in it,
  // so they aren't listed twice.
  if (envs.empty() || help.find("${env}") != std::string_view::npos) return std::string(help);
  std::string suffix = "(";
  for (std::size_t i = 0; i < envs.size(); ++i) {
    if (i > 0) suffix += ", ";
    suffix += "$" + envs[i];
  }
  suffix += ")";
  if (help.ends_with('.')) {
    // The full stop is moved behind the suffix: "The name." with NAME becomes "The name ($NAME).".
    return std::string(help.substr(0, help.size() - 1)) + " " + suffix + ".";
  }
  if (help.empty()) return suffix;
  return std::string(help) + " " + suffix;
}

}  // namespace velmora::cmd::help
