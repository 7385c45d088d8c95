/*
 * Turns a map of field names to short type texts, such as "integer | minimum=1 default=3", into an
 * OpenAPI object schema. The walk starts in structure, which hands each value to field_schema: a
 * nested mapping goes back to structure, while a text is split at its first "|" into a type for
 * type_schema and markers for parse_markers and apply_markers. One Field travels through the whole
 * walk and carries the path for messages and the nesting count that bounds the recursion. The
 * first error ends the conversion, and no partial schema is returned.
 */
#include "internal/simpleschema/simpleschema.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/depth/depth.h"
#include "platform/gofmt/excerpt.h"
#include "platform/gofmt/quote.h"
#include "platform/json/parse.h"
#include "platform/json/type_error.h"
#include "platform/kube/codec.h"
#include "platform/kubeschema/validator.h"

namespace velmora::internal::simpleschema {
namespace {

using apis::k8s::apiextensions::v1::JSONSchemaProps;
using apis::k8s::apiextensions::v1::JSONSchemaPropsOrArray;
using apis::k8s::apiextensions::v1::JSONSchemaPropsOrBool;
using apis::k8s::apiextensions::v1::ValidationRule;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Strips spaces and tabs only; a newline counts as part of the text. The result is a view into `s`
// and lives no longer than its text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The field being converted: the keys from the converted map down to it,
// held once however deep structures nest (each level adds a pointer, not a
// copy of the path), and how deep the schema made for it nests.
class Field {
 public:
  // Keeps the address of `key`, so the converted map must stay in place until the matching
  // leave(). An enter() without its leave() would spoil both the names and the depth of later
  // fields.
  void enter(const std::string& key) {
    keys_.push_back(&key);
    ++levels_;
  }
  void leave() {
    keys_.pop_back();
    --levels_;
  }
  // One level more or less of an array's items or a map's values.
  void nest() { ++levels_; }
  void unnest() { --levels_; }
  // Counts mapping keys and array or map levels together. Exactly kMaxDepth levels are still
  // accepted; one more is refused.
  bool too_deep() const { return levels_ > depth::kMaxDepth; }
  // The keys joined with ".", for a message.
  std::string name() const {
    // Keys "spec" and "size" give "spec.size". Array and map levels add no key, so an error inside
    // "[]integer" names the field itself.
    std::string out;
    for (const std::string* key : keys_) {
      if (!out.empty()) out += '.';
      out += *key;
    }
    return out;
  }

 private:
  std::vector<const std::string*> keys_;
  int levels_ = 0;
};

// Needs no definition, as it serves only as the template argument of depth::deepen, shared by the
// recursions over types, values and structures.
struct Levels;

// Returns the bare std::unexpected, so the callers can return it whatever their Result holds.
std::unexpected<Error> field_error(const Field& field, const std::string& what) {
  return fail(Code::kInvalidArgument, "field " + gofmt::quote_excerpt(field.name()) + ": " + what);
}

std::unexpected<Error> marker_error(const Field& field, std::string_view marker,
                                    const std::string& what) {
  return field_error(field, "marker " + gofmt::quote_excerpt(marker) + ": " + what);
}

JSONSchemaProps typed(std::string type) {
  JSONSchemaProps p;
  p.type = std::move(type);
  return p;
}

Result<JSONSchemaProps> type_schema(Field& field, std::string_view type, std::string_view whole);

// The schema of an array's items or a map's values, one level deeper.
Result<JSONSchemaProps> element_schema(Field& field, std::string_view type,
                                       std::string_view whole) {
  // The level is added before the check, so the check sees the depth of the element. The result is
  // held in `inner` rather than returned at once, so that unnest() runs on failure too.
  field.nest();
  auto inner = field.too_deep()
                   ? field_error(field, depth::exceeded().text())
                   : depth::deepen<Levels>([&] { return type_schema(field, type, whole); });
  field.unnest();
  return inner;
}

// The schema of a type text; `whole` is the text the field gave, for messages.
Result<JSONSchemaProps> type_schema(Field& field, std::string_view type, std::string_view whole) {
  // The comparisons are exact: "String" or "int" falls through to the unknown-type error at the
  // end.
  if (type == "string" || type == "integer" || type == "boolean") return typed(std::string(type));
  if (type == "float") return typed("number");
  if (type == "object") {
    JSONSchemaProps p = typed("object");
    // A bare "object" declares no properties, and the API server would prune whatever a user put
    // in it without this mark.
    p.x_preserve_unknown_fields = true;
    return p;
  }
  const bool array = type.starts_with("[]");
  const bool map = type.starts_with("map[");
  if (array || map) {
    std::string_view element;
    if (array) {
      element = type.substr(2);
    } else {
      // The first "]" closes the key type. In "map[string][]integer" it is at index 10, so the key
      // is the 6 characters from index 4, "string", and the element is "[]integer".
      const std::size_t close = type.find(']');
      if (close == std::string_view::npos) {
        return field_error(field,
                           "invalid type " + gofmt::quote_excerpt(whole) + ": missing \"]\"");
      }
      if (type.substr(4, close - 4) != "string") {
        return field_error(field, "invalid type " + gofmt::quote_excerpt(whole) +
                                      ": map keys must be of type string");
      }
      element = type.substr(close + 1);
    }
    if (element.empty()) {
      return field_error(field,
                         "invalid type " + gofmt::quote_excerpt(whole) + ": missing element type");
    }
    // Recursion peels one layer at a time: "[]map[string]integer" asks for "map[string]integer",
    // which asks for "integer". `whole` is passed on unchanged, so a malformed inner part is still
    // reported with the full type.
    auto inner = element_schema(field, element, whole);
    if (!inner) return inner;
    if (array) {
      JSONSchemaProps p = typed("array");
      p.items = JSONSchemaPropsOrArray::of(std::move(*inner));
      return p;
    }
    JSONSchemaProps p = typed("object");
    p.additional_properties = JSONSchemaPropsOrBool::of(std::move(*inner));
    return p;
  }
  // Reached when the field gave no type at all, as in "| required=true"; an empty element type was
  // refused above.
  if (type.empty()) return field_error(field, "missing type");
  return field_error(
      field, "unknown type " + gofmt::quote_excerpt(type) + " (no custom types are defined)");
}

struct Marker {
  std::string key;
  std::string value;
};

// The markers of the text after "|".
Result<std::vector<Marker>> parse_markers(const Field& field, std::string_view text) {
  // Reads key=value pairs separated by blanks, so `required=true default="a b"` gives two markers,
  // the second with the value a b. Blank text gives an empty list, which is no error.
  std::vector<Marker> out;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i == text.size()) return out;
    const std::size_t start = i;
    while (i < text.size() && text[i] != '=' && !is_blank(text[i])) ++i;
    Marker m{std::string(text.substr(start, i - start)), {}};
    // A blank ends the key, so both "required" and "required =true" fail here: the "=" must touch
    // the key.
    if (i == text.size() || text[i] != '=') {
      return marker_error(field, m.key, "missing \"=\" and value");
    }
    if (m.key.empty()) return field_error(field, "marker without a name before \"=\"");
    ++i;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) {
          m.value += text[i++];
        } else {
          m.value += c;
        }
      }
      if (!closed) return marker_error(field, m.key, "unterminated quoted value");
      // Refuses text glued to the closing quote, such as "a"b, instead of reading it as the start
      // of another marker.
      if (i < text.size() && !is_blank(text[i])) {
        return marker_error(field, m.key, "a blank must follow the quoted value");
      }
    } else {
      // An unquoted value runs to the next blank and may be empty, as in "default=". A quote or
      // backslash inside it is an ordinary character.
      const std::size_t value_start = i;
      while (i < text.size() && !is_blank(text[i])) ++i;
      m.value = std::string(text.substr(value_start, i - value_start));
    }
    out.push_back(std::move(m));
  }
}

// What a type accepts: the markers that only some types take.
enum class Applies { kAny, kNumber, kString, kArray, kEnum };

struct MarkerKind {
  std::string_view key;
  Applies applies;
};

// A marker must be listed here to be accepted at all. A new one also needs a branch in
// apply_markers; with an entry alone it would pass and have no effect.
constexpr std::array<MarkerKind, 16> kMarkers = {{
    {"required", Applies::kAny},
    {"default", Applies::kAny},
    {"description", Applies::kAny},
    {"immutable", Applies::kAny},
    {"validation", Applies::kAny},
    {"minimum", Applies::kNumber},
    {"maximum", Applies::kNumber},
    {"minLength", Applies::kString},
    {"maxLength", Applies::kString},
    {"pattern", Applies::kString},
    {"minItems", Applies::kArray},
    {"maxItems", Applies::kArray},
    {"uniqueItems", Applies::kArray},
    {"listType", Applies::kArray},
    {"listMapKey", Applies::kArray},
    {"enum", Applies::kEnum},
}};

// `type` is the schema's type, not the written one, so a "float" field arrives as "number". It
// takes minimum and maximum but, unlike "integer", no enum.
bool applies(Applies a, const std::string& type) {
  switch (a) {
    case Applies::kAny:
      return true;
    case Applies::kNumber:
      return type == "integer" || type == "number";
    case Applies::kString:
      return type == "string";
    case Applies::kArray:
      return type == "array";
    case Applies::kEnum:
      return type == "string" || type == "integer";
  }
  return false;
}

bool is_scalar(const JSONSchemaProps& s) {
  return s.type == "string" || s.type == "integer" || s.type == "number" || s.type == "boolean";
}

bool fits_here(const json::Value& v, const JSONSchemaProps& s);

// Whether `v` is a value of the schema a type text gave, which nests no deeper
// than the bound.
bool fits(const json::Value& v, const JSONSchemaProps& s) {
  // Each level of a nested value passes through here again: fits_here calls back to fits for array
  // items and map values, so deepen sees every step of the recursion.
  return depth::deepen<Levels>([&] { return fits_here(v, s); });
}

bool fits_here(const json::Value& v, const JSONSchemaProps& s) {
  if (s.type == "string") return v.is_string();
  if (s.type == "integer") return v.is_int();
  if (s.type == "number") return v.is_number();
  if (s.type == "boolean") return v.is_bool();
  if (s.type == "array") {
    if (!v.is_array()) return false;
    // An array schema made by type_schema has exactly one item schema, so front() has something to
    // return. An empty array fits whatever its items are.
    const JSONSchemaProps& items = s.items->schemas.front();
    return std::all_of(v.as_array().begin(), v.as_array().end(),
                       [&](const json::Value& e) { return fits(e, items); });
  }
  if (!v.is_object()) return false;
  // A bare "object" has no value schema, so an object with arbitrary members fits it.
  if (!s.additional_properties) return true;
  const JSONSchemaProps& values = s.additional_properties->schema.front();
  return std::all_of(v.as_object().begin(), v.as_object().end(),
                     [&](const auto& member) { return fits(member.second, values); });
}

Result<bool> flag(const Field& field, const Marker& m) {
  // Only these two spellings count; "True", "1" and an empty value are errors.
  if (m.value == "true") return true;
  if (m.value == "false") return false;
  return marker_error(field, m.key,
                      "invalid value " + gofmt::quote_excerpt(m.value) + ": want true or false");
}

Result<double> number(const Field& field, const Marker& m) {
  auto v = json::parse(m.value);
  if (!v || !v->is_number()) {
    return marker_error(field, m.key,
                        "invalid value " + gofmt::quote_excerpt(m.value) + ": want a number");
  }
  return v->as_number();
}

Result<std::int64_t> count(const Field& field, const Marker& m) {
  auto v = json::parse(m.value);
  // The order of the tests matters: as_int() is read only once the text has parsed and is known to
  // be an integer. Zero is allowed.
  if (!v || !v->is_int() || v->as_int() < 0) {
    return marker_error(
        field, m.key,
        "invalid value " + gofmt::quote_excerpt(m.value) + ": want a non-negative integer");
  }
  return v->as_int();
}

// The entries of an enum marker, typed for a field of `type`.
Result<json::Array> enum_values(const Field& field, const Marker& m, const std::string& type) {
  // Splits at commas and trims each entry, so enum="1, 2" on an integer field gives 1 and 2. The
  // quotes are needed there, since an unquoted value would end at the blank. An entry cannot
  // contain a comma, quoted or not.
  std::string_view rest = m.value;
  json::Array values;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    if (entry.empty()) {
      return marker_error(field, m.key, "empty value in " + gofmt::quote_excerpt(m.value));
    }
    if (type == "integer") {
      auto v = json::parse(entry);
      if (!v || !v->is_int()) {
        return marker_error(field, m.key,
                            "value " + gofmt::quote_excerpt(entry) + " does not fit type integer");
      }
      values.push_back(std::move(*v));
    } else {
      values.push_back(json::Value(entry));
    }
    if (comma == std::string_view::npos) return values;
    // After a trailing comma this leaves an empty rest, which the next pass refuses as an empty
    // value; "a," is therefore an error, not the single entry a.
    rest = rest.substr(comma + 1);
  }
}

template <class T>
Result<void> check_order(const Field& field, const std::optional<T>& low,
                         const std::optional<T>& high, std::string_view low_key,
                         std::string_view high_key) {
  // A bound that is not set is not compared, and equal bounds pass, so minimum=3 maximum=3 is a
  // valid way to allow one value.
  if (low && high && *low > *high) {
    return field_error(field, "marker " + gofmt::quote(low_key) + " is greater than marker " +
                                  gofmt::quote(high_key));
  }
  return {};
}

// The API server refuses a default that its own schema refuses, so the
// field's checks run on it here, under the name "default".
Result<void> check_default(const Field& field, const JSONSchemaProps& schema) {
  // Null stands for no default. A written null cannot get this far, because fits() refuses it for
  // each type that type_schema makes.
  if (schema.default_.is_null()) return {};
  // The field's schema becomes the one property of a wrapper object, and the default its value, so
  // that the validator has a property name to report.
  JSONSchemaProps holder = typed("object");
  holder.properties["default"] = schema;
  auto validator = kubeschema::Validator::make(kube::encode(holder));
  if (!validator) return marker_error(field, "default", validator.error().text());
  const auto errors = (*validator)->validate(json::Object{{"default", schema.default_}});
  if (!errors.empty()) return marker_error(field, "default", errors.front().message);
  return {};
}

// Applies the markers to `schema`, the schema of `type`; `required` is set when
// the field joins its parent's required list.
Result<void> apply_markers(const Field& field, std::string_view type,
                           const std::vector<Marker>& markers, JSONSchemaProps& schema,
                           bool& required) {
  // Held back until all markers are read, because uniqueItems can come before or after the
  // listType it has to agree with.
  std::optional<bool> unique;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const Marker& m = markers[i];
    const auto kind = std::find_if(kMarkers.begin(), kMarkers.end(),
                                   [&](const MarkerKind& k) { return k.key == m.key; });
    if (kind == kMarkers.end()) return marker_error(field, m.key, "unknown marker");
    if (!applies(kind->applies, schema.type)) {
      return field_error(field, "marker " + gofmt::quote_excerpt(m.key) +
                                    " does not apply to type " + gofmt::excerpt(type));
    }
    // Looks back over the markers already applied. listMapKey is exempt because each one adds a
    // key to a list; a second "validation" is refused like the rest.
    if (m.key != "listMapKey") {
      for (std::size_t j = 0; j < i; ++j) {
        if (markers[j].key == m.key) return marker_error(field, m.key, "given more than once");
      }
    }
    if (m.key == "required") {
      auto b = flag(field, m);
      if (!b) return std::unexpected(std::move(b).error());
      required = *b;
    } else if (m.key == "default") {
      // A string field takes the text as it is, so default=5 gives the string "5". Other types
      // parse it as JSON, and text that does not parse stays a string, which fits() then refuses
      // with the usual message.
      json::Value v = m.value;
      if (schema.type != "string") {
        auto parsed = json::parse(m.value);
        if (parsed) v = std::move(*parsed);
      }
      if (!fits(v, schema)) {
        return marker_error(field, m.key,
                            "value " + gofmt::quote_excerpt(m.value) + " does not fit type " +
                                gofmt::excerpt(type));
      }
      schema.default_ = std::move(v);
    } else if (m.key == "description") {
      schema.description = m.value;
    } else if (m.key == "immutable") {
      auto b = flag(field, m);
      if (!b) return std::unexpected(std::move(b).error());
      // immutable=false is accepted and adds no rule. The rule refers to oldSelf, so the API
      // server applies it to updates, not to creation.
      if (*b) {
        schema.x_validations.push_back(
            ValidationRule{.rule = "self == oldSelf", .message = "field is immutable"});
      }
    } else if (m.key == "validation") {
      if (m.value.empty()) return marker_error(field, m.key, "empty rule");
      // The rule text is stored without being evaluated here. It joins the same list as the rule
      // of "immutable", so a field can have both, in the order written.
      schema.x_validations.push_back(
          ValidationRule{.rule = m.value, .message = "validation failed"});
    } else if (m.key == "minimum" || m.key == "maximum") {
      auto n = number(field, m);
      if (!n) return std::unexpected(std::move(n).error());
      (m.key == "minimum" ? schema.minimum : schema.maximum) = *n;
    } else if (m.key == "minLength" || m.key == "maxLength" || m.key == "minItems" ||
               m.key == "maxItems") {
      auto n = count(field, m);
      if (!n) return std::unexpected(std::move(n).error());
      if (m.key == "minLength") schema.min_length = *n;
      if (m.key == "maxLength") schema.max_length = *n;
      if (m.key == "minItems") schema.min_items = *n;
      if (m.key == "maxItems") schema.max_items = *n;
    } else if (m.key == "pattern") {
      RE2::Options opts;
      // Without this RE2 would also write the failure to its log; the caller already gets it in
      // the returned error. The compiled expression serves only as a check, and the schema keeps
      // the text.
      opts.set_log_errors(false);
      const RE2 re(m.value, opts);
      if (!re.ok()) {
        return marker_error(field, m.key,
                            "invalid regular expression " + gofmt::quote_excerpt(m.value) + ": " +
                                gofmt::excerpt(re.error()));
      }
      schema.pattern = m.value;
    } else if (m.key == "uniqueItems") {
      auto b = flag(field, m);
      if (!b) return std::unexpected(std::move(b).error());
      unique = *b;
    } else if (m.key == "listType") {
      if (m.value != "atomic" && m.value != "set" && m.value != "map") {
        return marker_error(
            field, m.key,
            "invalid value " + gofmt::quote_excerpt(m.value) + ": want atomic, set or map");
      }
      schema.x_list_type = m.value;
    } else if (m.key == "listMapKey") {
      if (m.value.empty()) return marker_error(field, m.key, "empty key name");
      schema.x_list_map_keys.push_back(m.value);
    } else if (m.key == "enum") {
      auto values = enum_values(field, m, schema.type);
      if (!values) return std::unexpected(std::move(values).error());
      schema.enum_ = kube::List<json::Value>(std::move(*values));
    }
  }

  // The checks from here on compare markers with each other, so they wait until the loop has
  // applied them all; the order in which a user writes markers then makes no difference.
  const bool has_keys = !schema.x_list_map_keys.empty_or_absent();
  if (has_keys && schema.x_list_type != "map") {
    return field_error(field, "marker \"listMapKey\" needs listType=map");
  }
  if (schema.x_list_type == "map" && !has_keys) {
    return field_error(field, "marker \"listType\": listType=map needs at least one listMapKey");
  }
  // uniqueItems=true is expressed as list type "set": it sets the type when none was given, agrees
  // with an explicit "set" and conflicts with the others. uniqueItems=false leaves the list type
  // alone.
  if (unique == true) {
    if (schema.x_list_type && *schema.x_list_type != "set") {
      return field_error(field, "markers \"listType=" + *schema.x_list_type +
                                    "\" and \"uniqueItems=true\" contradict each other");
    }
    schema.x_list_type = "set";
  }
  if (schema.x_list_type) {
    // A list type is accepted only on arrays, whose item schema type_schema has filled in. For the
    // same reason `type` starts with "[]", which substr(2) drops for the messages below.
    const JSONSchemaProps& items = schema.items->schemas.front();
    if (*schema.x_list_type == "set" && !is_scalar(items)) {
      return field_error(field,
                         "list type set needs items of type string, integer, float or "
                         "boolean, not " +
                             gofmt::excerpt(type.substr(2)));
    }
    if (*schema.x_list_type == "map" && items.type != "object") {
      return field_error(field, "list type map needs items of type object or map[string]T, not " +
                                    gofmt::excerpt(type.substr(2)));
    }
    // The API server refuses a list-map key that names no property of the items.
    for (const std::string& key : schema.x_list_map_keys) {
      if (!items.properties.find(key)) {
        return marker_error(field, "listMapKey",
                            "key " + gofmt::quote_excerpt(key) +
                                " names no property of the items of " + gofmt::excerpt(type));
      }
    }
  }
  // Each pair is compared once both markers have been read, so "maximum=3 minimum=5" fails just as
  // the reverse order does.
  if (auto r = check_order(field, schema.minimum, schema.maximum, "minimum", "maximum"); !r)
    return r;
  if (auto r = check_order(field, schema.min_length, schema.max_length, "minLength", "maxLength");
      !r) {
    return r;
  }
  if (auto r = check_order(field, schema.min_items, schema.max_items, "minItems", "maxItems"); !r) {
    return r;
  }
  // Comes last, since the default has to be held against the finished schema: "integer | default=5
  // maximum=3" fits the type when the default is read and fails only here.
  return check_default(field, schema);
}

Result<JSONSchemaProps> structure(Field& field, const json::Object& fields);

// The schema of one field and whether it is required.
Result<std::pair<JSONSchemaProps, bool>> field_schema(Field& field, const json::Value& value) {
  if (value.is_object()) {
    auto s = structure(field, value.as_object());
    if (!s) return std::unexpected(std::move(s).error());
    // A nested mapping has no text in which markers could be written, so it never joins its
    // parent's required list.
    return std::pair{std::move(*s), false};
  }
  if (!value.is_string()) {
    return field_error(field,
                       "want a type or a mapping, got " + std::string(json::kind_word(value)));
  }
  const std::string& text = value.as_string();
  // Only the first "|" separates type from markers; a later one belongs to the marker text, as in
  // `string | pattern="a|b"`. Without any, substr takes the whole text as the type.
  const std::size_t bar = text.find('|');
  const std::string_view type = trim(std::string_view(text).substr(0, bar));
  // The type is passed twice: the first argument shrinks as layers are peeled off, the second
  // stays whole for messages.
  auto schema = type_schema(field, type, type);
  if (!schema) return std::unexpected(std::move(schema).error());
  bool required = false;
  if (bar != std::string::npos) {
    auto markers = parse_markers(field, std::string_view(text).substr(bar + 1));
    if (!markers) return std::unexpected(std::move(markers).error());
    if (auto r = apply_markers(field, type, *markers, *schema, required); !r) {
      return std::unexpected(std::move(r).error());
    }
  }
  return std::pair{std::move(*schema), required};
}

Result<JSONSchemaProps> structure(Field& field, const json::Object& fields) {
  JSONSchemaProps out = typed("object");
  for (const auto& [key, value] : fields) {
    // The key is entered before the depth check, so that a too-deep error names the offending
    // field. leave() comes ahead of the error return to keep the path balanced; the message
    // already holds the name as text by then.
    field.enter(key);
    auto f = field.too_deep() ? field_error(field, depth::exceeded().text())
                              : depth::deepen<Levels>([&] { return field_schema(field, value); });
    field.leave();
    if (!f) return std::unexpected(std::move(f).error());
    out.properties[key] = std::move(f->first);
    // Required names are listed in the order in which the map yields its fields, and the list
    // stays untouched when no field is required.
    if (f->second) out.required.push_back(key);
  }
  return out;
}

}  // namespace

Result<JSONSchemaProps> to_openapi(const json::Object& fields) {
  // Each conversion starts with a fresh path and depth of zero, so calls share nothing. An empty
  // map gives an object schema without properties.
  Field field;
  return structure(field, fields);
}

}  // namespace velmora::internal::simpleschema
