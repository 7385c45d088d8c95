#pragma once

// The object model's metadata records: type metadata (apiVersion and kind),
// object metadata and list metadata, with their JSON keys and omit-empty rules,
// and the list kind of a kind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/kube/field.h"
#include "platform/kube/gvk.h"
#include "platform/kube/raw.h"
#include "platform/kube/time.h"

namespace velmora::kube {

// What a document says it is. Embedded in every kind and list kind.
struct TypeMeta {
  static constexpr std::string_view kGoName = "v1.TypeMeta";
  std::string kind;
  std::string api_version;

  // The apiVersion parsed by parse_group_version's rules (one that does not
  // parse gives empty group and version) and the kind.
  GroupVersionKind group_version_kind() const {
    return from_api_version_and_kind(api_version, kind);
  }
  // Empty group, version and kind clear both texts; an empty group writes the
  // version alone.
  void set_group_version_kind(const GroupVersionKind& gvk) {
    api_version = gvk.group_version().to_string();
    kind = gvk.kind;
  }

  template <class V>
  static void fields(V& v) {
    v("kind", &TypeMeta::kind, kOmitEmpty);
    v("apiVersion", &TypeMeta::api_version, kOmitEmpty);
  }
};

struct OwnerReference {
  static constexpr std::string_view kGoName = "v1.OwnerReference";
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;

  template <class V>
  static void fields(V& v) {
    v("apiVersion", &OwnerReference::api_version);
    v("kind", &OwnerReference::kind);
    v("name", &OwnerReference::name);
    v("uid", &OwnerReference::uid);
    v("controller", &OwnerReference::controller, kOmitEmpty);
    v("blockOwnerDeletion", &OwnerReference::block_owner_deletion, kOmitEmpty);
  }
};

struct ManagedFieldsEntry {
  static constexpr std::string_view kGoName = "v1.ManagedFieldsEntry";
  std::string manager;
  std::string operation;
  std::string api_version;
  std::optional<Time> time;
  std::string fields_type;
  std::optional<RawExtension> fields_v1;
  std::string subresource;

  template <class V>
  static void fields(V& v) {
    v("manager", &ManagedFieldsEntry::manager, kOmitEmpty);
    v("operation", &ManagedFieldsEntry::operation, kOmitEmpty);
    v("apiVersion", &ManagedFieldsEntry::api_version, kOmitEmpty);
    v("time", &ManagedFieldsEntry::time, kOmitEmpty);
    v("fieldsType", &ManagedFieldsEntry::fields_type, kOmitEmpty);
    v("fieldsV1", &ManagedFieldsEntry::fields_v1, kOmitEmpty);
    v("subresource", &ManagedFieldsEntry::subresource, kOmitEmpty);
  }
};

// An object's metadata. An unset creation time is written as null.
struct ObjectMeta {
  static constexpr std::string_view kGoName = "v1.ObjectMeta";
  std::string name;
  std::string generate_name;
  std::string namespace_;
  std::string self_link;
  std::string uid;
  std::string resource_version;
  std::int64_t generation = 0;
  Time creation_timestamp;
  std::optional<Time> deletion_timestamp;
  std::optional<std::int64_t> deletion_grace_period_seconds;
  Map<std::string> labels;
  Map<std::string> annotations;
  List<OwnerReference> owner_references;
  List<std::string> finalizers;
  List<ManagedFieldsEntry> managed_fields;

  template <class V>
  static void fields(V& v) {
    v("name", &ObjectMeta::name, kOmitEmpty);
    v("generateName", &ObjectMeta::generate_name, kOmitEmpty);
    v("namespace", &ObjectMeta::namespace_, kOmitEmpty);
    v("selfLink", &ObjectMeta::self_link, kOmitEmpty);
    v("uid", &ObjectMeta::uid, kOmitEmpty);
    v("resourceVersion", &ObjectMeta::resource_version, kOmitEmpty);
    v("generation", &ObjectMeta::generation, kOmitEmpty);
    v("creationTimestamp", &ObjectMeta::creation_timestamp, kOmitEmpty);
    v("deletionTimestamp", &ObjectMeta::deletion_timestamp, kOmitEmpty);
    v("deletionGracePeriodSeconds", &ObjectMeta::deletion_grace_period_seconds, kOmitEmpty);
    v("labels", &ObjectMeta::labels, kOmitEmpty);
    v("annotations", &ObjectMeta::annotations, kOmitEmpty);
    v("ownerReferences", &ObjectMeta::owner_references, kOmitEmpty);
    v("finalizers", &ObjectMeta::finalizers, kOmitEmpty);
    v("managedFields", &ObjectMeta::managed_fields, kOmitEmpty);
  }
};

struct ListMeta {
  static constexpr std::string_view kGoName = "v1.ListMeta";
  std::string self_link;
  std::string resource_version;
  std::string continue_;
  std::optional<std::int64_t> remaining_item_count;

  template <class V>
  static void fields(V& v) {
    v("selfLink", &ListMeta::self_link, kOmitEmpty);
    v("resourceVersion", &ListMeta::resource_version, kOmitEmpty);
    v("continue", &ListMeta::continue_, kOmitEmpty);
    v("remainingItemCount", &ListMeta::remaining_item_count, kOmitEmpty);
  }
};

// The list kind of kind `T`, named after it with the suffix "List"; `items`
// is always written (null when absent).
template <class T>
struct ObjectList {
  TypeMeta type_meta;
  ListMeta metadata;
  List<T> items;

  static std::string_view kind_name() {
    static const std::string name = std::string(T::kKind) + "List";
    return name;
  }
  static std::string_view go_name() {
    static const std::string name = std::string(go_type_name<T>()) + "List";
    return name;
  }

  template <class V>
  static void fields(V& v) {
    v.embed(&ObjectList::type_meta);
    v("metadata", &ObjectList::metadata, kOmitEmpty);
    v("items", &ObjectList::items);
  }
};

// The kind name a kind or list kind is registered under: its `kKind`, or the
// list kind's name.
template <class T>
std::string_view kind_name() {
  if constexpr (requires { T::kind_name(); }) {
    return T::kind_name();
  } else {
    return T::kKind;
  }
}

}  // namespace velmora::kube

// The tables of these records are built once, in meta.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::kube::TypeMeta);
VELMORA_KUBE_RECORD_EXTERN(velmora::kube::OwnerReference);
VELMORA_KUBE_RECORD_EXTERN(velmora::kube::ManagedFieldsEntry);
VELMORA_KUBE_RECORD_EXTERN(velmora::kube::ObjectMeta);
VELMORA_KUBE_RECORD_EXTERN(velmora::kube::ListMeta);
