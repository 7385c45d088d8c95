#pragma once

// The layout layer of help pages: a line accumulator that knows its indent and
// wrap width, two-column tables, and the left and right cells of flag and
// argument rows. Pages are built in memory and written in one pass.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cli/model.h"
#include "platform/cli/parser.h"
#include "platform/errors/error.h"

namespace velmora::cmd::help {

// The wrap width of a page printed to `out`: its console width capped at
// style::kMaxWidth, or 0 when `out` is no console; a positive wrap upper bound of the
// options lowers it further.
int help_width(const std::ostream& out, const cli::HelpOptions& options);

// Draws a long help text in Markdown for the page's output.
using DetailRenderer = std::function<std::string(std::string_view markdown)>;

// One page's writer, or a writer derived from it for an indented section. All
// writers derived from one page share its lines. Not thread-safe.
class HelpWriter {
 public:
  // A top-level writer: no indent, `width` (0 or negative: no console), no lines.
  HelpWriter(const cli::HelpOptions& options, int width, DetailRenderer render_detail);

  // A writer with two more blanks of indent and two columns less of width.
  HelpWriter indent() const;

  // Appends one line: the indent, then `text`, trailing blanks removed. `text`
  // may hold line ends; only its first line gets the indent.
  void print(std::string_view text);
  // Appends `text` re-flowed to the width (format_paragraphs), each line indented.
  void wrap(std::string_view text);
  // Writes every line followed by "\n" in one write; kUnavailable when it fails.
  Result<void> write(std::ostream& out) const;

  int width() const { return width_; }
  const cli::HelpOptions& options() const { return options_; }
  std::string render_detail(std::string_view markdown) const { return render_detail_(markdown); }
  const std::vector<std::string>& lines() const { return *lines_; }

 private:
  cli::HelpOptions options_;
  std::string indent_;
  int width_;
  DetailRenderer render_detail_;
  std::shared_ptr<std::vector<std::string>> lines_;
};

// The writer for a page of `ctx`: width from help_width(ctx.out(), options),
// long help drawn for the console of ctx.out() (style::render_markdown).
HelpWriter new_help_writer(cli::Context& ctx, const cli::HelpOptions& options);

using Row = std::pair<std::string, std::string>;  // left cell, right cell

// Lays out rows in two columns four blanks apart. The left column takes at most
// 375/1000 of the width and never less than 30 columns; a left cell at or over
// that limit starts its description on the next line. Descriptions are
// re-flowed to the rest of the width (preformatted lines after two blanks).
void write_two_columns(HelpWriter& w, const std::vector<Row>& rows);

// One row per argument: its summary and its value help.
void write_positionals(HelpWriter& w, const std::vector<const cli::Positional*>& args);

// One row per visible flag, one list per command level with an empty row
// between levels; short forms get a column when any flag has one.
void write_flags(HelpWriter& w, const std::vector<std::vector<const cli::Flag*>>& levels);

// The left cell of a flag row: "-s, " (or four blanks when another flag has a
// short form), "--", the name ("[no-]name" or "name/word" for negatable
// booleans), and "=PLACEHOLDER" unless the flag is a boolean or a counter.
std::string format_flag(bool have_short, const cli::Flag& flag);

// The right cell of a flag or argument row: the help, with "($A, $B)" for its
// environment variables before its closing full stop (or after it, or alone),
// unless the help already interpolates "${env}".
std::string value_help(std::string_view help, const std::vector<std::string>& envs);

}  // namespace velmora::cmd::help
