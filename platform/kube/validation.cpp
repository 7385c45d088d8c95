/*
 * Checks names against two DNS forms and returns the problems as messages, with an empty list
 * meaning the name is valid. Length and form are tested separately, so one name can yield both
 * messages, length first.
 */
#include "platform/kube/validation.h"

namespace velmora::kube {
namespace {

bool lower_alpha(char c) { return c >= 'a' && c <= 'z'; }
// Compares against ASCII ranges, so the result does not depend on the locale and bytes outside
// ASCII are refused.
bool lower_alnum(char c) { return lower_alpha(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::vector<std::string> is_dns1035_label(std::string_view value) {
  std::vector<std::string> problems;
  if (value.size() > 63) problems.emplace_back("must be no more than 63 characters");
  // The empty test must come first, as front() and back() are undefined on an empty text. A single
  // letter passes as both first and last character.
  bool ok = !value.empty() && lower_alpha(value.front()) && lower_alnum(value.back());
  for (char c : value) ok = ok && (lower_alnum(c) || c == '-');
  if (!ok) {
    problems.emplace_back(
        "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with "
        "an alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or "
        "'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')");
  }
  return problems;
}

std::vector<std::string> is_dns1123_subdomain(std::string_view value) {
  std::vector<std::string> problems;
  if (value.size() > 253) problems.emplace_back("must be no more than 253 characters");
  bool ok = !value.empty();
  std::size_t start = 0;
  // Takes one label between dots per round. "a..b" fails on its empty second label, and "a." on
  // the empty one after its dot, where `start` equals the size and substr() still gives an empty
  // view.
  while (ok) {
    const std::size_t dot = value.find('.', start);
    const std::string_view label =
        value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    ok = !label.empty() && lower_alnum(label.front()) && lower_alnum(label.back());
    for (char c : label) ok = ok && (lower_alnum(c) || c == '-');
    // Leaves only after the last label has been checked, so `ok` covers it too.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!ok) {
    problems.emplace_back(
        "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' "
        "or '.', and must start and end with an alphanumeric character (e.g. 'example.com', regex "
        "used for validation is "
        "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')");
  }
  return problems;
}

}  // namespace velmora::kube
