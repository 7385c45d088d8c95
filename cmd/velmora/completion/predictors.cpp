/*
 * Builds the table of named predictors that offer candidates for the word being typed. Those for
 * namespaces, resource types and object names load the kubeconfig with the context named on the
 * line, get a client from the run's environment and query the server under a time-out. The context
 * predictor reads just the kubeconfig and sends no request. A failure at any of these steps
 * becomes an empty list, so the shell shows no candidates instead of an error.
 */
#include "cmd/velmora/completion/predictors.h"

#include "platform/fs/filesystem.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/resource_argument.h"

namespace velmora::cmd::completion {
namespace {

using complete::Args;
using Words = std::vector<std::string>;

// The word after the first of `flags` among all words; nullopt when there is
// none or the flag is the word being typed.
std::optional<std::string> flag_value(const Args& args,
                                      std::initializer_list<std::string_view> flags) {
  for (std::size_t i = 0; i < args.all.size(); ++i) {
    for (std::string_view f : flags) {
      if (args.all[i] != f) continue;
      // The following word may itself be the one being typed, so `-c ""` returns an empty string,
      // not nullopt.
      if (i + 1 < args.all.size()) return args.all[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A cluster request's context: the run's, bounded by kClusterTimeout.
Ctx bounded(runenv::Environment& env) { return env.owner().with_timeout(kClusterTimeout); }

Words namespaces(runenv::Environment& env, const Args& args) {
  // The context named on the line counts here as for the other cluster predictors.
  auto conn = kubernetes_client(env, parse_config_override(args));
  if (!conn) return {};
  auto names = kubeclient::list_namespace_names(bounded(env), *conn->client);
  return names ? *names : Words{};
}

Words contexts(const Args&) {
  auto fs = fs::new_os_filesystem();
  auto config = kubeclient::load(*fs, kubeclient::default_loading_rules());
  if (!config) return {};
  Words out;
  for (const auto& c : config->contexts) out.push_back(c.name);
  return out;
}

Words resource_types(runenv::Environment& env, const Args& args) {
  auto conn = kubernetes_client(env, parse_config_override(args));
  if (!conn) return {};
  auto resources = kubeclient::server_preferred_resources(bounded(env), conn->client->discovery());
  if (!resources) return {};
  Words out;
  // Gives "deployments.v1.apps" for a grouped type and "pods.v1" for a core one, whose group is
  // empty. Without a version the bare name is used.
  for (const auto& r : *resources) {
    if (!r.group.empty() && !r.version.empty()) {
      out.push_back(r.name + "." + r.version + "." + r.group);
    } else if (!r.version.empty()) {
      out.push_back(r.name + "." + r.version);
    } else {
      out.push_back(r.name);
    }
  }
  return out;
}

Words resource_names(runenv::Environment& env, const Args& args) {
  auto conn = kubernetes_client(env, parse_config_override(args));
  if (!conn) return {};
  // One context serves both the type lookup and the list, so together they share a single
  // time-out.
  Ctx ctx = bounded(env);
  // The type must be the word directly before the one being typed; for "deploy" followed by an
  // empty word it is "deploy".
  auto mapping = kubeclient::mapping_for(ctx, conn->client->rest_mapper(), args.last_completed);
  if (!mapping) return {};
  std::string ns = parse_namespace_override(args);
  // The namespace on the line wins, then the one of the chosen context, then "default".
  if (ns.empty()) ns = conn->config.namespace_;
  if (ns.empty()) ns = "default";
  // An empty namespace is passed for a kind that is not namespaced, whatever the line or the
  // context says.
  auto list = conn->client->list(ctx, mapping->gvk, {.namespace_ = mapping->namespaced ? ns : ""});
  if (!list) return {};
  Words out;
  for (const auto& o : list->items) out.push_back(o.get_name());
  return out;
}

}  // namespace

// Building the table contacts no server: the cluster entries capture `env` by reference and
// connect when called.
complete::Predictors predictors(runenv::Environment& env) {
  using complete::any_of;
  using complete::directories;
  using complete::files;
  auto yaml = any_of({files("*.yml"), files("*.yaml")});
  return {
      {"file", files("*")},
      {"vpkg_file", files("*.vpkg")},
      {"yaml_file", yaml},
      {"directory", directories()},
      {"file_or_directory", any_of({files("*"), directories()})},
      {"yaml_file_or_directory", any_of({yaml, directories()})},
      {"namespace", [&env](const Args& a) { return namespaces(env, a); }},
      {"context", contexts},
      {"k8s_resource", [&env](const Args& a) { return resource_types(env, a); }},
      {"k8s_resource_name", [&env](const Args& a) { return resource_names(env, a); }},
  };
}

Result<Connection> kubernetes_client(runenv::Environment& env,
                                     const kubeclient::Overrides& overrides) {
  auto fs = fs::new_os_filesystem();
  auto config = kubeclient::load_client_config(*fs, kubeclient::default_loading_rules(), overrides);
  if (!config) return std::unexpected(std::move(config).error());
  auto client = env.kube_client(config->rest);
  if (!client) return std::unexpected(std::move(client).error());
  // The config is moved last because making the client still reads config->rest.
  return Connection{.client = std::move(*client), .config = std::move(*config)};
}

Result<Connection> kubernetes_clientset(runenv::Environment& env) {
  return kubernetes_client(env, {});
}

kubeclient::Overrides parse_config_override(const complete::Args& args) {
  kubeclient::Overrides o;
  if (auto c = flag_value(args, {"--context", "-c"})) o.context = *c;
  return o;
}

// An absent flag and an empty word after it both give "", so resource_names falls back in the same
// way.
std::string parse_namespace_override(const complete::Args& args) {
  return flag_value(args, {"--namespace", "-n"}).value_or("");
}

}  // namespace velmora::cmd::completion
