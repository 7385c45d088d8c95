#pragma once

// The builders of a project's embedded functions. One function directory
// (KCL, Python, Go or Go templates) becomes one runtime image per target
// architecture; the identifier looks at a directory and picks the builder
// that fits it. Callers (the project build) call identify() and then build()
// of the builder it gives.
//
// Every image a builder reads goes through the project's image configs
// (their rewrite prefixes) first. Base images are fetched once per identifier
// and architecture, whatever number of functions use them. Layers made here
// are deterministic: fixed times and gzip header, fixed owners where the
// language asks for them, so an unchanged function rebuilds to the same
// digests. Symbolic links in a function's tree are followed only when their
// target lies inside the project root.
//
// Failures come back wrapped with the words of the failing step ("failed to
// fetch KCL base image: ..."). Nothing is retried, logged or printed. An
// identifier and the builders it makes may be used from several threads at
// once, one build per builder.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/vpkg/imageconfig.h"
#include "pkg/vpkg/names.h"
#include "platform/ctx/ctx.h"
#include "platform/docker/client.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/http/http.h"
#include "platform/oci/image.h"
#include "platform/oci/remote/remote.h"
#include "platform/proc/proc.h"

namespace velmora::runenv {
class Environment;
}

namespace velmora::internal::project::functions {

// The inputs of one build, passed by value.
struct BuildContext {
  fs::FileSystem* project_fs = nullptr;  // borrowed; rooted at the project file's directory
  std::string function_path;             // the function directory, relative to the root
  std::string schemas_path;              // the schemas directory, relative to the root
  std::vector<std::string> architectures;  // "amd64", "arm64", ... in the project's order
  // The function directory on the host; empty when the project is not on disk.
  std::string os_base_path;

  // A view of the function directory in project_fs.
  std::unique_ptr<fs::FileSystem> function_fs() const;
};

class FunctionBuilder {
 public:
  virtual ~FunctionBuilder() = default;
  // One image per architecture; the order is the context's, except for Go,
  // whose images follow the index it built (the same order here).
  virtual Result<std::vector<oci::ImagePtr>> build(const Ctx& ctx, const BuildContext& bctx) = 0;
  // "kcl", "python", "go" or "go-templating".
  virtual std::string name() const = 0;
  // Whether the builder fits the directory `function_fs` is rooted at. A
  // lookup that fails other than by "not found" is returned as the error.
  virtual Result<bool> match(const fs::FileSystem& function_fs) const = 0;
};

// The images each builder starts from before the project's rewrites. The
// registry hosts are settings; the repositories and tags are fixed.
struct DefaultImages {
  std::string kcl_base;
  std::string go_templating_base;
  std::string go_base;
  std::string python_build;
  std::string python_runtime;
};
DefaultImages default_images(std::string_view package_registry = ::velmora::vpkg::kDefaultRegistry,
                             std::string_view docker_registry = "docker.io",
                             std::string_view distroless_registry = "gcr.io");

// What the builders reach the world with: the run environment's clients,
// borrowed; they must outlive the identifier and every builder it makes.
struct Environment {
  http::Transport& transport;             // registry access
  const oci::remote::Keychain& keychain;  // registry credentials
  proc::Runner& runner;                   // runs the Go toolchain
  // Gives the client the Python builds run their containers through, asked
  // for at the first Python build; the client outlives the identifier.
  std::function<Result<::velmora::docker::Client*>()> docker;
  // The scheme a registry is reached with; unset: HTTPS first, plain HTTP only
  // for a loopback registry that answers as a registry there and not over TLS
  // (oci::remote::probe_scheme, asked once per registry).
  std::function<oci::remote::Scheme(const Ctx&, std::string_view registry)> scheme;
  std::string go = "go";
  // Added to the Go toolchain's environment (GOCACHE, GOFLAGS, GOPROXY...).
  // Every platform of every Go function builds against the one build cache
  // the toolchain is given, its own default unless GOCACHE names another.
  std::map<std::string, std::string> go_env;
  DefaultImages images = default_images();
  // Where the record of blob locations is kept (oci::remote::Options): the
  // blobs of the base images pulled are noted there, so that a push of the
  // built functions into another repository of the registry mounts them.
  // Empty: none.
  std::string blob_record_dir;
};

class Identifier {
 public:
  virtual ~Identifier() = default;
  // Asks the builders in the order KCL, Python, Go, Go templates and returns
  // the first that matches. Every image the builder reads is rewritten by
  // `images`, the store of the project's imageConfigs (null: none is
  // rewritten). Fails with "builder %q returned an error" around a match
  // failure and with "no suitable builder found" when none matches.
  virtual Result<std::unique_ptr<FunctionBuilder>> identify(
      const fs::FileSystem& function_fs,
      std::shared_ptr<const ::velmora::vpkg::ConfigStore> images) const = 0;
};

// An identifier whose builders share one cache of base images (and one Go
// build cache): make one per run of the project build.
std::unique_ptr<Identifier> new_identifier(Environment env);
// The identifier of a run, over the run environment's clients and its scheme
// rule, noting the blobs it pulls in the record in `blob_record_dir` (empty:
// none); fails as the environment's clients do.
Result<std::unique_ptr<Identifier>> new_identifier(runenv::Environment& env,
                                                   std::string blob_record_dir = {});

// The parts the builders share, for the project build and tests.

// `image` for one architecture as a function runtime: its configuration less
// history and root-filesystem list on an empty image, and its layers except
// those annotated io.velmora.vpkg "base" or "tarnwick" (package content).
// Fails with "image not available for architecture %q" when the image is
// built for another architecture, "failed to get config from image",
// "failed to get manifest from image", "failed to add configuration to base
// image", "failed to get layer from image", "failed to add layer to base image".
Result<oci::ImagePtr> runtime_of(const oci::ImagePtr& image, const std::string& architecture);

// Fetches `reference` for linux/`architecture` ("failed to pull image") and
// gives runtime_of() it.
Result<oci::ImagePtr> base_image_for_arch(const Ctx& ctx, const oci::Reference& reference,
                                          const std::string& architecture,
                                          const oci::remote::Options& options);

// `image` with "NAME=VALUE" entries appended to its environment for the
// variables it does not set yet ("failed to get config file", "failed to set
// config").
Result<oci::ImagePtr> set_image_envvars(const oci::ImagePtr& image,
                                        const std::map<std::string, std::string>& variables);

// The Python name of an architecture ("x86_64", "aarch64"); fails with
// "unable to determine python architecture for architecture %s".
Result<std::string> python_architecture(const std::string& architecture);

// The build script the Python build container runs.
std::string python_build_script();

}  // namespace velmora::internal::project::functions
