#pragma once

// What the stand-in does beyond storing objects, switched on by a test: faults
// injected per verb and resource, a package manager that answers an applied
// Configuration with a revision and a lock entry, and a workload controller
// that reports Deployments as rolled out. Internal to the stand-in.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/value.h"
#include "platform/kubeclient/store.h"

namespace velmora::standin {

// An answer given instead of serving requests of one verb ("get", "list",
// "watch", "create", "update", "patch", "apply", "delete") on one resource
// (plural; empty: every resource).
struct Injection {
  std::string verb;
  std::string resource;
  int code = 500;
  std::string reason = "InternalError";
  std::string message = "injected";
  int times = -1;  // requests it answers before it is used up; -1: every one
};

// The package manager's answers; switching it on installs the system's kinds
// (test/standin/kinds). A Configuration written gets a
// ConfigurationRevision named after it and its package's digest-free hash, its
// status.currentRevision, and an entry in the Lock "lock" with the
// dependencies listed here for its source repository; each dependency gets an
// entry and a revision of its own. Revisions turn healthy after `healthy_after`.
struct PackageManager {
  struct Dependency {
    std::string package;      // repository
    std::string constraints;  // as the dependency states it
    std::string type = "Provider";
    std::string version = "v1.0.0";  // what the lock resolved
  };
  std::map<std::string, std::vector<Dependency>> dependencies;
  std::chrono::milliseconds healthy_after{0};
};

// The resources served: the store's built-in ones, with the RBAC kinds, jobs,
// stateful sets and daemon sets that charts install.
std::vector<kubeclient::APIGroupResources> standin_resources();

class Behaviours {
 public:
  explicit Behaviours(kubeclient::Store& store);
  ~Behaviours();

  void inject(Injection injection);
  // The injected answer for a request, as (code, Status body), using one up.
  std::optional<std::pair<int, std::string>> injected(const std::string& verb,
                                                      const std::string& resource);

  void enable_package_manager(PackageManager pm);
  void enable_workloads(std::chrono::milliseconds ready_after);

  // Called after every successful write with the object as stored.
  void written(const kubeclient::APIResource& r, const json::Value& object);

 private:
  void later(std::chrono::milliseconds after, std::function<void()> action);
  void reconcile_configuration(const json::Value& configuration);
  void loop(std::stop_token stop);

  kubeclient::Store& store_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<Injection> injections_;
  std::optional<PackageManager> package_manager_;
  std::optional<std::chrono::milliseconds> workloads_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> pending_;
  std::jthread thread_;
};

}  // namespace velmora::standin
