/*
 * Renders groups, versions and kinds as text and splits an apiVersion back into group and version.
 * Parsing goes by the number of slashes alone and checks no other characters.
 * from_api_version_and_kind builds on it and drops the error, so a caller that must tell a
 * malformed apiVersion from an empty one has to use parse_group_version itself.
 */
#include "platform/kube/gvk.h"

#include <algorithm>
#include <initializer_list>

namespace velmora::kube {

std::string GroupVersion::to_string() const {
  if (group.empty()) return version;
  return group + "/" + version;
}

namespace {

// The parts joined in one allocation: these texts are made for every kind the
// tool knows when it starts, before any command runs.
std::string join(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace

std::string GroupKind::to_string() const {
  if (group.empty()) return kind;
  return join({kind, ".", group});
}

std::string GroupVersionKind::to_string() const {
  // The slash stays even when the group is empty, unlike in GroupVersion::to_string: version v1
  // and kind Pod give "/v1, Kind=Pod".
  return group + "/" + version + ", Kind=" + kind;
}

Result<GroupVersion> parse_group_version(std::string_view api_version) {
  if (api_version.empty() || api_version == "/") return GroupVersion{};
  switch (std::count(api_version.begin(), api_version.end(), '/')) {
    case 0:
      return GroupVersion{"", std::string(api_version)};
    case 1: {
      // Either side of the slash may be empty: "example.org/" gives that group with no version,
      // and "/v1" gives the version with no group.
      const auto slash = api_version.find('/');
      return GroupVersion{std::string(api_version.substr(0, slash)),
                          std::string(api_version.substr(slash + 1))};
    }
    default:
      return fail(Code::kInvalidArgument,
                  "unexpected GroupVersion string: " + std::string(api_version));
  }
}

GroupVersionKind from_api_version_and_kind(std::string_view api_version, std::string_view kind) {
  auto gv = parse_group_version(api_version);
  if (!gv) return {"", "", std::string(kind)};
  return {std::move(gv->group), std::move(gv->version), std::string(kind)};
}

std::string kind_api_version(const GroupVersionKind& gvk) {
  if (gvk.group.empty()) return join({gvk.kind, ".", gvk.version});
  return join({gvk.kind, ".", gvk.group, "/", gvk.version});
}

}  // namespace velmora::kube
