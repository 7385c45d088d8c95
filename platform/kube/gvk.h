#pragma once

// Group, version and kind: the names by which API objects say what they are.

#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace velmora::kube {

struct GroupVersion {
  std::string group;
  std::string version;

  bool empty() const { return group.empty() && version.empty(); }
  // "group/version", or the version alone when the group is empty.
  std::string to_string() const;
  friend bool operator==(const GroupVersion&, const GroupVersion&) = default;
  friend auto operator<=>(const GroupVersion&, const GroupVersion&) = default;
};

struct GroupKind {
  std::string group;
  std::string kind;

  // "Kind.group", or the kind alone when the group is empty.
  std::string to_string() const;
  friend bool operator==(const GroupKind&, const GroupKind&) = default;
  friend auto operator<=>(const GroupKind&, const GroupKind&) = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  bool empty() const { return group.empty() && version.empty() && kind.empty(); }
  GroupVersion group_version() const { return {group, version}; }
  GroupKind group_kind() const { return {group, kind}; }
  // The apiVersion text of the group and version.
  std::string api_version() const { return group_version().to_string(); }
  // "group/version, Kind=kind".
  std::string to_string() const;
  friend bool operator==(const GroupVersionKind&, const GroupVersionKind&) = default;
  friend auto operator<=>(const GroupVersionKind&, const GroupVersionKind&) = default;
};

// Parses an apiVersion: "" and "/" give the empty group version, "v1" a version
// without a group, "g/v1" both. More than one slash fails with kInvalidArgument
// ("unexpected GroupVersion string: a/b/c").
Result<GroupVersion> parse_group_version(std::string_view api_version);

// The group-version-kind of an apiVersion and a kind; an apiVersion that does
// not parse gives empty group and version, the kind is kept in every case.
GroupVersionKind from_api_version_and_kind(std::string_view api_version, std::string_view kind);

// "Kind.group/version": a kind with its group and version in one text.
std::string kind_api_version(const GroupVersionKind& gvk);

}  // namespace velmora::kube
