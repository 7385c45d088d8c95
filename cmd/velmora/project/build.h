#pragma once

// `project build`: the project named by --project-file built into one project
// package file, "<output-dir>/<project name>.vpkg".

#include <memory>
#include <optional>
#include <string>

#include "internal/project/session/session.h"
#include "internal/runenv/environment.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/cli/parser.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::cmd::project {

struct BuildCmd {
  std::string project_file = "velmora-project.yaml";
  std::optional<std::string> repository;
  std::string output_dir = "_output";
  unsigned max_concurrency = 8;
  std::string cache_dir;

  // Set by after_apply.
  ::velmora::internal::project::session::OpenedProject opened;

  static void describe(cli::Record<BuildCmd>& r);
  // Opens and parses the project file ("failed to parse project file %q").
  Result<void> after_apply();
  // Builds the project with the builder of its session, then writes the
  // package file beside its final name and renames it into place: a failed
  // build or write leaves no file and an older one untouched. Prints "Built project %q to <path>".
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger,
                   terminal::SpinnerPrinter& printer);
};

// `text` as a repository ("registry/repository", the default registry filled
// in); "failed to parse repository" for a reference that is not one.
Result<std::string> full_repository(const std::string& text);

}  // namespace velmora::cmd::project
