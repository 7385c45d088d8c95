#pragma once

// New package directories from templates: the working tree of a template
// repository exported into a directory, its NOTES.txt shown and its init.sh
// offered to run.

#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"
#include "platform/proc/proc.h"

namespace velmora::internal::vpkg {

// A template known by a short name.
struct NamedTemplate {
  const char* name;
  const char* url;
};

// The named templates, in the order help lists them.
std::span<const NamedTemplate> named_templates();

// The repository URL of a named template, or `name` itself when it names none.
std::string template_url(const std::string& name);

// What `vpkg init` is asked for: the package `name` from `template_` (a
// named template or a repository URL) at `ref_name` (the default branch when
// empty), in `directory`, with init.sh run without asking when
// `run_init_script` is set.
struct InitOptions {
  std::string name;
  std::string template_;
  std::string directory = ".";
  bool run_init_script = false;
  std::string ref_name;
};

// One initialisation of `directory` (made when missing, else it must hold
// nothing but a `.git` directory) as its options say. What the run put into
// the directory goes again when the template is not written whole. Results
// and prompts go to `out`; init.sh inherits the process's streams where `out`
// and `err` are those, else its output is copied to them once it ends.
struct PackageInit : InitOptions {
  std::unique_ptr<fs::FileSystem> fs;
  // Borrowed: runs init.sh.
  proc::Runner* runner = nullptr;
  // The run's context: the clone and init.sh end with it.
  Ctx ctx;

  Result<void> run(std::ostream& out, std::ostream& err, log::Logger& logger);

  // Fails when the directory holds anything but a `.git` directory.
  Result<void> check_directory_content() const;
  Result<void> handle_notes(std::ostream& out, log::Logger& logger) const;
  Result<void> handle_init_script(std::ostream& out, std::ostream& err, log::Logger& logger) const;
  Result<void> init_prompt(std::ostream& out, std::ostream& err, const std::string& script) const;
  Result<void> run_script(std::ostream& out, std::ostream& err, const std::string& script) const;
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

}  // namespace velmora::internal::vpkg
