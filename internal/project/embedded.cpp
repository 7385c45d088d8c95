/*
 * Builds Function objects from two sources: a project's package dependencies, which a resolver
 * turns into exact references, and freshly built images, which are loaded into a Docker daemon.
 * Both paths end in the same helper, so names are derived alike. The daemon path first settles
 * which architecture to load, from DOCKER_HOST or from the daemon itself, and skips images built
 * for others. Nothing is shared between calls; the resolver, daemon client and environment lookup
 * come from the caller.
 */
#include "internal/project/embedded.h"

#include <cstdlib>

#include "apis/pkg/v1/register.h"
#include "internal/dependency/manager.h"
#include "pkg/vpkg/names.h"
#include "platform/io/io.h"
#include "platform/oci/tarball/tarball.h"

namespace velmora::internal::project {
namespace {

namespace dev = apis::dev::v1alpha1;

// The name comes from the repository path alone, so "fns/function-patch" becomes
// "fns-function-patch". Packages with the same path in two registries therefore get the same name.
apis::pkg::v1::Function function_named(const std::string& repository_path,
                                       std::string package) {
  apis::pkg::v1::Function fn;
  fn.metadata.name = velmora::vpkg::to_dns_label(repository_path);
  fn.spec.package_spec.package = std::move(package);
  return fn;
}

// The architecture a daemon on this machine runs.
constexpr std::string_view kLocalArchitecture =
#if defined(__aarch64__)
    "arm64";
#else
    "amd64";
#endif

}  // namespace

// The first reference that fails to resolve ends the call, and the functions gathered before it
// are dropped.
Result<std::vector<apis::pkg::v1::Function>> load_function_dependencies(
    const Resolver& resolver, const dev::Project& project) {
  std::vector<apis::pkg::v1::Function> out;
  for (const dev::Dependency& dep : project.spec.dependencies) {
    // Providers and Configurations are runtime dependencies of the package,
    // but only a function can run in a render pipeline.
    if (dep.type != dev::kDependencyTypeVpkg || !dep.vpkg || dep.vpkg->api_only ||
        dep.vpkg->kind != apis::pkg::v1::kFunctionKind) {
      continue;
    }
    const std::string text = dependency::package_reference(*dep.vpkg);
    auto resolved = resolver(text);
    if (!resolved) {
      return wrap(std::move(resolved).error(), "cannot resolve function dependency " + text);
    }
    out.push_back(function_named(resolved->repository, resolved->to_string()));
  }
  return out;
}

Result<std::vector<apis::pkg::v1::Function>> embedded_functions_to_daemon(
    const Ctx& ctx, const ImageTagMap& images, ::velmora::docker::Client& daemon,
    const std::string& architecture) {
  std::vector<apis::pkg::v1::Function> out;
  for (const auto& [tag, image] : images) {
    const std::string name = tag.to_string();
    auto cfg = oci::config_file(*image);
    if (!cfg) return wrap(std::move(cfg).error(), "cannot get platform info for image " + name);
    // An exact string comparison: a caller must pass "amd64", not "x86_64", or no amd64 image
    // matches.
    if (cfg->architecture != architecture) continue;
    // The daemon takes images as an image archive naming the tag.
    std::string archive;
    io::StringWriter writer(archive);
    auto written = oci::tarball::write({{.image = image, .tags = {tag}}}, writer);
    // The load runs when the archive was written in full. The lambda reduces its answer to a plain
    // success or failure, so both steps share the error message below.
    if (written) written = [&]() -> Result<void> {
      auto loaded = daemon.image_load(ctx, std::move(archive));
      if (!loaded) return std::unexpected(std::move(loaded).error());
      return {};
    }();
    if (!written) {
      return wrap(std::move(written).error(), "cannot push image " + name + " to daemon");
    }
    out.push_back(function_named(tag.repository, tag.repository_name() + ":" + tag.tag));
  }
  return out;
}

Result<std::vector<apis::pkg::v1::Function>> embedded_functions_to_daemon(
    const Ctx& ctx, const ImageTagMap& images, ::velmora::docker::Client& daemon) {
  return embedded_functions_to_daemon(ctx, images, daemon,
                                      get_docker_daemon_architecture(ctx, daemon));
}

std::string normalize_architecture(const std::string& architecture) {
  if (architecture == "x86_64") return "amd64";
  if (architecture == "aarch64") return "arm64";
  return architecture;
}

std::string get_docker_daemon_architecture(const Ctx& ctx, ::velmora::docker::Client& daemon,
                                           const ::velmora::docker::Getenv& getenv) {
  const std::string host = getenv("DOCKER_HOST").value_or("");
  // Both cases return before the daemon is contacted, so a stopped local daemon does not change
  // the answer.
  if (host.empty() || host.starts_with("unix://")) return std::string(kLocalArchitecture);
  auto info = daemon.info(ctx);
  if (!info) return "amd64";
  // Daemons may report the kernel's machine name: "x86_64" has to become "amd64" to equal the
  // architecture in an image's configuration.
  return normalize_architecture(info->architecture);
}

std::string get_docker_daemon_architecture(const Ctx& ctx, ::velmora::docker::Client& daemon) {
  return get_docker_daemon_architecture(ctx, daemon,
                                        [](std::string_view name) -> std::optional<std::string> {
                                          // A string_view need not end in a null byte, which
                                          // getenv requires, hence the copy. An unset variable
                                          // stays distinct from an empty one here, though the
                                          // overload above treats them alike.
                                          const char* v = std::getenv(std::string(name).c_str());
                                          if (!v) return std::nullopt;
                                          return std::string(v);
                                        });
}

}  // namespace velmora::internal::project
