#pragma once

// The uniqueness the API server demands of lists a schema types as sets or
// maps (x-kubernetes-list-type): a "set" holds no item twice, a "map" holds
// objects of which no two share the values of the x-kubernetes-list-map-keys.
// Errors read as the server's: "spec.tags[2]: Duplicate value: \"a\"",
// "spec.ports[1]: Duplicate value: map[string]interface {}{\"name\":\"http\"}".

#include <vector>

#include "platform/json/value.h"
#include "platform/kube/field_error.h"
#include "platform/kubeschema/structural.h"

namespace velmora::kubeschema {

// The violations in `value` of the list types `schema` declares, at every
// level the schema describes: each repeated item (or key) once, at the index
// where it first repeats, in the order of the items; properties in byte order
// of their names, after the entries of additional properties. An item of a
// map list that is neither an object nor null is reported alone ("must be an
// object for an array of list-type map") and ends the checks of that list.
std::vector<kube::FieldError> validate_list_sets_and_maps(const json::Value& value,
                                                          const Structural& schema);

}  // namespace velmora::kubeschema
