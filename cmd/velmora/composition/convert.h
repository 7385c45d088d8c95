#pragma once

// `composition convert composition-environment`: a Pipeline Composition's
// native environment moved into a first step that runs function-envelope.

#include <memory>
#include <optional>
#include <string>

#include "platform/cli/parser.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"

namespace velmora::cmd::composition {

struct CompositionEnvironmentCmd {
  std::string input_file = "-";
  std::optional<std::string> output_file;
  std::string function_envelope_ref = "function-envelope";

  std::unique_ptr<fs::FileSystem> fs;

  static void describe(cli::Record<CompositionEnvironmentCmd>& r);
  Result<void> after_apply();
  Result<void> run(cli::Context& ctx);
};

}  // namespace velmora::cmd::composition
