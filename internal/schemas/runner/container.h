#pragma once

// The schema runner over the Docker daemon that the environment names: each
// call owns one container from its creation to its removal.

#include <memory>
#include <string>
#include <vector>

#include "apis/pkg/v1beta1/image_config.h"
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

class RealSchemaRunner final : public SchemaRunner {
 public:
  // `docker` and `helpers` (which runs the credential helpers of the image
  // pulls) are borrowed and outlive the runner.
  RealSchemaRunner(std::unique_ptr<::velmora::vpkg::ConfigStore> config_store, ::velmora::docker::Client& docker,
                   proc::Runner& helpers);

  // Pings the daemon ("failed to connect to Docker; schema generation requires
  // a Docker-compatible container runtime"), rewrites `image` through the
  // image configs ("failed to rewrite image ref"), packs `fs` under
  // `base_folder` ("failed to create tar from fs"), starts a container of the
  // image with the archive unpacked in copy_to_path, `command`, the
  // tool_environment() of this process and the working directory (start
  // failures as they are; the image is pulled when the daemon lacks it),
  // waits for it (a failure, a non-zero exit among them, as it is) and copies
  // copy_from_path back into `fs` ("failed to copy tar from container"). The
  // container is removed on every way out once it was started, under a
  // deadline of its own so that a cancelled call still cleans up.
  Result<void> generate(const Ctx& ctx, fs::FileSystem& fs, std::string_view base_folder,
                        std::string_view symlink_base_path, std::string_view image,
                        const std::vector<std::string>& command,
                        const std::vector<Option>& options = {}) override;

  // The ID the daemon knows the rewritten image by and the tool_environment()
  // a container would get; empty when the daemon does not hold the image.
  // Fails as generate() does when the daemon does not answer or the image
  // cannot be rewritten.
  Result<std::string> fingerprint(const Ctx& ctx, std::string_view image) override;

 private:
  std::unique_ptr<::velmora::vpkg::ConfigStore> config_store_;
  ::velmora::docker::Client& docker_;
  proc::Runner& helpers_;
};

// A runner whose rewrites come from exactly `image_configs` (possibly none).
// Fails as the static image-config store does on configs without a name or
// with a name twice.
Result<std::unique_ptr<RealSchemaRunner>> new_real_schema_runner(
    const std::vector<apis::pkg::v1beta1::ImageConfig>& image_configs, ::velmora::docker::Client& docker,
    proc::Runner& helpers);

}  // namespace velmora::internal::schemas::runner
