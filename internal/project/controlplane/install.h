#pragma once

// Installing a Configuration package into a control plane and waiting until
// it, its revision and the packages it directly depends on are healthy; and
// applying raw resources around that. Every write is a server-side apply with
// the field owner "velmora-cli" and forced ownership. Waits retry with an
// exponential back-off and end only with the caller's context.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apis/pkg/v1/kinds.h"
#include "apis/pkg/v1beta1/lock.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/kubeclient/client.h"
#include "platform/log/logger.h"

namespace velmora::project::controlplane {

inline constexpr std::string_view kFieldOwner = "velmora-cli";

// Applies the Configuration `name` for the package `tag` (retrying errors that
// is_retryable_server_error accepts, cap 2 s), then waits (cap 5 s) until its
// current revision is the one of `tag`, is healthy, and every direct
// dependency in the lock has a healthy revision. Fails with the client's
// error, "failed to get configuration", "failed to get configuration
// revision", "failed to get lock", or the context's error.
Result<void> install_configuration(const Ctx& ctx, kubeclient::Client& client,
                                   const std::string& name, log::Logger& logger,
                                   const std::string& tag);

// Applies each resource (JSON bytes) in order, retrying every error that is not
// permanent (cap 2 s): a kind the cluster does not know yet is retried until
// its definition exists. Fails with "encountered an invalid or empty raw
// resource", "failed to unmarshal resource", or "failed to apply resource
// KIND/NAME" around the last error. Resources applied before a failure stay.
Result<void> apply_resources(const Ctx& ctx, kubeclient::Client& client,
                             std::span<const std::string> resources);

// The base waits of the back-off: 0.5 s doubling until doubling would pass
// `cap`, then `cap`; each actual wait adds up to 10 % at random.
std::chrono::nanoseconds backoff_base(std::chrono::nanoseconds cap, int attempt);

// Runs `condition` at once and after each wait until it answers true (success)
// or fails (that error); the end of `ctx` gives "context deadline exceeded"
// (kDeadlineExceeded) or "context canceled" (kCancelled).
Result<void> retry_with_backoff(const Ctx& ctx, std::chrono::nanoseconds cap,
                                const std::function<Result<bool>(const Ctx&)>& condition);

// Time-outs, internal errors, "ServerTimeout" and "ServiceUnavailable":
// worth another try. Connection failures are not.
bool is_retryable_server_error(const Error& e);
// Bad request, invalid, method not supported, not acceptable, unsupported
// media type, unauthorized, forbidden, request entity too large.
bool is_permanent_error(const Error& e);

// The pieces of the readiness wait, for their own tests.

// The first entry whose source names the same repository as `source` and
// whose version satisfies `constraint` (or, when it is no valid constraint,
// equals it).
std::optional<apis::pkg::v1beta1::LockPackage> lookup_lock_package(
    std::span<const apis::pkg::v1beta1::LockPackage> packages, const std::string& source,
    const std::string& constraint);
// Both parse as repositories with the registry written out, and name the same one.
bool sources_equal(const std::string& a, const std::string& b);
// "Healthy" or "RevisionHealthy"; with a runtime, "Healthy" or both
// "RevisionHealthy" and "RuntimeHealthy". A condition counts when "True".
bool package_has_healthy_conditions(const apis::pkg::v1::PackageRevision& revision,
                                    bool has_runtime);

}  // namespace velmora::project::controlplane
