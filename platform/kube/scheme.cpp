/*
 * Maps group-version-kinds to C++ types and builds objects from documents that name their kind.
 * Registrations sit in entries_, and by_kind_ and by_type_ hold positions in it, so the three must
 * change together. Text is parsed to a JSON value, empty_object_for reads its type metadata and
 * has new_object call the factory, and the object then decodes the whole document over itself. A
 * kind must be registered before a document of it can be read.
 */
#include "platform/kube/scheme.h"

#include "platform/gofmt/excerpt.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/yaml/reader.h"

namespace velmora::kube {
namespace {

// A nonempty type_name selects the message for a failed lookup by type. The text is built first,
// because both arguments are then moved into the payload.
Error not_registered(GroupVersionKind gvk, std::string type_name) {
  std::string text;
  if (type_name.empty()) {
    text = "no kind " + gofmt::quote_excerpt(gvk.kind) + " is registered for version " +
           gofmt::quote_excerpt(gvk.group_version().to_string());
  } else {
    text = "no kind is registered for the type " + type_name;
  }
  auto payload = std::make_shared<NotRegistered>();
  payload->gvk = std::move(gvk);
  payload->type_name = std::move(type_name);
  return Error(Code::kNotFound, std::move(text)).with_payload(std::move(payload));
}

}  // namespace

// Goes by the payload and not by the code, since other errors may carry kNotFound too.
bool is_not_registered(const Error& e) { return errors::find_payload<NotRegistered>(e) != nullptr; }

// Registering the same pair again succeeds and keeps the first factory. A different type under a
// taken kind fails and changes nothing. One type may stand under several kinds.
Result<void> Scheme::add_known_type(const GroupVersionKind& gvk, std::type_index type,
                                    std::string_view type_name, Factory factory) {
  if (auto it = by_kind_.find(gvk); it != by_kind_.end()) {
    if (entries_[it->second].type == type) return {};
    return fail(Code::kAlreadyExists, "double registration of different types for " +
                                          gvk.to_string() + ": " + std::string(type_name));
  }
  // Both indexes take the size before the entry is appended, which is the position it will get;
  // appending first would leave them one too high.
  by_kind_.emplace(gvk, entries_.size());
  by_type_[type].push_back(entries_.size());
  entries_.push_back(Entry{gvk, type, factory});
  return {};
}

// Kinds come in order of registration; an unknown group version gives an empty list, not an error.
std::vector<std::string> Scheme::known_kinds(const GroupVersion& gv) const {
  std::vector<std::string> kinds;
  for (const Entry& e : entries_) {
    if (e.gvk.group == gv.group && e.gvk.version == gv.version) kinds.push_back(e.gvk.kind);
  }
  return kinds;
}

Result<std::unique_ptr<Object>> Scheme::new_object(const GroupVersionKind& gvk) const {
  auto it = by_kind_.find(gvk);
  if (it == by_kind_.end()) return std::unexpected(not_registered(gvk, ""));
  std::unique_ptr<Object> o = entries_[it->second].factory();
  // The factory is not told the kind, and a type may have several, so the one asked for is written
  // here.
  o->set_group_version_kind(gvk);
  return o;
}

// type_name serves only the error text; the lookup goes by type.
Result<std::vector<GroupVersionKind>> Scheme::object_kinds(std::type_index type,
                                                           std::string_view type_name) const {
  auto it = by_type_.find(type);
  if (it == by_type_.end()) return std::unexpected(not_registered({}, std::string(type_name)));
  std::vector<GroupVersionKind> kinds;
  for (std::size_t i : it->second) kinds.push_back(entries_[i].gvk);
  return kinds;
}

// Kind is checked before apiVersion, so a document lacking both is reported for "Kind". The
// document is encoded for the message only on failure, and quoted as empty if that fails as well.
Result<std::unique_ptr<Object>> Scheme::empty_object_for(const json::Value& document) const {
  auto meta = kube::decode<TypeMeta>(document);
  if (!meta) return std::unexpected(std::move(meta).error());
  auto missing = [&](std::string_view what) {
    auto text = json::encode(document);
    return fail(Code::kInvalidArgument, "Object '" + std::string(what) + "' is missing in '" +
                                            (text ? *text : std::string()) + "'");
  };
  if (meta->kind.empty()) return missing("Kind");
  if (meta->api_version.empty()) return missing("apiVersion");
  return new_object(meta->group_version_kind());
}

Result<std::unique_ptr<Object>> Scheme::decode(const json::Value& document) const {
  auto object = empty_object_for(document);
  if (!object) return std::unexpected(std::move(object).error());
  if (auto r = (*object)->read_json(document); !r) return std::unexpected(std::move(r).error());
  return object;
}

Result<Scheme::Reencoded> Scheme::reencode(json::Value document) const {
  // Must run before the document is moved from, as it reads the type metadata there.
  // Object::reencode is const, so the object is still empty when it is returned beside the JSON.
  auto object = empty_object_for(document);
  if (!object) return std::unexpected(std::move(object).error());
  auto json = (*object)->reencode(std::move(document));
  if (!json) return std::unexpected(std::move(json).error());
  return Reencoded{.empty = std::move(*object), .json = std::move(*json)};
}

Result<std::unique_ptr<Object>> Scheme::decode_json(std::string_view text) const {
  auto v = json::parse(text);
  if (!v) return std::unexpected(std::move(v).error());
  return decode(*v);
}

Result<std::unique_ptr<Object>> Scheme::decode_yaml(std::string_view text) const {
  auto v = yaml::parse(text);
  // Only a failure to parse the YAML is turned into a syntax error; failures in decode pass
  // through unchanged.
  if (!v) return std::unexpected(codec::yaml_syntax_error(std::move(v).error()));
  return decode(*v);
}

}  // namespace velmora::kube
