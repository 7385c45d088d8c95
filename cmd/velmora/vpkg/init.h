#pragma once

// `vpkg init`: a new package directory from the working tree of a template
// repository, its NOTES.txt shown and its init.sh offered to run.

#include <memory>
#include <ostream>
#include <string>

#include "platform/cli/parser.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"
#include "platform/proc/proc.h"

namespace velmora::cmd::vpkg {

// The repository URL of a named template, or `name` itself when it names none.
std::string template_url(const std::string& name);

struct InitCmd {
  std::string name;
  std::string template_;
  std::string directory = ".";
  bool run_init_script = false;
  std::string ref_name;

  std::unique_ptr<fs::FileSystem> fs;
  std::unique_ptr<proc::Runner> runner;

  static void describe(cli::Record<InitCmd>& r);
  Result<void> after_apply();
  Result<void> run(cli::Context& ctx, log::Logger& logger);

  // Fails when the directory holds anything but a `.git` directory.
  Result<void> check_directory_content() const;
  Result<void> handle_notes(std::ostream& out, log::Logger& logger) const;
  Result<void> handle_init_script(cli::Context& ctx, log::Logger& logger) const;
  Result<void> init_prompt(cli::Context& ctx, const std::string& script) const;
  Result<void> run_script(cli::Context& ctx, const std::string& script) const;
  // `url` joined with "tree" and `commit`, its password hidden; `url` unchanged
  // (less its user information) when it does not parse.
  static std::string get_pretty_url(const std::string& url, const std::string& commit,
                                    log::Logger& logger);
};

// Writes `question` to `out` and reads one line from the process's standard
// input, byte by byte so that nothing past the line is taken from a script
// that reads on; the line must hold exactly one word.
Result<std::string> prompt(std::ostream& out, const std::string& question);

// Writes a line end, the file's content and a line end to `out`.
Result<void> print_file(const fs::FileSystem& fs, std::ostream& out, const std::string& path);

}  // namespace velmora::cmd::vpkg
