#pragma once

// A stand-in for the Kubernetes API server, for tests: the REST API over HTTPS
// on 127.0.0.1 with a certificate authority made at start. Discovery (aggregated
// and per-version), namespaced and cluster-scoped resources, CRDs that add
// resources, get/list/watch/create/update/patch/apply/delete, status
// subresources, resourceVersion conflicts, selectors, pages and the metrics API,
// all from one in-memory store. Clients authenticate with the client
// certificate or a bearer token.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/kubeclient/client.h"
#include "platform/kubeclient/kubeconfig.h"
#include "platform/kubeclient/store.h"
#include "test/standin/apiserver/behaviours.h"
#include "test/standin/apiserver/certs.h"

namespace velmora::standin {

struct Options {
  int port = 0;  // 0: a free port
  // Listens on every interface instead of 127.0.0.1 only: for the server
  // inside a test container, reached through a port the daemon publishes.
  bool all_interfaces = false;
  std::vector<std::string> tokens = {"standin-token"};
  std::vector<std::string> forbidden_tokens;  // authenticated, but every request is refused
  // Resources every user is refused (403), as "group/plural" ("/secrets" for
  // the core group): what a cluster's access rules do to one kind.
  std::vector<std::string> forbidden_resources;
  // Discovery answers the aggregated document to clients that ask for it; off,
  // only the per-group-version lists of older servers.
  bool aggregated_discovery = true;
};

// What the server does instead of answering, to test clients' handling of faults.
enum class Fault {
  kNone,
  kStatus500,      // every API request answers 500 with a Status
  kHang,           // requests are read and never answered
  kCloseMidWatch,  // watches send their first events, then drop the connection mid-event
};

enum class Auth { kCertificate, kToken };

class Server {
 public:
  // Listens on 127.0.0.1 and serves until destroyed.
  static Result<std::unique_ptr<Server>> start(Options options = {});
  virtual ~Server() = default;

  virtual int port() const = 0;
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port()); }
  virtual const Certs& certs() const = 0;
  virtual kubeclient::Store& store() = 0;
  virtual void set_fault(Fault fault) = 0;
  // The number of requests served, and of connections accepted, so far.
  virtual int requests() const = 0;
  virtual int connections() const = 0;

  // Behaviours a test switches on (behaviours.h): a fault for one verb and
  // resource, the package manager's answers to Configurations, Deployments
  // that report themselves rolled out after a while.
  virtual void inject(Injection injection) = 0;
  virtual void enable_package_manager(PackageManager pm) = 0;
  virtual void enable_workloads(std::chrono::milliseconds ready_after) = 0;
  // Makes one group version ("metrics.k8s.io/v1beta1", "v1" for the core group)
  // unavailable, as an aggregated server that is down makes it: its list of
  // resources and its requests answer 503 "service unavailable", and the
  // aggregated discovery document marks it stale with no resources.
  virtual void fail_discovery(std::string group_version) = 0;
  // Leaves one group version out of discovery (its list of resources answers
  // 404, the aggregated document and the list of groups omit it) while its
  // resources are still served, as a server whose discovery lags behind.
  virtual void hide_from_discovery(std::string group_version) = 0;
  // Ends every open watch, and every watch started from now on 200 ms after it
  // started (its first events sent), with an ERROR event holding a 410 Expired
  // Status ("too old resource version"), as the server does when a watch falls
  // too far behind; the stream then ends. `expire_watches(false)` stops that
  // for new watches.
  virtual void expire_watches(bool on = true) = 0;

  // A kubeconfig for this server with one context, "standin", and the given
  // credentials; `ns` becomes the context's namespace when not empty.
  std::string kubeconfig(Auth auth, const std::string& ns = "") const;
  // The connection settings of that kubeconfig, for clients made in the test.
  Result<kubeclient::RestConfig> rest_config(Auth auth) const;
};

// A server of a test's own with a client of it: started with `options`, its
// kubeconfig with certificate credentials written to `kubeconfig_path`, and
// the client's request budget set to `qps` and `burst` where they are not 0.
struct ServerWithClient {
  std::unique_ptr<Server> server;
  std::unique_ptr<kubeclient::Client> client;
};
Result<ServerWithClient> start_with_client(const std::string& kubeconfig_path, float qps = 0,
                                           int burst = 0, Options options = {});

// Seeds `n` ConfigMaps named cm-00000... in `ns` (creating the namespace).
Result<void> seed_config_maps(kubeclient::Store& store, const std::string& ns, int n);

}  // namespace velmora::standin
