#pragma once

#include "cmd/velmora/pending.h"

namespace velmora::cmd::docs {

// Writes the Markdown command reference.
struct Cmd {
  std::string output_file;
  static void describe(cli::Record<Cmd>& r) {
    r.flag("output-file", &Cmd::output_file)
        .short_name('o')
        .default_value("command-reference.md")
        .path()
        .help("Path to write the generated command-reference markdown file.");
    r.run(&Cmd::run);
  }
  Result<void> run(cli::Context& ctx) { return PendingCmd{}.run(ctx); }
};

}  // namespace velmora::cmd::docs
