/*
 * Builds a plain help page for the selected command in one string, then writes it to the context's
 * output in a single step. Two-column sections gather their rows before printing them, because the
 * width of the left column is known only once the section is complete. Sections with nothing to
 * show are left out, and an output stream found failed after the flush becomes an error.
 */
#include <ostream>

#include "platform/cli/parser.h"

namespace velmora::cli {

// A plain page for parse errors and --help: the usage line, the help texts, the
// arguments, the flags of every level and the visible commands, in two columns.
Result<void> plain_help(const HelpOptions& options, Context& ctx) {
  const Node& node = ctx.selected();
  std::vector<std::pair<std::string, std::string>> rows;
  std::string page;
  auto line = [&page](const std::string& s) { page += s + "\n"; };
  auto flush_rows = [&] {
    std::size_t width = 0;
    for (const auto& [l, r] : rows) width = std::max(width, l.size());
    for (const auto& [l, r] : rows) {
      std::string row = "  " + l;
      // The right column starts four blanks after the widest left text: with a width of 10, an
      // entry of 6 characters gets 10 - 6 + 4 = 8 blanks.
      if (!r.empty()) row += std::string(width - l.size() + 4, ' ') + r;
      while (!row.empty() && row.back() == ' ') row.pop_back();
      line(row);
    }
    rows.clear();
  };
  const std::string& app = node.root().name;
  std::string summary = node.summary();
  if (!options.no_usage) line("Usage: " + app + (summary.empty() ? "" : " " + summary));
  if (!node.help.empty()) {
    line("");
    line(node.help);
  }
  if (!node.detail.empty()) {
    line("");
    line(node.detail);
  }
  if (!node.positionals.empty()) {
    line("");
    line("Arguments:");
    for (const auto& p : node.positionals) rows.emplace_back(p->summary(), p->help);
    flush_rows();
  }
  auto levels = flags_by_level(node, false);
  if (!levels.empty()) {
    line("");
    line("Flags:");
    // One short name at any level indents the long-only flags by four blanks, the width of "-h, ",
    // so that the long names line up.
    bool have_short = false;
    for (const auto& level : levels) {
      for (const Flag* f : level) have_short = have_short || f->short_name != 0;
    }
    for (std::size_t i = 0; i < levels.size(); ++i) {
      // A pair of empty texts comes out as a blank line between levels, since its indent is
      // trimmed away.
      if (i > 0) rows.emplace_back("", "");
      for (const Flag* f : levels[i]) {
        std::string left = f->short_name ? std::string("-") + f->short_name + ", "
                                         : (have_short ? "    " : "");
        left += "--" + f->name;
        if (!f->is_bool() && !f->is_counter()) left += "=" + f->formatted_placeholder();
        rows.emplace_back(left, f->help);
      }
    }
    flush_rows();
  }
  bool any_child = false;
  for (const auto& c : node.children) c->expand();
  for (const auto& c : node.children) any_child = any_child || !c->hidden;
  if (any_child) {
    line("");
    line("Commands:");
    for (const auto& c : node.children) {
      if (!c->hidden) rows.emplace_back(c->path(), c->help);
    }
    flush_rows();
  }
  ctx.out() << page;
  ctx.out().flush();
  if (!ctx.out()) return fail(Code::kUnavailable, "writing help: output closed");
  return {};
}

}  // namespace velmora::cli
