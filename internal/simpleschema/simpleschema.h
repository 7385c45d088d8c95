#pragma once

// SimpleSchema: a short notation for the fields of a resource, converted to the
// OpenAPI v3 schema of a Kubernetes CRD.
//
// A field's value is either a mapping or a text:
// - A mapping is a structure: `type: object` with one property per key,
//   converted recursively. A structure carries no markers; an empty one is an
//   object with no properties. Keys are taken in the order the map holds them
//   (a map read from YAML holds them in byte order); that order is the order
//   of `required` and decides which fault is reported first.
// - A text is `TYPE` or `TYPE | MARKER MARKER ...`, split at the first "|"
//   (blanks around the type are ignored; nothing after the "|" means no
//   markers). TYPE is one of:
//     string, integer, boolean, float (OpenAPI "number");
//     object: `type: object` with `x-kubernetes-preserve-unknown-fields: true`;
//     []T: an array whose `items` is the schema of T;
//     map[string]T: an object whose `additionalProperties` is the schema of T.
//   Both nest. Map keys are strings only. Every other name would be a custom
//   type; none are defined, so it fails naming the type.
// - Markers are `key=value`, separated by blanks (spaces and tabs). A value is
//   read to the next blank, or is double-quoted: then it may hold blanks, "="
//   and "|", `\"` stands for a quote and `\\` for a backslash (any other
//   backslash stands for itself), and a blank or the end must follow the
//   closing quote. Marker names are case-sensitive. Each marker may be given
//   once, except listMapKey.
//     required=true|false   the key joins its parent's `required`; false
//                           leaves it out.
//     default=V             the default. For a string field the value itself;
//                           for the others V is read as JSON: integers for
//                           integer, any number for float, true or false for
//                           boolean, arrays and objects whose entries fit the
//                           item or value type, any object for object. A value
//                           that does not fit is an error, and so is one that
//                           the field's other markers refuse (enum, bounds,
//                           lengths, pattern, item counts), as the API server
//                           refuses such a default; rules are not run on it.
//     description=TEXT      the description (an empty one writes none).
//     minimum=N maximum=N   integer and float fields; N is a JSON number.
//     minLength=N maxLength=N pattern=RE
//                           string fields; N a non-negative integer, RE a
//                           regular expression in RE2 syntax that must compile.
//     minItems=N maxItems=N arrays; N a non-negative integer.
//     uniqueItems=true|false
//                           arrays of string, integer, float or boolean; true
//                           makes `x-kubernetes-list-type: set` (the API server
//                           refuses `uniqueItems` itself), false does nothing.
//     listType=atomic|set|map
//                           arrays; set needs items of string, integer, float
//                           or boolean, map needs items of object or
//                           map[string]T and at least one listMapKey.
//     listMapKey=NAME       arrays with listType=map; repeatable, keys kept in
//                           order; NAME not empty and, as the API server
//                           requires, a property of the items. The notation
//                           gives items no properties (object items keep
//                           unknown fields, map items have only values), so
//                           every such key is refused, naming the field and
//                           the marker.
//     enum="a,b,c"          string and integer fields: split at ",", blanks
//                           around each entry trimmed, integer entries read as
//                           integers. An empty value or entry is an error.
//     immutable=true|false  true adds the rule `self == oldSelf` with message
//                           "field is immutable".
//     validation=RULE       adds the CEL rule RULE with message "validation
//                           failed". RULE must not be empty; it is not
//                           compiled here.
//   Rules go into `x-kubernetes-validations` in the order of their markers.
//   An unknown marker, a marker that does not apply to the type, a repeated
//   marker, a value of the wrong form, a listType other than set together with
//   uniqueItems=true, and a minimum (minLength, minItems) above its maximum
//   are errors.
// - Any other value (number, boolean, list, null) is an error.
//
// Errors have code kInvalidArgument and name the field by its keys joined with
// "." from the converted map down: `field "db.size": marker "minimum" does not
// apply to type string`.

#include "apis/k8s/apiextensions/v1/crd.h"
#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::internal::simpleschema {

// The schema of a structure whose fields are `fields`: `type: object`, one
// property per key, and `required` for the keys marked required. Pure; safe to
// call from several threads.
Result<apis::k8s::apiextensions::v1::JSONSchemaProps> to_openapi(const json::Object& fields);

}  // namespace velmora::internal::simpleschema
