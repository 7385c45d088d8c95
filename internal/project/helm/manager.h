#pragma once

// The chart manager: which chart version a release has in a cluster, and the
// install of a chart, pinned or the newest, from a chart repository through a
// per-user cache of archives. It reaches the cluster through a REST
// configuration of its own, so the cluster need not be in the user's
// kubeconfig. Used by one task at a time.

#include <chrono>
#include <memory>
#include <string>

#include "internal/project/helm/chart.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/http/http.h"
#include "platform/json/value.h"
#include "platform/kubeclient/client.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/kubeconfig.h"
#include "platform/log/logger.h"

namespace velmora::project::helm {

struct ManagerOptions {
  // Whether an install waits until what it installed is ready.
  bool wait = false;
  // Null: nothing is logged.
  std::shared_ptr<log::Logger> logger;
  // The home directory the cache lives under; empty: $HOME.
  std::string home;
  // The chart repository's transport (the run's, which verifies certificates);
  // borrowed, required.
  http::Transport* chart_transport = nullptr;
  // Makes the cluster client of the REST configuration (the run's
  // kube_client); required.
  kubeclient::ClientMaker kube;
  // Makes the transport the cluster's version is asked through (the run's
  // kube_transport); required.
  kubeclient::TransportMaker kube_transport;
};

class Manager {
 public:
  // A manager for the release `chart_name` in `ns`, installing from `repo_url`.
  // The cache directory (home/.cache/velmora/charts) is made, mode 0755, when
  // missing. Fails with the cause when there is no home directory, the cache
  // cannot be made, or the cluster client or transport cannot be made; a
  // required option missing fails with kInvalidArgument ("no chart repository
  // transport given for the chart manager", "no cluster client maker ...",
  // "no cluster transport maker ...").
  static Result<std::unique_ptr<Manager>> create(const kubeclient::RestConfig& rest,
                                                 const std::string& chart_name,
                                                 const std::string& repo_url, const std::string& ns,
                                                 ManagerOptions options = {});

  // The chart version of the installed release. Fails with "could not
  // identify installed release for NAME in namespace NS" around the cause
  // (kNotFound "release: not found" when there is none), or "could not
  // identify current version" for a record without chart metadata.
  Result<std::string> get_current_version(const Ctx& ctx);

  // Installs the chart at `version` (empty: the newest, pre-releases
  // included) with `values`, unless a release exists ("chart already
  // installed with version V"). A pinned version comes from the cache when
  // its archive is there, without asking the repository; the newest is always
  // pulled. Fails with "could not verify that chart is not already
  // installed", "could not pull chart", ..., or the install's error.
  Result<void> install(const Ctx& ctx, const std::string& version, const json::Value& values);

  // The chart at `version` (empty: the newest), pulled as install does.
  Result<Chart> pull_and_load(const Ctx& ctx, const std::string& version);

  const std::string& cache_dir() const { return cache_dir_; }

 private:
  Manager() = default;
  Result<void> install_chart(const Ctx& ctx, const Chart& chart, const json::Value& values);

  std::string repo_url_, chart_name_, release_name_, namespace_, cache_dir_;
  bool wait_ = false;
  std::shared_ptr<log::Logger> log_;
  kubeclient::RestConfig rest_;
  std::unique_ptr<kubeclient::Client> client_;
  std::unique_ptr<http::Transport> kube_transport_;
  http::Transport* chart_transport_ = nullptr;
};

}  // namespace velmora::project::helm
