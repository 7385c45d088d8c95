#pragma once

// The seam through which binding generators run a tool image: the container
// runner puts a filesystem into a fresh container of the image, runs the
// command there, waits for it and copies the resulting directory back into
// the same filesystem. Generators that work in the process never call it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"

namespace velmora::internal::schemas::runner {

// Where the input goes in the container, where the output is taken from, and
// where the command runs.
struct GenerateOptions {
  std::string copy_to_path = "/data/input";
  std::string copy_from_path = "/data/input";
  std::string work_directory = "/data/input";
  // When set, a directory below copy_from_path (a relative path) that alone is
  // the result: the input leaves the filesystem once the container holds it,
  // and only this directory comes back, to the same place in the filesystem.
  // So the input is neither held while the tool runs nor brought back with
  // the result. A failed run leaves the filesystem without its input.
  std::string result_path;
};

// Edits the options; applied in order, after the defaults.
using Option = std::function<void(GenerateOptions&)>;

class SchemaRunner {
 public:
  virtual ~SchemaRunner() = default;
  // Runs `command` in a container of `image` (after the image-config
  // rewrites) over the whole of `fs`, which lies under `base_folder` inside
  // the container, and copies the result back into `fs`. Symbolic links in
  // `fs` are followed through the host directory `symlink_base_path`, and
  // refused when it is empty. Blocks until the container is gone.
  virtual Result<void> generate(const Ctx& ctx, fs::FileSystem& fs, std::string_view base_folder,
                                std::string_view symlink_base_path, std::string_view image,
                                const std::vector<std::string>& command,
                                const std::vector<Option>& options = {}) = 0;

  // What a run of `image` would depend on besides its input and command: the
  // image it would run, by its digest, and what the container is given of the
  // host. Empty when that is not known without running it (the image is not
  // here yet), and for runners that cannot tell; then nothing is skipped.
  virtual Result<std::string> fingerprint(const Ctx& ctx, std::string_view image) {
    (void)ctx;
    (void)image;
    return std::string();
  }
};

}  // namespace velmora::internal::schemas::runner
