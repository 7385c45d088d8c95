#include "internal/schemas/runner/container.h"

#include <chrono>
#include <memory>
#include <utility>

#include "internal/containers/docker.h"
#include "internal/filesystem/filesystem.h"
#include "platform/ctx/cleanup.h"
#include "platform/fs/base_path.h"
#include "platform/io/io.h"

extern char** environ;

namespace velmora::internal::schemas::runner {
namespace {

void remove_container(const Ctx& ctx, ::velmora::docker::Client& client, const std::string& id) {
  (void)containers::stop_container_by_id(cleanup_ctx(ctx), client, id);
}

// Removes every entry of `fs`.
Result<void> empty(fs::FileSystem& fs) {
  auto names = fs.read_dir(".");
  if (!names) return std::unexpected(std::move(names).error());
  for (const std::string& name : *names) {
    if (auto removed = fs.remove_all(name); !removed) return removed;
  }
  return {};
}

}  // namespace

std::vector<std::string> tool_environment(const char* const* environment) {
  std::vector<std::string> out;
  if (environment == nullptr) return out;
  for (const char* const* e = environment; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("VELMORA_")) continue;
    if (entry.starts_with("VELMORA_GIT_TOKEN=")) continue;
    out.emplace_back(entry);
  }
  return out;
}

constexpr std::string_view kNoDocker =
    "failed to connect to Docker; schema generation requires a Docker-compatible container "
    "runtime";

RealSchemaRunner::RealSchemaRunner(std::shared_ptr<const ::velmora::vpkg::ConfigStore> images,
                                   DockerClient docker, proc::Runner& helpers)
    : images_(std::move(images)), docker_(std::move(docker)), helpers_(helpers) {}

Result<::velmora::docker::Client*> RealSchemaRunner::client() {
  auto client = docker_ ? docker_() : Result<::velmora::docker::Client*>(nullptr);
  if (!client) return wrap(std::move(client).error(), std::string(kNoDocker));
  if (*client == nullptr) return fail(Code::kFailedPrecondition, std::string(kNoDocker));
  return client;
}

Result<void> RealSchemaRunner::generate(const Ctx& ctx, fs::FileSystem& fs,
                                        std::string_view base_folder,
                                        std::string_view symlink_base_path,
                                        std::string_view image,
                                        const std::vector<std::string>& command,
                                        const std::vector<Option>& options) {
  auto client = this->client();
  if (!client) return std::unexpected(std::move(client).error());
  ::velmora::docker::Client& daemon = **client;
  if (auto ok = containers::check(ctx, daemon); !ok) {
    return wrap(std::move(ok).error(), std::string(kNoDocker));
  }
  auto rewritten = images_->rewrite_path(ctx, std::string(image));
  if (!rewritten) return wrap(std::move(rewritten).error(), "failed to rewrite image ref");
  const std::string run_image = rewritten->value.empty() ? std::string(image) : rewritten->value;

  GenerateOptions opts;
  for (const auto& o : options) o(opts);

  filesystem::FSToTarOptions tar_options;
  if (!symlink_base_path.empty()) tar_options.symlink_base_path = std::string(symlink_base_path);
  // The archive is packed as the daemon reads it, a file at a time, so that
  // the tree is never held a second time as one archive. The tree is walked
  // here, before there is a container, so that what cannot be packed fails first.
  auto archive = filesystem::fs_tar_reader(fs, base_folder, tar_options);
  if (!archive) return wrap(std::move(archive).error(), "failed to create tar from fs");
  auto walked = std::make_shared<std::unique_ptr<io::Reader>>(std::move(*archive));
  io::Opener open = [walked, &fs, base = std::string(base_folder),
                     tar_options]() -> Result<std::unique_ptr<io::Reader>> {
    if (*walked) return std::move(*walked);
    return filesystem::fs_tar_reader(fs, base, tar_options);
  };

  auto id = containers::start_container(
      ctx, daemon, helpers_, "", run_image,
      {containers::start_with_copy_stream(opts.copy_to_path, std::move(open)),
       containers::start_with_command(command),
       containers::start_with_env(tool_environment(environ)),
       containers::start_with_working_directory(opts.work_directory)});
  if (!id) return std::unexpected(std::move(id).error());
  if (!opts.result_path.empty()) {
    if (auto emptied = empty(fs); !emptied) {
      remove_container(ctx, daemon, *id);
      return wrap(std::move(emptied).error(), "failed to drop the input");
    }
  }

  if (auto waited = containers::wait_for_container_by_id(ctx, daemon, *id); !waited) {
    remove_container(ctx, daemon, *id);
    return waited;
  }
  Result<void> copied;
  if (opts.result_path.empty()) {
    copied = containers::copy_from_container(ctx, daemon, *id, opts.copy_from_path, fs);
  } else {
    fs::BasePathFileSystem result(fs, opts.result_path);
    copied = result.mkdir_all(".", 0755);
    if (copied) {
      copied = containers::copy_from_container(
          ctx, daemon, *id, fs::join(opts.copy_from_path, opts.result_path), result);
    }
  }
  remove_container(ctx, daemon, *id);
  if (!copied) return wrap(std::move(copied).error(), "failed to copy tar from container");
  return {};
}

Result<std::string> RealSchemaRunner::fingerprint(const Ctx& ctx, std::string_view image) {
  auto client = this->client();
  if (!client) return std::unexpected(std::move(client).error());
  ::velmora::docker::Client& daemon = **client;
  auto rewritten = images_->rewrite_path(ctx, std::string(image));
  if (!rewritten) return wrap(std::move(rewritten).error(), "failed to rewrite image ref");
  const std::string run_image = rewritten->value.empty() ? std::string(image) : rewritten->value;
  auto inspected = daemon.image_inspect(ctx, run_image);
  if (!inspected) {
    if (inspected.error().code() == Code::kNotFound) return std::string();
    return wrap(std::move(inspected).error(), std::string(kNoDocker));
  }
  if (inspected->id.empty()) return std::string();
  std::string out = "image " + run_image + "@" + inspected->id + "\n";
  for (const std::string& e : tool_environment(environ)) out += "env " + e + "\n";
  return out;
}

}  // namespace velmora::internal::schemas::runner
