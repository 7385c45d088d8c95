#include "internal/maturity/maturity.h"

#include <cctype>

namespace velmora::maturity {
namespace {

const std::map<Level, std::string> kCommandNotes = {
    {kAlpha,
     "> **Note:** Alpha features are experimental and may change or disappear in a future "
     "release."},
    {kBeta, "> **Note:** Beta features may change in a future release."},
};

std::string app_note(bool beta, bool alpha) {
  if (beta && alpha) {
    return "> **Note:** Alpha and beta features are enabled. Manage enabled features with "
           "\"velmora config set\".";
  }
  if (beta) {
    return "> **Note:** Beta features are enabled. Manage enabled features with \"velmora config "
           "set\".";
  }
  if (alpha) {
    return "> **Note:** Alpha features are enabled. Manage enabled features with \"velmora "
           "config set\".";
  }
  return "> **Note:** Alpha and beta features are disabled. To enable them use \"velmora config "
         "set\".";
}

Level effective_level(const cli::Node& node) {
  for (const cli::Node* at = &node; at && at->kind == cli::NodeKind::kCommand; at = at->parent) {
    std::string_view v = at->tag("maturity");
    if (!v.empty()) return Level(v);
  }
  return {};
}

bool is_enabled(const std::map<Level, bool>& enabled, const Level& level) {
  auto it = enabled.find(level);
  return it != enabled.end() && it->second;
}

}  // namespace

void apply(cli::Node& app, std::map<Level, bool>& enabled) {
  enabled[""] = true;
  // Each command is gated as the tree is expanded, so that a run describes no
  // more of it than it uses: its hidden mark and one-line help, which its
  // parent's list of commands shows, as soon as its parent is expanded (its
  // parent declared them); its long help once it is expanded itself (it
  // declares that).
  app.on_expand([enabled](cli::Node& node) {
    for (const auto& child : node.children) {
      Level level = effective_level(*child);
      if (!is_enabled(enabled, level)) child->hidden = true;
      if (level.empty()) continue;
      std::string upper;
      for (char c : level) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      child->help = "[" + upper + "] " + child->help;
    }
    if (node.kind != cli::NodeKind::kCommand) return;
    if (auto note = kCommandNotes.find(effective_level(node)); note != kCommandNotes.end()) {
      node.detail = note->second + "\n\n" + node.detail;
    }
  });
  app.detail += "\n\n" + app_note(is_enabled(enabled, kBeta), is_enabled(enabled, kAlpha));
}

}  // namespace velmora::maturity
