#pragma once

// A Docker Engine API client. Every call takes a context that bounds it; the
// API version is negotiated once per client (at its first request) unless the
// configuration fixes it. Daemon errors are classified by status: 400
// kInvalidArgument, 401 kUnauthenticated, 403 kPermissionDenied, 404 kNotFound,
// 409 (conflict) kAlreadyExists, 501 kUnimplemented, 503 kUnavailable, other
// kInternal; their text is "Error response from daemon: " and the daemon's
// message. An unreachable daemon gives kUnavailable, an ended context
// kDeadlineExceeded or kCancelled. Clients are safe to use from several threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/docker/config.h"
#include "platform/docker/types.h"
#include "platform/errors/error.h"
#include "platform/http/http.h"
#include "platform/io/io.h"

namespace velmora::docker {

// A raw connection to a container's standard streams. Used by one thread.
class Attachment {
 public:
  virtual ~Attachment() = default;
  // Writes to the container's standard input (attached with `in`).
  virtual Result<void> write(const Ctx& ctx, std::string_view data) = 0;
  // Closes the writing half, so the container reads the end of its input.
  virtual Result<void> close_write() = 0;
  // Reads the multiplexed output to its end, split into `out` and `err`.
  virtual Result<void> read_output(const Ctx& ctx, io::Writer& out, io::Writer& err) = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // System.
  virtual Result<Ping> ping(const Ctx& ctx) = 0;
  virtual Result<Version> version(const Ctx& ctx) = 0;
  // The API version requests use, negotiating it first when needed.
  virtual Result<std::string> api_version(const Ctx& ctx) = 0;

  // Images. `ref` is a name, "name:tag", "name@digest" or an image ID.
  virtual Result<ImageInspect> image_inspect(const Ctx& ctx, std::string_view ref) = 0;
  // Streams the Docker image archive of `refs` into `out` (not closed) as the
  // daemon writes it; only the first 64 KiB are held before they are passed on.
  virtual Result<void> image_save(const Ctx& ctx, const std::vector<std::string>& refs,
                                  io::Writer& out) = 0;
  // Loads a Docker image archive; returns the daemon's report lines ("Loaded
  // image: x:1"). An error reported inside the daemon's answer fails the call.
  virtual Result<std::vector<std::string>> image_load(const Ctx& ctx, std::string archive) = 0;
  // Makes an image of one layer from a root file-system tar; returns its ID.
  virtual Result<std::string> image_import(const Ctx& ctx, std::string rootfs_tar,
                                           const ImportOptions& options) = 0;
  // Pulls `ref` with the registry credentials `registry_auth` (base64 of the
  // authentication JSON; empty: none) and writes the daemon's progress stream
  // into `progress` unexamined.
  virtual Result<void> image_pull(const Ctx& ctx, std::string_view ref,
                                  std::string_view registry_auth, io::Writer& progress) = 0;

  // Containers.
  virtual Result<std::string> container_create(const Ctx& ctx, const ContainerCreate& create) = 0;
  virtual Result<void> container_start(const Ctx& ctx, std::string_view id) = 0;
  // Stops with the daemon's default signal; `timeout_seconds` < 0: its default grace period.
  virtual Result<void> container_stop(const Ctx& ctx, std::string_view id,
                                      int timeout_seconds = -1) = 0;
  virtual Result<void> container_remove(const Ctx& ctx, std::string_view id,
                                        const RemoveOptions& options) = 0;
  // Blocks until `condition` holds (bounded by `ctx`).
  virtual Result<WaitResult> container_wait(const Ctx& ctx, std::string_view id,
                                            WaitCondition condition) = 0;
  virtual Result<ContainerInspect> container_inspect(const Ctx& ctx, std::string_view id) = 0;
  virtual Result<std::vector<ContainerSummary>> container_list(const Ctx& ctx,
                                                               const ContainerList& list) = 0;
  // Streams the logs into `out` as the daemon sends them: multiplexed (see
  // Demuxer) unless the container has a terminal.
  virtual Result<void> container_logs(const Ctx& ctx, std::string_view id,
                                      const LogOptions& options, io::Writer& out) = 0;
  // Attaches to the streams of a created container, before or after its start.
  // kUnimplemented for a daemon reached over TLS.
  virtual Result<std::unique_ptr<Attachment>> container_attach(const Ctx& ctx, std::string_view id,
                                                               const AttachOptions& options) = 0;
  // Unpacks the tar archive `tar` into the directory `path` of the container.
  virtual Result<void> copy_to_container(const Ctx& ctx, std::string_view id, std::string_view path,
                                         std::string tar, const CopyToOptions& options) = 0;
  // Streams `path` of the container as a tar archive into `out` (not closed);
  // the entries are named from the last element of `path`.
  virtual Result<void> copy_from_container(const Ctx& ctx, std::string_view id,
                                           std::string_view path, io::Writer& out) = 0;

  // Networks.
  virtual Result<std::string> network_create(const Ctx& ctx, const NetworkCreate& create) = 0;
  virtual Result<void> network_remove(const Ctx& ctx, std::string_view id) = 0;
  virtual Result<std::vector<NetworkSummary>> network_list(const Ctx& ctx,
                                                           const Filters& filters) = 0;
  virtual Result<void> network_connect(const Ctx& ctx, std::string_view network,
                                       std::string_view container,
                                       const EndpointSettings& settings) = 0;
};

struct ClientOptions {
  Config config;
  // Borrowed; null: a curl transport made for the configuration's endpoint.
  http::Transport* transport = nullptr;
};

// A client for `options`. Fails with kInvalidArgument for an unusable
// configuration and kUnavailable when no transport can be made; never contacts
// the daemon.
Result<std::unique_ptr<Client>> new_client(const ClientOptions& options);
// A client configured from the process environment (config_from_env).
Result<std::unique_ptr<Client>> new_client();

}  // namespace velmora::docker
