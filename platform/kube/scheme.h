#pragma once

// The type registry: which record type each group-version-kind names, so that
// a document can become a typed record and a record can say what it is.
// Registration mutates the scheme; register before sharing it, after which
// every const operation may be called from several threads.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/gvk.h"
#include "platform/kube/object.h"

namespace velmora::kube {

// Carried by the one error that says a kind or a record type is not
// registered (code kNotFound), so callers can tell it from decoding errors:
// is_not_registered(e).
struct NotRegistered final : errors::Payload {
  GroupVersionKind gvk;   // the kind asked for, when a kind was asked for
  std::string type_name;  // the record type asked for, when a type was asked for
};
bool is_not_registered(const Error& e);

class Scheme {
 public:
  using Factory = std::unique_ptr<Object> (*)();

  // Adds each record type under `gv`, as the kind of its name (kind_name<T>()).
  // Adding a type again under the same kind does nothing; a kind already taken
  // by another type fails with kAlreadyExists and adds nothing after it.
  template <Kind... Ts>
  Result<void> add_known_types(const GroupVersion& gv) {
    Result<void> r;
    ((r = r ? add_known_type({gv.group, gv.version, std::string(kind_name<Ts>())}, typeid(Ts),
                             go_type_name<Ts>(), &make<Ts>)
            : r),
     ...);
    return r;
  }
  // The same for each kind followed by its list kind (ObjectList<K>): the
  // registration of most API versions.
  template <Kind... Ks>
  Result<void> add_kinds_with_lists(const GroupVersion& gv) {
    Result<void> r;
    ((r = r ? add_known_types<Ks, ObjectList<Ks>>(gv) : r), ...);
    return r;
  }
  Result<void> add_known_type(const GroupVersionKind& gvk, std::type_index type,
                              std::string_view type_name, Factory factory);

  bool recognizes(const GroupVersionKind& gvk) const { return by_kind_.contains(gvk); }
  // The kinds registered under `gv`, in registration order.
  std::vector<std::string> known_kinds(const GroupVersion& gv) const;

  // A new, empty record of the kind, its type metadata set to `gvk`.
  Result<std::unique_ptr<Object>> new_object(const GroupVersionKind& gvk) const;
  // The kinds the record type is registered under, in registration order;
  // fails (not registered) for a type never added.
  // `type_name` names the type in that error.
  Result<std::vector<GroupVersionKind>> object_kinds(std::type_index type,
                                                     std::string_view type_name) const;
  template <class T>
  Result<std::vector<GroupVersionKind>> object_kinds() const {
    return object_kinds(typeid(T), go_type_name<T>());
  }

  // A new typed record of the kind the document names by apiVersion and kind,
  // decoded from it. A document without kind or apiVersion fails with
  // kInvalidArgument ("Object 'Kind' is missing in '<json>'"); an unregistered
  // kind fails as new_object does; a field of the wrong type as kube::decode.
  Result<std::unique_ptr<Object>> decode(const json::Value& document) const;
  // For a caller that writes a document out again with sorted keys and
  // needs no more of its record than the type: an empty record of the kind
  // the document names, as new_object() makes it, and what decode() and then
  // to_json() give but for the order of object members (Object::reencode),
  // with the members of `document` moved into it. Fails as decode() fails.
  struct Reencoded {
    std::unique_ptr<Object> empty;
    json::Value json;
  };
  Result<Reencoded> reencode(json::Value document) const;
  // The same from JSON text and from the first document of YAML text.
  Result<std::unique_ptr<Object>> decode_json(std::string_view text) const;
  Result<std::unique_ptr<Object>> decode_yaml(std::string_view text) const;

 private:
  struct Entry {
    GroupVersionKind gvk;
    std::type_index type;
    Factory factory;
  };
  // The empty record of the kind `document` names, or decode()'s failure
  // before it reads the record.
  Result<std::unique_ptr<Object>> empty_object_for(const json::Value& document) const;
  template <class T>
  static std::unique_ptr<Object> make() {
    return std::make_unique<TypedObject<T>>();
  }

  std::vector<Entry> entries_;
  std::map<GroupVersionKind, std::size_t> by_kind_;
  std::unordered_map<std::type_index, std::vector<std::size_t>> by_type_;
};

}  // namespace velmora::kube
