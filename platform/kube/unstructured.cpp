/*
 * Reads and edits a JSON tree by paths of keys, and builds the typed accessors of a generic API
 * object on top. The three free functions do the walking: reading stops at the first missing step,
 * setting creates or replaces steps, and removing never creates any. The accessors turn absent or
 * mistyped values into empty results, and setters given empty values mostly remove the key.
 */
#include "platform/kube/unstructured.h"

#include "platform/json/type_error.h"

namespace velmora::kube {

const json::Value* nested_field(const json::Value& v,
                                std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (std::string_view key : path) {
    at = at->find(key);
    // Null means a missing step; a JSON null stored at the path comes back as a pointer to that
    // value. An empty path gives `v` itself.
    if (!at) return nullptr;
  }
  return at;
}

void set_nested_field(json::Value& v, json::Value value,
                      std::initializer_list<std::string_view> path) {
  json::Value* at = &v;
  for (std::string_view key : path) {
    if (!at->is_object()) *at = json::Object();
    // Indexing adds a missing key, and the next round turns its value into an object if the path
    // goes on.
    at = &at->as_object()[key];
  }
  *at = std::move(value);
}

void remove_nested_field(json::Value& v, std::initializer_list<std::string_view> path) {
  json::Value* at = &v;
  const std::string_view* last = path.end() - 1;
  for (const std::string_view* key = path.begin(); key != path.end(); ++key) {
    if (!at->is_object()) return;
    if (key == last) {
      // Only the last key goes; its parent stays even when left empty, so removing spec.a from
      // {"spec":{"a":1}} leaves {"spec":{}}.
      at->as_object().erase(*key);
      return;
    }
    at = at->as_object().find(*key);
    if (!at) return;
  }
}

Result<Unstructured> Unstructured::from_value(json::Value v) {
  if (!v.is_object()) {
    return fail(Code::kInvalidArgument,
                "an object must be a JSON object, not " + std::string(json::kind_word(v)));
  }
  Unstructured u;
  u.object_ = std::move(v);
  return u;
}

std::string Unstructured::text(std::initializer_list<std::string_view> path) const {
  const json::Value* v = nested_field(object_, path);
  return v && v->is_string() ? v->as_string() : std::string();
}

void Unstructured::set_text(std::initializer_list<std::string_view> path, std::string v) {
  // Only nested texts are removed when empty; a top-level one, such as apiVersion or kind, is
  // stored as an empty text.
  if (v.empty() && path.size() > 1) {
    remove_nested_field(object_, path);
    return;
  }
  set_nested_field(object_, std::move(v), path);
}

std::int64_t Unstructured::get_generation() const {
  const json::Value* v = nested_field(object_, {"metadata", "generation"});
  return v && v->is_int() ? v->as_int() : 0;
}

void Unstructured::set_generation(std::int64_t g) {
  set_nested_field(object_, static_cast<long long>(g), {"metadata", "generation"});
}

Map<std::string> Unstructured::text_map(std::initializer_list<std::string_view> path) const {
  const json::Value* v = nested_field(object_, path);
  if (!v || !v->is_object()) return {};
  // From here the result is a present map even if no entry is a text, unlike the absent map
  // returned above when there is no object.
  Map<std::string> m = Map<std::string>::empty_map();
  for (const auto& [key, value] : v->as_object()) {
    if (value.is_string()) m[key] = value.as_string();
  }
  return m;
}

void Unstructured::set_text_map(std::string_view key, const Map<std::string>& m) {
  if (m.empty_or_absent()) {
    remove_nested_field(object_, {"metadata", key});
    return;
  }
  json::Object o;
  for (const auto& [k, v] : m) o.append(k, v);
  set_nested_field(object_, std::move(o), {"metadata", key});
}

}  // namespace velmora::kube
