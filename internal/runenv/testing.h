#pragma once

// Test doubles of the run environment's clients: a process runner, a Docker
// client and a clock that answer as a test tells them and record what they
// were asked.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/runenv/environment.h"
#include "platform/docker/client.h"
#include "platform/proc/proc.h"

namespace velmora::runenv::testing {

// Answers every run with `answer` (by default an empty success) and keeps the
// commands it was given.
class FakeRunner final : public proc::Runner {
 public:
  std::function<Result<proc::Output>(const Ctx&, const proc::Command&)> answer;
  Result<proc::Output> run(const Ctx& ctx, const proc::Command& cmd) override;
  std::vector<proc::Command> commands() const;

 private:
  mutable std::mutex mu_;
  std::vector<proc::Command> commands_;
};

// A daemon held in memory: containers and networks are created, listed (by
// the "label" filter), inspected (published ports on `published_port`),
// started, waited for and removed;
// every request is recorded as "method name-or-id". A hook may fail a request
// before it is made (`before`) or after (`after`: the daemon did it, the answer
// was lost).
class FakeDocker final : public docker::Client {
 public:
  struct Container {
    std::string id;
    docker::ContainerCreate create;
    std::string state = "created";  // "running", "exited"
    std::int64_t exit_code = 0;
    std::string logs;
  };
  struct Network {
    std::string id;
    docker::NetworkCreate create;
  };

  std::function<std::optional<Error>(const std::string& request, const Ctx& ctx)> before;
  std::function<std::optional<Error>(const std::string& request)> after;
  // The host port every published container port gets.
  std::string published_port = "49153";

  std::vector<std::string> requests() const;
  std::vector<Container> containers() const;
  std::vector<Network> networks() const;
  // The registry authentication of each pull, in order.
  std::vector<std::string> pull_auths() const;
  // Changes a container's state, as its process would.
  void set_state(const std::string& id, std::string state, std::int64_t exit_code = 0, std::string logs = {});

  Result<docker::Ping> ping(const Ctx& ctx) override;
  Result<docker::Version> version(const Ctx& ctx) override;
  Result<docker::Info> info(const Ctx& ctx) override;
  Result<std::string> api_version(const Ctx& ctx) override;
  Result<docker::ImageInspect> image_inspect(const Ctx& ctx, std::string_view ref) override;
  Result<void> image_save(const Ctx& ctx, const std::vector<std::string>& refs, io::Writer& out) override;
  Result<std::vector<std::string>> image_load(const Ctx& ctx, std::string archive) override;
  Result<std::string> image_import(const Ctx& ctx, std::string rootfs_tar,
                                   const docker::ImportOptions& options) override;
  Result<void> image_pull(const Ctx& ctx, std::string_view ref, std::string_view registry_auth,
                          io::Writer& progress) override;
  Result<std::string> container_create(const Ctx& ctx, const docker::ContainerCreate& create) override;
  Result<void> container_start(const Ctx& ctx, std::string_view id) override;
  Result<void> container_stop(const Ctx& ctx, std::string_view id, int timeout_seconds) override;
  Result<void> container_remove(const Ctx& ctx, std::string_view id, const docker::RemoveOptions& options) override;
  Result<docker::WaitResult> container_wait(const Ctx& ctx, std::string_view id,
                                            docker::WaitCondition condition) override;
  Result<docker::ContainerInspect> container_inspect(const Ctx& ctx, std::string_view id) override;
  Result<std::vector<docker::ContainerSummary>> container_list(const Ctx& ctx,
                                                               const docker::ContainerList& list) override;
  Result<void> container_logs(const Ctx& ctx, std::string_view id, const docker::LogOptions& options,
                              io::Writer& out) override;
  Result<std::unique_ptr<docker::Attachment>> container_attach(const Ctx& ctx, std::string_view id,
                                                               const docker::AttachOptions& options) override;
  Result<void> copy_to_container(const Ctx& ctx, std::string_view id, std::string_view path, std::string tar,
                                 const docker::CopyToOptions& options) override;
  Result<void> copy_from_container(const Ctx& ctx, std::string_view id, std::string_view path,
                                   io::Writer& out) override;
  Result<std::string> network_create(const Ctx& ctx, const docker::NetworkCreate& create) override;
  Result<void> network_remove(const Ctx& ctx, std::string_view id) override;
  Result<std::vector<docker::NetworkSummary>> network_list(const Ctx& ctx, const docker::Filters& filters) override;
  Result<void> network_connect(const Ctx& ctx, std::string_view network, std::string_view container,
                               const docker::EndpointSettings& settings) override;

 private:
  std::optional<Error> enter(const std::string& request, const Ctx& ctx);
  Container* find(std::string_view id_or_name);

  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<Container> containers_;
  std::vector<Network> networks_;
  std::vector<std::string> pull_auths_;
  int next_ = 0;
};

// A clock that stands still until a test moves it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point at) : at_(at) {}
  std::chrono::system_clock::time_point now() const override;
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point at_;
};

}  // namespace velmora::runenv::testing
