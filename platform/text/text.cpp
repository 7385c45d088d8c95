/*
 * Builds its results in new strings; substitution searches on in the input, not in what it has put
 * in.
 */
#include "platform/text/text.h"

namespace velmora::text {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would be found again at the same place without moving `at`, so the loop would
  // never end.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string_view::npos;
       at = hit + from.size()) {
    out.append(s, at, hit - at);
    out.append(to);
  }
  out.append(s, at);
  return out;
}

}  // namespace velmora::text
