#include "internal/project/controlplane/cluster.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "internal/containers/docker.h"
#include "platform/ctx/cleanup.h"
#include "platform/fs/filesystem.h"
#include "platform/fs/output.h"
#include "platform/gofmt/duration.h"
#include "platform/io/io.h"
#include "platform/json/value.h"
#include "platform/tar/tar.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/reader.h"

namespace velmora::project::controlplane {
namespace {

namespace dockerapi = ::velmora::docker;
using errors::Code;

constexpr std::string_view kApiServerPort = "6443/tcp";
constexpr std::string_view kAdminConf = "/etc/kubernetes/admin.conf";

bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool alnum(char c) { return label_char(c) && c != '-'; }

Error context_error(const Ctx& ctx) {
  return ctx.cancelled() ? Error(Code::kCancelled, "context canceled")
                         : Error(Code::kDeadlineExceeded, "context deadline exceeded");
}

std::string cluster_filter(const std::string& name) {
  return std::string(kClusterLabel) + "=" + name;
}

// The archive holding /kind/config.yaml, for the copy into a new node.
Result<std::string> config_archive(const std::string& config) {
  std::string out;
  io::StringWriter sink(out);
  tar::Writer w(sink);
  if (auto r = w.write_header({.name = "kind/", .mode = 0755, .type = tar::kTypeDirectory}); !r)
    return std::unexpected(r.error());
  if (auto r = w.write_header({.name = "kind/config.yaml",
                               .mode = 0644,
                               .size = static_cast<std::int64_t>(config.size())});
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = w.write(config); !r) return std::unexpected(r.error());
  if (auto r = w.close(); !r) return std::unexpected(r.error());
  return out;
}

// The host port the node's API server is published on.
Result<std::string> api_server_address(const Ctx& ctx, dockerapi::Client& client,
                                       const std::string& id) {
  auto inspect = client.container_inspect(ctx, id);
  if (!inspect) return wrap(std::move(inspect).error(), "failed to inspect node container");
  for (const auto& p : inspect->ports) {
    if (p.container_port == kApiServerPort && !p.host_port.empty()) {
      return "https://127.0.0.1:" + p.host_port;
    }
  }
  return fail(Code::kFailedPrecondition,
              "node container " + inspect->name + " publishes no API server port");
}

std::string container_logs(const Ctx& ctx, dockerapi::Client& client, const std::string& id) {
  std::string out;
  io::StringWriter sink(out);
  (void)client.container_logs(ctx, id, {}, sink);
  // The stream is multiplexed: keep the printable text only.
  std::string text;
  for (char c : out) {
    if (c == '\n' || c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)) text += c;
  }
  return text;
}

// The content of one regular file of a container.
Result<std::string> read_container_file(const Ctx& ctx, dockerapi::Client& client,
                                        const std::string& id, std::string_view path) {
  std::string archive;
  io::StringWriter sink(archive);
  if (auto r = client.copy_from_container(ctx, id, path, sink); !r)
    return std::unexpected(std::move(r).error());
  auto in = io::view_reader(archive);
  auto files = tar::read_files(*in, 1 << 20);
  if (!files) return std::unexpected(std::move(files).error());
  if (files->empty()) return fail(Code::kNotFound, std::string(path) + " is not a file");
  return std::move(files->front().content);
}

// Waits until the node has written its kubeconfig and returns it.
// The kubeconfig the node writes once it is ready, waited for at most `timeout`.
// The Docker calls run under the command's own `ctx`: a node that is not ready in
// time fails as such, not as a daemon call cut off by the wait.
Result<std::string> wait_for_admin_conf(const Ctx& ctx, dockerapi::Client& client,
                                        const std::string& id, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The logs are read for the message also when `ctx` is what ended the wait.
  auto logs = [&] { return container_logs(cleanup_ctx(ctx), client, id); };
  for (;;) {
    auto inspect = client.container_inspect(ctx, id);
    if (!inspect) return wrap(std::move(inspect).error(), "failed to inspect node container");
    if (!inspect->state.running) {
      return fail(Code::kFailedPrecondition, "node container exited with status " +
                                                 std::to_string(inspect->state.exit_code) +
                                                 ", logs: " + logs());
    }
    if (auto text = read_container_file(ctx, client, id, kAdminConf); text && !text->empty())
      return *text;
    if (ctx.expired() || ctx.cancelled()) {
      return std::unexpected(
          Error::wrap(context_error(ctx), "node did not write its kubeconfig; logs: " + logs()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(Code::kDeadlineExceeded, "node did not become ready within " +
                                               gofmt::format_duration(timeout) +
                                               " (it wrote no kubeconfig); logs: " + logs());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

Result<std::string> ensure_network(const Ctx& ctx, dockerapi::Client& client) {
  auto id = internal::containers::get_network_id_by_name(ctx, client, kClusterNetwork);
  if (!id) return std::unexpected(std::move(id).error());
  if (*id) return **id;
  auto made = client.network_create(ctx, {.name = std::string(kClusterNetwork)});
  if (!made) return wrap(std::move(made).error(), "failed to create network \"kind\"");
  return *made;
}

json::Value* named_entry(json::Value& list) {
  if (!list.is_array() || list.as_array().size() != 1) return nullptr;
  json::Value& e = list.as_array()[0];
  return e.is_object() ? &e : nullptr;
}

}  // namespace

Result<std::string> control_plane_name(std::string_view given) {
  std::string name(given.empty() ? kDefaultClusterName : given);
  if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
  auto bad = [&](std::string why) {
    return fail(Code::kInvalidArgument,
                "invalid control plane name \"" + std::string(given) + "\": " + why);
  };
  for (char c : name) {
    if (!label_char(c)) return bad("only lower-case letters, digits and '-' are allowed");
  }
  if (!alnum(name.front()) || !alnum(name.back()))
    return bad("must start and end with a letter or digit");
  return name;
}

std::string node_container_name(std::string_view cluster) {
  return std::string(cluster) + "-control-plane";
}

std::string kind_cluster_config() {
  json::Object doc{
      {"kind", "Cluster"},
      {"apiVersion", "kind.x-k8s.io/v1alpha4"},
      {"nodes", json::Array{json::Object{{"role", "control-plane"}}}},
      {"containerdConfigPatches", json::Array{"[plugins.\"io.containerd.grpc.v1.cri\".registry]"
                                              "\nconfig_path = \"/etc/containerd/certs.d\"\n"}},
  };
  auto text = yaml::emit(json::Value(std::move(doc)));
  return text ? *text : std::string();
}

Result<std::vector<std::string>> ClusterManager::list(const Ctx& ctx) const {
  auto listed = docker_.container_list(
      ctx, {.all = true, .filters = {{"label", {std::string(kClusterLabel)}}}});
  if (!listed) return wrap(std::move(listed).error(), "failed to list nodes");
  std::set<std::string> names;
  for (const auto& c : *listed) {
    const json::Value* labels = c.raw.find("Labels");
    const json::Value* v = labels ? labels->find(kClusterLabel) : nullptr;
    if (v && v->is_string()) names.insert(v->as_string());
  }
  return std::vector<std::string>(names.begin(), names.end());
}

Result<void> ClusterManager::create(const Ctx& ctx, const std::string& name,
                                    const std::string& config,
                                    const std::string& kubeconfig_path) const {
  auto& c = docker_;
  if (auto present = c.image_inspect(ctx, settings_.node_image); !present) {
    std::string progress;
    io::StringWriter sink(progress);
    if (auto pulled = c.image_pull(ctx, settings_.node_image, "", sink); !pulled) {
      return wrap(std::move(pulled).error(),
                  "failed to pull node image \"" + settings_.node_image + "\"");
    }
  }
  auto network = ensure_network(ctx, c);
  if (!network) return std::unexpected(std::move(network).error());

  const std::string node = node_container_name(name);
  dockerapi::ContainerCreate create{.name = node};
  create.config.image = settings_.node_image;
  create.config.labels = {{std::string(kClusterLabel), name},
                          {std::string(kRoleLabel), "control-plane"}};
  create.config.exposed_ports = {std::string(kApiServerPort)};
  create.host_config = dockerapi::HostConfig{
      .port_bindings = {{.container_port = std::string(kApiServerPort),
                         .host_ip = "127.0.0.1",
                         .host_port = ""}},
      .network_mode = std::string(kClusterNetwork),
      .privileged = settings_.privileged,
  };
  create.endpoints = {{std::string(kClusterNetwork), {.aliases = {node}}}};
  if (owner_ == nullptr)
    return fail(Code::kFailedPrecondition, "no run owner for the node's clean-up");
  auto id = c.container_create(ctx, create);
  if (!id) return wrap(std::move(id).error(), "failed to create node container");
  // From here on a failure leaves no half-made node behind.
  runenv::Owner::Scope half_made(*owner_);
  half_made.add("container " + node, [&c, id = *id](const Ctx& u) -> Result<void> {
    auto removed = c.container_remove(u, id, {.force = true, .volumes = true});
    if (!removed && removed.error().code() == Code::kNotFound) return {};
    return removed;
  });
  auto archive = config_archive(config);
  if (!archive) return std::unexpected(std::move(archive).error());
  if (auto r = c.copy_to_container(ctx, *id, "/", *io::view_reader(*archive), {}); !r) {
    return wrap(std::move(r).error(), "failed to copy cluster configuration into node");
  }
  if (auto r = c.container_start(ctx, *id); !r) {
    return wrap(std::move(r).error(), "failed to start node container");
  }
  auto admin = wait_for_admin_conf(ctx, c, *id, settings_.ready_timeout);
  if (!admin) return std::unexpected(std::move(admin).error());
  auto server = api_server_address(ctx, c, *id);
  if (!server) return std::unexpected(std::move(server).error());
  auto external = externalize_kubeconfig(*admin, name, *server);
  if (!external) return std::unexpected(std::move(external).error());
  if (auto w = fs::write_output_file(kubeconfig_path, *external, 0600); !w) {
    return std::unexpected(std::move(w).error());
  }
  half_made.keep();
  return {};
}

Result<std::string> ClusterManager::external_kubeconfig(const Ctx& ctx,
                                                        const std::string& name) const {
  auto id = internal::containers::get_container_id_by_name(
      ctx, docker_, "^/" + node_container_name(name) + "$", false);
  if (!id) return std::unexpected(std::move(id).error());
  if (!*id) return fail(Code::kNotFound, "node " + node_container_name(name) + " is not running");
  auto admin = read_container_file(ctx, docker_, **id, kAdminConf);
  if (!admin) return wrap(std::move(admin).error(), "failed to read the node's kubeconfig");
  auto server = api_server_address(ctx, docker_, **id);
  if (!server) return std::unexpected(std::move(server).error());
  return externalize_kubeconfig(*admin, name, *server);
}

Result<void> ClusterManager::remove(const Ctx& ctx, const std::string& name) const {
  auto listed =
      docker_.container_list(ctx, {.all = true, .filters = {{"label", {cluster_filter(name)}}}});
  if (!listed) return wrap(std::move(listed).error(), "failed to list nodes");
  for (const auto& node : *listed) {
    if (auto r = docker_.container_remove(ctx, node.id, {.force = true, .volumes = true}); !r) {
      return wrap(std::move(r).error(), "failed to remove node container");
    }
  }
  return {};
}

Result<std::string> externalize_kubeconfig(std::string_view admin_conf, const std::string& name,
                                           const std::string& server) {
  auto doc = yaml::parse(admin_conf);
  if (!doc) return wrap(std::move(doc).error(), "invalid node kubeconfig");
  if (!doc->is_object())
    return fail(Code::kInvalidArgument, "invalid node kubeconfig: not a mapping");
  auto& o = doc->as_object();
  const std::string id = "kind-" + name;
  json::Value* cluster = o.find("clusters") ? named_entry(*o.find("clusters")) : nullptr;
  json::Value* user = o.find("users") ? named_entry(*o.find("users")) : nullptr;
  json::Value* context = o.find("contexts") ? named_entry(*o.find("contexts")) : nullptr;
  if (!cluster || !user || !context) {
    return fail(Code::kInvalidArgument,
                "invalid node kubeconfig: want exactly one cluster, user and context");
  }
  cluster->as_object().set("name", id);
  json::Value* settings = cluster->as_object().find("cluster");
  if (!settings || !settings->is_object())
    return fail(Code::kInvalidArgument, "invalid node kubeconfig: cluster without settings");
  settings->as_object().set("server", server);
  user->as_object().set("name", id);
  context->as_object().set("name", id);
  json::Value* ref = context->as_object().find("context");
  if (!ref || !ref->is_object())
    return fail(Code::kInvalidArgument, "invalid node kubeconfig: context without settings");
  ref->as_object().set("cluster", id);
  ref->as_object().set("user", id);
  o.set("current-context", id);
  return yaml::emit(*doc);
}

}  // namespace velmora::project::controlplane
