#pragma once

// The work of the `dependency` commands: each opens the project named by its
// project-file flag, builds a dependency manager over it and runs one
// operation, reporting progress through the printer it is given. Every line
// they print or return leaves out user information written into URLs.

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

// A project opened for one command: the filesystem rooted at the project
// file's directory, the file's base name there, and the project with defaults.
struct OpenedProject {
  std::shared_ptr<fs::FileSystem> fs;
  std::string file_name;
  Project project;
};

// Makes `project_file` absolute and parses it; the parser's errors as they are.
Result<OpenedProject> open_project(const std::string& project_file);

// `flag` (the flag or VELMORA_VPKG_CACHE), or default_cache_dir() when empty.
std::string cache_dir_or_default(const std::string& flag);

// The schema runner of the run: containers through the run's Docker client.
Result<std::shared_ptr<schemas::runner::SchemaRunner>> schema_runner(runenv::Environment& env,
                                                                     const Project& project);

// The run's network clients as manager options: the package client over the
// registries (the run's transport and the user's credentials), caching in
// `cache_dir` with the project's imageConfigs, a resolver over it, and the
// run's transport for URL and Kubernetes sources. The client's errors as they
// are.
Result<std::vector<ManagerOption>> package_options(runenv::Environment& env, const Project& project,
                                                   const std::string& cache_dir);

struct CommandOptions {
  std::string project_file = "velmora-project.yaml";
  std::string cache_dir;  // empty: default_cache_dir()
  // Added after the command's own manager options (test seams).
  std::vector<ManagerOption> manager_options;
};

// `dependency add`: generates the dependency's bindings inside one progress
// step "Adding <description>" and records it in the project file.
Result<void> add(runenv::Environment& env, const CommandOptions& options, const AddRequest& request, log::Logger& logger,
                 terminal::SpinnerPrinter& printer);

// `dependency update-cache`: re-resolves and regenerates every dependency at
// once, one progress line each. A non-empty `git_token` authenticates git
// clones with `git_username` and the token; otherwise they are anonymous.
Result<void> update_cache(runenv::Environment& env, const CommandOptions& options, const std::string& git_username,
                          const std::string& git_token, log::Logger& logger,
                          terminal::SpinnerPrinter& printer);

// `dependency clean-cache`: removes the schemas directory and, unless
// `keep_packages`, the package cache (clean_packages() with `home` and `cwd`),
// then prints "Schema cache cleaned" on `out`.
Result<void> clean_cache(const CommandOptions& options, bool keep_packages,
                         const std::string& home, const std::string& cwd, std::ostream& out);

}  // namespace velmora::internal::dependency
