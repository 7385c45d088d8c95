#include "internal/runenv/docker.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace velmora::runenv {
namespace {

using namespace std::chrono_literals;

// How long a create request may outlast the caller's context: a daemon that
// answers still tells the run the ID of what it made, and one that does not
// answer holds the run no longer.
constexpr auto kCreateGrace = 1s;

// A context that ends kCreateGrace after `caller` does, by its deadline or its
// stop.
class Outlasting {
 public:
  explicit Outlasting(const Ctx& caller) {
    if (caller.deadline) ctx_.deadline = *caller.deadline + kCreateGrace;
    ctx_.stop = stop_.get_token();
    timer_ = std::jthread([this, caller_stop = caller.stop](std::stop_token done) {
      // Before the lock: the callback runs at once when the caller has stopped.
      const std::stop_callback wake(caller_stop, [this] {
        std::lock_guard lock(mu_);
        caller_stopped_ = true;
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, done, [this] { return caller_stopped_; })) return;
      if (cv_.wait_for(lock, done, kCreateGrace, [] { return false; }) || done.stop_requested()) {
        return;
      }
      stop_.request_stop();
    });
  }
  const Ctx& ctx() const { return ctx_; }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool caller_stopped_ = false;
  std::stop_source stop_;
  Ctx ctx_;
  std::jthread timer_;  // last: it ends first
};

std::string short_id(std::string_view id) { return std::string(id.substr(0, 12)); }

class Tracking final : public docker::Client {
 public:
  Tracking(Owner& owner, docker::Client& inner, bool guarded)
      : owner_(owner), inner_(inner), guarded_(guarded) {}

  Result<docker::Ping> ping(const Ctx& c) override { return inner_.ping(c); }
  Result<docker::Version> version(const Ctx& c) override { return inner_.version(c); }
  Result<docker::Info> info(const Ctx& c) override { return inner_.info(c); }
  Result<std::string> api_version(const Ctx& c) override { return inner_.api_version(c); }
  Result<docker::ImageInspect> image_inspect(const Ctx& c, std::string_view ref) override {
    return inner_.image_inspect(c, ref);
  }
  Result<void> image_save(const Ctx& c, const std::vector<std::string>& refs,
                          io::Writer& out) override {
    return inner_.image_save(c, refs, out);
  }
  Result<std::vector<std::string>> image_load(const Ctx& c, std::string archive) override {
    return inner_.image_load(c, std::move(archive));
  }
  Result<std::string> image_import(const Ctx& c, std::string rootfs_tar,
                                   const docker::ImportOptions& options) override {
    return inner_.image_import(c, std::move(rootfs_tar), options);
  }
  Result<void> image_pull(const Ctx& c, std::string_view ref, std::string_view auth,
                          io::Writer& progress) override {
    return inner_.image_pull(c, ref, auth, progress);
  }

  Result<std::string> container_create(const Ctx& c,
                                       const docker::ContainerCreate& create) override {
    docker::ContainerCreate labelled = create;
    labelled.config.labels[kRunLabel] = owner_.run_id();
    return tracked_create(c, create.name, true,
                          [&](const Ctx& own) { return inner_.container_create(own, labelled); });
  }
  Result<void> container_start(const Ctx& c, std::string_view id) override {
    return inner_.container_start(c, id);
  }
  Result<void> container_stop(const Ctx& c, std::string_view id, int timeout_seconds) override {
    return inner_.container_stop(c, id, timeout_seconds);
  }
  Result<void> container_remove(const Ctx& c, std::string_view id,
                                const docker::RemoveOptions& options) override {
    auto removed = inner_.container_remove(c, id, options);
    if (removed || removed.error().code() == Code::kNotFound) forget(id);
    return removed;
  }
  Result<docker::WaitResult> container_wait(const Ctx& c, std::string_view id,
                                            docker::WaitCondition condition) override {
    return inner_.container_wait(c, id, condition);
  }
  Result<docker::ContainerInspect> container_inspect(const Ctx& c, std::string_view id) override {
    return inner_.container_inspect(c, id);
  }
  Result<std::vector<docker::ContainerSummary>> container_list(
      const Ctx& c, const docker::ContainerList& list) override {
    return inner_.container_list(c, list);
  }
  Result<void> container_logs(const Ctx& c, std::string_view id, const docker::LogOptions& options,
                              io::Writer& out) override {
    return inner_.container_logs(c, id, options, out);
  }
  Result<std::unique_ptr<docker::Attachment>> container_attach(
      const Ctx& c, std::string_view id, const docker::AttachOptions& options) override {
    return inner_.container_attach(c, id, options);
  }
  Result<void> copy_to_container(const Ctx& c, std::string_view id, std::string_view path,
                                 io::Reader& tar, const docker::CopyToOptions& options) override {
    return inner_.copy_to_container(c, id, path, tar, options);
  }
  Result<void> copy_from_container(const Ctx& c, std::string_view id, std::string_view path,
                                   io::Writer& out) override {
    return inner_.copy_from_container(c, id, path, out);
  }

  Result<std::string> network_create(const Ctx& c, const docker::NetworkCreate& create) override {
    docker::NetworkCreate labelled = create;
    labelled.labels[kRunLabel] = owner_.run_id();
    return tracked_create(c, create.name, false,
                          [&](const Ctx& own) { return inner_.network_create(own, labelled); });
  }
  Result<void> network_remove(const Ctx& c, std::string_view id) override {
    auto removed = inner_.network_remove(c, id);
    if (removed || removed.error().code() == Code::kNotFound) forget(id);
    return removed;
  }
  Result<std::vector<docker::NetworkSummary>> network_list(
      const Ctx& c, const docker::Filters& filters) override {
    return inner_.network_list(c, filters);
  }
  Result<void> network_connect(const Ctx& c, std::string_view network, std::string_view container,
                               const docker::EndpointSettings& settings) override {
    return inner_.network_connect(c, network, container, settings);
  }

 private:
  // A create on the clean-up list from before its request goes (by its name,
  // and the sweep by label): if the answer never comes, what the daemon made is
  // found all the same. The request outlasts the caller's context briefly, so
  // that an ended run still learns the ID of what it made.
  Result<std::string> tracked_create(const Ctx& c, const std::string& name, bool container,
                                     const std::function<Result<std::string>(const Ctx&)>& create) {
    if (c.cancelled() || c.expired()) return ended(c);
    // Before the request: should the tool be killed outright from here on, the
    // guard removes what carries the run's label.
    if (guarded_) owner_.guard_docker();
    sweep_at_end();
    const std::string kind = container ? "container " : "network ";
    const Owner::StepId step = owner_.add(
        kind + (name.empty() ? std::string("being created") : name),
        [this, name, container](const Ctx& u) -> Result<void> {
          if (name.empty()) return {};  // the sweep by label finds it
          return remove(u, name, container);
        },
        Owner::Remains::kLabelled);
    const Outlasting own(c);
    auto id = create(own.ctx());
    owner_.done(step);
    if (id) remember(*id, kind + (name.empty() ? short_id(*id) : name), container);
    return id;
  }

  static Result<std::string> ended(const Ctx& c) {
    if (c.cancelled()) return fail(Code::kCancelled, "context canceled");
    return fail(Code::kDeadlineExceeded, "context deadline exceeded");
  }

  // The first create puts the sweep by label on the list: it runs after every
  // step added later.
  void sweep_at_end() {
    if (swept_.exchange(true)) return;
    owner_.add(
        "containers and networks labelled " + std::string(kRunLabel) + "=" + owner_.run_id(),
        [this](const Ctx& u) { return remove_run(u, inner_, owner_.run_id()); },
        Owner::Remains::kLabelled);
  }

  void remember(const std::string& id, std::string what, bool container) {
    const Owner::StepId step = owner_.add(
        std::move(what), [this, id, container](const Ctx& u) { return remove(u, id, container); },
        Owner::Remains::kLabelled);
    std::lock_guard lock(mu_);
    steps_[id] = step;
  }

  // Removes a container (by force, with its volumes) or a network; one that is
  // gone already is no failure.
  Result<void> remove(const Ctx& u, const std::string& id, bool container) {
    auto removed = container ? inner_.container_remove(u, id, {.force = true, .volumes = true})
                             : inner_.network_remove(u, id);
    if (!removed && removed.error().code() == Code::kNotFound) return {};
    return removed;
  }

  void forget(std::string_view id) {
    std::lock_guard lock(mu_);
    for (auto it = steps_.begin(); it != steps_.end(); ++it) {
      // A caller may name what it removes by the full ID or by a prefix of it.
      if (it->first == id || (id.size() >= 12 && it->first.starts_with(id))) {
        owner_.done(it->second);
        steps_.erase(it);
        return;
      }
    }
  }

  Owner& owner_;
  docker::Client& inner_;
  const bool guarded_;
  std::atomic<bool> swept_{false};
  std::mutex mu_;
  std::map<std::string, Owner::StepId> steps_;
};

}  // namespace

std::unique_ptr<docker::Client> track_run(Owner& owner, docker::Client& inner, bool guarded) {
  return std::make_unique<Tracking>(owner, inner, guarded);
}

Result<void> remove_run(const Ctx& ctx, docker::Client& client, const std::string& run_id) {
  const docker::Filters by_run{{"label", {std::string(kRunLabel) + "=" + run_id}}};
  std::optional<Error> first;
  auto note = [&first](Result<void> r) {
    if (!r && r.error().code() != Code::kNotFound && !first) first = std::move(r).error();
  };
  if (auto listed = client.container_list(ctx, {.all = true, .filters = by_run})) {
    for (const auto& c : *listed)
      note(client.container_remove(ctx, c.id, {.force = true, .volumes = true}));
  } else {
    note(std::unexpected(std::move(listed).error()));
  }
  if (auto listed = client.network_list(ctx, by_run)) {
    for (const auto& n : *listed) note(client.network_remove(ctx, n.id));
  } else {
    note(std::unexpected(std::move(listed).error()));
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace velmora::runenv
