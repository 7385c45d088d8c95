#pragma once

// The functions a project's compositions and operations can call when they
// are rendered on this machine: the function packages the project depends on,
// and its embedded functions, loaded into the Docker daemon from a build.

#include <functional>
#include <string>
#include <vector>

#include "apis/dev/v1alpha1/project.h"
#include "apis/pkg/v1/kinds.h"
#include "internal/project/images.h"
#include "platform/ctx/ctx.h"
#include "platform/docker/client.h"
#include "platform/docker/config.h"

namespace velmora::internal::project {

// Resolves a package reference (a tag, a version constraint or a digest) to
// the reference it names; the dependency manager is one.
using Resolver = std::function<Result<oci::Reference>(const std::string& reference)>;

// One Function object (name and spec.package only) per runtime package
// dependency of `project` (type "vpkg", not API-only), in the project's order:
// the name is the DNS label of the resolved repository path, the package the
// resolved reference in full. Fails with "cannot resolve function dependency
// %s" (the reference as written from package and version).
Result<std::vector<apis::pkg::v1::Function>> load_function_dependencies(
    const Resolver& resolver, const apis::dev::v1alpha1::Project& project);

// Writes every image of `images` whose configured architecture is
// `architecture` into the daemon under its tag, and returns one Function per
// image written, in map order: named after the tag's repository path, its
// package "registry/repository:tag". Images of other architectures, and the
// configuration image (which names none), are passed over. Fails with "cannot
// get platform info for image %s" or "cannot push image %s to daemon" (the
// tag); images written before a failure stay in the daemon.
Result<std::vector<apis::pkg::v1::Function>> embedded_functions_to_daemon(
    const Ctx& ctx, const ImageTagMap& images, ::velmora::docker::Client& daemon,
    const std::string& architecture);

// The same with `daemon`'s architecture (get_docker_daemon_architecture).
Result<std::vector<apis::pkg::v1::Function>> embedded_functions_to_daemon(
    const Ctx& ctx, const ImageTagMap& images, ::velmora::docker::Client& daemon);

// "x86_64" as "amd64", "aarch64" as "arm64", anything else as it is.
std::string normalize_architecture(const std::string& architecture);

// The architecture of the images of `daemon` (the client of the daemon
// DOCKER_HOST names). When DOCKER_HOST is empty or a "unix://" address, the
// daemon runs on this machine and the answer is the architecture this program
// was built for ("amd64" on x86-64, "arm64" on AArch64), without asking it;
// otherwise the daemon's own, normalised. Never fails: a daemon that cannot be
// reached or asked answers "amd64".
std::string get_docker_daemon_architecture(const Ctx& ctx, ::velmora::docker::Client& daemon);
std::string get_docker_daemon_architecture(const Ctx& ctx, ::velmora::docker::Client& daemon,
                                           const ::velmora::docker::Getenv& getenv);

}  // namespace velmora::internal::project
