/*
 * Builds both schemes anew for each parser and passes them on; a failure keeps the code of its
 * cause but gets a text naming the scheme.
 */
#include "pkg/vpkg/parser/yaml/yaml.h"

#include "pkg/vpkg/scheme.h"

namespace velmora::vpkg::parser::yaml {

Result<std::unique_ptr<Parser>> new_parser() {
  auto meta = build_meta_scheme();
  if (!meta) return fail(meta.error().code(), "failed to build meta scheme for package parser");
  auto obj = build_object_scheme();
  if (!obj) return fail(obj.error().code(), "failed to build object scheme for package parser");
  return parser::new_parser(std::move(*meta), std::move(*obj));
}

}  // namespace velmora::vpkg::parser::yaml
