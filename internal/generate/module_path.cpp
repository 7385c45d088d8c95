/*
 * Decides whether a string can serve as a Go module path. `valid_module_path` splits the path at
 * its slashes and puts each element through `valid_element`, then holds the first element to the
 * stricter rules of a host name and finally checks a trailing major version. The first rule broken
 * ends the check with false, and no reason is given.
 */
#include "internal/generate/module_path.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace velmora::internal::generate {
namespace {

bool path_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// The sizes are compared first because `std::equal` takes no end for `b` and would otherwise read
// past it.
bool equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool valid_element(std::string_view elem) {
  if (elem.empty()) return false;
  if (std::all_of(elem.begin(), elem.end(), [](char c) { return c == '.'; })) return false;
  if (elem.front() == '.' || elem.back() == '.') return false;
  if (!std::all_of(elem.begin(), elem.end(), path_char)) return false;
  // Windows reserves some device names, with or without an extension.
  const std::string_view short_name = elem.substr(0, elem.find('.'));
  static constexpr std::array<std::string_view, 22> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (std::string_view reserved : kReserved) {
    if (equal_fold(short_name, reserved)) return false;
  }
  // Short names such as GOGOPH~1 alias other files on Windows.
  const std::size_t tilde = short_name.rfind('~');
  // "GOPHER~1" has only digits after its last tilde and is refused. "a~b" passes, and so does an
  // element with nothing after the tilde.
  if (tilde != std::string_view::npos && tilde + 1 < short_name.size()) {
    const std::string_view digits = short_name.substr(tilde + 1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  return true;
}

// A trailing "/vN" must name a major version of at least 2, without a dot
// or a leading zero.
bool valid_major_suffix(std::string_view path) {
  // Walks back over digits and dots. For "/v2.1" it stops just after the "v" with `dot` set, and
  // the path is refused.
  std::size_t i = path.size();
  bool dot = false;
  while (i > 0 && ((path[i - 1] >= '0' && path[i - 1] <= '9') || path[i - 1] == '.')) {
    dot = dot || path[i - 1] == '.';
    --i;
  }
  // A path without such an ending has no version to check and is accepted. Testing `i <= 1` first
  // keeps `path[i - 2]` in range.
  if (i <= 1 || i == path.size() || path[i - 1] != 'v' || path[i - 2] != '/') return true;
  const std::string_view major = path.substr(i - 2);
  return !(dot || major.size() <= 2 || major[2] == '0' || major == "/v1");
}

}  // namespace

bool valid_module_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (!valid_element(path.substr(start, end - start))) return false;
    start = end + 1;
  }
  // The first element needs a dot, so "localhost/x" fails, and it allows no capitals, underscores
  // or tildes, which later elements may contain.
  const std::string_view first = path.substr(0, path.find('/'));
  if (first.find('.') == std::string_view::npos || first.front() == '-') return false;
  for (char c : first) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return valid_major_suffix(path);
}

}  // namespace velmora::internal::generate
