/*
 * Declares the records behind `velmora config`: a parent that holds one record for each
 * subcommand. The describe functions tell the parser which fields to fill and which methods to
 * call. Neither subcommand is ready for run until after_apply has set its file system.
 */
#pragma once

// The `config` commands: view and update the configuration file.

#include <memory>
#include <string>

#include "internal/config/config.h"
#include "platform/cli/parser.h"
#include "platform/fs/filesystem.h"

namespace velmora::cmd::config {

struct SetCmd {
  std::string key, value;
  // Owned by the record and null until after_apply; run dereferences it without a check.
  std::unique_ptr<fs::FileSystem> fs;
  static void describe(cli::Record<SetCmd>& r) {
    r.arg("key", &SetCmd::key).help("Key to set (for example, features.enableAlpha).");
    r.arg("value", &SetCmd::value).help("Value to assign.");
    r.after_apply(&SetCmd::after_apply);
    r.run(&SetCmd::run);
  }
  Result<void> after_apply();
  Result<void> run(velmora::config::ConfigPath& path);
};

struct ViewCmd {
  std::unique_ptr<fs::FileSystem> fs;
  static void describe(cli::Record<ViewCmd>& r) {
    r.after_apply(&ViewCmd::after_apply);
    r.run(&ViewCmd::run);
  }
  Result<void> after_apply();
  Result<void> run(cli::Context& ctx, velmora::config::ConfigPath& path);
};

struct Cmd {
  SetCmd set;
  ViewCmd view;
  static void describe(cli::Record<Cmd>& r);
};

}  // namespace velmora::cmd::config
