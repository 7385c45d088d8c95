#pragma once

// The tool's named completion predictors: files and directories, and the
// cluster's namespaces, contexts, resource types and object names. Cluster
// predictors fail silently (no candidates, nothing on standard error) and each
// request is bounded by a short time-out, so an unreachable server never holds
// up the shell.

#include <chrono>
#include <memory>
#include <string>

#include "internal/runenv/environment.h"
#include "platform/complete/complete.h"
#include "platform/errors/error.h"
#include "platform/kubeclient/client.h"
#include "platform/kubeclient/kubeconfig.h"

namespace velmora::cmd::completion {

inline constexpr std::chrono::seconds kClusterTimeout{3};

// Name -> predictor, the ten the command tree's "predictor" tags may name.
// Cluster clients come from `env` and their requests run under its context
// (borrowed: it outlives the predictors).
complete::Predictors predictors(runenv::Environment& env);

struct Connection {
  std::unique_ptr<kubeclient::Client> client;
  kubeclient::ClientConfig config;
};
// A client of `env` from the default kubeconfig loading rules with `overrides`.
Result<Connection> kubernetes_client(runenv::Environment& env,
                                     const kubeclient::Overrides& overrides);
// The same without overrides.
Result<Connection> kubernetes_clientset(runenv::Environment& env);

// The context the line names with "--context" or "-c" (the word after the
// first such word); a flag that is the last word gives none.
kubeclient::Overrides parse_config_override(const complete::Args& args);
// The namespace the line names with "--namespace" or "-n", or empty.
std::string parse_namespace_override(const complete::Args& args);

}  // namespace velmora::cmd::completion
