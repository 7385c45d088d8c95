#include "platform/kubeclient/resource_argument.h"

#include <optional>

#include "platform/gofmt/quote.h"

namespace velmora::kubeclient {
namespace {

struct Parts {
  std::string first, second, rest;  // "a.b.c.d" -> a, b, c.d
};

// The fully specified reading (three parts) when the text has at least two dots.
std::optional<Parts> fully_specified(std::string_view arg) {
  auto one = arg.find('.');
  if (one == std::string_view::npos) return std::nullopt;
  auto two = arg.find('.', one + 1);
  if (two == std::string_view::npos) return std::nullopt;
  return Parts{std::string(arg.substr(0, one)), std::string(arg.substr(one + 1, two - one - 1)),
               std::string(arg.substr(two + 1))};
}

// The name before the first dot and the group after it.
std::pair<std::string, std::string> name_and_group(std::string_view arg) {
  auto one = arg.find('.');
  if (one == std::string_view::npos) return {std::string(arg), ""};
  return {std::string(arg.substr(0, one)), std::string(arg.substr(one + 1))};
}

}  // namespace

Result<RESTMapping> mapping_for(const Ctx& ctx, RESTMapper& mapper, std::string_view arg) {
  auto full = fully_specified(arg);
  auto [resource, group] = name_and_group(arg);

  // A reading that matches nothing leads to the next; so does one that names a
  // group whose discovery failed, whose failure is kept to report when no
  // reading matches. Any other failure (discovery could not be read at all)
  // ends the search, as every later reading would meet it too.
  std::optional<Error> group_failed;
  auto missed = [&](const Error& e) {
    if (is_discovery_failed(e)) {
      if (!group_failed) group_failed = e;
      return true;
    }
    return is_no_match(e);
  };
  std::optional<kube::GroupVersionKind> gvk;
  if (full) {
    auto k = mapper.kind_for(ctx, {full->rest, full->second, full->first});
    if (k) {
      gvk = *k;
    } else if (!missed(k.error())) {
      return std::unexpected(std::move(k).error());
    }
  }
  if (!gvk) {
    auto k = mapper.kind_for(ctx, {group, "", resource});
    if (k) {
      gvk = *k;
    } else if (!missed(k.error())) {
      return std::unexpected(std::move(k).error());
    }
  }
  if (gvk) return mapper.rest_mapping(ctx, gvk->group_kind(), {gvk->version});

  // Now as a kind: Kind.version.group, or Kind.group.
  kube::GroupVersionKind as_kind =
      full ? kube::GroupVersionKind{full->rest, full->second, full->first}
           : kube::GroupVersionKind{group, "", resource};
  if (!as_kind.empty()) {
    auto m = mapper.rest_mapping(ctx, as_kind.group_kind(), {as_kind.version});
    if (m || !missed(m.error())) return m;
  }
  auto m = mapper.rest_mapping(ctx, {group, resource}, {""});
  if (m) return m;
  if (!missed(m.error())) return m;
  if (group_failed) return std::unexpected(std::move(*group_failed));
  return fail(Code::kNotFound, "the server doesn't have a resource type " + gofmt::quote(resource));
}

}  // namespace velmora::kubeclient
