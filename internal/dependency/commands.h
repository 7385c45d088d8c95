#pragma once

// The work of the `dependency` commands: each opens a project session over the
// project named by its project-file flag and runs one operation of the
// session's dependency manager, reporting progress through the printer it is
// given. Every line they print or return leaves out user information written
// into URLs.

#include <ostream>
#include <string>
#include <vector>

#include "internal/dependency/manager.h"
#include "internal/runenv/environment.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/log/logger.h"

namespace velmora::internal::dependency {

// What `dependency add` is given: its argument and flags.
struct AddRequest {
  // A package reference, "k8s:" and a version, a git repository or an
  // http(s) URL.
  std::string package;
  bool api_only = false;
  std::string git_ref;
  std::string git_path;
};

// The dependency `request` describes. Fails with "k8s version is required
// (e.g., k8s:v1.33.0)", "--api-only is only valid for vpkg dependencies" and
// "repository URL is required for git-based CRD dependencies".
Result<Dependency> build_dependency(const AddRequest& request);

struct CommandOptions {
  std::string project_file = "velmora-project.yaml";
  std::string cache_dir;  // empty: default_cache_dir()
};

// `dependency add`: generates the dependency's bindings inside one progress
// step "Adding <description>" and records it in the project file.
Result<void> add(runenv::Environment& env, const CommandOptions& options, const AddRequest& request,
                 log::Logger& logger, terminal::SpinnerPrinter& printer);

// `dependency update-cache`: re-resolves and regenerates every dependency at
// once, one progress line each. A non-empty `git_token` authenticates git
// clones with `git_username` and the token; otherwise they are anonymous.
Result<void> update_cache(runenv::Environment& env, const CommandOptions& options,
                          const std::string& git_username, const std::string& git_token,
                          log::Logger& logger, terminal::SpinnerPrinter& printer);

// `dependency clean-cache`: removes the schemas directory and, unless
// `keep_packages`, the package cache (clean_packages() with `home` and `cwd`),
// then prints "Schema cache cleaned" on `out`. Neither the package client nor
// a Docker client is made.
Result<void> clean_cache(runenv::Environment& env, const CommandOptions& options,
                         bool keep_packages, const std::string& home, const std::string& cwd,
                         std::ostream& out);

}  // namespace velmora::internal::dependency
