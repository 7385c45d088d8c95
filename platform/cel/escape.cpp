/*
 * Rewrites field names as CEL identifiers and back, each with one left-to-right scan. Both
 * directions share one keyword table, because a name that is wholly a keyword is wrapped as a
 * unit, while other names are rewritten character by character. A new escape needs a branch in
 * both scans, or names using it stop round-tripping.
 */
#include "platform/cel/escape.h"

#include <algorithm>
#include <iterator>

namespace velmora::cel {
namespace {

bool is_keyword(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "true", "false", "null",  "in",     "as",      "break",     "const",  "continue", "else",
      "for",  "function", "if", "import", "let",     "loop",      "package", "namespace",
      "return", "var", "void", "while"};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

}  // namespace

std::optional<std::string> escape_field(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (is_keyword(name)) return "__" + std::string(name) + "__";
  const char c0 = name[0];
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z') || c0 == '_' || c0 == '.' ||
        c0 == '-' || c0 == '/')) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Underscores are taken in pairs from the left: "a___b" becomes "a__underscores___b", the
    // third one being copied as is.
    if (c == '_' && i + 1 < name.size() && name[i + 1] == '_') {
      out += "__underscores__";
      ++i;
    } else if (c == '.') {
      out += "__dot__";
    } else if (c == '-') {
      out += "__dash__";
    } else if (c == '/') {
      out += "__slash__";
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> unescape_field(std::string_view s) {
  // Wrapped text that is not a keyword falls through to the scan, so "__dot__" gives ".".
  if (s.size() > 4 && s.starts_with("__") && s.ends_with("__")) {
    const std::string_view inner = s.substr(2, s.size() - 4);
    if (is_keyword(inner)) return std::string(inner);
  }
  if (s.find("__") == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // The substr length and the step must both equal the token's length.
    if (s.substr(i, 15) == "__underscores__") {
      out += "__";
      i += 15;
    } else if (s.substr(i, 7) == "__dot__") {
      out += '.';
      i += 7;
    } else if (s.substr(i, 8) == "__dash__") {
      out += '-';
      i += 8;
    } else if (s.substr(i, 9) == "__slash__") {
      out += '/';
      i += 9;
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace velmora::cel
