#pragma once

// The command reference: one Markdown page documenting every visible command
// of the tree with its help, long help, usage line, arguments and flags, in the
// form the documentation site reads (front matter, table and hint shortcodes,
// prose-linter directives).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/model.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"

namespace velmora::cmd::help {

struct DocsPositional {
  std::string display;  // the argument's summary
  std::string help;
  bool required = false;
};

struct DocsFlag {
  std::string long_name;   // "--name", with "=PLACEHOLDER" unless boolean or counter
  std::string short_name;  // "-x", or empty
  std::string help;
  bool required = false;
};

struct DocsCommand {
  std::string full_path, heading, sub_heading, help, detail, summary;
  std::vector<DocsPositional> positionals;
  std::vector<DocsFlag> flags;
  std::vector<std::string> no_vale;  // prose-linter rules switched off around the command
};

struct DocsInput {
  std::string version;  // empty reads "(development build)"
  std::vector<DocsCommand> commands;
};

// Calls `visit` on `node` and every node below it in declared order, skipping
// hidden nodes with everything below them; each node loses its aliases before
// it is visited. Stops at the first error and returns it.
Result<void> traverse_children(cli::Node& node,
                               const std::function<Result<void>(cli::Node&)>& visit);

// One documented node: headings from its depth (capped at six "#"), its own
// visible flags only, its detail normalised for the site.
DocsCommand build_docs_command(const cli::Node& node);

// The long help made ready for the site: headings moved down under a heading of
// `level`, block-quoted notes turned into hint shortcodes (the application's
// "alpha and beta enabled" note dropped), tables wrapped in table shortcodes;
// fenced code is copied unchanged.
std::string normalize_detail(std::string_view detail, int level);

// The documented commands of the tree below `app` (aliases removed from the
// tree), sorted by full path byte by byte.
DocsInput collect_docs(cli::Node& app, std::string version);

// The reference page.
std::string render_reference(const DocsInput& input);

// Builds the page in memory, then writes it to `path` (a new file gets 0644).
Result<void> write_reference(fs::FileSystem& fs, const std::string& path, cli::Node& app,
                             std::string version);

}  // namespace velmora::cmd::help
