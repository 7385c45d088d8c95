#pragma once

// The structural form of a custom resource schema, as the API server keeps it:
// each node's type, its properties, items and additional properties, its
// default and the extensions that steer pruning. Made once from an OpenAPI v3
// schema in JSON, it defaults objects (absent fields that declare a default get
// a copy of it) and prunes them (fields the schema does not know are removed
// and their paths reported).
//
//   auto s = kubeschema::make_structural(schema);          // fails if not structural
//   kubeschema::apply_defaults(object, **s);
//   std::vector<std::string> gone = kubeschema::prune(object, **s, true);

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/field_error.h"

namespace velmora::kubeschema {

struct Structural {
  std::string type;
  std::string format;
  bool nullable = false;
  bool preserve_unknown_fields = false;
  bool embedded_resource = false;
  bool int_or_string = false;
  std::optional<json::Value> default_value;
  // x-kubernetes-list-type ("atomic", "set", "map"; empty when not given) and,
  // for maps, x-kubernetes-list-map-keys.
  std::string list_type;
  std::vector<std::string> list_map_keys;
  // Sorted by name, so that walks over them are in byte order.
  std::vector<std::pair<std::string, Structural>> properties;
  std::unique_ptr<Structural> items;
  std::unique_ptr<Structural> additional_properties;

  // The schema of property `name`, or null.
  const Structural* property(std::string_view name) const;
};

// The structural form of `schema` (an OpenAPI v3 schema object), checked as
// the API server checks a custom resource schema: every node has a type
// (unless it is int-or-string or preserves unknown fields), the root is an
// object whose metadata names at most name and generateName, and so on. The
// failure lists every violation as field errors relative to the root.
Result<std::shared_ptr<const Structural>> make_structural(const json::Value& schema);

// The violations make_structural reports, as field errors (empty when the
// schema is structural).
std::vector<kube::FieldError> structural_errors(const json::Value& schema);

// Fills in defaults in place: in every object the schema describes, each
// absent property (or a null one the schema does not allow to be null) that
// declares a default gets a copy of it; then the walk goes on into the
// object's fields and arrays' items.
void apply_defaults(json::Value& value, const Structural& schema);

// Removes in place every field that `schema` does not know, except where it
// preserves unknown fields, and returns the paths of the removed fields sorted
// in byte order ("spec.forProvider.x", "spec.items[0].y"). At a resource root
// and in embedded resources, apiVersion, kind and metadata are kept.
std::vector<std::string> prune(json::Value& value, const Structural& schema, bool resource_root);

// One "unknown field" error per pruned path: the whole path as the field, its
// last dot-separated element as the value.
std::vector<kube::FieldError> unknown_field_errors(const std::vector<std::string>& paths);

}  // namespace velmora::kubeschema
