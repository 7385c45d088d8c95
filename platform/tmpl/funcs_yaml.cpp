/*
 * Wraps the YAML emitter as a one-argument template function and joins it with the text functions
 * into one table.
 */
#include "platform/tmpl/funcs_yaml.h"

#include <string>

#include "platform/tmpl/funcs_text.h"
#include "platform/yaml/emitter.h"

namespace velmora::tmpl {
namespace {

Result<json::Value> to_yaml(std::span<const json::Value> args) {
  auto y = yaml::emit(args[0]);
  if (!y) return fail(Code::kInvalidArgument, "toYAML: " + y.error().text());
  std::string s = std::move(*y);
  // Takes off one break at most, and the empty test must precede back().
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return json::Value(std::move(s));
}

}  // namespace

FuncMap yaml_funcs() {
  FuncMap f;
  f["toYAML"] = {to_yaml, 1, {}};
  return f;
}

FuncMap batch_funcs() {
  FuncMap f = text_funcs();
  f.merge(yaml_funcs());
  return f;
}

}  // namespace velmora::tmpl
