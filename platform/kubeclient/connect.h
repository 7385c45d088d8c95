#pragma once

// Connecting: the client of a kubeconfig context over the network, its
// transport chain built once: authentication → rate limit → logging → curl.

#include <functional>
#include <memory>

#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/http/http.h"
#include "platform/kubeclient/client.h"
#include "platform/kubeclient/kubeconfig.h"
#include "platform/log/logger.h"
#include "platform/proc/proc.h"

namespace velmora::kubeclient {

struct ClientOptions {
  // Debug lines per request (never headers or bodies); null logs nothing.
  std::shared_ptr<log::Logger> logger;
  // Talk through this transport instead of the network (tests); borrowed.
  http::Transport* transport = nullptr;
  // Runs exec credential plugins (the run's); borrowed. Null: a connection
  // whose kubeconfig names a plugin fails "getting credentials: exec:
  // executable CMD: no process runner given for credential plugins".
  proc::Runner* runner = nullptr;
  // Reads token files; null: the operating system's. Borrowed.
  const fs::FileSystem* fs = nullptr;
  // Hears of each group version whose discovery failed, once (the groups that
  // answered are used all the same); empty: the line goes to standard error
  // after "Warning: ".
  DiscoveryWarning warn;
};

// Adds the credentials of `config` to every request: a bearer token (or one
// read from its file, read again after a minute), basic auth, or the token an
// exec plugin prints (run without a shell, cached until it expires, run again
// after a 401). Credentials never appear in errors.
std::unique_ptr<http::Transport> new_auth_transport(std::unique_ptr<http::Transport> next,
                                                    const RestConfig& config,
                                                    const ClientOptions& options);

// The transport chain of `config`: authentication, the rate limit of its qps
// and burst, logging and the network (or options.transport).
Result<std::unique_ptr<http::Transport>> new_transport(const RestConfig& config,
                                                       const ClientOptions& options);

// A client over the chain, with cached discovery and a deferred REST mapper.
Result<std::unique_ptr<Client>> new_client(const RestConfig& config,
                                           const ClientOptions& options = {});

// Makes the client of a kubeconfig's connection: new_client in a test, the run
// environment's kube_client in the tool.
using ClientMaker = std::function<Result<std::unique_ptr<Client>>(const RestConfig&)>;
// Makes the transport chain of a connection, for requests no client makes:
// new_transport in a test, the run environment's kube_transport in the tool.
using TransportMaker = std::function<Result<std::unique_ptr<http::Transport>>(const RestConfig&)>;

// A client over a transport the caller keeps (borrowed), against `host`.
std::unique_ptr<Client> new_client_over(http::Transport& transport, std::string host);

}  // namespace velmora::kubeclient
