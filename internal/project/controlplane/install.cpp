/*
 * Installs a Configuration by server-side apply and polls the API server until the package and its
 * direct dependencies report healthy, and applies raw JSON resources one after another. Both jobs
 * run on retry_with_backoff, whose condition answers true to stop, false to wait and go round
 * again, or an error to give up. They differ in which failed applies become false: the install
 * retries just the errors classed as retryable, raw resources all that are not classed as
 * permanent. Readiness is read afresh each round, from the Configuration to its current revision,
 * then the lock, then the dependencies' revisions, so nothing is carried from one poll to the
 * next.
 */
#include "internal/project/controlplane/install.h"

#include <random>

#include "apis/pkg/v1/register.h"
#include "apis/pkg/v1beta1/register.h"
#include "platform/ctx/sleep.h"
#include "platform/json/parse.h"
#include "platform/kube/codec.h"
#include "platform/kubeclient/status.h"
#include "platform/oci/reference.h"
#include "platform/semver/semver.h"

namespace velmora::project::controlplane {
namespace {

using namespace std::chrono_literals;
using apis::pkg::v1beta1::LockPackage;

// Force takes over fields another manager owns instead of failing with a conflict. Both apply
// paths share the one field owner, so a later run updates what an earlier one wrote.
const kubeclient::ApplyOptions kApply{.field_manager = std::string(kFieldOwner), .force = true};

// Whether the error is one the server answered with `want` as its reason, or
// with `code` and a reason the client does not know (as the API machinery's
// classifiers read a status).
bool status_is(const Error& e, std::string_view want, int code) {
  // An error without a server status, such as a refused connection, belongs to no class.
  const kubeclient::StatusError* s = kubeclient::find_status(e);
  if (s == nullptr) return false;
  if (s->reason == want) return true;
  static constexpr std::string_view kKnown[] = {
      kubeclient::reason::kNotFound,        kubeclient::reason::kAlreadyExists,
      kubeclient::reason::kConflict,        kubeclient::reason::kInvalid,
      kubeclient::reason::kBadRequest,      kubeclient::reason::kUnauthorized,
      kubeclient::reason::kForbidden,       kubeclient::reason::kMethodNotAllowed,
      kubeclient::reason::kNotAcceptable,   kubeclient::reason::kUnsupportedMediaType,
      kubeclient::reason::kRequestEntityTooLarge, kubeclient::reason::kGone,
      kubeclient::reason::kExpired,         kubeclient::reason::kTimeout,
      kubeclient::reason::kServerTimeout,   kubeclient::reason::kTooManyRequests,
      kubeclient::reason::kInternalError,   kubeclient::reason::kServiceUnavailable};
  // A known reason outranks the code: 504 with "ServerTimeout" is not taken for kTimeout, though
  // that pairs with 504 too. The code decides just when the reason is none of these, so 500 with
  // an empty reason counts as kInternalError.
  for (auto k : kKnown) {
    if (s->reason == k) return false;
  }
  return s->code == code;
}

// Meant for a context that has already ended: whatever is not cancelled is reported as past its
// deadline.
Error context_error(const Ctx& ctx) {
  if (ctx.cancelled()) return Error(Code::kCancelled, "context canceled");
  return Error(Code::kDeadlineExceeded, "context deadline exceeded");
}


template <class T>
Result<T> decode_object(const kube::Unstructured& u) {
  return kube::decode<T>(u.value());
}

// The revision kind a lock entry names: its kind first, its type over that.
std::optional<kube::GroupVersionKind> revision_kind(const LockPackage& entry) {
  std::optional<kube::GroupVersionKind> gvk;
  auto of = [](std::string_view k) -> std::optional<kube::GroupVersionKind> {
    if (k == "Configuration") return apis::pkg::v1::kConfigurationRevisionGroupVersionKind;
    if (k == "Provider") return apis::pkg::v1::kProviderRevisionGroupVersionKind;
    if (k == "Function") return apis::pkg::v1::kFunctionRevisionGroupVersionKind;
    return std::nullopt;
  };
  if (entry.kind) gvk = of(*entry.kind);
  if (entry.type) {
    // An unknown type leaves the kind's answer standing: kind "Provider" with type "Function"
    // gives a FunctionRevision, with an unrecognised type still a ProviderRevision.
    if (auto t = of(*entry.type)) gvk = t;
  }
  return gvk;
}

// The entry's name is the name of its revision, which is read without a namespace. A failed read,
// not found included, is returned as an error and so ends the wait, unlike a revision that exists
// but is not healthy yet.
Result<bool> package_is_healthy(const Ctx& ctx, kubeclient::Client& client,
                                const LockPackage& entry) {
  auto gvk = revision_kind(entry);
  // An entry of no package kind has no revision to read, so it cannot be
  // seen healthy; the wait goes on until the lock names its kind.
  if (!gvk) return false;
  auto got = client.get(ctx, *gvk, {"", entry.name});
  if (!got) return std::unexpected(std::move(got).error());
  if (gvk->kind == apis::pkg::v1::ConfigurationRevision::kKind) {
    auto rev = decode_object<apis::pkg::v1::ConfigurationRevision>(*got);
    if (!rev) return std::unexpected(std::move(rev).error());
    return package_has_healthy_conditions(*rev, false);
  }
  if (gvk->kind == apis::pkg::v1::ProviderRevision::kKind) {
    auto rev = decode_object<apis::pkg::v1::ProviderRevision>(*got);
    if (!rev) return std::unexpected(std::move(rev).error());
    return package_has_healthy_conditions(*rev, true);
  }
  // revision_kind yields three kinds, so a Function is what remains here.
  auto rev = decode_object<apis::pkg::v1::FunctionRevision>(*got);
  if (!rev) return std::unexpected(std::move(rev).error());
  return package_has_healthy_conditions(*rev, true);
}

// Looks at direct dependencies only and stops at the first that is not healthy; an entry without
// dependencies is ready at once. A dependency no lock entry satisfies means "not yet", not an
// error.
Result<bool> all_deps_healthy(const Ctx& ctx, kubeclient::Client& client,
                              const apis::pkg::v1beta1::Lock& lock, const LockPackage& entry) {
  for (const auto& dep : entry.dependencies) {
    auto found = lookup_lock_package(lock.packages.items(), dep.package, dep.constraints);
    if (!found) return false;
    auto healthy = package_is_healthy(ctx, client, *found);
    if (!healthy) return std::unexpected(std::move(healthy).error());
    if (!*healthy) return false;
  }
  return true;
}

// Ready when the current revision is the one of the requested package, is
// healthy, and its direct dependencies are.
Result<bool> packages_ready(const Ctx& ctx, kubeclient::Client& client, const std::string& name) {
  // The Configuration was applied before the wait began, so its absence is an error here, whereas
  // a missing revision or lock below is just not ready yet.
  auto cfg_obj = client.get(ctx, apis::pkg::v1::kConfigurationGroupVersionKind, {"", name});
  if (!cfg_obj) return wrap(std::move(cfg_obj).error(), "failed to get configuration");
  auto cfg = decode_object<apis::pkg::v1::Configuration>(*cfg_obj);
  if (!cfg) return wrap(std::move(cfg).error(), "failed to get configuration");
  const std::string& current = cfg->status.package_status.current_revision;
  if (current.empty()) return false;

  auto rev_obj =
      client.get(ctx, apis::pkg::v1::kConfigurationRevisionGroupVersionKind, {"", current});
  if (!rev_obj) {
    if (kubeclient::is_not_found(rev_obj.error())) return false;
    return wrap(std::move(rev_obj).error(), "failed to get configuration revision");
  }
  auto rev = decode_object<apis::pkg::v1::ConfigurationRevision>(*rev_obj);
  if (!rev) return wrap(std::move(rev).error(), "failed to get configuration revision");
  // After a change of package the status can still name the previous revision. Without comparing
  // sources, that old healthy revision would end the wait too early.
  if (rev->get_source() != cfg->get_source() || !package_has_healthy_conditions(*rev, false)) {
    return false;
  }

  auto lock_obj = client.get(ctx, apis::pkg::v1beta1::kLockGroupVersionKind, {"", "lock"});
  if (!lock_obj) {
    if (kubeclient::is_not_found(lock_obj.error())) return false;
    return wrap(std::move(lock_obj).error(), "failed to get lock");
  }
  auto lock = decode_object<apis::pkg::v1beta1::Lock>(*lock_obj);
  if (!lock) return wrap(std::move(lock).error(), "failed to get lock");
  for (const auto& entry : lock->packages) {
    // The lock must list this very revision; until it does, its dependencies are unknown and the
    // answer stays false.
    if (entry.name == rev->metadata.name) return all_deps_healthy(ctx, client, *lock, entry);
  }
  return false;
}

}  // namespace

std::chrono::nanoseconds backoff_base(std::chrono::nanoseconds cap, int attempt) {
  std::chrono::nanoseconds d = 500ms;
  for (int i = 0; i < attempt; ++i) {
    // Tested before doubling, so the result never passes the cap on the way up: with a cap of 5 s,
    // 4 s would become 8 s and 5 s is returned. The early return also keeps the loop short however
    // high the attempt count climbs.
    if (d * 2 > cap) return cap;
    d *= 2;
  }
  return d;
}

// The context is looked at in the wait, not before the condition, so the condition runs at least
// once. With a context that never ends, a condition that keeps answering false loops for ever.
Result<void> retry_with_backoff(const Ctx& ctx, std::chrono::nanoseconds cap,
                                const std::function<Result<bool>(const Ctx&)>& condition) {
  // One generator per thread needs no lock, and the random seed keeps separate clients from
  // retrying in step.
  thread_local std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0;; ++attempt) {
    auto done = condition(ctx);
    if (!done) return std::unexpected(std::move(done).error());
    if (*done) return {};
    auto base = backoff_base(cap, attempt);
    std::uniform_real_distribution<double> jitter(0, 0.1);
    auto wait = base + std::chrono::nanoseconds(static_cast<std::int64_t>(
                           static_cast<double>(base.count()) * jitter(random)));
    // An error the condition turned into false is not kept, so the caller sees the context's error
    // and not the server's last answer.
    if (!sleep_for(ctx, wait)) return std::unexpected(context_error(ctx));
  }
}

bool is_retryable_server_error(const Error& e) {
  namespace r = kubeclient::reason;
  const kubeclient::StatusError* s = kubeclient::find_status(e);
  if (s == nullptr) return false;
  // The first two also match by code; the last two go by reason alone.
  return status_is(e, r::kTimeout, 504) || status_is(e, r::kInternalError, 500) ||
         s->reason == r::kServerTimeout || s->reason == r::kServiceUnavailable;
}

// Conflict, not found, too many requests and errors without a status fall in neither class:
// apply_resources retries them, install_configuration gives up on them.
bool is_permanent_error(const Error& e) {
  namespace r = kubeclient::reason;
  return status_is(e, r::kBadRequest, 400) || status_is(e, r::kInvalid, 422) ||
         status_is(e, r::kMethodNotAllowed, 405) || status_is(e, r::kNotAcceptable, 406) ||
         status_is(e, r::kUnsupportedMediaType, 415) || status_is(e, r::kUnauthorized, 401) ||
         status_is(e, r::kForbidden, 403) || status_is(e, r::kRequestEntityTooLarge, 413);
}

bool sources_equal(const std::string& a, const std::string& b) {
  const oci::ReferenceOptions strict{.strict = true};
  // A repository alone is no strict reference; a tag added makes it one, and
  // a source that already carries a tag then fails as a repository would.
  auto ra = oci::Reference::parse(a + ":" + std::string(oci::kDefaultTag), strict);
  auto rb = oci::Reference::parse(b + ":" + std::string(oci::kDefaultTag), strict);
  // Equal text is not enough: "org/a" against itself is false, as it names no registry.
  if (!ra || !rb) return false;
  return ra->repository_name() == rb->repository_name();
}

std::optional<LockPackage> lookup_lock_package(std::span<const LockPackage> packages,
                                               const std::string& source,
                                               const std::string& constraint) {
  // Text that is no constraint, such as a digest, is compared literally with each version below.
  auto constraints = semver::Constraints::parse(constraint);
  for (const auto& p : packages) {
    if (!sources_equal(p.source, source)) continue;
    if (constraints) {
      auto v = semver::Version::parse(p.version);
      // The first match in lock order wins, not the highest version; a version that does not parse
      // is passed over.
      if (v && constraints->check(*v)) return p;
    } else if (p.version == constraint) {
      return p;
    }
  }
  return std::nullopt;
}

bool package_has_healthy_conditions(const apis::pkg::v1::PackageRevision& revision,
                                    bool has_runtime) {
  auto counts = [&](std::string_view type) {
    // The comparison is exact, so "Unknown" and "true" do not count.
    return revision.get_condition(type).status == "True";
  };
  if (!has_runtime) return counts("Healthy") || counts("RevisionHealthy");
  return counts("Healthy") || (counts("RevisionHealthy") && counts("RuntimeHealthy"));
}

Result<void> install_configuration(const Ctx& ctx, kubeclient::Client& client,
                                   const std::string& name, log::Logger& logger,
                                   const std::string& tag) {
  kube::Unstructured cfg;
  cfg.set_group_version_kind(apis::pkg::v1::kConfigurationGroupVersionKind);
  cfg.set_name(name);
  cfg.value().as_object().set("spec", json::Object{{"package", tag}});

  logger.debug("Installing configuration package");
  auto applied = retry_with_backoff(ctx, 2s, [&](const Ctx& c) -> Result<bool> {
    auto r = client.apply(c, cfg, kApply);
    if (r) return true;
    // Any other error is returned unwrapped, so callers see the server's own message.
    if (is_retryable_server_error(r.error())) return false;
    return std::unexpected(std::move(r).error());
  });
  if (!applied) return applied;

  logger.debug("Waiting for packages to be ready");
  return retry_with_backoff(ctx, 5s, [&](const Ctx& c) { return packages_ready(c, client, name); });
}

Result<void> apply_resources(const Ctx& ctx, kubeclient::Client& client,
                             std::span<const std::string> resources) {
  // Each resource must succeed before the next is sent, so a definition has to come before the
  // resources of its kind unless something else creates it.
  for (const std::string& raw : resources) {
    if (raw.empty()) {
      return fail(Code::kInvalidArgument, "encountered an invalid or empty raw resource");
    }
    auto parsed = json::parse(raw);
    if (!parsed) return wrap(std::move(parsed).error(), "failed to unmarshal resource");
    auto object = kube::Unstructured::from_value(std::move(*parsed));
    if (!object) return wrap(std::move(object).error(), "failed to unmarshal resource");
    auto applied = retry_with_backoff(ctx, 2s, [&](const Ctx& c) -> Result<bool> {
      auto r = client.apply(c, *object, kApply);
      if (r) return true;
      // An unknown kind is not among the permanent errors, which is what lets it be retried until
      // the cluster learns it.
      if (is_permanent_error(r.error())) return std::unexpected(std::move(r).error());
      return false;
    });
    if (!applied) {
      return wrap(std::move(applied).error(),
                  "failed to apply resource " + object->get_kind() + "/" + object->get_name());
    }
  }
  return {};
}

}  // namespace velmora::project::controlplane
