#pragma once

// Blocking operations over the Docker daemon, as the tool's subsystems need
// them: a reachability check, lookups by name, long-lived containers started
// with files copied in, waits that quote the logs of a failed container, runs
// of throw-away containers with standard input and both outputs captured,
// copies out of containers, and stop-and-remove.
//
// Every operation goes through the client it is given (the run's, which
// labels and tracks what it creates) and keeps nothing between calls, so
// several tasks may call them at once. The
// context bounds every daemon request of an operation; the clean-ups an
// operation runs on its way out (removing a container it created) have a
// deadline of their own, so they also run when the caller's has passed.
// Nothing is retried, logged or printed: each failure comes back wrapped with
// the message of the failing step ("failed to create container: ..."). A
// failed client construction reads "failed to create docker client: ...".
//
// Images missing from the daemon are pulled first, with the credentials the
// user's Docker configuration holds for the image's registry (see auth.h);
// its credential helpers run through the runner the operation is given.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/docker/client.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/io/io.h"
#include "platform/proc/proc.h"

namespace velmora::internal::containers {

// The error of a container that exited with a status other than 0: its text
// is "container exited with status N". Found in a wrapped error with
// find_container_exit_error.
struct ContainerExitError final : errors::Payload {
  ContainerExitError(std::int64_t code, std::string err)
      : exit_code(code), standard_error(std::move(err)) {}
  std::int64_t exit_code;      // as the daemon reported it
  std::string standard_error;  // what the run captured there (RunResult::err)
};
Error container_exit_error(std::int64_t exit_code, std::string standard_error);
// The ContainerExitError in `e`'s chain, or null.
const ContainerExitError* find_container_exit_error(const Error& e);

// What run_container creates its container from.
struct RunContainerConfig {
  docker::ContainerConfig container_config;  // the image; standard output and error attached
  docker::HostConfig host_config;            // present, empty by default
  // Endpoint settings by network name; absent by default.
  std::optional<std::map<std::string, docker::EndpointSettings>> network_config;
  // Absent by default, which is not the same as present and empty.
  std::optional<std::string> stdin_data;
  // When above 0, the most either output may hold: a container that writes
  // more is ended and the run fails. The capture takes no more memory than that.
  std::size_t max_output = 0;
  // When above 0, standard error keeps only the last `err_tail` bytes the
  // container wrote there, however much it writes (max_output then bounds
  // standard output alone).
  std::size_t err_tail = 0;
};

// A tar archive unpacked into a container directory before its start.
struct CopyFilesConfig {
  std::string to;
  // Shared, not copied, by the option and every configuration it is applied to:
  // a tarball may be tens of MiB.
  std::shared_ptr<const std::string> tarball;
  // When set, the archive is read from a stream this opens, in place of `tarball`.
  io::Opener open;
};

// What start_container creates its container from.
struct StartContainerConfig {
  docker::ContainerConfig container_config;  // only the image by default
  // Absent until an option needs it; an absent one leaves the daemon's defaults.
  std::optional<docker::HostConfig> host_config;
  std::vector<std::string> networks;  // IDs, connected after the start in order
  std::vector<CopyFilesConfig> copy_files;
};

// Options change one field of a configuration. They apply in the order given:
// a later one overrides an earlier one's field, list fields accumulate.
using RunContainerOption = std::function<void(RunContainerConfig&)>;
using StartContainerOption = std::function<void(StartContainerConfig&)>;

// Sets the container's command.
RunContainerOption run_with_command(std::vector<std::string> command);
// Feeds `data` to the container's standard input, which is then closed.
RunContainerOption run_with_stdin(std::string data);
// Appends "NAME:ADDRESS" entries (or "NAME:host-gateway") to the container's hosts.
RunContainerOption run_with_extra_hosts(std::vector<std::string> entries);
// Creates the container on the network of that name.
RunContainerOption run_with_network_name(std::string network);
// Bounds what the container may write to either output (bytes).
RunContainerOption run_with_max_output(std::size_t bytes);
// Keeps only the last `bytes` of standard error.
RunContainerOption run_with_error_tail(std::size_t bytes);

StartContainerOption start_with_command(std::vector<std::string> command);
// Appends "KEY=VALUE" entries to the container's environment.
StartContainerOption start_with_env(std::vector<std::string> entries);
StartContainerOption start_with_working_directory(std::string directory);
// Unpacks `tarball` into the container directory `to` (cleaned) before the start.
StartContainerOption start_with_copy_files(std::string to, std::string tarball);
// The same with the archive read from a stream that `open` gives, sent to the
// daemon as it is read, so that it is never held whole; a failure to open or
// read it fails the copy.
StartContainerOption start_with_copy_stream(std::string to, io::Opener open);
// Connects the container to the network of that ID after its start.
StartContainerOption start_with_network_id(std::string network_id);
// Binds the host path onto the container path.
StartContainerOption start_with_bind_mount(std::string host_path, std::string container_path);

// Fails "failed to ping docker daemon" when the daemon does not answer.
Result<void> check(const Ctx& ctx, docker::Client& client);

// The first container the daemon lists under the name filter `name` (running
// ones only unless `all`), or nullopt. Fails "failed to list containers".
Result<std::optional<docker::ContainerSummary>> get_container_by_name(const Ctx& ctx,
                                                                      docker::Client& client,
                                                                      std::string_view name,
                                                                      bool all);
// Its ID, or nullopt.
Result<std::optional<std::string>> get_container_id_by_name(const Ctx& ctx, docker::Client& client,
                                                            std::string_view name, bool all);
// The ID of the first network listed under the name filter, or nullopt. Fails
// "failed to list networks".
Result<std::optional<std::string>> get_network_id_by_name(const Ctx& ctx, docker::Client& client,
                                                          std::string_view name);

// Creates a container of `image` under `name` (empty: the daemon picks one),
// copies the archives in, starts it and connects it to the networks; returns
// its ID. Steps and failures: the image ("failed to pull image %q", "failed to
// read image pull output for IMAGE"), "failed to create container", "failed to
// copy files to container path TO", "failed to start container", "failed to
// connect container to network %q" (later networks are not tried). A failure
// after the creation removes the container again.
Result<std::string> start_container(const Ctx& ctx, docker::Client& client, proc::Runner& helpers,
                                    std::string_view name, std::string_view image,
                                    const std::vector<StartContainerOption>& options = {});
// Starts an existing container: "failed to start container".
Result<void> start_container_by_id(const Ctx& ctx, docker::Client& client, std::string_view id);
// Stops the container with the daemon's default signal and grace period, or
// at once when `ctx` is the clean-up of work that was interrupted or ran out
// of time (Ctx::no_grace) ("failed to stop container"), then removes it with
// its anonymous volumes ("failed to remove container"), which leaves a
// stopped container behind.
Result<void> stop_container_by_id(const Ctx& ctx, docker::Client& client, std::string_view id);
// Waits until the container is not running ("container unknown failure");
// exit status 0 gives nothing, another status "container exited with non-zero
// status: N, logs: TEXT" with its standard output and error as text ("failed
// to get container logs", "failed to read container logs").
Result<void> wait_for_container_by_id(const Ctx& ctx, docker::Client& client, std::string_view id);

// What a throw-away container wrote, and how the run ended. `out` and `err`
// hold what was read before a failure (empty when the run did not get as far).
struct RunResult {
  std::string out;
  std::string err;
  std::size_t err_dropped = 0;  // with an error tail, the bytes before `err` not kept
  std::optional<Error> error;   // none: the container exited with status 0
};

// Runs a container of `image` to its end: pulls the image when missing,
// creates the container, attaches, starts it, feeds the standard input while
// reading both outputs, and waits. An exit status other than 0 gives a
// ContainerExitError. The container is removed on every way out. Failures:
// "failed to pull image %q", "failed to read image pull output for %q",
// "failed to create container", "failed to attach to container", "failed to
// start container", "failed to write to container stdin", "failed to close
// container stdin", "failed to read container output", "error waiting for
// container".
RunResult run_container(const Ctx& ctx, docker::Client& client, proc::Runner& helpers,
                        std::string_view image,
                        const std::vector<RunContainerOption>& options = {});

// Copies the tree at `source` in the container into `fs`: entries lose the
// last element of `source` and the "/" after it, directories are made with
// 0755, regular files are written whole (replacing older ones), other entries
// (links, devices) are skipped. An entry over 1 GiB stops the copy with "file
// NAME is over 1GiB - refusing to copy"; one that cleans to an absolute path
// or climbs out with "..", or would be written through a symbolic link already
// in `fs`, with "file PATH lives outside path SOURCE - refusing to copy".
// Entries before a failing one stay; a file is written beside its place and
// renamed over it, so none is left half-written. Other failures: "failed to
// copy files from container", "failed while reading tarball", and the
// filesystem's own errors as they are.
Result<void> copy_from_container(const Ctx& ctx, docker::Client& client, std::string_view id,
                                 std::string_view source, fs::FileSystem& fs);
// The daemon's tar archive of `source`, whose entries lie under its last
// element. Fails "failed to copy files from container", or with the read error.
Result<std::string> tar_from_container(const Ctx& ctx, docker::Client& client, std::string_view id,
                                       std::string_view source);

}  // namespace velmora::internal::containers
