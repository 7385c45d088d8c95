#pragma once

// A Docker daemon held in memory, for tests: the Client interface answered as
// the daemon answers the requests the tool makes. The conformance suite of
// conformance_test.cpp runs the same requests against it and against a real
// daemon, and holds their answers to one another. Thread-safe.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/docker/client.h"

namespace velmora::docker {

// A daemon held in memory: containers and networks are created, listed (by
// the "label" filter), inspected (published ports on `published_port`),
// started, waited for and removed;
// every request is recorded as "method name-or-id". A hook may fail a request
// before it is made (`before`) or after (`after`: the daemon did it, the answer
// was lost).
class FakeDocker final : public Client {
 public:
  struct Container {
    std::string id;
    ContainerCreate create;
    std::string state = "created";  // "running", "exited"
    std::int64_t exit_code = 0;
    std::string logs;
  };
  struct Network {
    std::string id;
    NetworkCreate create;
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
  void set_state(const std::string& id, std::string state, std::int64_t exit_code = 0,
                 std::string logs = {});

  Result<Ping> ping(const Ctx& ctx) override;
  Result<Version> version(const Ctx& ctx) override;
  Result<Info> info(const Ctx& ctx) override;
  Result<std::string> api_version(const Ctx& ctx) override;
  Result<ImageInspect> image_inspect(const Ctx& ctx, std::string_view ref) override;
  Result<void> image_save(const Ctx& ctx, const std::vector<std::string>& refs,
                          io::Writer& out) override;
  Result<std::vector<std::string>> image_load(const Ctx& ctx, std::string archive) override;
  Result<std::string> image_import(const Ctx& ctx, std::string rootfs_tar,
                                   const ImportOptions& options) override;
  Result<void> image_pull(const Ctx& ctx, std::string_view ref, std::string_view registry_auth,
                          io::Writer& progress) override;
  Result<std::string> container_create(const Ctx& ctx, const ContainerCreate& create) override;
  Result<void> container_start(const Ctx& ctx, std::string_view id) override;
  Result<void> container_stop(const Ctx& ctx, std::string_view id, int timeout_seconds) override;
  Result<void> container_remove(const Ctx& ctx, std::string_view id,
                                const RemoveOptions& options) override;
  Result<WaitResult> container_wait(const Ctx& ctx, std::string_view id,
                                    WaitCondition condition) override;
  Result<ContainerInspect> container_inspect(const Ctx& ctx, std::string_view id) override;
  Result<std::vector<ContainerSummary>> container_list(const Ctx& ctx,
                                                       const ContainerList& list) override;
  Result<void> container_logs(const Ctx& ctx, std::string_view id, const LogOptions& options,
                              io::Writer& out) override;
  Result<std::unique_ptr<Attachment>> container_attach(const Ctx& ctx, std::string_view id,
                                                       const AttachOptions& options) override;
  Result<void> copy_to_container(const Ctx& ctx, std::string_view id, std::string_view path,
                                 io::Reader& tar, const CopyToOptions& options) override;
  Result<void> copy_from_container(const Ctx& ctx, std::string_view id, std::string_view path,
                                   io::Writer& out) override;
  Result<std::string> network_create(const Ctx& ctx, const NetworkCreate& create) override;
  Result<void> network_remove(const Ctx& ctx, std::string_view id) override;
  Result<std::vector<NetworkSummary>> network_list(const Ctx& ctx, const Filters& filters) override;
  Result<void> network_connect(const Ctx& ctx, std::string_view network, std::string_view container,
                               const EndpointSettings& settings) override;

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

}  // namespace velmora::docker
