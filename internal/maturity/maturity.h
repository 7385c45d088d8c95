#pragma once

// Maturity gating of the command tree: commands of a level that is not enabled
// are hidden (they still parse and run when named), every alpha or beta command
// is marked in its one-line help and gets a note before its long help, and the
// application's long help ends with a note on which levels are enabled.

#include <map>
#include <string>

#include "platform/cli/model.h"

namespace velmora::maturity {

// A maturity level: "alpha", "beta", or empty for generally available commands.
using Level = std::string;

inline constexpr const char* kAlpha = "alpha";
inline constexpr const char* kBeta = "beta";

// Changes the model in place. Records the empty level as enabled in `enabled`;
// a level missing from the map counts as disabled.
void apply(cli::Node& app, std::map<Level, bool>& enabled);

}  // namespace velmora::maturity
