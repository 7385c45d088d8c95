/*
 * Turns a reference whose tag may be a version constraint into a concrete one. Resolver::resolve
 * tries three readings in order: a digest reference, a constraint, then a plain tag. Only a
 * constraint asks the client for the repository's versions, from which highest_satisfying picks.
 */
#include "internal/vpkg/resolver.h"

#include <algorithm>

namespace velmora::internal::vpkg {

std::optional<std::string> highest_satisfying(const std::vector<std::string>& versions,
                                              const semver::Constraints& constraint) {
  std::vector<semver::Version> parsed;
  for (const std::string& v : versions) {
    if (auto p = semver::Version::parse(v); p) parsed.push_back(std::move(*p));
  }
  semver::sort(parsed);
  // Walks the ascending list from its end, so the first match is the highest.
  for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
    if (constraint.check(*it)) return it->original;
  }
  return std::nullopt;
}

Result<Resolved> Resolver::resolve(const Ctx& ctx, const std::string& ref) const {
  const oci::ReferenceOptions strict{.strict = true};
  // Digests come first: the colon in `@sha256:...` would otherwise be taken for the one before a
  // version.
  if (auto d = oci::Reference::parse(ref, strict); d && d->is_digest()) {
    return Resolved{.ref = std::move(*d), .version = ""};
  }
  std::vector<std::string> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t colon = ref.find(':', at);
    pieces.push_back(ref.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  if (pieces.size() < 2)
    return fail(Code::kInvalidArgument, "ref " + ref + " is missing a version");
  // The last colon separates the version, so a port survives: `host:5000/org/pkg:>=v1.0.0` gives
  // `>=v1.0.0` and `host:5000/org/pkg`.
  const std::string version = pieces.back();
  const std::string repository = ref.substr(0, ref.size() - version.size() - 1);
  // A repository alone is no valid strict reference; checking it with a tag
  // keeps "registry/repo" apart from a bare host name.
  auto repo = oci::Reference::parse(repository + ":" + std::string(oci::kDefaultTag), strict);
  if (!repo) return wrap(std::move(repo).error(), "ref " + ref + " has an invalid repository");

  auto constraint = semver::Constraints::parse(version);
  if (!constraint) {
    auto tagged = oci::Reference::parse(ref, strict);
    if (!tagged) return wrap(std::move(tagged).error(), "invalid ref " + ref);
    std::string tag = tagged->tag;
    return Resolved{.ref = std::move(*tagged), .version = std::move(tag)};
  }

  auto versions = client_.list_versions(ctx, repository);
  if (!versions) return wrap(std::move(versions).error(), "cannot list versions for " + repository);
  auto chosen = highest_satisfying(*versions, *constraint);
  if (!chosen) {
    return fail(Code::kNotFound,
                "cannot find version to satisfy constraint " + constraint->to_string());
  }
  // The tag is used as published, so it names something the registry has.
  return Resolved{.ref = repo->with_tag(*chosen), .version = *chosen};
}

}  // namespace velmora::internal::vpkg
