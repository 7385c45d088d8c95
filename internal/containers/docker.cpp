/*
 * Carries out container work as sequences of daemon requests, where the first failing step ends
 * the operation and names itself in the error. Options are closures that edit a plain
 * configuration before the first request is made. start_container and run_container both go
 * through ensure_image but differ in ownership: the one hands the container's ID to its caller and
 * removes the container only on failure, the other removes it in a destructor. Output arrives
 * through small writers handed to the client, and copy_from_container joins a fetching thread to
 * the unpacking one with a pipe.
 */
#include "internal/containers/docker.h"

#include <chrono>
#include <thread>
#include <utility>

#include "internal/containers/archive.h"
#include "internal/containers/auth.h"
#include "platform/ctx/cleanup.h"
#include "platform/docker/stream.h"
#include "platform/fs/filesystem.h"
#include "platform/gofmt/quote.h"
#include "platform/io/capture.h"
#include "platform/io/pipe.h"

namespace velmora::internal::containers {
namespace {

// Takes the progress text of a pull, which has to be given a writer although only its outcome
// matters here.
class Discard final : public io::Writer {
 public:
  Result<void> write(std::string_view) override { return {}; }
};

// Appends to a string, failing once it would hold more than `max` bytes
// (0: no bound).
class BoundedWriter final : public io::Writer {
 public:
  // The string belongs to the caller and must outlive the writer. What was stored in it before a
  // failure stays readable there.
  BoundedWriter(std::string& to, std::size_t max, const char* stream)
      : to_(to), max_(max), stream_(stream) {}
  Result<void> write(std::string_view data) override {
    // An overflow is an error, not a silent cut, so partial output is not mistaken for all of it.
    // With a bound of 10 and 8 bytes held, a write of 2 fits and a write of 3 fails.
    if (!io::append_bounded(to_, data, max_)) {
      return fail(Code::kDataLoss, "the container wrote more than " + std::to_string(max_) +
                                       " bytes to its " + stream_);
    }
    return {};
  }

 private:
  std::string& to_;
  std::size_t max_;
  const char* stream_;
};

// Keeps the last bytes written (io::Tail).
class TailWriter final : public io::Writer {
 public:
  TailWriter(std::string& to, std::size_t keep) : tail_(to, keep) {}
  Result<void> write(std::string_view data) override {
    tail_.append(data);
    return {};
  }
  // Cuts what is held to the tail; returns the bytes dropped before it.
  std::size_t finish() {
    // The cut has to come before the count is read, as the bytes it removes belong to that count.
    tail_.finish();
    return tail_.dropped();
  }

 private:
  io::Tail tail_;
};

// Tells a reply that broke off midway from a request that failed in another way; callers pick
// their message by it. The search covers the error's chain, so wrapping does not hide the payload.
bool interrupted(const Error& e) {
  return errors::find_payload<docker::StreamInterrupted>(e) != nullptr;
}

// The clean-up context lets the removal go out even when `ctx` has ended. Force covers a container
// that is still running, and the result is dropped so that the failure that led here stays the one
// reported.
void remove_quietly(const Ctx& ctx, docker::Client& client, std::string_view id) {
  (void)client.container_remove(cleanup_ctx(ctx), id, {.force = true, .volumes = true});
}

// Pulls `image` unless the daemon has it. `read_failure` is the message of a
// pull whose progress stream broke off.
Result<void> ensure_image(const Ctx& ctx, docker::Client& client, proc::Runner& helpers,
                          std::string_view image, const std::string& read_failure) {
  // Any failure of the inspection, not only a missing image, leads to a pull.
  if (client.image_inspect(ctx, image)) return {};
  // Credentials are looked up only once a pull is needed. An image the daemon already has can
  // therefore go by a short name such as "alpine", which would fail here if it were missing.
  auto auth = default_registry_auth(ctx, helpers, image);
  // Passed on unwrapped, since default_registry_auth has already named the failing step.
  if (!auth) return std::unexpected(std::move(auth).error());
  Discard progress;
  auto pulled = client.image_pull(ctx, image, *auth, progress);
  if (!pulled) {
    if (interrupted(pulled.error())) return wrap(std::move(pulled).error(), read_failure);
    return wrap(std::move(pulled).error(), "failed to pull image " + gofmt::quote(image));
  }
  return {};
}

// The container's logs as text: both streams in the order written, taken out
// of their frames (a container with a terminal sends them unframed).
Result<std::string> logs_text(const Ctx& ctx, docker::Client& client, std::string_view id) {
  // The whole log is held before it is unframed, because the fallback below needs the untouched
  // bytes.
  std::string raw;
  io::StringWriter sink(raw);
  auto got = client.container_logs(ctx, id, {}, sink);
  if (!got) {
    if (interrupted(got.error()))
      return wrap(std::move(got).error(), "failed to read container logs");
    return wrap(std::move(got).error(), "failed to get container logs");
  }
  std::string text;
  io::StringWriter both(text);
  docker::Demuxer demux(both, both);
  // Text from a terminal has no frame headers, so it fails to parse or ends inside a supposed
  // frame. The raw bytes are then returned, and whatever the demuxer had written to `text` is
  // dropped.
  if (!demux.feed(raw) || !demux.finish()) return raw;
  return text;
}

}  // namespace

// The message carries only the status; the captured standard error travels in the payload, so a
// caller that wants it must look it up with find_container_exit_error.
Error container_exit_error(std::int64_t exit_code, std::string standard_error) {
  return Error(Code::kUnknown, "container exited with status " + std::to_string(exit_code))
      .with_payload(std::make_shared<ContainerExitError>(exit_code, std::move(standard_error)));
}

// The pointer is borrowed from the error's payload, so use it only while that error is alive.
const ContainerExitError* find_container_exit_error(const Error& e) {
  return errors::find_payload<ContainerExitError>(e);
}

RunContainerOption run_with_command(std::vector<std::string> command) {
  // The closure copies its command into the configuration instead of moving it, so one option can
  // be applied to several configurations.
  return
      [command = std::move(command)](RunContainerConfig& c) { c.container_config.cmd = command; };
}

RunContainerOption run_with_stdin(std::string data) {
  return [data = std::move(data)](RunContainerConfig& c) {
    // Empty data still counts as present: the input is attached and ends at once, unlike a run
    // without this option, which attaches none.
    c.stdin_data = data;
    // The three flags work together: the input is attached, kept open for the client, and closed
    // once that first client is done. Without the last one, a command that reads to the end of its
    // input could wait forever.
    c.container_config.attach_stdin = true;
    c.container_config.open_stdin = true;
    c.container_config.stdin_once = true;
  };
}

RunContainerOption run_with_extra_hosts(std::vector<std::string> entries) {
  return [entries = std::move(entries)](RunContainerConfig& c) {
    c.host_config.extra_hosts.insert(c.host_config.extra_hosts.end(), entries.begin(),
                                     entries.end());
  };
}

RunContainerOption run_with_network_name(std::string network) {
  return [network = std::move(network)](RunContainerConfig& c) {
    // The map is made on first use, so further calls with other names add endpoints, while
    // repeating a name resets its settings.
    if (!c.network_config) c.network_config.emplace();
    (*c.network_config)[network] = docker::EndpointSettings{};
  };
}

RunContainerOption run_with_max_output(std::size_t bytes) {
  return [bytes](RunContainerConfig& c) { c.max_output = bytes; };
}

RunContainerOption run_with_error_tail(std::size_t bytes) {
  return [bytes](RunContainerConfig& c) { c.err_tail = bytes; };
}

StartContainerOption start_with_command(std::vector<std::string> command) {
  return
      [command = std::move(command)](StartContainerConfig& c) { c.container_config.cmd = command; };
}

StartContainerOption start_with_env(std::vector<std::string> entries) {
  return [entries = std::move(entries)](StartContainerConfig& c) {
    // Entries go after those of earlier options and are not checked for duplicates, so a repeated
    // KEY is sent twice, in option order.
    c.container_config.env.insert(c.container_config.env.end(), entries.begin(), entries.end());
  };
}

StartContainerOption start_with_working_directory(std::string directory) {
  return [directory = std::move(directory)](StartContainerConfig& c) {
    c.container_config.working_dir = directory;
  };
}

StartContainerOption start_with_copy_files(std::string to, std::string tarball) {
  return [to = std::move(to), tarball = std::make_shared<const std::string>(std::move(tarball))](
             StartContainerConfig& c) { c.copy_files.push_back({.to = to, .tarball = tarball}); };
}

StartContainerOption start_with_copy_stream(std::string to, io::Opener open) {
  return [to = std::move(to), open = std::move(open)](StartContainerConfig& c) {
    // Only the opener is stored. start_container calls it, so each start asks for a stream of its
    // own and a failure to open appears there.
    c.copy_files.push_back({.to = to, .open = open});
  };
}

StartContainerOption start_with_network_id(std::string network_id) {
  return [network_id = std::move(network_id)](StartContainerConfig& c) {
    c.networks.push_back(network_id);
  };
}

StartContainerOption start_with_bind_mount(std::string host_path, std::string container_path) {
  // Joined once, when the option is made: "/srv/data" and "/data" give "/srv/data:/data".
  return [bind = host_path + ":" + container_path](StartContainerConfig& c) {
    if (!c.host_config) c.host_config.emplace();
    c.host_config->binds.push_back(bind);
  };
}

Result<void> check(const Ctx& ctx, docker::Client& client) {
  auto ping = client.ping(ctx);
  if (!ping) return wrap(std::move(ping).error(), "failed to ping docker daemon");
  return {};
}

Result<std::optional<docker::ContainerSummary>> get_container_by_name(const Ctx& ctx,
                                                                      docker::Client& client,
                                                                      std::string_view name,
                                                                      bool all) {
  // The daemon's name filter also matches parts of names, so "db" may list "my-db" too; the order
  // is the daemon's.
  auto list = client.container_list(ctx, {.all = all, .filters = {{"name", {std::string(name)}}}});
  if (!list) return wrap(std::move(list).error(), "failed to list containers");
  // Finding nothing is a success with an empty optional; only a failed request gives an error.
  if (list->empty()) return std::optional<docker::ContainerSummary>();
  return std::optional<docker::ContainerSummary>(std::move(list->front()));
}

Result<std::optional<std::string>> get_container_id_by_name(const Ctx& ctx, docker::Client& client,
                                                            std::string_view name, bool all) {
  auto found = get_container_by_name(ctx, client, name, all);
  if (!found) return std::unexpected(std::move(found).error());
  // The outer Result tells failure and the inner optional tells absence, hence the two separate
  // checks.
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>((*found)->id);
}

Result<std::optional<std::string>> get_network_id_by_name(const Ctx& ctx, docker::Client& client,
                                                          std::string_view name) {
  auto list = client.network_list(ctx, {{"name", {std::string(name)}}});
  if (!list) return wrap(std::move(list).error(), "failed to list networks");
  if (list->empty()) return std::optional<std::string>();
  return std::optional<std::string>(list->front().id);
}

Result<std::string> start_container(const Ctx& ctx, docker::Client& client, proc::Runner& helpers,
                                    std::string_view name, std::string_view image,
                                    const std::vector<StartContainerOption>& options) {
  StartContainerConfig config{.container_config = {.image = std::string(image)}};
  // All options run before the first request, so the requests below see the finished
  // configuration.
  for (const auto& option : options) option(config);
  docker::Client& c = client;
  auto pulled = ensure_image(ctx, c, helpers, image,
                             "failed to read image pull output for " + std::string(image));
  if (!pulled) return std::unexpected(std::move(pulled).error());

  auto id = c.container_create(ctx, {.name = std::string(name),
                                     .config = config.container_config,
                                     .host_config = config.host_config});
  if (!id) return wrap(std::move(id).error(), "failed to create container");
  // A container that cannot be made ready is not left behind: its ID is never
  // returned, so no caller could remove it.
  auto undo = [&](Error e) {
    // Works for a created and for a running container alike, because the removal is forced.
    remove_quietly(ctx, c, *id);
    return std::unexpected(std::move(e));
  };
  // Archives go in after the creation, which gives the ID, and before the start, so that the
  // command finds its files from its first moment. They are sent in option order.
  for (const CopyFilesConfig& copy : config.copy_files) {
    // An opener wins over a tarball, which is dereferenced only when there is no opener. The view
    // borrows the tarball's bytes, kept alive by the shared pointer in `config`.
    Result<std::unique_ptr<io::Reader>> archive =
        copy.open ? copy.open() : io::view_reader(*copy.tarball);
    if (!archive)
      return undo(Error::wrap(std::move(archive).error(),
                              "failed to copy files to container path " + copy.to));
    // The first flag makes the daemon refuse an archive that would replace a directory with a
    // non-directory or the reverse.
    auto copied = c.copy_to_container(ctx, *id, fs::clean(copy.to), **archive,
                                      {.no_overwrite_dir_non_dir = true, .copy_uid_gid = false});
    if (!copied)
      return undo(Error::wrap(std::move(copied).error(),
                              "failed to copy files to container path " + copy.to));
  }
  if (auto started = c.container_start(ctx, *id); !started)
    return undo(Error::wrap(std::move(started).error(), "failed to start container"));
  // Networks are joined once the container runs, so its command may start before they are there.
  // If the second of two fails, the running container is removed, not left half connected.
  for (const std::string& network : config.networks) {
    auto connected = c.network_connect(ctx, network, *id, {});
    if (!connected)
      return undo(Error::wrap(std::move(connected).error(),
                              "failed to connect container to network " + gofmt::quote(network)));
  }
  return std::move(*id);
}

Result<void> start_container_by_id(const Ctx& ctx, docker::Client& client, std::string_view id) {
  return with_message(client.container_start(ctx, id), "failed to start container");
}

Result<void> stop_container_by_id(const Ctx& ctx, docker::Client& client, std::string_view id) {
  // A failed stop returns before the removal, so the container then still exists under its ID.
  if (auto stopped = client.container_stop(ctx, id, ctx.no_grace ? 0 : -1); !stopped)
    return wrap(std::move(stopped).error(), "failed to stop container");
  return with_message(client.container_remove(ctx, id, {.force = true, .volumes = true}),
                      "failed to remove container");
}

Result<void> wait_for_container_by_id(const Ctx& ctx, docker::Client& client, std::string_view id) {
  // This condition already holds for a container that has exited, so a wait that begins late
  // returns at once.
  auto waited = client.container_wait(ctx, id, docker::WaitCondition::kNotRunning);
  if (!waited) return wrap(std::move(waited).error(), "container unknown failure");
  // The request can succeed and still carry an error text from the daemon. It is checked first, so
  // that a status of 0 beside it is not taken for success.
  if (!waited->error.empty())
    return wrap(Error(Code::kUnknown, waited->error), "container unknown failure");
  if (waited->status_code == 0) return {};
  // Logs are fetched only for a failed container, which must still exist at this point. If
  // fetching them fails, that error is returned in place of the exit status.
  auto logs = logs_text(ctx, client, id);
  if (!logs) return std::unexpected(std::move(logs).error());
  return fail(Code::kUnknown, "container exited with non-zero status: " +
                                  std::to_string(waited->status_code) + ", logs: " + *logs);
}

RunResult run_container(const Ctx& ctx, docker::Client& client, proc::Runner& helpers,
                        std::string_view image, const std::vector<RunContainerOption>& options) {
  RunContainerConfig config{.container_config = {.image = std::string(image),
                                                 .attach_stdout = true,
                                                 .attach_stderr = true}};
  for (const auto& option : options) option(config);
  RunResult result;
  auto failed = [&](Error e) {
    // Moves the whole result out, so output captured before the failure goes back with the error.
    // `result` must not be used after this.
    result.error = std::move(e);
    return std::move(result);
  };
  docker::Client& c = client;
  auto pulled = ensure_image(ctx, c, helpers, image,
                             "failed to read image pull output for " + gofmt::quote(image));
  if (!pulled) return failed(std::move(pulled).error());

  // The networks are part of the creation here, so the command has them from its start, unlike in
  // start_container.
  auto id = c.container_create(ctx, {.config = config.container_config,
                                     .host_config = config.host_config,
                                     .endpoints = config.network_config.value_or(
                                         std::map<std::string, docker::EndpointSettings>{})});
  if (!id) return failed(Error::wrap(std::move(id).error(), "failed to create container"));
  // From here on the container goes on every way out.
  struct Remove {
    // References are enough: the guard is declared after `id` and so is destroyed before it. The
    // returns above, taken when no container was created, never reach the guard.
    const Ctx& ctx;
    docker::Client& c;
    const std::string& id;
    ~Remove() { remove_quietly(ctx, c, id); }
  } remove{ctx, c, *id};

  Error end(Code::kUnknown, "");
  {
    // Attaching comes before the start, since a short command could write and exit before a later
    // attachment. The attachment lives only to the end of this block and is released before the
    // wait.
    auto attachment = c.container_attach(ctx, *id, {.in = config.stdin_data.has_value()});
    if (!attachment)
      return failed(Error::wrap(std::move(attachment).error(), "failed to attach to container"));
    if (auto started = c.container_start(ctx, *id); !started)
      return failed(Error::wrap(std::move(started).error(), "failed to start container"));
    BoundedWriter out(result.out, config.max_output, "standard output");
    BoundedWriter bounded_err(result.err, config.max_output, "standard error");
    TailWriter tail_err(result.err, config.err_tail);
    // Both writers fill `result.err`, but the exchange gets just one of them. With a tail of 4096
    // and a bound of 1 MiB, standard error keeps its last 4096 bytes however long it grows, while
    // standard output fails past 1 MiB.
    io::Writer& err = config.err_tail > 0 ? static_cast<io::Writer&>(tail_err) : bounded_err;
    std::optional<std::string_view> input;
    // A view into `config`, which outlives the exchange. It stays unset without input data, which
    // differs from an empty input.
    if (config.stdin_data) input = *config.stdin_data;
    auto exchanged = (*attachment)->exchange(ctx, input, out, err);
    // Done before the error check, so that a failed run with a tail also returns it cut to size,
    // with its count.
    result.err_dropped = tail_err.finish();
    if (!exchanged) {
      // The payload names the step that broke. Without one, or with another step, the failure
      // counts as one of reading the output.
      const auto* step = errors::find_payload<docker::AttachFailure>(exchanged.error());
      const char* what = "failed to read container output";
      if (step && step->step == docker::AttachStep::kWrite)
        what = "failed to write to container stdin";
      if (step && step->step == docker::AttachStep::kCloseWrite)
        what = "failed to close container stdin";
      return failed(Error::wrap(std::move(exchanged).error(), what));
    }
  }
  // The end of the streams does not tell the exit status, so it is asked for separately.
  auto waited = c.container_wait(ctx, *id, docker::WaitCondition::kNotRunning);
  if (!waited) return failed(Error::wrap(std::move(waited).error(), "error waiting for container"));
  if (!waited->error.empty())
    return failed(Error::wrap(Error(Code::kUnknown, waited->error), "error waiting for container"));
  // Standard error is copied into the payload because `result.err` goes back to the caller as
  // well.
  if (waited->status_code != 0)
    return failed(container_exit_error(waited->status_code, result.err));
  return result;
}

Result<void> copy_from_container(const Ctx& ctx, docker::Client& client, std::string_view id,
                                 std::string_view source, fs::FileSystem& fs) {
  // The archive is unpacked while it arrives: the request runs on a task of
  // its own and hands the bytes over through a pipe, so only one file at a
  // time is held in memory.
  io::Pipe pipe = io::new_pipe(1 << 20);
  // A refused request hands nothing over (the client keeps an error answer
  // from its writer), so whether bytes came tells it from a broken stream.
  struct Counted final : io::Writer {
    io::Writer& to;
    // Written on the fetching thread and read only after the join, so it needs no lock; the same
    // holds for `fetched`.
    bool any = false;
    explicit Counted(io::Writer& w) : to(w) {}
    Result<void> write(std::string_view data) override {
      any = any || !data.empty();
      return to.write(data);
    }
  } counted(*pipe.writer);
  Result<void> fetched;
  std::thread fetch([&] {
    fetched = client.copy_from_container(ctx, id, source, counted);
    // Either way the write end is closed, or the unpacking would wait for more bytes forever.
    // Closing with the error lets the reader tell a broken stream from a complete archive.
    if (fetched) {
      (void)pipe.writer->close();
    } else {
      pipe.writer->close_with_error(fetched.error());
    }
  });
  // Runs on the calling thread, so `fs` is not touched by the fetching one.
  auto extracted = extract_archive(*pipe.reader, source, fs);
  // Must come before the join: if unpacking stops early, the fetch may be blocked on a full pipe,
  // and the join would then never return.
  pipe.reader->close();  // an early stop ends the request too
  fetch.join();
  // A refused request, such as one for a path that does not exist, has sent no bytes and is
  // reported as such. Once bytes came, the unpacking's result decides, so an early stop gives its
  // own reason and not the broken request it caused.
  if (!fetched && !counted.any)
    return wrap(std::move(fetched).error(), "failed to copy files from container");
  return extracted;
}

Result<std::string> tar_from_container(const Ctx& ctx, docker::Client& client, std::string_view id,
                                       std::string_view source) {
  std::string archive;
  io::StringWriter sink(archive);
  auto got = client.copy_from_container(ctx, id, source, sink);
  if (!got) {
    // A stream that broke off returns its read error unwrapped; the partial archive is dropped in
    // both cases.
    if (interrupted(got.error())) return std::unexpected(std::move(got).error());
    return wrap(std::move(got).error(), "failed to copy files from container");
  }
  return archive;
}

}  // namespace velmora::internal::containers
