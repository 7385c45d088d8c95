/*
 * Turns a node of the command model into a help page. help_printer chooses between print_app and
 * print_command; both print a usage line, leave the body to print_node_detail and may close with a
 * hint on how to get more help. The collect functions first sort flags and commands into titled
 * groups, which are then laid out in columns. Lines gather in the HelpWriter, and output happens
 * only in the final write.
 */
#include "cmd/velmora/help/printer.h"

#include <fmt/format.h>

#include <algorithm>


namespace velmora::cmd::help {
namespace {

// Searches the application's own flags. A null result suppresses the closing "Run ..." hint, which
// would otherwise name a flag that does not exist.
const cli::Flag* help_flag(const cli::Node& app) {
  for (const auto& f : app.flags) {
    if (f->name == "help") return f.get();
  }
  return nullptr;
}

// Starts at the node itself and climbs, so a command below a hidden one counts as hidden even if
// its own mark is clear.
bool under_hidden(const cli::Node& node) {
  for (const cli::Node* at = &node; at; at = at->parent) {
    if (at->hidden) return true;
  }
  return false;
}

// Each child is expanded before its marks and children are read. A hidden child is skipped with
// its whole subtree, and the search ends at the first visible leaf.
bool has_visible_leaf(const cli::Node& node) {
  for (const auto& c : node.children) {
    c->expand();
    if (c->hidden) continue;
    if (c->is_leaf() || has_visible_leaf(*c)) return true;
  }
  return false;
}

const cli::Group* group_of(const cli::Node& node) {
  for (const cli::Node* at = &node; at; at = at->parent) {
    if (at->group) return at->group;
  }
  return nullptr;
}

// An empty line and the title; the description one level in, then an empty line.
void print_group_heading(HelpWriter& w, const std::string& title, const std::string& description) {
  if (!title.empty()) {
    w.print("");
    w.wrap(title);
  }
  if (!description.empty()) {
    HelpWriter inner = w.indent();
    inner.wrap(description);
    w.print("");
  }
}

void print_flags(HelpWriter& w, const cli::Node& node) {
  const auto levels = cli::flags_by_level(node, false);
  if (levels.empty()) return;
  for (const HelpFlagGroup& g : collect_flag_groups(levels)) {
    print_group_heading(w, g.title, g.description);
    // The indented writer adds to the same page as w, so nothing has to be copied back.
    HelpWriter inner = w.indent();
    write_flags(inner, g.flags);
  }
}

}  // namespace

std::string usage_summary(const cli::Node& node) {
  std::string s = node.summary();
  // print_app joins name and summary without a blank, so the blank is added here, and only when
  // there is a summary to separate.
  if (node.kind == cli::NodeKind::kApplication && !s.empty()) s.insert(s.begin(), ' ');
  return s;
}

Result<void> help_printer(const cli::HelpOptions& options, cli::Context& ctx) {
  cli::HelpOptions opts = options;
  // Stays true while the path holds nothing but the application: no command, flag or positional.
  bool only_app = true;
  for (const cli::PathElement& e : ctx.path()) {
    if (e.flag || e.positional || !e.node || e.node->kind != cli::NodeKind::kApplication) {
      only_app = false;
    }
  }
  // A summary stops before the list of commands, so a bare call of the application gets the full
  // page even when a summary was asked for.
  if (only_app) opts.summary = false;
  HelpWriter w = new_help_writer(ctx, opts);
  const cli::Node& selected = ctx.selected();
  const cli::Node& app = selected.root();
  if (selected.kind == cli::NodeKind::kApplication) {
    print_app(w, app);
  } else {
    print_command(w, app, selected);
  }
  return w.write(ctx.out());
}

void print_app(HelpWriter& w, const cli::Node& app) {
  if (!w.options().no_usage) w.print(fmt::format("Usage: {}{}", app.name, usage_summary(app)));
  print_node_detail(w, app);
  if (has_visible_leaf(app) && help_flag(app)) {
    w.print("");
    // A summary points to the application's full page; the full page points on to the pages of its
    // commands.
    if (w.options().summary) {
      w.print(fmt::format("Run \"{} --help\" for more information.", app.name));
    } else {
      w.print(fmt::format("Run \"{} <command> --help\" for more information on a command.",
                          app.name));
    }
  }
}

void print_command(HelpWriter& w, const cli::Node& app, const cli::Node& node) {
  if (!w.options().no_usage) w.print(fmt::format("Usage: {} {}", app.name, usage_summary(node)));
  print_node_detail(w, node);
  // Only the summary needs the hint, as the full page is already what it would lead to.
  if (w.options().summary && help_flag(app)) {
    w.print("");
    w.print(fmt::format("Run \"{} --help\" for more information.", node.full_path()));
  }
}

void print_node_detail(HelpWriter& w, const cli::Node& node) {
  if (!node.help.empty()) {
    w.print("");
    w.wrap(node.help);
  }
  // Everything below belongs to the full page only.
  if (w.options().summary) return;
  if (!node.detail.empty()) w.print(w.render_detail(node.detail));
  if (!node.positionals.empty()) {
    w.print("Arguments:");
    std::vector<const cli::Positional*> args;
    for (const auto& p : node.positionals) args.push_back(p.get());
    HelpWriter inner = w.indent();
    write_positionals(inner, args);
  }
  // Flags are printed either here or after the commands, depending on flags_last, never in both
  // places.
  if (!w.options().flags_last) print_flags(w, node);
  if (!node.children.empty()) {
    // A list of commands shows what their parent declared of them: they stay
    // undescribed.
    std::vector<const cli::Node*> children;
    for (const auto& c : node.children) children.push_back(c.get());
    for (const HelpCommandGroup& g : collect_command_groups(children)) {
      print_group_heading(w, g.title, g.description);
      HelpWriter inner = w.indent();
      write_compact_command_list(g.commands, inner);
    }
  }
  if (w.options().flags_last) print_flags(w, node);
}

std::vector<HelpFlagGroup> collect_flag_groups(
    const std::vector<std::vector<const cli::Flag*>>& levels) {
  // The first group keeps a default key, which flags without a group match, so they come first
  // wherever they appear.
  std::vector<HelpFlagGroup> groups{{.title = "Flags:"}};
  // The returned reference points into the vector and may dangle after the next call that adds a
  // group; use it within one iteration only.
  auto group_for = [&groups](const std::string& key) -> HelpFlagGroup& {
    for (HelpFlagGroup& g : groups) {
      if (g.key == key) return g;
    }
    // Flags name their group by key alone; the key serves as its title.
    groups.push_back({.key = key, .title = key});
    return groups.back();
  };
  for (const auto& level : levels) {
    std::vector<std::string> keys_here;
    for (const cli::Flag* f : level) {
      if (f->hidden) continue;
      HelpFlagGroup& g = group_for(f->group);
      // The first visible flag of a group on this level opens a new list, so back() below is never
      // taken from an empty vector. With a and b:net on one level and d:net on the next, "net"
      // ends up as {{b}, {d}}.
      if (std::find(keys_here.begin(), keys_here.end(), f->group) == keys_here.end()) {
        keys_here.push_back(f->group);
        g.flags.emplace_back();
      }
      g.flags.back().push_back(f);
    }
  }
  // Only "Flags:" can still be empty here, since any other group is created for a flag that is
  // then added to it.
  std::erase_if(groups, [](const HelpFlagGroup& g) { return g.flags.empty(); });
  return groups;
}

std::vector<HelpCommandGroup> collect_command_groups(const std::vector<const cli::Node*>& nodes) {
  std::vector<HelpCommandGroup> groups{{.title = "Commands:"}};
  for (const cli::Node* n : nodes) {
    if (n->hidden) continue;
    const cli::Group* g = group_of(*n);
    const std::string key = g ? g->key : "";
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&key](const HelpCommandGroup& h) { return h.key == key; });
    if (it == groups.end()) {
      // Commands without a group land in the first entry, so g is not null here.
      groups.push_back({.key = g->key, .title = g->title, .description = g->description});
      // push_back may move the elements, so the iterator is taken afresh.
      it = groups.end() - 1;
    }
    it->commands.push_back(n);
  }
  std::erase_if(groups, [](const HelpCommandGroup& g) { return g.commands.empty(); });
  return groups;
}

void write_compact_command_list(const std::vector<const cli::Node*>& nodes, HelpWriter& w) {
  std::vector<Row> rows;
  for (const cli::Node* n : nodes) {
    // Checks the ancestors too, while collect_command_groups looks only at the command's own mark.
    if (!under_hidden(*n)) rows.emplace_back(n->path(), n->help);
  }
  write_two_columns(w, rows);
}

}  // namespace velmora::cmd::help
