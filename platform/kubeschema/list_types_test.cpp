/*
 * Runs validate_list_sets_and_maps on small YAML objects against one shared schema and compares
 * the error texts with the expected ones. Each table row goes through errors_of, which builds the
 * structural schema afresh, checks the object and renders every error as text. Whole vectors are
 * compared, so a change in path, wording, printed value or order fails a row.
 */
#include "platform/kubeschema/list_types.h"

#include <gtest/gtest.h>

#include "platform/yaml/reader.h"

namespace velmora::kubeschema {
namespace {

// Each field under spec shows one kind of list, and `groups` and `nested` place sets below
// additional properties and array items to exercise the descent. The walk visits only what the
// schema describes, so a row that misspells a field would see no errors from it.
constexpr std::string_view kSchema = R"(
type: object
properties:
  spec:
    type: object
    properties:
      tags:
        type: array
        x-kubernetes-list-type: set
        items: {type: string}
      numbers:
        type: array
        x-kubernetes-list-type: set
        items: {type: number}
      objects:
        type: array
        x-kubernetes-list-type: set
        items: {type: object, x-kubernetes-preserve-unknown-fields: true}
      ports:
        type: array
        x-kubernetes-list-type: map
        x-kubernetes-list-map-keys: [name]
        items:
          type: object
          properties:
            name: {type: string}
            port: {type: integer}
      routes:
        type: array
        x-kubernetes-list-type: map
        x-kubernetes-list-map-keys: [host, path]
        items:
          type: object
          properties:
            host: {type: string}
            path: {type: string}
            weight: {type: integer}
      atomic:
        type: array
        x-kubernetes-list-type: atomic
        items: {type: string}
      plain:
        type: array
        items: {type: string}
      groups:
        type: object
        additionalProperties:
          type: array
          x-kubernetes-list-type: set
          items: {type: string}
      nested:
        type: array
        items:
          type: object
          properties:
            tags:
              type: array
              x-kubernetes-list-type: set
              items: {type: string}
)";

std::vector<std::string> errors_of(std::string_view object) {
  auto schema = make_structural(*yaml::parse(kSchema));
  EXPECT_TRUE(schema.has_value()) << schema.error().text();
  std::vector<std::string> out;
  // EXPECT_TRUE records a failure but does not leave the function, so this return keeps the schema
  // from being dereferenced when it was not built.
  if (!schema) return out;
  for (const kube::FieldError& e : validate_list_sets_and_maps(*yaml::parse(object), **schema)) {
    out.push_back(e.text());
  }
  return out;
}

TEST(ListTypes, RepeatsAreRefusedAsTheServerRefusesThem) {
  struct Case {
    const char* name;
    const char* object;
    std::vector<std::string> want;
  };
  // Order and silence count too. In [a, b, a, b, a] the third "a" adds nothing, because an item is
  // reported only when its count reaches 2. The non-object "x" hides the repeated name after it,
  // since it ends that list's checks. Group `m` is reported before `z`, though written later,
  // because entries are visited in name order.
  const Case cases[] = {
      {"distinct items pass", "spec: {tags: [a, b], ports: [{name: a}, {name: b}]}", {}},
      {"a repeated text, at its first repeat only",
       "spec: {tags: [a, b, a, b, a]}",
       {R"(spec.tags[2]: Duplicate value: "a")", R"(spec.tags[3]: Duplicate value: "b")"}},
      {"numbers as the decoder reads them: 1.0 is 1",
       "spec: {numbers: [1, 1.0, 1.5, 2, 1.5]}",
       {"spec.numbers[1]: Duplicate value: 1", "spec.numbers[4]: Duplicate value: 1.5"}},
      {"objects compare whole, in any key order",
       "spec: {objects: [{a: 1, b: [x]}, {b: [x], a: 1}, {a: 2}]}",
       {R"(spec.objects[1]: Duplicate value: map[string]interface {}{"a":1, "b":[]interface {}{"x"}})"}},
      {"a map list repeats a key, whatever else differs",
       "spec: {ports: [{name: http, port: 80}, {name: https}, {name: http, port: 8080}]}",
       {R"(spec.ports[2]: Duplicate value: map[string]interface {}{"name":"http"})"}},
      {"several keys repeat together only",
       "spec: {routes: [{host: a, path: /}, {host: a, path: /x}, {host: a, path: /, weight: 2}]}",
       {R"(spec.routes[2]: Duplicate value: map[string]interface {}{"host":"a", "path":"/"})"}},
      {"an absent key is a value of its own",
       "spec: {routes: [{host: a}, {host: a, path: ''}, {host: a}]}",
       {R"(spec.routes[2]: Duplicate value: map[string]interface {}{"host":"a"})"}},
      {"a map list holds objects",
       "spec: {ports: [{name: a}, x, {name: a}]}",
       {R"(spec.ports[1]: Invalid value: "x": must be an object for an array of list-type map)"}},
      {"atomic and untyped lists may repeat", "spec: {atomic: [a, a], plain: [b, b]}", {}},
      {"sets under additional properties and inside items",
       "spec: {groups: {z: [a, a], m: [b, b]}, nested: [{tags: [x]}, {tags: [p, q, q]}]}",
       {R"(spec.groups[m][1]: Duplicate value: "b")", R"(spec.groups[z][1]: Duplicate value: "a")",
        R"(spec.nested[1].tags[2]: Duplicate value: "q")"}},
  };
  for (const Case& c : cases) {
    // Puts the row's name into any failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errors_of(c.object), c.want);
  }
}

}  // namespace
}  // namespace velmora::kubeschema
