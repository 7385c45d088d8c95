#include "platform/kubeschema/list_types.h"

#include <algorithm>
#include <map>
#include <string>

#include "platform/json/encode.h"
#include "platform/kubeschema/internal/keywords.h"
#include "platform/kubeschema/validator.h"

namespace velmora::kubeschema {
namespace {

using kube::FieldError;

// The server compares scalars as Go values (an integer never equals a float)
// and composites by their JSON; so does this key, made distinct per kind.
std::string item_identity(const json::Value& v) {
  std::string out(1, static_cast<char>('0' + static_cast<int>(v.kind())));
  out += json::encode(v, {.sort_keys = true}).value_or("");
  return out;
}

// The bad value as the server prints it: texts quoted, numbers and booleans as
// they stand, composites in Go's syntax, nothing as null.
FieldError duplicate_error(std::string field, const json::Value& v) {
  FieldError e{.type = FieldError::Type::kDuplicate, .field = std::move(field)};
  if (v.is_null()) {
    e.bad_value = std::nullopt;
  } else if (v.is_string()) {
    e.bad_value = v.as_string();
  } else {
    e.bad_value = go_syntax(v);
    e.bad_value_printed = true;
  }
  return e;
}

std::string item_path(const std::string& path, std::size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

class ListWalk {
 public:
  std::vector<FieldError> errors;

  void value(const json::Value& v, const Structural& s, const std::string& path) {
    if (v.is_array()) {
      list(v.as_array(), s, path);
    } else if (v.is_object()) {
      object(v.as_object(), s, path);
    }
  }

 private:
  void object(const json::Object& obj, const Structural& s, const std::string& path) {
    if (s.additional_properties) {
      std::vector<const json::Object::Member*> members;
      for (const auto& m : obj) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* m : members) {
        value(m->second, *s.additional_properties, path + "[" + m->first + "]");
      }
    }
    for (const auto& [name, sub] : s.properties) {
      if (const json::Value* v = obj.find(name)) value(*v, sub, internal::child_path(path, name));
    }
  }

  void list(const json::Array& items, const Structural& s, const std::string& path) {
    if (s.list_type == "set") {
      set(items, path);
    } else if (s.list_type == "map") {
      map(items, s, path);
    }
    if (s.items) {
      for (std::size_t i = 0; i < items.size(); ++i) value(items[i], *s.items, item_path(path, i));
    }
  }

  // Each position where an item is seen the second time.
  static std::vector<std::size_t> repeats(const std::vector<std::string>& identities) {
    std::map<std::string_view, int> seen;
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < identities.size(); ++i) {
      if (++seen[identities[i]] == 2) out.push_back(i);
    }
    return out;
  }

  void set(const json::Array& items, const std::string& path) {
    std::vector<std::string> ids;
    for (const json::Value& x : items) ids.push_back(item_identity(x));
    for (std::size_t i : repeats(ids))
      errors.push_back(duplicate_error(item_path(path, i), items[i]));
  }

  void map(const json::Array& items, const Structural& s, const std::string& path) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_null() && !items[i].is_object()) {
        FieldError e = duplicate_error(item_path(path, i), items[i]);
        e.type = FieldError::Type::kInvalid;
        e.detail = "must be an object for an array of list-type map";
        errors.push_back(std::move(e));
        return;
      }
    }
    // One key compares as a Go value does, several by the JSON of each. A
    // null item and an absent key are values of their own ("!" and "?", which
    // no JSON text is); a line break, which JSON escapes, parts the keys.
    const bool one = s.list_map_keys.size() == 1;
    std::vector<std::string> ids;
    for (const json::Value& x : items) {
      std::string id;
      for (const std::string& k : s.list_map_keys) {
        const json::Value* v = x.is_object() ? x.as_object().find(k) : nullptr;
        if (!id.empty()) id += '\n';
        if (x.is_null()) {
          id += '!';
        } else if (!v) {
          id += '?';
        } else {
          id += one ? item_identity(*v) : json::encode(*v, {.sort_keys = true}).value_or("");
        }
      }
      ids.push_back(std::move(id));
    }
    for (std::size_t i : repeats(ids)) {
      json::Object keys;
      if (items[i].is_object()) {
        for (const std::string& k : s.list_map_keys) {
          if (const json::Value* v = items[i].as_object().find(k)) keys.set(k, *v);
        }
      }
      errors.push_back(duplicate_error(item_path(path, i), json::Value(std::move(keys))));
    }
  }
};

}  // namespace

std::vector<kube::FieldError> validate_list_sets_and_maps(const json::Value& value,
                                                          const Structural& schema) {
  ListWalk w;
  w.value(value, schema, "");
  return std::move(w.errors);
}

}  // namespace velmora::kubeschema
