#include "internal/render/runtime.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/ctx/cleanup.h"
#include "platform/ctx/sleep.h"
#include "platform/docker/stream.h"
#include "platform/gofmt/quote.h"
#include "platform/io/base64.h"
#include "platform/json/encode.h"
#include "platform/oci/reference.h"
#include "platform/proc/proc.h"

namespace velmora::render {
namespace {

using gofmt::quote;

// An annotation's value; absent and empty both read as not set.
std::string annotation(const Function& f, std::string_view key) {
  const std::string* v = f.metadata.annotations.find(key);
  return v ? *v : std::string();
}

Error unsupported(std::string_view key, std::string_view value, std::string_view what) {
  return Error(Code::kInvalidArgument, "unsupported " + quote(key) + " annotation value " +
                                           quote(value) + " (unknown " + std::string(what) + ")");
}

void debug(log::Logger* log, std::string_view message, std::initializer_list<log::Field> pairs) {
  if (log) log->debug(message, pairs);
}

// host ":" port, with a host that holds ":" (IPv6) in square brackets.
std::string join_host_port(std::string_view host, std::string_view port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::string(port);
}

std::string without_slash(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  return std::string(name);
}

// Reads a pull's progress into nothing.
class Discard final : public io::Writer {
 public:
  Result<void> write(std::string_view) override { return {}; }
};

// The registry authentication of a pull of `image`, as the Engine API takes
// it: base64 of the JSON credentials, "auth" always present.
Result<std::string> pull_auth(const Ctx& ctx, const oci::remote::Keychain* keychain,
                              std::string_view image) {
  auto ref = oci::Reference::parse(image);
  if (!ref) {
    return fail(Code::kInvalidArgument, "Image is not a valid reference " + std::string(image));
  }
  if (!keychain)
    return fail(Code::kFailedPrecondition, "no registry credentials given for the render");
  auto cred = keychain->resolve(ctx, ref->registry);
  if (!cred) return wrap(std::move(cred).error(), "Cannot resolve auth for " + ref->registry);
  json::Object doc;
  if (!cred->username.empty()) doc.append("username", cred->username);
  if (!cred->password.empty()) doc.append("password", cred->password);
  doc.append("auth", io::base64_encode(cred->username + ":" + cred->password));
  if (!cred->identity_token.empty()) doc.append("identitytoken", cred->identity_token);
  if (!cred->registry_token.empty()) doc.append("registrytoken", cred->registry_token);
  auto text = json::encode(json::Value(std::move(doc)));
  if (!text)
    return wrap(std::move(text).error(), "Cannot marshal auth config for " + ref->registry);
  return io::base64_encode(*text);
}

// The name by which other containers of the network reach the container: its
// own name when the daemon serves it there (as DNS name or alias); a daemon
// that serves only aliases to clients of older API versions lists the
// container's short ID among them, and that is used instead.
std::string network_host(const docker::ContainerInspect& inspect, const std::string& network,
                         const std::string& name) {
  const json::Value* endpoint = inspect.raw.find("NetworkSettings");
  for (const char* key : {"Networks", network.c_str()}) {
    endpoint = endpoint && endpoint->is_object() ? endpoint->as_object().find(key) : nullptr;
  }
  if (!endpoint || !endpoint->is_object()) return name;
  std::string fallback;
  for (const char* key : {"DNSNames", "Aliases"}) {
    const json::Value* names = endpoint->as_object().find(key);
    if (!names || !names->is_array()) continue;
    for (const json::Value& n : names->as_array()) {
      if (!n.is_string()) continue;
      if (n.as_string() == name) return name;
      if (fallback.empty()) fallback = n.as_string();
    }
  }
  return fallback.empty() ? name : fallback;
}

// How long a start waits for a function container to serve; one still running
// and not serving by then is taken as started (its network may not be
// reachable from this host).
constexpr auto kFunctionStartWait = std::chrono::seconds(10);
// How long one probe of a function's address waits for it.
constexpr auto kProbeWait = std::chrono::milliseconds(200);
// The pause between two looks at a starting container.
constexpr auto kStartPoll = std::chrono::milliseconds(25);
// The last lines of a failed function container's log a start failure quotes.
constexpr std::size_t kFailedLogLines = 20;

// An HTTP/2 client's connection preface and an empty SETTINGS frame.
constexpr std::string_view kHttp2Preface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0",
                                         33};

// Whether a function serves at "host:port" ("[v6]:port") within `wait`: a
// connection stands and the server answers a client's HTTP/2 preface, as a
// gRPC server does with its own settings. A connection alone proves nothing:
// Docker's port proxy takes connections for a published port whether or not
// the container's process listens (or still runs), and closes them again
// when it cannot reach the process.
bool serves(const std::string& address, std::chrono::milliseconds wait) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  const auto until = std::chrono::steady_clock::now() + wait;
  auto ready = [&until](int fd, short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) == 1 && (p.revents & events) != 0;
  };
  bool ok = false;
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    const bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ||
                           (errno == EINPROGRESS && ready(fd, POLLOUT) &&
                            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0);
    char answer = 0;
    ok = connected &&
         ::send(fd, kHttp2Preface.data(), kHttp2Preface.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(kHttp2Preface.size()) &&
         ready(fd, POLLIN) && ::recv(fd, &answer, 1, 0) == 1;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

// The last `n` lines of `text`.
std::string last_lines(std::string_view text, std::size_t n) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::size_t at = text.size();
  for (std::size_t seen = 0; at > 0; --at) {
    if (text[at - 1] == '\n' && ++seen == n) break;
  }
  return std::string(text.substr(at));
}

// The address on `network` a host-side probe reaches the container at, or empty.
std::string network_address(const docker::ContainerInspect& inspect, const std::string& network) {
  const json::Value* endpoint = inspect.raw.find("NetworkSettings");
  for (const char* key : {"Networks", network.c_str(), "IPAddress"}) {
    endpoint = endpoint && endpoint->is_object() ? endpoint->as_object().find(key) : nullptr;
  }
  if (!endpoint || !endpoint->is_string() || endpoint->as_string().empty()) return {};
  return endpoint->as_string() + ":" + std::string(kFunctionPort);
}

// The Docker runtime's steps over one client.
class DockerStart {
 public:
  DockerStart(const RuntimeDocker& rt, std::shared_ptr<docker::Client> client)
      : rt_(rt), client_(std::move(client)) {}

  // The ID of the container named `rt_.name`, or empty when there is none.
  Result<std::string> find_container(const Ctx& ctx) {
    if (rt_.name.empty()) return std::string();
    auto found = client_->container_inspect(ctx, rt_.name);
    if (found) return found->id;
    if (found.error().code() == Code::kNotFound) return std::string();
    return wrap(std::move(found).error(), "cannot inspect Docker container " + quote(rt_.name));
  }

  Result<std::string> create_container(const Ctx& ctx) {
    debug(rt_.log, "Starting Docker container runtime setup", {{"image", rt_.image}});
    docker::ContainerCreate create{
        .name = rt_.name,
        .config = {.image = rt_.image,
                   .cmd = {"--insecure"},
                   .env = rt_.env,
                   .exposed_ports = {std::string(kFunctionContainerPort)}}};
    if (!rt_.network.empty()) {
      // The network is the container's own network mode too: a daemon gives a
      // container DNS names on a network (its name among them, the name by
      // which the target reaches it) only then, not for an endpoint added
      // beside the default one.
      create.host_config = docker::HostConfig{.network_mode = rt_.network};
      create.endpoints[rt_.network] = {};
      if (!rt_.name.empty()) create.endpoints[rt_.network].aliases = {rt_.name};
      debug(rt_.log, "Connecting container to Docker network", {{"network", rt_.network}});
    } else {
      create.host_config = docker::HostConfig{
          .port_bindings = {{std::string(kFunctionContainerPort), rt_.bind_address, "0"}}};
    }
    auto auth = pull_auth(ctx, rt_.keychain.get(), rt_.image);
    if (!auth) {
      if (rt_.log) {
        rt_.log->info("Cannot get pull options",
                      {{"image", rt_.image}, {"err", auth.error().text()}});
      }
      auth = std::string();
    }
    if (rt_.pull_policy == kDockerPullPolicyAlways) {
      debug(rt_.log, "Pulling image with pullPolicy: Always", {{"image", rt_.image}});
      if (auto p = pull_image(ctx, *client_, rt_.image, *auth); !p) {
        return wrap(std::move(p).error(), "cannot pull Docker image " + quote(rt_.image));
      }
    }
    debug(rt_.log, "Creating Docker container",
          {{"image", rt_.image}, {"name", rt_.name}, {"network", rt_.network}});
    auto id = client_->container_create(ctx, create);
    if (!id && id.error().code() == Code::kNotFound) {
      if (rt_.pull_policy == kDockerPullPolicyNever) {
        return fail(Code::kNotFound, "cannot create Docker container: image " + quote(rt_.image) +
                                         " not found and pull policy is " +
                                         quote(rt_.pull_policy));
      }
      debug(rt_.log, "Image not found, pulling", {{"image", rt_.image}});
      if (auto p = pull_image(ctx, *client_, rt_.image, *auth); !p) {
        return wrap(std::move(p).error(), "cannot pull Docker image " + quote(rt_.image));
      }
      id = client_->container_create(ctx, create);
    }
    if (!id) {
      if (!rt_.network.empty()) {
        return wrap(std::move(id).error(),
                    "cannot create Docker container for image " + quote(rt_.image) +
                        " on network " + quote(rt_.network) +
                        "; verify the network exists and is accessible by the Docker daemon");
      }
      return wrap(std::move(id).error(),
                  "cannot create Docker container for image " + quote(rt_.image));
    }
    return *id;
  }

  Result<std::string> start_container(const Ctx& ctx, const std::string& id) {
    if (auto s = client_->container_start(ctx, id); !s) {
      return wrap(std::move(s).error(), "cannot start Docker container");
    }
    auto inspect = client_->container_inspect(ctx, id);
    if (!inspect) return wrap(std::move(inspect).error(), "cannot inspect Docker container");
    const std::string name = without_slash(inspect->name);
    if (!rt_.network.empty()) {
      bool attached = false;
      for (const auto& n : inspect->networks) attached = attached || n == rt_.network;
      if (!attached) {
        return fail(Code::kFailedPrecondition,
                    "container " + quote(name) + " is not connected to Docker network " +
                        quote(rt_.network) + "; verify the " +
                        quote(kAnnotationKeyRuntimeDockerNetwork) +
                        " annotation value matches an existing network");
      }
      if (name.empty()) {
        return fail(Code::kInternal, "cannot determine hostname for container " + quote(id) +
                                         " on network " + quote(rt_.network));
      }
      std::string address =
          join_host_port(network_host(*inspect, rt_.network, name), kFunctionPort);
      if (auto up = await_start(ctx, id, network_address(*inspect, rt_.network)); !up) {
        return std::unexpected(std::move(up).error());
      }
      debug(rt_.log, "Function container reachable on network",
            {{"network", rt_.network}, {"address", address}});
      return address;
    }
    const docker::PortBinding* binding = nullptr;
    for (const auto& p : inspect->ports) {
      if (p.container_port == kFunctionContainerPort) {
        binding = &p;
        break;
      }
    }
    if (!binding) {
      return fail(Code::kInternal, "container " + quote(rt_.name) +
                                       " has no published binding for port " +
                                       std::string(kFunctionPort));
    }
    std::string host = rt_.target.empty() ? binding->host_ip : rt_.target;
    if (host.empty()) {
      return fail(Code::kInternal, "container " + quote(rt_.name) + " has port binding for " +
                                       std::string(kFunctionPort) + " but no host address");
    }
    std::string address = join_host_port(host, binding->host_port);
    if (auto up = await_start(
            ctx, id,
            join_host_port(binding->host_ip.empty() ? host : binding->host_ip, binding->host_port));
        !up) {
      return std::unexpected(std::move(up).error());
    }
    return address;
  }

  // Waits until the function serves at `probe` (empty: none can be tried from
  // here) or the container's state says it has stopped: a container that
  // stops at start fails the start at once with its exit status and the end
  // of its log, instead of failing the render at its deadline.
  Result<void> await_start(const Ctx& ctx, const std::string& id, const std::string& probe) {
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + kFunctionStartWait;
    for (;;) {
      auto inspect = client_->container_inspect(ctx, id);
      if (!inspect) return wrap(std::move(inspect).error(), "cannot inspect Docker container");
      if (!inspect->state.running) {
        std::string raw;
        io::StringWriter sink(raw);
        (void)client_->container_logs(ctx, id, {}, sink);
        std::string text;
        io::StringWriter both(text);
        docker::Demuxer demux(both, both);
        if (!demux.feed(raw) || !demux.finish()) text = raw;
        return fail(Code::kFailedPrecondition,
                    "function container " + quote(id.substr(0, 12)) + " exited with status " +
                        std::to_string(inspect->state.exit_code) +
                        " at start; the end of its log:\n" + last_lines(text, kFailedLogLines));
      }
      if (!probe.empty() && serves(probe, kProbeWait)) return {};
      if (ctx.cancelled() || ctx.expired() || std::chrono::steady_clock::now() >= until) return {};
      if (probe.empty() && std::chrono::steady_clock::now() + 9500ms >= until) return {};
      sleep_for(ctx, kStartPoll);
    }
  }

 private:
  const RuntimeDocker& rt_;
  std::shared_ptr<docker::Client> client_;
};

// Ends a container by its clean-up policy.
Result<void> end_container(const Ctx& ctx, docker::Client& client, const std::string& id,
                           const DockerCleanup& cleanup) {
  if (cleanup == kDockerCleanupOrphan) return {};
  // A render that was interrupted or ran out of time does not wait for its
  // functions to wind down.
  auto stopped = client.container_stop(ctx, id, ctx.no_grace ? 0 : -1);
  if (cleanup == kDockerCleanupStop) {
    if (!stopped) return wrap(std::move(stopped).error(), "cannot stop Docker container");
    return {};
  }
  if (!stopped) {
    // A container that outlived its stop is removed by force all the same,
    // under a deadline of its own; the stop's failure is still reported.
    (void)client.container_remove(cleanup_ctx(ctx), id, {.force = true, .volumes = false});
    return wrap(std::move(stopped).error(), "cannot stop Docker container");
  }
  if (auto r = client.container_remove(ctx, id, {.force = false, .volumes = false}); !r) {
    return wrap(std::move(r).error(), "cannot remove Docker container");
  }
  return {};
}

}  // namespace

Result<void> override_function_annotations(std::vector<Function>& functions,
                                           const std::vector<std::string>& overrides) {
  for (Function& f : functions) {
    auto& annotations = f.metadata.annotations.entries();
    for (const std::string& o : overrides) {
      const auto eq = o.find('=');
      if (eq == std::string::npos) {
        return fail(Code::kInvalidArgument,
                    "invalid function annotation format " + quote(o) + ", expected key=value");
      }
      annotations[o.substr(0, eq)] = o.substr(eq + 1);
    }
  }
  return {};
}

Result<DockerCleanup> get_docker_cleanup(const Function& function) {
  std::string v = annotation(function, kAnnotationKeyRuntimeDockerCleanup);
  if (v.empty()) return std::string(kDockerCleanupRemove);
  if (v == kDockerCleanupStop || v == kDockerCleanupOrphan || v == kDockerCleanupRemove) return v;
  return std::unexpected(unsupported(kAnnotationKeyRuntimeDockerCleanup, v, "cleanup policy"));
}

Result<DockerPullPolicy> get_docker_pull_policy(const Function& function) {
  std::string v = annotation(function, kAnnotationKeyRuntimeDockerPullPolicy);
  if (v.empty()) return std::string(kDockerPullPolicyIfNotPresent);
  if (v == kDockerPullPolicyNever || v == kDockerPullPolicyAlways ||
      v == kDockerPullPolicyIfNotPresent) {
    return v;
  }
  return std::unexpected(unsupported(kAnnotationKeyRuntimeDockerPullPolicy, v, "pull policy"));
}

Result<std::unique_ptr<RuntimeDocker>> get_runtime_docker(log::Logger& log,
                                                         const Function& function) {
  const std::string& fn = function.metadata.name;
  auto cleanup = get_docker_cleanup(function);
  if (!cleanup) {
    return wrap(std::move(cleanup).error(), "cannot get cleanup policy for Function " + quote(fn));
  }
  auto pull = get_docker_pull_policy(function);
  if (!pull)
    return wrap(std::move(pull).error(), "cannot get pull policy for Function " + quote(fn));
  auto rt = std::make_unique<RuntimeDocker>();
  rt->image = function.spec.package_spec.package;
  rt->cleanup = *cleanup;
  rt->pull_policy = *pull;
  rt->log = &log;
  const std::pair<std::string_view, std::string*> fields[] = {
      {kAnnotationKeyRuntimeDockerImage, &rt->image},
      {kAnnotationKeyRuntimeDockerName, &rt->name},
      {kAnnotationKeyRuntimeDockerPublishAddress, &rt->bind_address},
      {kAnnotationKeyRuntimeDockerTarget, &rt->target},
      {kAnnotationKeyRuntimeDockerNetwork, &rt->network},
  };
  for (const auto& [key, field] : fields) {
    if (std::string v = annotation(function, key); !v.empty()) *field = std::move(v);
  }
  const std::string env = annotation(function, kAnnotationKeyRuntimeDockerEnv);
  if (!env.empty()) {
    std::string_view rest = env;
    while (true) {
      const auto comma = rest.find(',');
      std::string piece(rest.substr(0, comma));
      if (piece.find('=') != std::string::npos) {
        rt->env.push_back(std::move(piece));
      } else {
        log.debug("ignoring invalid environment variable", {{"pair", piece}});
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return rt;
}

Result<std::unique_ptr<Runtime>> get_runtime(log::Logger& log, const Function& function) {
  const std::string type = annotation(function, kAnnotationKeyRuntime);
  if (type.empty() || type == kRuntimeTypeDocker) {
    auto rt = get_runtime_docker(log, function);
    if (!rt) return std::unexpected(std::move(rt).error());
    return std::unique_ptr<Runtime>(std::move(*rt));
  }
  if (type == kRuntimeTypeInProcess) return std::make_unique<RuntimeInProcess>();
  if (type == kRuntimeTypeDevelopment) {
    auto rt = std::make_unique<RuntimeDevelopment>();
    rt->function = function.metadata.name;
    rt->log = &log;
    if (std::string t = annotation(function, kAnnotationKeyRuntimeDevelopmentTarget); !t.empty()) {
      rt->target = std::move(t);
    }
    return std::unique_ptr<Runtime>(std::move(rt));
  }
  return std::unexpected(unsupported(kAnnotationKeyRuntime, type, "runtime"));
}

Result<void> pull_image(const Ctx& ctx, docker::Client& client, std::string_view image,
                        std::string_view registry_auth) {
  Discard progress;
  return client.image_pull(ctx, image, registry_auth, progress);
}

Result<RuntimeContext> RuntimeDocker::start(const Ctx& ctx) {
  // A container the run removes goes through the run's client, so that it is
  // on the run's clean-up list from its create request on; one a policy keeps
  // outlives the run.
  auto chosen = (cleanup == kDockerCleanupRemove ? clients.docker : clients.lasting).get();
  if (!chosen) {
    return wrap(std::move(chosen).error(),
                "cannot create Docker client using environment variables");
  }
  std::shared_ptr<docker::Client> client(std::shared_ptr<void>{}, *chosen);
  DockerStart steps(*this, client);
  auto id = steps.find_container(ctx);
  if (!id) return std::unexpected(std::move(id).error());
  const bool created = id->empty();
  if (created) {
    id = steps.create_container(ctx);
    if (!id) return std::unexpected(std::move(id).error());
  }
  auto reached = steps.start_container(ctx, *id);
  if (!reached) {
    if (created) {
      (void)client->container_remove(cleanup_ctx(ctx), *id, {.force = true, .volumes = false});
    } else {
      // A reused container this start got running ends as its policy says,
      // as it would after the render.
      (void)end_container(cleanup_ctx(ctx), *client, *id, cleanup);
    }
    return std::unexpected(std::move(reached).error());
  }
  return RuntimeContext{
      .target = std::move(*reached),
      .stop = [client, id = *id, cleanup = cleanup](const Ctx& c) {
        return end_container(c, *client, id, cleanup);
      }};
}

Result<RuntimeContext> RuntimeDevelopment::start(const Ctx&) {
  debug(log, "Starting development runtime. Remember to run the function manually.",
        {{"function", function}, {"target", target}});
  return RuntimeContext{.target = target,
                        .stop = [](const Ctx&) -> Result<void> { return {}; },
                        .stop_is_instant = true};
}

Result<RuntimeContext> RuntimeInProcess::start(const Ctx&) {
  return RuntimeContext{
      .target = "", .stop = [](const Ctx&) -> Result<void> { return {}; }, .stop_is_instant = true};
}

void FunctionAddresses::add(const std::string& name, RuntimeContext context) {
  addrs_[name] = context.target;
  started_.push_back({name, std::move(context)});
}

Result<void> FunctionAddresses::stop(const Ctx& ctx) {
  std::vector<std::optional<Error>> failures(started_.size());
  const auto stop_one = [&](std::size_t i) {
    if (auto r = started_[i].context.stop(ctx); !r) failures[i] = std::move(r).error();
  };
  // Runtimes that take time to end end side by side; instant stops, and a
  // single slow one, run on this thread.
  std::vector<std::size_t> slow;
  for (std::size_t i = 0; i < started_.size(); ++i) {
    if (started_[i].context.stop_is_instant) {
      stop_one(i);
    } else {
      slow.push_back(i);
    }
  }
  if (slow.size() == 1) {
    stop_one(slow.front());
  } else {
    std::vector<std::jthread> stops;
    stops.reserve(slow.size());
    for (std::size_t i : slow) stops.emplace_back(stop_one, i);
  }
  std::vector<Started> stopped = std::move(started_);
  started_.clear();
  for (std::size_t i = 0; i < stopped.size(); ++i) {
    if (failures[i]) {
      return wrap(std::move(*failures[i]), "cannot stop function " + quote(stopped[i].name) +
                                               " runtime (target " +
                                               quote(stopped[i].context.target) + ")");
    }
  }
  return {};
}

Result<FunctionAddresses> start_function_runtimes(const Ctx& ctx, log::Logger& log,
                                                  const std::vector<Function>& functions,
                                                  const Clients& clients) {
  // Every runtime is configured before any starts, so that a function whose
  // annotations are wrong fails the render with nothing started.
  std::vector<std::unique_ptr<Runtime>> runtimes;
  runtimes.reserve(functions.size());
  std::size_t containers = 0;
  for (const Function& f : functions) {
    auto rt = get_runtime(log, f);
    if (!rt) {
      return wrap(std::move(rt).error(),
                  "cannot get runtime for Function " + quote(f.metadata.name));
    }
    if (auto* in_docker = dynamic_cast<RuntimeDocker*>(rt->get())) {
      in_docker->clients = clients;
      if (clients.keychain) {
        in_docker->keychain =
            std::shared_ptr<const oci::remote::Keychain>(std::shared_ptr<void>{}, clients.keychain);
      }
      ++containers;
    }
    runtimes.push_back(std::move(*rt));
  }

  // The containers start side by side: most of a start is the daemon's and
  // the function's own. The first failure stops the starts still under way.
  std::stop_source failed;
  const std::stop_callback with_caller(ctx.stop, [&failed] { failed.request_stop(); });
  const Ctx starting{.deadline = ctx.deadline, .stop = failed.get_token()};
  std::vector<std::optional<Result<RuntimeContext>>> results(runtimes.size());
  std::mutex mu;
  std::optional<std::size_t> first_failure;
  auto start = [&](std::size_t i) {
    auto c = runtimes[i]->start(starting);
    std::lock_guard lock(mu);
    if (!c && !first_failure) {
      first_failure = i;
      failed.request_stop();
    }
    results[i] = std::move(c);
  };
  {
    std::vector<std::jthread> side_by_side;
    for (std::size_t i = 0; i < runtimes.size(); ++i) {
      if (containers > 1 && dynamic_cast<RuntimeDocker*>(runtimes[i].get())) {
        side_by_side.emplace_back(start, i);
      } else {
        start(i);
      }
    }
  }

  // In list order, so that a later function of the same name replaces an
  // earlier one's target, as one start after the other would.
  FunctionAddresses started;
  for (std::size_t i = 0; i < runtimes.size(); ++i) {
    if (*results[i]) started.add(functions[i].metadata.name, std::move(**results[i]));
  }
  if (first_failure) {
    stop_function_runtimes(ctx, log, &started);
    return wrap(std::move(*results[*first_failure]).error(),
                "cannot start Function " + quote(functions[*first_failure].metadata.name));
  }
  return started;
}

void stop_function_runtimes(const Ctx& ctx, log::Logger& log, FunctionAddresses* addresses) {
  if (!addresses || addresses->empty()) return;
  if (auto r = addresses->stop(cleanup_ctx(ctx)); !r) {
    log.info("Error stopping function runtimes", {{"error", r.error().text()}});
  }
}

std::vector<proto::render::v1alpha1::FunctionInput>& rewrite_addresses_for_docker(
    std::vector<proto::render::v1alpha1::FunctionInput>& inputs) {
  const std::string alias = std::string(kDockerHostGatewayAlias) + ":";
  for (auto& in : inputs) {
    for (std::string_view host : {"localhost:", "127.0.0.1:"}) {
      if (auto at = in.address.find(host); at != std::string::npos) {
        in.address.replace(at, host.size(), alias);
      }
    }
  }
  return inputs;
}

}  // namespace velmora::render
