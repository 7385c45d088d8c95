#pragma once

// A Docker Engine API client. Every call takes a context that bounds it; the
// API version is negotiated once per client (at its first request) unless the
// configuration fixes it. Daemon errors are classified by status: 400
// kInvalidArgument, 401 kUnauthenticated, 403 kPermissionDenied, 404 kNotFound,
// 409 (conflict) kAlreadyExists, 501 kUnimplemented, 503 kUnavailable, other
// kInternal; their text is "Error response from daemon: " and the daemon's
// message. An unreachable daemon gives kUnavailable, an ended context
// kDeadlineExceeded or kCancelled. A streamed answer (logs, archives, image
// saves and pulls) that breaks off after the daemon began sending it fails with
// an error carrying the StreamInterrupted payload, so a caller can tell a
// refused request from a broken stream. Clients are safe to use from several
// threads.

#include <memory>
#include <optional>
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

// Marks the error of a streamed answer that broke off after it began.
struct StreamInterrupted final : errors::Payload {};

// The half of an attachment that failed, carried by exchange()'s errors.
enum class AttachStep { kWrite, kCloseWrite, kRead };
struct AttachFailure final : errors::Payload {
  explicit AttachFailure(AttachStep s) : step(s) {}
  AttachStep step;
};

// A raw connection to a container's standard streams. Used by one thread.
class Attachment {
 public:
  virtual ~Attachment() = default;
  // Feeds `input`, when given, to the container's standard input (attached with
  // `in`) and then closes it, while the multiplexed output is read to its end
  // and split into `out` and `err`. Both directions move in one loop, so a
  // container that writes much before it reads its input cannot stall the
  // exchange. When the daemon stops taking input (the container has ended),
  // feeding stops quietly: the exit status tells how the run went. Every error
  // carries an AttachFailure naming the failed step; an ended context fails the
  // step in progress.
  virtual Result<void> exchange(const Ctx& ctx, std::optional<std::string_view> input,
                                io::Writer& out, io::Writer& err) = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // System.
  virtual Result<Ping> ping(const Ctx& ctx) = 0;
  virtual Result<Version> version(const Ctx& ctx) = 0;
  // The daemon's system information.
  virtual Result<Info> info(const Ctx& ctx) = 0;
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
  // Attaches to the streams of a created container, before or after its start,
  // over a connection of its own (TLS too, for a daemon reached over TLS).
  virtual Result<std::unique_ptr<Attachment>> container_attach(const Ctx& ctx, std::string_view id,
                                                               const AttachOptions& options) = 0;
  // Unpacks the tar archive read from `tar` to its end into the directory
  // `path` of the container. The archive is sent as it is read, so it is never
  // held whole; a failed read of `tar` fails the copy with that read's error.
  virtual Result<void> copy_to_container(const Ctx& ctx, std::string_view id, std::string_view path,
                                         io::Reader& tar, const CopyToOptions& options) = 0;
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
// A client configured from the process environment (config_from_env); its
// failures are wrapped "failed to create docker client".
Result<std::unique_ptr<Client>> new_client();

// The registry-authentication value of a pull (the X-Registry-Auth header):
// the members of `auth` that are not empty as JSON, in the order AuthConfig
// declares them, in standard base64 with padding.
std::string encode_auth_config(const AuthConfig& auth);

}  // namespace velmora::docker
