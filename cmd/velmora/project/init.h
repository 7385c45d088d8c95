#pragma once

// `project init`: a new project directory with a minimal project file and the
// standard directories.

#include <string>

#include "internal/terminal/spinner_printer.h"
#include "platform/cli/parser.h"
#include "platform/errors/error.h"

namespace velmora::cmd::project {

struct InitCmd {
  std::string name;
  std::string directory;  // empty: the name

  static void describe(cli::Record<InitCmd>& r);
  // Refuses a name that is not a DNS-1035 label and a target that exists
  // with anything but a ".git" directory in it; then makes the directory,
  // "velmora-project.yaml" and apis, functions, examples, tests and
  // operations, each with an empty ".gitkeep", as one progress step.
  Result<void> run(terminal::SpinnerPrinter& printer);
};

// The project file `project init` writes for `name`.
std::string scaffold_project_file(const std::string& name);

}  // namespace velmora::cmd::project
