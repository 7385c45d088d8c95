/*
 * Declares a command whose parsed arguments land in its fields, whose after-apply hook fills
 * `project`, and whose run step then consumes it.
 */
#pragma once

// The `function` group: `function generate` over internal/generate.

#include <optional>
#include <string>

#include "internal/generate/function.h"
#include "internal/runenv/environment.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/cli/parser.h"

namespace velmora::cmd::function {

struct GenerateCmd {
  std::string name;
  std::string pipeline_path;
  std::string language = "go-templating";
  std::string project_file = "velmora-project.yaml";

  // Empty until after_apply succeeds. run dereferences it unchecked and moves the value out, so
  // each run needs its own after_apply first.
  std::optional<internal::generate::ProjectContext> project;

  static void describe(cli::Record<GenerateCmd>& r);
  // Checks the name and reads the project file.
  Result<void> after_apply();
  Result<void> run(runenv::Environment& env, terminal::SpinnerPrinter& printer);
};

struct Cmd {
  GenerateCmd generate;
  static void describe(cli::Record<Cmd>& r) {
    r.command("generate", &Cmd::generate).help("Generate a Function for a Composition.");
  }
};

}  // namespace velmora::cmd::function
