/*
 * Supplies two template functions and the table that registers them. Each entry pairs a function
 * with its argument count and parameter kinds; indent reads both arguments untested and so relies
 * on its entry being enforced.
 */
#include "platform/tmpl/funcs_text.h"

#include <string>

namespace velmora::tmpl {
namespace {

Result<json::Value> dict(std::span<const json::Value> args) {
  if (args.size() % 2 != 0) {
    return fail(Code::kInvalidArgument, "dict: requires an even number of arguments");
  }
  json::Object m;
  // The even count checked above keeps args[i + 1] in range.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (!args[i].is_string()) {
      return fail(Code::kInvalidArgument,
                  "dict: argument " + std::to_string(i) + " must be a string key");
    }
    m.set(args[i].as_string(), args[i + 1]);
  }
  return json::Value(std::move(m));
}

Result<json::Value> indent(std::span<const json::Value> args) {
  const std::int64_t n = args[0].as_int();
  const std::string& s = args[1].as_string();
  if (s.empty()) return json::Value(std::string());
  // Tested before the cast, which would turn -1 into a huge size.
  if (n < 0) return fail(Code::kInvalidArgument, "strings: negative Repeat count");
  const std::string pad(static_cast<std::size_t>(n), ' ');
  std::string out = pad;
  for (char c : s) {
    out += c;
    if (c == '\n') out += pad;
  }
  return json::Value(std::move(out));
}

}  // namespace

FuncMap text_funcs() {
  FuncMap f;
  f["dict"] = {dict, std::nullopt, {}};
  f["indent"] = {indent, 2, {Param::kInt, Param::kString}};
  return f;
}

}  // namespace velmora::tmpl
