#pragma once

// The tool's help pages: the application page and the page of every command,
// built with the layout layer and written to the parse context's standard
// output in one write. Installed as the parser's help function.

#include <string>
#include <vector>

#include "cmd/velmora/help/writer.h"
#include "platform/cli/model.h"
#include "platform/cli/parser.h"

namespace velmora::cmd::help {

// Prints the page of the command `ctx` selects (the application's when none).
// Returns the write error, if any.
Result<void> help_printer(const cli::HelpOptions& options, cli::Context& ctx);

// The parts of a page.
void print_app(HelpWriter& w, const cli::Node& app);
void print_command(HelpWriter& w, const cli::Node& app, const cli::Node& node);
void print_node_detail(HelpWriter& w, const cli::Node& node);

// The usage text after the application name: the node's summary, which for the
// application itself starts with a blank (" <command> [flags]").
std::string usage_summary(const cli::Node& node);

struct HelpFlagGroup {
  std::string key, title, description;
  std::vector<std::vector<const cli::Flag*>> flags;  // one list per level, root first
};

struct HelpCommandGroup {
  std::string key, title, description;
  std::vector<const cli::Node*> commands;
};

// Ungrouped flags first, titled "Flags:", then each group in order of first
// appearance; a group keeps one list per level that has flags of it.
std::vector<HelpFlagGroup> collect_flag_groups(
    const std::vector<std::vector<const cli::Flag*>>& levels);

// Visible commands without a group first, titled "Commands:", then each group
// (a command's own, else its closest ancestor's) in order of first appearance.
std::vector<HelpCommandGroup> collect_command_groups(const std::vector<const cli::Node*>& nodes);

// One row per visible node: its path and its help.
void write_compact_command_list(const std::vector<const cli::Node*>& nodes, HelpWriter& w);

}  // namespace velmora::cmd::help
