#include "internal/vrdgen/infer.h"

#include <cmath>
#include <string>

#include "platform/depth/depth.h"
#include "platform/gofmt/excerpt.h"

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
  // Each element is inferred once, and no schema is copied: the first one
  // starts the items schema (comparing it with itself would change nothing),
  // and the properties of object elements are moved into one map. Inferring
  // or copying the first again would redo the work of every level below at
  // each level of lists inside lists.
  auto first = infer_property(items.front());
  if (!first) return std::unexpected(std::move(first).error());
  crd::JSONSchemaProps item = std::move(*first);
  kube::Map<crd::JSONSchemaProps> merged;
  if (item.type == "object" && !item.properties.empty_or_absent()) {
    merged = std::move(item.properties);
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    auto schema = infer_property(items[i]);
    if (!schema) return std::unexpected(std::move(schema).error());
    if (schema->type == "integer" && item.type == "number") continue;
    if (schema->type == "number" && item.type == "integer") {
      item.type = "number";
      continue;
    }
    if (schema->type != item.type) return fail("mixed types detected in array");
    if (schema->type == "object") {
      for (auto& [key, prop] : schema->properties.entries()) merged[key] = std::move(prop);
    }
  }
  if (item.type == "object" && !merged.empty_or_absent()) item.properties = std::move(merged);
  out.items = crd::JSONSchemaPropsOrArray::of(std::move(item));
  return out;
}

struct Levels;

Result<crd::JSONSchemaProps> infer_here(const json::Value& value);

// Each level of maps and lists in the example is one level of this recursion.
Result<crd::JSONSchemaProps> infer_property(const json::Value& value) {
  return depth::descend<Levels>([&] { return infer_here(value); });
}

Result<crd::JSONSchemaProps> infer_here(const json::Value& value) {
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
    if (!p)
      return wrap(std::move(p).error(),
                  "error inferring property for key '" + gofmt::excerpt(key) + "'");
    out[key] = std::move(*p);
  }
  return out;
}

}  // namespace velmora::internal::vrdgen
