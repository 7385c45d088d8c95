#include "internal/vrdgen/infer.h"

#include <cmath>
#include <string>

namespace velmora::internal::vrdgen {
namespace {

Result<crd::JSONSchemaProps> infer_property(const json::Value& value);

crd::JSONSchemaProps typed(std::string type) {
  crd::JSONSchemaProps p;
  p.type = std::move(type);
  return p;
}

Result<crd::JSONSchemaProps> infer_array(const json::Array& items) {
  crd::JSONSchemaProps out = typed("array");
  if (items.empty()) {
    out.items = crd::JSONSchemaPropsOrArray{{typed("object")}, false};
    return out;
  }
  auto first = infer_property(items.front());
  if (!first) return std::unexpected(std::move(first).error());
  crd::JSONSchemaProps item = std::move(*first);
  kube::Map<crd::JSONSchemaProps> merged;
  for (const json::Value& element : items) {
    auto schema = infer_property(element);
    if (!schema) return std::unexpected(std::move(schema).error());
    if (schema->type == "integer" && item.type == "number") continue;
    if (schema->type == "number" && item.type == "integer") {
      item.type = "number";
      continue;
    }
    if (schema->type != item.type) return fail("mixed types detected in array");
    if (schema->type == "object") {
      for (const auto& [key, prop] : schema->properties) merged[key] = prop;
    }
  }
  if (item.type == "object" && !merged.empty_or_absent()) item.properties = std::move(merged);
  out.items = crd::JSONSchemaPropsOrArray{{std::move(item)}, false};
  return out;
}

Result<crd::JSONSchemaProps> infer_property(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull:
    case json::Kind::kString:
      return typed("string");
    case json::Kind::kBool:
      return typed("boolean");
    case json::Kind::kInt:
      return typed("integer");
    case json::Kind::kDouble: {
      const double d = value.as_double();
      return typed(std::isfinite(d) && d == std::trunc(d) ? "integer" : "number");
    }
    case json::Kind::kObject: {
      auto props = infer_properties(value.as_object());
      if (!props) return wrap(std::move(props).error(), "error inferring properties for object");
      crd::JSONSchemaProps p = typed("object");
      p.properties = std::move(*props);
      return p;
    }
    case json::Kind::kArray:
      return infer_array(value.as_array());
  }
  return fail("unknown type: " + std::to_string(static_cast<int>(value.kind())));
}

}  // namespace

Result<kube::Map<crd::JSONSchemaProps>> infer_properties(const json::Object& values) {
  auto out = kube::Map<crd::JSONSchemaProps>::empty_map();
  for (const auto& [key, value] : values) {
    auto p = infer_property(value);
    if (!p) return wrap(std::move(p).error(), "error inferring property for key '" + key + "'");
    out[key] = std::move(*p);
  }
  return out;
}

}  // namespace velmora::internal::vrdgen
