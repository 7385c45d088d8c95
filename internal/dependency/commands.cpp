/*
 * Turns command requests into operations on a project session. add() and update_cache() open a
 * session, take its dependency manager and run one manager call under the printer's spinners.
 * clean_cache() also opens a session but uses just its project and file system, and never asks for
 * the manager. Errors from opening the session, from getting the manager and from the
 * spinner-wrapped calls pass through redacted() on their way out.
 */
#include "internal/dependency/commands.h"

#include <filesystem>

#include "internal/dependency/cache_dir.h"
#include "internal/dependency/redact.h"
#include "internal/project/session/session.h"

namespace velmora::internal::dependency {
namespace {

namespace dev = apis::dev::v1alpha1;

Result<void> redacted(Result<void> r) {
  if (r) return r;
  return std::unexpected(redact_error(std::move(r).error()));
}

// Taking the result by value lets `return r` move it out, which the unique_ptr of open_session()
// needs because it cannot be copied.
template <class T>
Result<T> redacted(Result<T> r) {
  if (r) return r;
  return std::unexpected(redact_error(std::move(r).error()));
}

namespace session = project::session;

// The cache directory of `options` overwrites the one in `session_options`, so callers fill in
// just the other fields, as update_cache() does with git_auth.
Result<std::unique_ptr<session::Session>> open_session(runenv::Environment& env,
                                                       const CommandOptions& options,
                                                       session::Options session_options = {}) {
  session_options.cache_dir = options.cache_dir;
  return redacted(session::open(env, options.project_file, std::move(session_options)));
}

// Hands out a plain pointer obtained from the session, so callers keep the session in a local for
// as long as they use the manager.
Result<Manager*> manager_of(session::Session& s) { return redacted(s.dependencies()); }

}  // namespace

Result<Dependency> build_dependency(const AddRequest& request) {
  const std::string& p = request.package;
  auto no_api_only = [&]() -> Result<void> {
    if (request.api_only) {
      return fail(Code::kInvalidArgument, "--api-only is only valid for vpkg dependencies");
    }
    return {};
  };
  Dependency dep;
  // The order of the branches decides: "k8s:" wins even when a git ref is set. Position 4 is just
  // past the prefix, so "k8s:v1.33.0" gives "v1.33.0".
  if (p.starts_with("k8s:")) {
    std::string version = p.substr(4);
    if (version.empty()) {
      return fail(Code::kInvalidArgument, "k8s version is required (e.g., k8s:v1.33.0)");
    }
    if (auto ok = no_api_only(); !ok) return std::unexpected(ok.error());
    dep.type = dev::kDependencyTypeK8s;
    dep.k8s = dev::K8sDependency{.version = std::move(version)};
    return dep;
  }
  // A ref is what marks a git repository, and it is tested before the URL scheme: an https URL
  // with a ref is cloned, the same URL without one is fetched as a file over HTTP.
  if (!request.git_ref.empty()) {
    if (p.empty()) {
      return fail(Code::kInvalidArgument,
                  "repository URL is required for git-based CRD dependencies");
    }
    if (auto ok = no_api_only(); !ok) return std::unexpected(ok.error());
    dep.type = dev::kDependencyTypeCRD;
    dep.git = dev::GitDependency{.repository = p, .ref = request.git_ref, .path = request.git_path};
    return dep;
  }
  if (p.starts_with("http://") || p.starts_with("https://")) {
    if (auto ok = no_api_only(); !ok) return std::unexpected(ok.error());
    dep.type = dev::kDependencyTypeCRD;
    dep.http = dev::HTTPDependency{.url = p};
    return dep;
  }
  dev::VpkgDependency vpkg{.api_only = request.api_only};
  // The parse serves just to recognise a digest reference. Anything else, a failed parse included,
  // is split as text below, so a version constraint after the colon is kept as written.
  auto ref = oci::Reference::parse(p, {.strict = true});
  if (ref && ref->is_digest()) {
    vpkg.package = ref->repository_name();
    vpkg.version = ref->digest->to_string();
  } else {
    // The last colon counts: "reg:5000/a/b:v1" splits into "reg:5000/a/b" and "v1", while in
    // "reg:5000/a/b" a slash follows the colon, so the whole string is the package and the version
    // becomes ">=v0.0.0".
    const std::size_t colon = p.rfind(':');
    // A colon followed by a path is a registry's port, not a version.
    if (colon == std::string::npos || p.find('/', colon) != std::string::npos) {
      vpkg.package = p;
      vpkg.version = ">=v0.0.0";
    } else {
      vpkg.package = p.substr(0, colon);
      vpkg.version = p.substr(colon + 1);
    }
  }
  dep.type = dev::kDependencyTypeVpkg;
  dep.vpkg = std::move(vpkg);
  return dep;
}

Result<void> add(runenv::Environment& env, const CommandOptions& options, const AddRequest& request,
                 log::Logger& logger, terminal::SpinnerPrinter& printer) {
  auto opened = open_session(env, options);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto manager = manager_of(**opened);
  if (!manager) return std::unexpected(std::move(manager).error());
  // The request is examined after the session and manager are ready, so a project that cannot be
  // opened is reported ahead of a bad package argument.
  auto dep = build_dependency(request);
  if (!dep) return std::unexpected(std::move(dep).error());
  const std::string description = get_source_description(*dep);
  logger.debug("Adding dependency", {{"dependency", description}});
  return redacted(printer.wrap_with_success_spinner(
      "Adding " + description, [&] { return (*manager)->add_dependency(env.ctx(), *dep); }));
}

Result<void> update_cache(runenv::Environment& env, const CommandOptions& options,
                          const std::string& git_username, const std::string& git_token,
                          log::Logger& logger, terminal::SpinnerPrinter& printer) {
  session::Options session_options;
  // The token alone decides: a username without one is ignored and git_auth stays unset.
  if (!git_token.empty()) {
    session_options.git_auth = std::make_shared<git::HTTPSAuthProvider>(git_username, git_token);
  }
  auto opened = open_session(env, options, std::move(session_options));
  if (!opened) return std::unexpected(std::move(opened).error());
  auto manager = manager_of(**opened);
  if (!manager) return std::unexpected(std::move(manager).error());
  logger.debug("Updating all dependencies");
  return redacted(printer.wrap_async_with_success_spinners(
      [&](async::EventChannel events) { return (*manager)->refresh_all(env.ctx(), events); }));
}

Result<void> clean_cache(runenv::Environment& env, const CommandOptions& options,
                         bool keep_packages, const std::string& home, const std::string& cwd,
                         std::ostream& out) {
  auto opened = open_session(env, options);
  if (!opened) return std::unexpected(std::move(opened).error());
  // Schemas go first. If this fails the package cache is not touched; if the package step fails,
  // the schemas are already gone and the closing message is not printed.
  if (auto cleaned = clean_schemas((*opened)->project(), (*opened)->project_fs()); !cleaned) {
    return cleaned;
  }
  if (!keep_packages) {
    // The package cache is named by an operating system path, so it needs a file system of its own
    // instead of the session's project_fs().
    auto os = fs::new_os_filesystem();
    const std::string dir = options.cache_dir.empty() ? default_cache_dir() : options.cache_dir;
    if (auto removed = clean_packages(dir, *os, home, cwd); !removed) return removed;
  }
  out << "Schema cache cleaned\n";
  return {};
}

}  // namespace velmora::internal::dependency
