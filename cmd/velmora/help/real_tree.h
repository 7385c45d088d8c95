#pragma once

// The tool's own command tree for tests, with every maturity level enabled so
// that no command is hidden by gating.

#include <map>
#include <memory>

#include "cmd/velmora/app.h"
#include "cmd/velmora/root.h"
#include "internal/maturity/maturity.h"
#include "platform/cli/parser.h"

namespace velmora::cmd::help::testing {

inline std::unique_ptr<cli::Parser> new_real_parser(Cli& root) {
  auto parser = cli::Parser::build(root, {.name = kAppName, .description = app_description()});
  std::map<maturity::Level, bool> enabled{{maturity::kBeta, true}, {maturity::kAlpha, true}};
  maturity::apply(parser->model(), enabled);
  return parser;
}

}  // namespace velmora::cmd::help::testing
