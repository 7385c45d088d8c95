/*
 * Models a CRD manifest as plain value records that can be decoded, changed, copied, compared and
 * encoded again. Each record names its JSON keys once, in a static fields() template that hands a
 * visitor the key, the member pointer and any flags; the order of those calls is the order of the
 * keys in the output. The OrArray, OrBool, OrStringArray and Ref wrappers have no such table and
 * convert themselves through read_json() and to_json(). Data runs from CustomResourceDefinition
 * through its spec and versions down to a tree of JSONSchemaProps, which the wrappers and
 * containers let nest to any depth the readers accept.
 */
#pragma once

// Kubernetes CustomResourceDefinition (apiextensions.k8s.io/v1) and the
// records it is made of, with the JSON keys and omit-empty rules of the
// Kubernetes API. Schema nodes nest: the members that hold other nodes
// (`items`, `additionalProperties`, `not`, ...) are small value types that
// read and write the Kubernetes JSON forms (a node or a list, a node or a
// boolean, a node or a list of texts).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/field.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"

namespace velmora::apis::k8s::apiextensions::v1 {

inline constexpr std::string_view kGroup = "apiextensions.k8s.io";
inline constexpr std::string_view kVersion = "v1";
// Spells out kGroup, a slash and kVersion, since string views cannot be joined in a constant;
// change the three together.
inline constexpr std::string_view kAPIVersion = "apiextensions.k8s.io/v1";
inline constexpr std::string_view kCustomResourceDefinitionKind = "CustomResourceDefinition";

// Declared ahead because the wrappers below hold nodes and a node holds the wrappers. std::vector
// may be named with an incomplete element type, which breaks the cycle, but its members may not be
// used until the node is complete; hence the wrappers' functions are only declared here.
struct JSONSchemaProps;

// One node, or a list of nodes (JSON object or array).
struct JSONSchemaPropsOrArray {
  // The type name shown in decode errors: {"items":"x"} fails with "cannot unmarshal string into
  // Go value of type v1.JSONSchemaPropsOrArray".
  static constexpr std::string_view kGoName = "v1.JSONSchemaPropsOrArray";
  // Exactly one node when !is_array.
  std::vector<JSONSchemaProps> schemas;
  // Keeps the two JSON forms apart when there is one node: {"type":"string"} and
  // [{"type":"string"}] both give one entry in `schemas`, yet differ in this flag, compare unequal
  // and are written back differently.
  bool is_array = false;

  // `node`, moved in: a braced list would copy it, and every node below it.
  static JSONSchemaPropsOrArray of(JSONSchemaProps node);

  // An object gives one node with is_array false, an array one node per element with is_array
  // true. A string is an error, and an error inside a node is passed up with that node's own field
  // name.
  Result<void> read_json(const json::Value& v);
  json::Value to_json() const;
  friend bool operator==(const JSONSchemaPropsOrArray& a, const JSONSchemaPropsOrArray& b);
};

// A boolean, or a node (which allows): JSON true/false or an object.
struct JSONSchemaPropsOrBool {
  static constexpr std::string_view kGoName = "v1.JSONSchemaPropsOrBool";
  // Carries the answer when `schema` is empty: JSON false reads as allows == false with no node,
  // JSON true as allows == true with no node.
  bool allows = true;
  // Empty, or one node.
  std::vector<JSONSchemaProps> schema;

  // `node`, which allows, moved in as JSONSchemaPropsOrArray::of() moves it.
  static JSONSchemaPropsOrBool of(JSONSchemaProps node);

  Result<void> read_json(const json::Value& v);
  // Gives back the form that was read: the node's object if there is one, else the boolean, so
  // {"type":"integer","minimum":1.5} does not shrink to true.
  json::Value to_json() const;
  friend bool operator==(const JSONSchemaPropsOrBool& a, const JSONSchemaPropsOrBool& b);
};

// A node, or a list of property names (JSON object or array).
struct JSONSchemaPropsOrStringArray {
  static constexpr std::string_view kGoName = "v1.JSONSchemaPropsOrStringArray";
  // Empty, or one node; `property` holds the names otherwise.
  std::vector<JSONSchemaProps> schema;
  // Names keep their order, so "a":["b","c"] is written back as it was read.
  std::vector<std::string> property;

  // The form is chosen for each value, so one `dependencies` map may mix both: "a":["b","c"] fills
  // `property` while "d":{"required":["e"]} fills `schema`. A bad element is reported as its own
  // type: [1] fails as a number read into a string.
  Result<void> read_json(const json::Value& v);
  json::Value to_json() const;
  friend bool operator==(const JSONSchemaPropsOrStringArray& a,
                         const JSONSchemaPropsOrStringArray& b);
};

// A single nested node (`not`).
struct JSONSchemaPropsRef {
  // Names the node type and not the wrapper, so {"not":[]} is reported as an array read into
  // v1.JSONSchemaProps.
  static constexpr std::string_view kGoName = "v1.JSONSchemaProps";
  // Exactly one node.
  std::vector<JSONSchemaProps> schema;

  Result<void> read_json(const json::Value& v);
  json::Value to_json() const;
  // Compares the nodes by content, not by where they are stored, since each copy of a node has its
  // own storage.
  friend bool operator==(const JSONSchemaPropsRef& a, const JSONSchemaPropsRef& b);
};

struct ExternalDocumentation {
  std::string description;
  std::string url;
  template <class V>
  static void fields(V& v) {
    v("description", &ExternalDocumentation::description, kube::kOmitEmpty);
    v("url", &ExternalDocumentation::url, kube::kOmitEmpty);
  }
};

struct ValidationRule {
  std::string rule;
  std::string message;
  std::string message_expression;
  // Optional, so that an unset reason can be told from an empty text.
  std::optional<std::string> reason;
  std::string field_path;
  std::optional<bool> optional_old_self;
  template <class V>
  static void fields(V& v) {
    // Has no omit-empty flag: the key is written even when the rule text is empty.
    v("rule", &ValidationRule::rule);
    v("message", &ValidationRule::message, kube::kOmitEmpty);
    v("messageExpression", &ValidationRule::message_expression, kube::kOmitEmpty);
    v("reason", &ValidationRule::reason, kube::kOmitEmpty);
    v("fieldPath", &ValidationRule::field_path, kube::kOmitEmpty);
    v("optionalOldSelf", &ValidationRule::optional_old_self, kube::kOmitEmpty);
  }
};

// An OpenAPI v3 schema node. `default`, `example` and the `enum` entries are
// any JSON values; a null one counts as absent.
struct JSONSchemaProps {
  std::string id;
  std::string schema;
  std::optional<std::string> ref;
  std::string description;
  std::string type;
  std::string format;
  std::string title;
  // The underscore avoids the C++ keyword, as in `enum_` and `not_`; the JSON key is given without
  // it in fields().
  json::Value default_;
  std::optional<double> maximum;
  // A plain bool cannot tell false from unset, so an explicit false in the input is dropped on
  // output.
  bool exclusive_maximum = false;
  std::optional<double> minimum;
  bool exclusive_minimum = false;
  std::optional<std::int64_t> max_length;
  std::optional<std::int64_t> min_length;
  std::string pattern;
  std::optional<std::int64_t> max_items;
  std::optional<std::int64_t> min_items;
  bool unique_items = false;
  std::optional<double> multiple_of;
  // Entries may differ in kind and keep their order; ["a",1,null,{"k":true}] comes back unchanged,
  // the null included.
  kube::List<json::Value> enum_;
  std::optional<std::int64_t> max_properties;
  std::optional<std::int64_t> min_properties;
  kube::List<std::string> required;
  // The wrapper is a complete type here, so std::optional can hold it directly; an optional node
  // would make the struct contain itself.
  std::optional<JSONSchemaPropsOrArray> items;
  // The node type is still incomplete at this point, so kube::List and kube::Map have to keep
  // their elements outside the object.
  kube::List<JSONSchemaProps> all_of;
  kube::List<JSONSchemaProps> one_of;
  kube::List<JSONSchemaProps> any_of;
  std::optional<JSONSchemaPropsRef> not_;
  // Written in key order, not in the order of the source: list, tuple, free comes out as free,
  // list, tuple.
  kube::Map<JSONSchemaProps> properties;
  std::optional<JSONSchemaPropsOrBool> additional_properties;
  kube::Map<JSONSchemaProps> pattern_properties;
  kube::Map<JSONSchemaPropsOrStringArray> dependencies;
  std::optional<JSONSchemaPropsOrBool> additional_items;
  kube::Map<JSONSchemaProps> definitions;
  std::optional<ExternalDocumentation> external_docs;
  json::Value example;
  bool nullable = false;
  // Three states, unlike the two flags that follow: unset, true and an explicit false.
  std::optional<bool> x_preserve_unknown_fields;
  bool x_embedded_resource = false;
  bool x_int_or_string = false;
  kube::List<std::string> x_list_map_keys;
  std::optional<std::string> x_list_type;
  std::optional<std::string> x_map_type;
  kube::List<ValidationRule> x_validations;

  // Declaring the copy and move constructors suppresses the implicit default one, so it is asked
  // for by name.
  JSONSchemaProps() = default;
  // A deep copy: changing items->schemas[0].type in the copy leaves the original as it was. On a
  // large tree this is costly, so move nodes where you can.
  JSONSchemaProps(const JSONSchemaProps&) = default;
  // The declared destructor suppresses the implicit moves. Without this line and the move
  // assignment, std::move on a node would quietly copy its whole subtree; noexcept also lets
  // std::vector move nodes when it grows.
  JSONSchemaProps(JSONSchemaProps&&) noexcept = default;
  JSONSchemaProps& operator=(const JSONSchemaProps&) = default;
  JSONSchemaProps& operator=(JSONSchemaProps&&) noexcept = default;
  // Nodes nest as deep as the document they were read from: the nodes below
  // go one by one, each emptied of its own before it goes, so that freeing a
  // node never recurses, on any thread's stack.
  ~JSONSchemaProps();

  template <class V>
  static void fields(V& v) {
    using P = JSONSchemaProps;
    // Passed with every key below, so a default node is written as {}. A new member needs a line
    // here too, or it is neither read nor written.
    constexpr unsigned o = kube::kOmitEmpty;
    v("id", &P::id, o);
    v("$schema", &P::schema, o);
    v("$ref", &P::ref, o);
    v("description", &P::description, o);
    v("type", &P::type, o);
    v("format", &P::format, o);
    v("title", &P::title, o);
    // Comes before "not" in the table, so {"not":...,"default":...} is written with "default"
    // first.
    v("default", &P::default_, o);
    v("maximum", &P::maximum, o);
    v("exclusiveMaximum", &P::exclusive_maximum, o);
    v("minimum", &P::minimum, o);
    v("exclusiveMinimum", &P::exclusive_minimum, o);
    v("maxLength", &P::max_length, o);
    v("minLength", &P::min_length, o);
    v("pattern", &P::pattern, o);
    v("maxItems", &P::max_items, o);
    v("minItems", &P::min_items, o);
    v("uniqueItems", &P::unique_items, o);
    v("multipleOf", &P::multiple_of, o);
    v("enum", &P::enum_, o);
    v("maxProperties", &P::max_properties, o);
    v("minProperties", &P::min_properties, o);
    v("required", &P::required, o);
    v("items", &P::items, o);
    v("allOf", &P::all_of, o);
    v("oneOf", &P::one_of, o);
    v("anyOf", &P::any_of, o);
    v("not", &P::not_, o);
    v("properties", &P::properties, o);
    v("additionalProperties", &P::additional_properties, o);
    v("patternProperties", &P::pattern_properties, o);
    v("dependencies", &P::dependencies, o);
    v("additionalItems", &P::additional_items, o);
    v("definitions", &P::definitions, o);
    v("externalDocs", &P::external_docs, o);
    v("example", &P::example, o);
    v("nullable", &P::nullable, o);
    v("x-kubernetes-preserve-unknown-fields", &P::x_preserve_unknown_fields, o);
    v("x-kubernetes-embedded-resource", &P::x_embedded_resource, o);
    v("x-kubernetes-int-or-string", &P::x_int_or_string, o);
    // Precedes the list type in the output whichever came first in the input, because the table
    // sets the order.
    v("x-kubernetes-list-map-keys", &P::x_list_map_keys, o);
    v("x-kubernetes-list-type", &P::x_list_type, o);
    v("x-kubernetes-map-type", &P::x_map_type, o);
    v("x-kubernetes-validations", &P::x_validations, o);
  }
};

struct CustomResourceValidation {
  // Holds a node by value, so this record has to come after the full definition of
  // JSONSchemaProps.
  std::optional<JSONSchemaProps> open_api_v3_schema;
  template <class V>
  static void fields(V& v) {
    v("openAPIV3Schema", &CustomResourceValidation::open_api_v3_schema, kube::kOmitEmpty);
  }
};

// Shared by the spec, as the names asked for, and by the status, as the accepted ones.
struct CustomResourceDefinitionNames {
  std::string plural;
  std::string singular;
  kube::List<std::string> short_names;
  std::string kind;
  std::string list_kind;
  kube::List<std::string> categories;
  template <class V>
  static void fields(V& v) {
    using N = CustomResourceDefinitionNames;
    // Like "kind", written even when empty, so a status without accepted names still shows
    // {"plural":"","kind":""}.
    v("plural", &N::plural);
    v("singular", &N::singular, kube::kOmitEmpty);
    v("shortNames", &N::short_names, kube::kOmitEmpty);
    v("kind", &N::kind);
    v("listKind", &N::list_kind, kube::kOmitEmpty);
    v("categories", &N::categories, kube::kOmitEmpty);
  }
};

struct CustomResourceColumnDefinition {
  std::string name;
  std::string type;
  std::string format;
  std::string description;
  std::int32_t priority = 0;
  std::string json_path;
  template <class V>
  static void fields(V& v) {
    using C = CustomResourceColumnDefinition;
    v("name", &C::name);
    v("type", &C::type);
    v("format", &C::format, kube::kOmitEmpty);
    v("description", &C::description, kube::kOmitEmpty);
    // A priority of 1 is written, while 0, the default, is left out.
    v("priority", &C::priority, kube::kOmitEmpty);
    v("jsonPath", &C::json_path);
  }
};

struct SelectableField {
  std::string json_path;
  template <class V>
  static void fields(V& v) {
    v("jsonPath", &SelectableField::json_path);
  }
};

// The status subresource switch: an empty object.
struct CustomResourceSubresourceStatus {
  // There are no keys to visit, but the template must exist for the type to serve as a record; the
  // value is written as {}.
  template <class V>
  static void fields(V&) {}
};

struct CustomResourceSubresourceScale {
  std::string spec_replicas_path;
  std::string status_replicas_path;
  std::optional<std::string> label_selector_path;
  template <class V>
  static void fields(V& v) {
    using S = CustomResourceSubresourceScale;
    v("specReplicasPath", &S::spec_replicas_path);
    v("statusReplicasPath", &S::status_replicas_path);
    v("labelSelectorPath", &S::label_selector_path, kube::kOmitEmpty);
  }
};

struct CustomResourceSubresources {
  // Presence is the whole message. A status that is set is written as "status":{} despite
  // omit-empty, which drops it just when the optional is unset.
  std::optional<CustomResourceSubresourceStatus> status;
  std::optional<CustomResourceSubresourceScale> scale;
  template <class V>
  static void fields(V& v) {
    v("status", &CustomResourceSubresources::status, kube::kOmitEmpty);
    v("scale", &CustomResourceSubresources::scale, kube::kOmitEmpty);
  }
};

struct CustomResourceDefinitionVersion {
  std::string name;
  bool served = false;
  bool storage = false;
  bool deprecated = false;
  std::optional<std::string> deprecation_warning;
  std::optional<CustomResourceValidation> schema;
  std::optional<CustomResourceSubresources> subresources;
  kube::List<CustomResourceColumnDefinition> additional_printer_columns;
  kube::List<SelectableField> selectable_fields;
  template <class V>
  static void fields(V& v) {
    using D = CustomResourceDefinitionVersion;
    v("name", &D::name);
    // `served` and `storage` are written even when false, while a false `deprecated` is left out.
    v("served", &D::served);
    v("storage", &D::storage);
    v("deprecated", &D::deprecated, kube::kOmitEmpty);
    v("deprecationWarning", &D::deprecation_warning, kube::kOmitEmpty);
    v("schema", &D::schema, kube::kOmitEmpty);
    v("subresources", &D::subresources, kube::kOmitEmpty);
    v("additionalPrinterColumns", &D::additional_printer_columns, kube::kOmitEmpty);
    v("selectableFields", &D::selectable_fields, kube::kOmitEmpty);
  }
};

struct ServiceReference {
  // The underscore avoids the C++ keyword; the JSON key is "namespace".
  std::string namespace_;
  std::string name;
  std::optional<std::string> path;
  // Unset is distinct from 0, so test it before use.
  std::optional<std::int32_t> port;
  template <class V>
  static void fields(V& v) {
    v("namespace", &ServiceReference::namespace_);
    v("name", &ServiceReference::name);
    v("path", &ServiceReference::path, kube::kOmitEmpty);
    v("port", &ServiceReference::port, kube::kOmitEmpty);
  }
};

struct WebhookClientConfig {
  // `url` and `service` are independent optionals; the record itself does not check which of them
  // is set.
  std::optional<std::string> url;
  std::optional<ServiceReference> service;
  // Base64 text, carried as written.
  std::string ca_bundle;
  template <class V>
  static void fields(V& v) {
    v("url", &WebhookClientConfig::url, kube::kOmitEmpty);
    v("service", &WebhookClientConfig::service, kube::kOmitEmpty);
    v("caBundle", &WebhookClientConfig::ca_bundle, kube::kOmitEmpty);
  }
};

struct WebhookConversion {
  std::optional<WebhookClientConfig> client_config;
  kube::List<std::string> conversion_review_versions;
  template <class V>
  static void fields(V& v) {
    v("clientConfig", &WebhookConversion::client_config, kube::kOmitEmpty);
    // Without omit-empty the key stays in the output even when no list was given.
    v("conversionReviewVersions", &WebhookConversion::conversion_review_versions);
  }
};

struct CustomResourceConversion {
  // "None" or "Webhook".
  std::string strategy;
  std::optional<WebhookConversion> webhook;
  template <class V>
  static void fields(V& v) {
    v("strategy", &CustomResourceConversion::strategy);
    v("webhook", &CustomResourceConversion::webhook, kube::kOmitEmpty);
  }
};

struct CustomResourceDefinitionSpec {
  std::string group;
  CustomResourceDefinitionNames names;
  // "Namespaced" or "Cluster".
  std::string scope;
  kube::List<CustomResourceDefinitionVersion> versions;
  std::optional<CustomResourceConversion> conversion;
  bool preserve_unknown_fields = false;
  template <class V>
  static void fields(V& v) {
    using S = CustomResourceDefinitionSpec;
    v("group", &S::group);
    v("names", &S::names);
    v("scope", &S::scope);
    // An unset list still writes its key, unlike `conversion`, which vanishes when unset.
    v("versions", &S::versions);
    v("conversion", &S::conversion, kube::kOmitEmpty);
    v("preserveUnknownFields", &S::preserve_unknown_fields, kube::kOmitEmpty);
  }
};

struct CustomResourceDefinitionCondition {
  std::string type;
  std::string status;
  kube::Time last_transition_time;
  std::string reason;
  std::string message;
  template <class V>
  static void fields(V& v) {
    using C = CustomResourceDefinitionCondition;
    v("type", &C::type);
    v("status", &C::status);
    v("lastTransitionTime", &C::last_transition_time, kube::kOmitEmpty);
    v("reason", &C::reason, kube::kOmitEmpty);
    v("message", &C::message, kube::kOmitEmpty);
  }
};

struct CustomResourceDefinitionStatus {
  kube::List<CustomResourceDefinitionCondition> conditions;
  CustomResourceDefinitionNames accepted_names;
  kube::List<std::string> stored_versions;
  template <class V>
  static void fields(V& v) {
    using S = CustomResourceDefinitionStatus;
    // None of the three keys is omitted when empty, so a CRD read without a status is written with
    // "conditions":null, empty accepted names and "storedVersions":null.
    v("conditions", &S::conditions);
    v("acceptedNames", &S::accepted_names);
    v("storedVersions", &S::stored_versions);
  }
};

// Passes itself to the base along with its spec and status types; it adds no members of its own,
// and kind, apiVersion and metadata are handled outside this struct.
struct CustomResourceDefinition
    : kube::KindBase<CustomResourceDefinition, CustomResourceDefinitionSpec,
                     CustomResourceDefinitionStatus> {
  static constexpr std::string_view kKind = kCustomResourceDefinitionKind;
};
using CustomResourceDefinitionList = kube::ObjectList<CustomResourceDefinition>;

}  // namespace velmora::apis::k8s::apiextensions::v1

// The tables of these records are built once, in crd.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::ExternalDocumentation);
// These lines stand outside the namespace and so use full names. Each record declared here needs
// its matching instance in one source file, or the program does not link. The four schema wrappers
// are absent because they convert themselves.
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::ValidationRule);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::JSONSchemaProps);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::CustomResourceValidation);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::CustomResourceDefinitionNames);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::CustomResourceColumnDefinition);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::SelectableField);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::CustomResourceSubresourceStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::CustomResourceSubresourceScale);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::CustomResourceSubresources);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::CustomResourceDefinitionVersion);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::ServiceReference);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::WebhookClientConfig);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::WebhookConversion);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::CustomResourceConversion);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::CustomResourceDefinitionSpec);
VELMORA_KUBE_RECORD_EXTERN(
    velmora::apis::k8s::apiextensions::v1::CustomResourceDefinitionCondition);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::CustomResourceDefinitionStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::CustomResourceDefinition);
// The list is an alias of a kube::ObjectList specialization, a type of its own, so it needs an
// entry besides that of its element.
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1::CustomResourceDefinitionList);
