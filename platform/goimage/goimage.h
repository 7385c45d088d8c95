#pragma once

// Builds a Go module's main package into container images: the host's Go
// toolchain compiles it once per target platform (all platforms at once,
// sharing one build cache), and each program is laid as one layer onto the
// base image of its platform. The result is an image index with one entry per
// platform, in the order asked for.
//
// Builds are reproducible: the compiler runs with -trimpath and without VCS
// stamping, and the program's layer has fixed times, owners and gzip header, so
// an unchanged module gives the same index digest again. Nothing is printed.
// A builder is used from one thread at a time; build() runs its own threads.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/oci/descriptor.h"
#include "platform/oci/image.h"
#include "platform/proc/proc.h"

namespace velmora::goimage {

// The base images, asked for by the import path being built; the entry for
// each target platform is taken from the index.
using BaseSource =
    std::function<Result<oci::ImageIndexPtr>(const Ctx& ctx, std::string_view import_path)>;

struct Options {
  std::string dir;                       // the module directory; required
  std::vector<oci::Platform> platforms;  // os and architecture (and variant); required
  BaseSource base;                       // required
  proc::Runner* runner = nullptr;        // borrowed; required
  std::string go = "go";                 // the toolchain's program
  // Added to the toolchain's environment (GOCACHE, GOFLAGS, GOPROXY...); the
  // target's GOOS, GOARCH, GOARM and CGO_ENABLED=0 are always set per platform.
  std::map<std::string, std::string> env;
};

// Parses "os/arch[/variant]"; kInvalidArgument for anything else.
Result<oci::Platform> parse_platform(std::string_view text);

// Where the program lands in every image: "/app/" and the last element of its
// import path; the image's entrypoint names it.
std::string program_path(std::string_view import_path);

// Builds programs of one Go module into an image index, one image per platform.
class ImageBuilder {
 public:
  virtual ~ImageBuilder() = default;
  // The import path of the package in `dir` (relative to the module
  // directory), as `go list` reports it. Fails with the toolchain's error,
  // whose text carries what it wrote to standard error.
  virtual Result<std::string> resolve(const Ctx& ctx, std::string_view dir) = 0;
  // Compiles `import_path` for every platform and assembles the index. Every
  // platform's compilation runs to its end; the first failure (in platform
  // order) is returned: the toolchain's, "no base image for platform P", or
  // the base source's own error unchanged.
  virtual Result<oci::ImageIndexPtr> build(const Ctx& ctx, std::string_view import_path) = 0;
};

// Fails with kInvalidArgument when a required option is missing or a
// platform has no os or architecture.
Result<std::unique_ptr<ImageBuilder>> new_image_builder(Options options);

}  // namespace velmora::goimage
