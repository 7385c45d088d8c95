#pragma once

// A project built and installed on a local development control plane, and
// that control plane torn down again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/project/controlplane/devcp.h"
#include "internal/project/session/session.h"
#include "internal/runenv/environment.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/docker/client.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::internal::project::run {

// How to run a project.
struct Options {
  std::string project_file = "velmora-project.yaml";  // as given
  std::string repository;                             // replaces the project's repository when set
  std::uint64_t max_concurrency = 8;                  // of the session the project is built with
  std::string cache_dir;           // of packages, for that session; empty: the default
  std::string control_plane_name;  // empty: "velmora-" and the project's name
  std::string velmora_version;
  std::string registry_dir;
  bool cluster_admin = true;
  std::chrono::nanoseconds timeout = std::chrono::minutes(5);  // of the installation; 0: none
};

// The resources applied around the installation, as read before the run.
struct Inputs {
  std::vector<std::string> init_raw;  // JSON, one per YAML document
  std::vector<std::string> extra_raw;
};

// Builds the project with the builder of `session` beside setting up its
// control plane through the session's run environment, loads the packages
// into the control plane, applies the init resources, installs the
// Configuration, applies the extra resources and points the user's kubeconfig
// at the control plane; what to do next goes to `out`.
Result<void> run_project(const Options& options, session::Session& session, Inputs inputs,
                         std::ostream& out, log::Logger& logger, terminal::SpinnerPrinter& printer);

// How to stop one.
struct StopOptions {
  // Names the control plane when no name is given.
  std::string project_file = "velmora-project.yaml";
  std::string control_plane_name;
  std::string registry_dir;
};

// Tears the control plane down and says so on `out`. Without a name and
// outside a project fails with "this is not a project directory; use
// --control-plane-name to specify the control plane name".
Result<void> stop_project(const StopOptions& options, std::ostream& out, runenv::Environment& env,
                          log::Logger& logger, terminal::SpinnerPrinter& printer);

// The images and servers the control plane is made from: the defaults, each
// replaced by its environment variable when set (VELMORA_DEVCP_NODE_IMAGE,
// VELMORA_DEVCP_REGISTRY_IMAGE, VELMORA_DEVCP_HELPER_IMAGE,
// VELMORA_DEVCP_CHART_REPOSITORY, and VELMORA_DEVCP_NODE_PRIVILEGED=false for
// a node image that needs no privileges), reached through the clients of
// `env` (its registry transport for the chart repository: fails as that
// does). `env` and `lasting` are borrowed.
Result<::velmora::project::controlplane::Settings> control_plane_settings(
    runenv::Environment& env, ::velmora::docker::Client& lasting);

}  // namespace velmora::internal::project::run
