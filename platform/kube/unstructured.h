#pragma once

// An API object held as a generic value: any kind, registered or not, read and
// written through its JSON keys.

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/field.h"
#include "platform/kube/gvk.h"

namespace velmora::kube {

// The value at the path of keys under `v`, or null when a step is missing or
// not an object.
const json::Value* nested_field(const json::Value& v, std::initializer_list<std::string_view> path);
// Sets the value at the path, making the missing objects on the way (and
// replacing steps that are not objects).
void set_nested_field(json::Value& v, json::Value value,
                      std::initializer_list<std::string_view> path);
// Removes the value at the path; nothing happens when it is not there.
void remove_nested_field(json::Value& v, std::initializer_list<std::string_view> path);

class Unstructured {
 public:
  // An empty object.
  Unstructured() : object_(json::Object()) {}
  // Fails with kInvalidArgument when `v` is not an object.
  static Result<Unstructured> from_value(json::Value v);

  const json::Value& value() const { return object_; }
  json::Value& value() { return object_; }

  // Texts of the object; a missing or non-text value reads as empty.
  std::string get_api_version() const { return text({"apiVersion"}); }
  std::string get_kind() const { return text({"kind"}); }
  std::string get_name() const { return text({"metadata", "name"}); }
  std::string get_namespace() const { return text({"metadata", "namespace"}); }
  std::string get_uid() const { return text({"metadata", "uid"}); }
  std::string get_resource_version() const { return text({"metadata", "resourceVersion"}); }
  void set_api_version(std::string v) { set_text({"apiVersion"}, std::move(v)); }
  void set_kind(std::string v) { set_text({"kind"}, std::move(v)); }
  // Setting an empty name or namespace removes it.
  void set_name(std::string v) { set_text({"metadata", "name"}, std::move(v)); }
  void set_namespace(std::string v) { set_text({"metadata", "namespace"}, std::move(v)); }

  // metadata.generation; 0 when missing or not an integer.
  std::int64_t get_generation() const;
  void set_generation(std::int64_t g);

  // The text entries of metadata.labels (entries whose values are not texts
  // are skipped); setting an empty or absent map removes the key.
  Map<std::string> get_labels() const { return text_map({"metadata", "labels"}); }
  Map<std::string> get_annotations() const { return text_map({"metadata", "annotations"}); }
  void set_labels(const Map<std::string>& m) { set_text_map("labels", m); }
  void set_annotations(const Map<std::string>& m) { set_text_map("annotations", m); }

  GroupVersionKind group_version_kind() const {
    return from_api_version_and_kind(get_api_version(), get_kind());
  }
  void set_group_version_kind(const GroupVersionKind& gvk) {
    set_api_version(gvk.group_version().to_string());
    set_kind(gvk.kind);
  }

  friend bool operator==(const Unstructured&, const Unstructured&) = default;

 private:
  std::string text(std::initializer_list<std::string_view> path) const;
  void set_text(std::initializer_list<std::string_view> path, std::string v);
  Map<std::string> text_map(std::initializer_list<std::string_view> path) const;
  void set_text_map(std::string_view key, const Map<std::string>& m);

  json::Value object_;
};

}  // namespace velmora::kube
