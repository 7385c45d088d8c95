/*
 * Answers the Docker client interface from two vectors, containers_ and networks_, and records
 * what was asked. A supported method first calls enter, which logs the request, lets the `before`
 * hook fail it and checks the context; a method that touches the stored state then takes mu_
 * itself. The two creating methods release the lock before they call the `after` hook, so an error
 * from that hook leaves the new object in place. Operations the fake does not support return
 * kUnimplemented without going through enter, so they do not appear in requests().
 */
#include "platform/docker/fake.h"

#include <algorithm>

namespace velmora::docker {

std::vector<std::string> FakeDocker::requests() const {
  // Returns a copy made under the lock, so a test can go through it while other threads keep
  // making requests. The other three accessors work the same way.
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeDocker::Container> FakeDocker::containers() const {
  std::lock_guard lock(mu_);
  return containers_;
}

std::vector<FakeDocker::Network> FakeDocker::networks() const {
  std::lock_guard lock(mu_);
  return networks_;
}

std::vector<std::string> FakeDocker::pull_auths() const {
  std::lock_guard lock(mu_);
  return pull_auths_;
}

void FakeDocker::set_state(const std::string& id, std::string state, std::int64_t exit_code,
                           std::string logs) {
  std::lock_guard lock(mu_);
  // An unknown id or name is ignored without an error. For a known one all three values are
  // overwritten, so a call that leaves out the exit code and logs resets them to 0 and empty.
  if (Container* c = find(id)) {
    c->state = std::move(state);
    c->exit_code = exit_code;
    c->logs = std::move(logs);
  }
}

std::optional<Error> FakeDocker::enter(const std::string& request, const Ctx& ctx) {
  {
    // The lock covers just the recording. The mutex is not recursive, so a `before` hook that
    // calls requests() or set_state() would deadlock if it were still held.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  if (before) {
    // Runs ahead of the context checks, so the hook's error wins over a cancelled or expired
    // context. The request is already recorded by now, whether or not it goes through.
    if (auto e = before(request, ctx)) return e;
  }
  if (ctx.cancelled()) return Error(Code::kCancelled, "context canceled");
  if (ctx.expired()) return Error(Code::kDeadlineExceeded, "context deadline exceeded");
  return std::nullopt;
}

// The caller must hold mu_. The pointer leads into containers_, so adding or erasing a container
// can make it dangle, and it must not outlive the lock. Ids match in full, not by prefix, and an
// unnamed container is not found by an empty name.
FakeDocker::Container* FakeDocker::find(std::string_view id_or_name) {
  for (Container& c : containers_) {
    if (c.id == id_or_name || (!c.create.name.empty() && c.create.name == id_or_name)) return &c;
  }
  return nullptr;
}

namespace {

Error not_found(std::string_view what) {
  return Error(Code::kNotFound,
               "Error response from daemon: No such container: " + std::string(what));
}

// The id of every image, as the daemon names an image by its config digest.
constexpr std::string_view kImageId = "sha256:fake";

Error unimplemented(const char* what) {
  return Error(Code::kUnimplemented, std::string(what) + ": not in the fake");
}

// Whether `labels` hold every "key=value" (or "key") of the label filter.
bool labelled(const std::map<std::string, std::string>& labels, const Filters& filters) {
  // Reads the "label" filter and no other key, so a filter by "id" or "name" does not narrow a
  // list. Without a "label" entry everything matches.
  auto it = filters.find("label");
  if (it == filters.end()) return true;
  for (const std::string& want : it->second) {
    // Splits at the first '=': "a=b=c" asks for the key "a" with the value "b=c". A bare "a" has
    // no '=', so substr takes the whole text as the key and the value is not compared.
    const auto eq = want.find('=');
    const std::string key = want.substr(0, eq);
    auto got = labels.find(key);
    // The wanted labels are joined by "and", so the first one that is absent or differs rejects
    // the object.
    if (got == labels.end()) return false;
    if (eq != std::string::npos && got->second != want.substr(eq + 1)) return false;
  }
  return true;
}

}  // namespace

Result<Ping> FakeDocker::ping(const Ctx& ctx) {
  if (auto e = enter("ping", ctx)) return std::unexpected(*e);
  return Ping{.api_version = "1.43", .os_type = "linux"};
}
Result<Version> FakeDocker::version(const Ctx& ctx) {
  if (auto e = enter("version", ctx)) return std::unexpected(*e);
  return Version{.version = "fake", .api_version = "1.43", .min_api_version = "1.24"};
}
Result<Info> FakeDocker::info(const Ctx& ctx) {
  if (auto e = enter("info", ctx)) return std::unexpected(*e);
  return Info{.architecture = "x86_64", .os_type = "linux"};
}
Result<std::string> FakeDocker::api_version(const Ctx& ctx) {
  if (auto e = enter("api_version", ctx)) return std::unexpected(*e);
  return std::string("1.43");
}
Result<ImageInspect> FakeDocker::image_inspect(const Ctx& ctx, std::string_view ref) {
  if (auto e = enter("image_inspect " + std::string(ref), ctx)) return std::unexpected(*e);
  // Finds any reference, pulled or not, and gives it the same id that container_inspect reports as
  // a container's image.
  return ImageInspect{.id = std::string(kImageId)};
}
Result<void> FakeDocker::image_save(const Ctx&, const std::vector<std::string>&, io::Writer&) {
  return std::unexpected(unimplemented("image_save"));
}
Result<std::vector<std::string>> FakeDocker::image_load(const Ctx&, std::string) {
  return std::unexpected(unimplemented("image_load"));
}
Result<std::string> FakeDocker::image_import(const Ctx&, std::string, const ImportOptions&) {
  return std::unexpected(unimplemented("image_import"));
}
Result<void> FakeDocker::image_pull(const Ctx& ctx, std::string_view ref,
                                    std::string_view registry_auth, io::Writer&) {
  if (auto e = enter("image_pull " + std::string(ref), ctx)) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  // Reached after enter has let the request through, so a pull failed by the hook or the context
  // leaves a line in requests_ but no entry here. The progress writer gets nothing.
  pull_auths_.emplace_back(registry_auth);
  return {};
}

Result<std::string> FakeDocker::container_create(const Ctx& ctx, const ContainerCreate& create) {
  if (auto e = enter("container_create " + create.name, ctx)) return std::unexpected(*e);
  std::string id;
  {
    std::lock_guard lock(mu_);
    // The check and the insertion share one lock, so two threads cannot both take the name. An
    // unnamed container skips the check, and a conflict returns before next_ is advanced.
    if (!create.name.empty() && find(create.name)) {
      return fail(Code::kAlreadyExists,
                  "Error response from daemon: Conflict. The container name \"/" + create.name +
                      "\" is already in use by container \"" + find(create.name)->id +
                      "\". You have to remove (or rename) that container to be able to "
                      "reuse that name.");
    }
    const std::string n = std::to_string(++next_);
    // Pads the id to 64 characters, the length of a real one: the first is "c", "1" and 62 zeros.
    // The counter is shared with the networks and does not go back, so an id is not given out
    // again after a removal.
    id = "c" + n + std::string(63 - n.size(), '0');
    containers_.push_back({.id = id, .create = create});
  }
  // The container is already stored and the lock released, so the hook may look at containers(). A
  // caller that gets the hook's error has to cope with a container that exists although its
  // creation seemed to fail.
  if (after) {
    if (auto e = after("container_create " + create.name)) return std::unexpected(*e);
  }
  return id;
}

Result<void> FakeDocker::container_start(const Ctx& ctx, std::string_view id) {
  if (auto e = enter("container_start " + std::string(id), ctx)) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  Container* c = find(id);
  if (!c) return std::unexpected(not_found(id));
  c->state = "running";  // a created or an exited container runs (again)
  return {};
}

Result<void> FakeDocker::container_stop(const Ctx& ctx, std::string_view id, int) {
  if (auto e = enter("container_stop " + std::string(id), ctx)) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  Container* c = find(id);
  if (!c) return std::unexpected(not_found(id));
  // What runs as the first process of a container gets no default handling
  // of the stop signal, so it is killed when the grace period ends.
  if (c->state == "running") c->exit_code = 137;
  // A container that was not running keeps its exit code, so stopping it twice still reports 137,
  // and a code given through set_state is not overwritten.
  c->state = "exited";
  return {};
}

Result<void> FakeDocker::container_remove(const Ctx& ctx, std::string_view id,
                                          const RemoveOptions&) {
  if (auto e = enter("container_remove " + std::string(id), ctx)) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  Container* c = find(id);
  if (!c) return std::unexpected(not_found(id));
  // `c` points into the vector that erase_if shifts, so the predicate needs its own copy of the
  // id. Comparing through `c` could read another container's id halfway through.
  const std::string gone = c->id;
  std::erase_if(containers_, [&](const Container& x) { return x.id == gone; });
  return {};
}

Result<WaitResult> FakeDocker::container_wait(const Ctx& ctx, std::string_view id, WaitCondition) {
  if (auto e = enter("container_wait " + std::string(id), ctx)) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  Container* c = find(id);
  if (!c) return std::unexpected(not_found(id));
  // Returns at once with the stored exit code, whatever the state and the wait condition. A test
  // that wants a certain code sets it with set_state before the wait.
  return WaitResult{.status_code = c->exit_code};
}

Result<ContainerInspect> FakeDocker::container_inspect(const Ctx& ctx, std::string_view id) {
  if (auto e = enter("container_inspect " + std::string(id), ctx)) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  Container* c = find(id);
  if (!c) return std::unexpected(not_found(id));
  ContainerInspect out{
      .id = c->id,
      .name = "/" + (c->create.name.empty() ? c->id.substr(0, 12) : c->create.name),
      .image = std::string(kImageId),
      .state = {.status = c->state, .running = c->state == "running", .exit_code = c->exit_code}};
  // Published ports get a port of the daemon's choosing; the container is on
  // the networks it was created on.
  if (c->create.host_config) {
    // Each binding reports the same published_port, whatever host port the binding asked for, so a
    // test can predict the address.
    for (const PortBinding& p : c->create.host_config->port_bindings) {
      out.ports.push_back(
          {.container_port = p.container_port, .host_ip = p.host_ip, .host_port = published_port});
    }
  }
  // The networks come from the endpoints given at creation; a later network_connect does not add
  // to them.
  for (const auto& [network, endpoint] : c->create.endpoints) out.networks.push_back(network);
  return out;
}

Result<std::vector<ContainerSummary>> FakeDocker::container_list(const Ctx& ctx,
                                                                 const ContainerList& list) {
  if (auto e = enter("container_list", ctx)) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  std::vector<ContainerSummary> out;
  for (const Container& c : containers_) {
    // Without `all` just the running containers are listed, so a created one stays out until
    // container_start or set_state changes its state.
    if (!list.all && c.state != "running") continue;
    if (!labelled(c.create.config.labels, list.filters)) continue;
    out.push_back({.id = c.id,
                   .names = {"/" + c.create.name},
                   .image = c.create.config.image,
                   .state = c.state});
  }
  return out;
}

Result<void> FakeDocker::container_logs(const Ctx& ctx, std::string_view id, const LogOptions&,
                                        io::Writer& out) {
  if (auto e = enter("container_logs " + std::string(id), ctx)) return std::unexpected(*e);
  std::string logs;
  {
    std::lock_guard lock(mu_);
    Container* c = find(id);
    if (!c) return std::unexpected(not_found(id));
    // Copied so that the write happens after the lock is released: a slow writer does not hold up
    // other requests, and one that calls back into the fake does not deadlock.
    logs = c->logs;
  }
  return out.write(logs);
}

Result<std::unique_ptr<Attachment>> FakeDocker::container_attach(const Ctx&, std::string_view,
                                                                 const AttachOptions&) {
  return std::unexpected(unimplemented("container_attach"));
}
Result<void> FakeDocker::copy_to_container(const Ctx& ctx, std::string_view id, std::string_view,
                                           io::Reader& tar, const CopyToOptions&) {
  if (auto e = enter("copy_to_container " + std::string(id), ctx)) return std::unexpected(*e);
  // As a daemon does, the archive is read to its end; what it holds is not kept.
  return io::drain(tar);
}
Result<void> FakeDocker::copy_from_container(const Ctx&, std::string_view, std::string_view,
                                             io::Writer&) {
  return std::unexpected(unimplemented("copy_from_container"));
}

Result<std::string> FakeDocker::network_create(const Ctx& ctx, const NetworkCreate& create) {
  if (auto e = enter("network_create " + create.name, ctx)) return std::unexpected(*e);
  std::string id;
  {
    std::lock_guard lock(mu_);
    // Takes its number from the same counter as the containers: after one container has been
    // created, the first network is "n2".
    id = "n" + std::to_string(++next_);
    networks_.push_back({.id = id, .create = create});
  }
  if (after) {
    if (auto e = after("network_create " + create.name)) return std::unexpected(*e);
  }
  return id;
}

Result<void> FakeDocker::network_remove(const Ctx& ctx, std::string_view id) {
  if (auto e = enter("network_remove " + std::string(id), ctx)) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  const auto before_size = networks_.size();
  std::erase_if(networks_, [&](const Network& n) { return n.id == id || n.create.name == id; });
  // erase_if matched nothing when the size is unchanged, which is how an unknown id or name is
  // told from a removal.
  if (networks_.size() == before_size) {
    return fail(Code::kNotFound,
                "Error response from daemon: network " + std::string(id) + " not found");
  }
  return {};
}

Result<std::vector<NetworkSummary>> FakeDocker::network_list(const Ctx& ctx,
                                                             const Filters& filters) {
  if (auto e = enter("network_list", ctx)) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  std::vector<NetworkSummary> out;
  for (const Network& n : networks_) {
    if (labelled(n.create.labels, filters)) out.push_back({.id = n.id, .name = n.create.name});
  }
  return out;
}

Result<void> FakeDocker::network_connect(const Ctx& ctx, std::string_view network, std::string_view,
                                         const EndpointSettings&) {
  if (auto e = enter("network_connect " + std::string(network), ctx)) return std::unexpected(*e);
  // Records the request under the network's name or id and changes nothing else.
  return {};
}

}  // namespace velmora::docker
