#pragma once

// `composition generate`: a starting Composition for a VRD of the project.

#include <string>

#include "internal/runenv/environment.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/cli/parser.h"

namespace velmora::cmd::composition {

struct GenerateCmd {
  std::string vrd;
  std::string name;
  std::string plural;
  std::string path;
  std::string project_file = "velmora-project.yaml";
  std::string cache_dir;

  static void describe(cli::Record<GenerateCmd>& r);
  Result<void> run(runenv::Environment& env, terminal::SpinnerPrinter& printer);
};

}  // namespace velmora::cmd::composition
