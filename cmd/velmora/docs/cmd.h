#pragma once

#include <memory>
#include <string>

#include "cmd/velmora/help/reference.h"
#include "internal/version/version.h"
#include "platform/cli/parser.h"
#include "platform/cli/paths.h"
#include "platform/fs/filesystem.h"

namespace velmora::cmd::docs {

// Writes the Markdown command reference of the visible tree.
struct Cmd {
  std::string output_file;
  std::unique_ptr<fs::FileSystem> fs;

  static void describe(cli::Record<Cmd>& r) {
    r.flag("output-file", &Cmd::output_file)
        .short_name('o')
        .default_value("command-reference.md")
        .path()
        .help("Path to write the generated command-reference markdown file.");
    cli::require_output_path(*r.node().flags.back());
    r.after_apply(&Cmd::after_apply);
    r.run(&Cmd::run);
  }
  Result<void> after_apply() {
    fs = fs::new_os_filesystem();
    return {};
  }
  // A build that set no version text names a development build.
  Result<void> run(cli::Context& ctx) {
    return help::write_reference(*fs, output_file, ctx.model(),
                                 std::string(velmora::version::version()));
  }
};

}  // namespace velmora::cmd::docs
