#pragma once

// The schema runner over the Docker daemon that the environment names: each
// call owns one container from its creation to its removal.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/schemas/runner/runner.h"
#include "pkg/vpkg/imageconfig.h"
#include "platform/docker/client.h"
#include "platform/proc/proc.h"

namespace velmora::internal::schemas::runner {

// The entries of `environment` (NAME=VALUE texts, null-terminated as environ
// is) whose name begins with "VELMORA_", in order: what a tool container is
// given of the host. VELMORA_GIT_TOKEN stays behind, since tool images are
// third-party code that has no business with the user's git credentials.
std::vector<std::string> tool_environment(const char* const* environment);

// Gives a runner its Docker client when a call first needs one; a client it
// gives is borrowed and outlives the runner.
using DockerClient = std::function<Result<::velmora::docker::Client*>()>;

class RealSchemaRunner final : public SchemaRunner {
 public:
  // `images` holds the image-config rules every image is rewritten by;
  // `helpers` (which runs the credential helpers of the image pulls) is
  // borrowed and outlives the runner. `docker` is asked for the client at the
  // first call that needs one, so that a run that generates nothing in a
  // container needs no Docker environment.
  RealSchemaRunner(std::shared_ptr<const ::velmora::vpkg::ConfigStore> images, DockerClient docker,
                   proc::Runner& helpers);

  // Gets the client and pings the daemon (either failure: "failed to connect
  // to Docker; schema generation requires a Docker-compatible container
  // runtime"), rewrites `image` through the
  // image configs ("failed to rewrite image ref"), packs `fs` under
  // `base_folder` ("failed to create tar from fs"), starts a container of the
  // image with the archive unpacked in copy_to_path, `command`, the
  // tool_environment() of this process and the working directory (start
  // failures as they are; the image is pulled when the daemon lacks it),
  // waits for it (a failure, a non-zero exit among them, as it is) and copies
  // copy_from_path back into `fs` ("failed to copy tar from container"); with
  // a result_path, `fs` is emptied once the container has started ("failed to
  // drop the input") and only that directory comes back. The
  // container is removed on every way out once it was started, under a
  // deadline of its own so that a cancelled call still cleans up.
  Result<void> generate(const Ctx& ctx, fs::FileSystem& fs, std::string_view base_folder,
                        std::string_view symlink_base_path, std::string_view image,
                        const std::vector<std::string>& command,
                        const std::vector<Option>& options = {}) override;

  // The ID the daemon knows the rewritten image by and the tool_environment()
  // a container would get; empty when the daemon does not hold the image.
  // Fails as generate() does when there is no client, the daemon does not
  // answer or the image cannot be rewritten.
  Result<std::string> fingerprint(const Ctx& ctx, std::string_view image) override;

 private:
  Result<::velmora::docker::Client*> client();

  std::shared_ptr<const ::velmora::vpkg::ConfigStore> images_;
  DockerClient docker_;
  proc::Runner& helpers_;
};

}  // namespace velmora::internal::schemas::runner
