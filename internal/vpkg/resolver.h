#pragma once

// Package references whose tag is a semantic-version constraint, resolved to
// the highest published tag that satisfies it.

#include <memory>
#include <string>
#include <vector>

#include "pkg/vpkg/client.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/oci/reference.h"
#include "platform/semver/semver.h"

namespace velmora::internal::vpkg {

struct Resolved {
  oci::Reference ref;
  std::string version;  // the tag chosen; empty for a digest reference
};

class Resolver {
 public:
  // Borrows `client`, which must outlive the resolver. Thread-safe.
  explicit Resolver(const ::velmora::vpkg::Client& client) : client_(client) {}

  // A digest reference comes back as it is; a tag that is no constraint
  // ("latest") as a tag reference without asking the registry; a constraint
  // as the repository tagged with the highest listed version satisfying it.
  // References are parsed strictly: registry, and a tag or digest, written out.
  Result<Resolved> resolve(const Ctx& ctx, const std::string& ref) const;

 private:
  const ::velmora::vpkg::Client& client_;
};

// The highest of `versions` (lenient form; others skipped) that satisfies
// `constraint`, as written; nullopt when none does.
std::optional<std::string> highest_satisfying(const std::vector<std::string>& versions,
                                              const semver::Constraints& constraint);

}  // namespace velmora::internal::vpkg
