// Python functions: one build container makes a virtual environment per
// architecture from prebuilt wheels; each runtime image is then assembled
// without the daemon, as the Python runtime plus that environment's layer.

#include "internal/containers/docker.h"
#include "internal/filesystem/filesystem.h"
#include "internal/project/functions/builders.h"
#include "platform/ctx/cleanup.h"
#include "platform/fs/base_path.h"
#include "platform/oci/config.h"
#include "platform/oci/layer.h"
#include "platform/oci/mutate/mutate.h"

namespace velmora::internal::project::functions {
namespace {

// Used twice and has to agree: it goes to the build script as PY_VERSION, which names the install
// directory, and into the entrypoint path of the runtime image. It should also match the Python of
// the runtime image.
constexpr std::string_view kPythonVersion = "3.13";

// Paths inside the container and its tar archives use forward slashes, so a Windows-style
// functions\app becomes functions/app before it is used there.
std::string slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

class PythonBuilder final : public FunctionBuilder {
 public:
  PythonBuilder(std::shared_ptr<Shared> shared, Store store)
      : shared_(std::move(shared)), store_(std::move(store)) {}

  std::string name() const override { return "python"; }

  // Needs both pyproject.toml and a directory called function. A plain file of that name gives
  // false, as does a missing one, while other stat errors are returned so that an unreadable tree
  // isn't taken for a different language.
  Result<bool> match(const fs::FileSystem& function_fs) const override {
    auto project = exists(function_fs, "pyproject.toml");
    // Passes on both outcomes that end the search: an error as it is, or a plain false.
    if (!project || !*project) return project;
    auto info = function_fs.stat("function");
    if (info) return info->is_dir;
    if (info.error().code() == Code::kNotFound) return false;
    return std::unexpected(std::move(info).error());
  }

  // The environments are built first, in one container, and the runtime images are assembled
  // afterwards. A missing daemon or a failed container thus ends the build before a runtime image
  // is fetched.
  Result<std::vector<oci::ImagePtr>> build(const Ctx& ctx, const BuildContext& bctx) override {
    auto daemon = shared_->env.docker ? shared_->env.docker()
                                      : Result<::velmora::docker::Client*>(std::unexpected(
                                            Error(Code::kFailedPrecondition, "no Docker client")));
    // A client that exists but fails the check is turned into an error in the same variable, so no
    // client and a failed check share the message below.
    if (daemon) {
      if (auto r = containers::check(ctx, **daemon); !r) {
        daemon = std::unexpected(std::move(r).error());
      }
    }
    if (!daemon) {
      return wrap(std::move(daemon).error(),
                  "python builds require a Docker-compatible container runtime");
    }
    auto venvs = build_venv(ctx, **daemon, bctx);
    if (!venvs) return std::unexpected(std::move(venvs).error());

    auto runtime_text = rewrite(ctx, store_, shared_->env.images.python_runtime);
    if (!runtime_text)
      return wrap(std::move(runtime_text).error(), "failed to rewrite runtime image");
    auto runtime = oci::Reference::parse(*runtime_text);
    if (!runtime)
      return wrap(std::move(runtime).error(), "failed to parse python runtime base image");

    std::vector<oci::ImagePtr> images(bctx.architectures.size());
    auto ran = run_all(images.size(), [&](std::size_t i) -> Result<void> {
      const std::string& arch = bctx.architectures[i];
      auto base = shared_->base_for_arch(ctx, *runtime, arch);
      if (!base) return wrap(std::move(base).error(), "failed to fetch python runtime base image");
      // The lookup can't miss: build_venv either fails or stores an entry under each name in
      // bctx.architectures, which is the list this loop indexes.
      auto layer = venv_layer(venvs->at(arch));
      if (!layer) return wrap(std::move(layer).error(), "failed to create venv layer");
      auto with_venv = oci::mutate::append_layers(*base, {{.layer = *layer}});
      if (!with_venv) return wrap(std::move(with_venv).error(), "failed to append venv layer");
      auto configured = configure_python_image(*with_venv, arch);
      if (!configured)
        return wrap(std::move(configured).error(), "failed to configure python image");
      images[i] = std::move(*configured);
      return {};
    });
    if (!ran) return std::unexpected(std::move(ran).error());
    return images;
  }

 private:
  // Returns a tar archive of the finished environment for each architecture, keyed by the name
  // used in bctx rather than by Python's own name for it. Everything that can fail without a
  // container is done before one is started.
  Result<std::map<std::string, std::string>> build_venv(const Ctx& ctx,
                                                        ::velmora::docker::Client& daemon,
                                                        const BuildContext& bctx) {
    const std::string function_path = slashed(bctx.function_path);
    // A developer's local .venv stays out of the upload; the script makes fresh environments in
    // the container.
    filesystem::FSToTarOptions options{.excludes = {".venv"}};
    if (!bctx.os_base_path.empty()) {
      options.symlink_base_path = bctx.os_base_path;
      options.symlink_root = project_root_on_host(bctx);
    }
    auto function_fs = bctx.function_fs();
    auto source = filesystem::fs_to_tar(*function_fs, function_path, options);
    if (!source) return wrap(std::move(source).error(), "failed to tar function source");

    // Schemas are optional. When the python directory can't be found under the schemas path this
    // stays empty and the build goes on without them, but a directory that exists and can't be
    // packed is an error.
    std::optional<std::string> schemas;
    const std::string schemas_dir = slashed(bctx.schemas_path) + "/python";
    if (auto info = bctx.project_fs->stat(schemas_dir); info && info->is_dir) {
      fs::BasePathFileSystem schemas_fs(*bctx.project_fs, schemas_dir);
      filesystem::FSToTarOptions schema_options;
      if (!bctx.os_base_path.empty()) {
        const std::string root = project_root_on_host(bctx);
        // The link base is the schemas directory itself, while the root stays the whole project.
        schema_options.symlink_base_path = fs::join(root, schemas_dir);
        schema_options.symlink_root = root;
      }
      auto archive = filesystem::fs_to_tar(schemas_fs, schemas_dir, schema_options);
      if (!archive) return wrap(std::move(archive).error(), "failed to tar python schemas");
      schemas = std::move(*archive);
    }

    auto build_image = rewrite(ctx, store_, shared_->env.images.python_build);
    if (!build_image) return wrap(std::move(build_image).error(), "failed to rewrite build image");

    std::vector<std::string> names;
    std::string archs;
    // Builds two views of the same list: names, in step with bctx.architectures by index, and a
    // space-separated string for the script's loop. Names x86_64 and aarch64 give "x86_64
    // aarch64".
    for (const std::string& arch : bctx.architectures) {
      auto name = python_architecture(arch);
      if (!name) return std::unexpected(std::move(name).error());
      archs += (archs.empty() ? "" : " ") + *name;
      names.push_back(std::move(*name));
    }

    // The source archive already has function_path as its prefix, so unpacking at "/" puts
    // functions/app at /functions/app. The working directory names that same place, because the
    // script runs hatch there without a path.
    std::vector<containers::StartContainerOption> start{
        containers::start_with_copy_files("/", std::move(*source)),
        containers::start_with_env({"ARCHS=" + archs, "PY_VERSION=" + std::string(kPythonVersion)}),
        containers::start_with_command({"sh", "-c", python_build_script()}),
        containers::start_with_working_directory("/" + function_path),
    };
    if (schemas) start.push_back(containers::start_with_copy_files("/", std::move(*schemas)));
    auto id =
        containers::start_container(ctx, daemon, shared_->env.runner, "", *build_image, start);
    if (!id) return wrap(std::move(id).error(), "failed to start python build container");
    // Declared once the container exists, so each later return, failed or successful, removes it.
    // On success the archives have been read into memory before the destructor runs.
    struct Remove {
      const Ctx& ctx;
      ::velmora::docker::Client& client;
      std::string id;
      ~Remove() { remove_container(ctx, client, id); }
    } remove{ctx, daemon, *id};

    // The environments are complete only after the script ends, so the copies below must come
    // after this wait.
    if (auto r = containers::wait_for_container_by_id(ctx, daemon, *id); !r) {
      return wrap(std::move(r).error(), "python build container failed");
    }
    std::map<std::string, std::string> venvs;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The path uses Python's name for the architecture, as the script's /fn_$arch does, while
      // the map key and the error text use the name from bctx.
      auto archive = containers::tar_from_container(ctx, daemon, *id, "/fn_" + names[i]);
      if (!archive) {
        return wrap(std::move(archive).error(),
                    "failed to retrieve built function for architecture " + bctx.architectures[i]);
      }
      venvs[bctx.architectures[i]] = std::move(*archive);
    }
    return venvs;
  }

  // Stops and removes the container on a deadline of its own, so that a
  // cancelled build still cleans up; a container that stop leaves behind is
  // removed by force. Failures are ignored: the build's own outcome stands.
  static void remove_container(const Ctx& ctx, ::velmora::docker::Client& client,
                               const std::string& id) {
    const Ctx own = cleanup_ctx(ctx);
    // The forced removal below is reached only if this call fails.
    if (containers::stop_container_by_id(own, client, id)) return;
    (void)client.container_remove(own, id, {.force = true, .volumes = true});
  }

  static Result<oci::LayerPtr> venv_layer(const std::string& archive) {
    auto writer = oci::new_layer_writer();
    if (auto r = writer->write(archive); !r) return std::unexpected(std::move(r).error());
    return writer->finish();
  }

  // Works on a copy of the runtime's container settings, so fields not assigned here, such as the
  // environment, carry over from the base image.
  Result<oci::ImagePtr> configure_python_image(const oci::ImagePtr& image,
                                               const std::string& architecture) {
    auto config = oci::config_file(*image);
    if (!config) return wrap(std::move(config).error(), "failed to get config file");
    auto name = python_architecture(architecture);
    if (!name) return std::unexpected(std::move(name).error());
    oci::ContainerConfig container = config->config;
    // Has to match the script's --target directory, where pip also puts the package's scripts in
    // bin. For x86_64 it is /fn_x86_64/lib/python3.13/site-packages/bin/function.
    container.entrypoint = kube::List<std::string>{"/fn_" + *name + "/lib/python" +
                                                   std::string(kPythonVersion) +
                                                   "/site-packages/bin/function"};
    // Cleared because a command inherited from the runtime image would be passed to the entrypoint
    // as arguments.
    container.cmd = {};
    container.working_dir = "/";
    container.user = "nonroot:nonroot";
    container.exposed_ports["9443/tcp"] = json::Object{};
    return oci::mutate::config(image, container);
  }

  std::shared_ptr<Shared> shared_;
  Store store_;
};

}  // namespace

// Builds the function's wheel once, then installs it into one environment per architecture. With
// --platform, pip can fetch wheels for a machine other than the one it runs on, but it then
// demands prebuilt wheels, hence --only-binary. A dependency without a matching wheel fails the
// build. $ARCHS is left unquoted so that the shell splits it at the spaces.
std::string python_build_script() {
  return "set -euo pipefail\n"
         "export DEBIAN_FRONTEND=noninteractive\n"
         "apt-get update\n"
         "apt-get install -y --no-install-recommends python3 python3-venv\n"
         "python3 -m venv /build\n"
         "/build/bin/pip install --quiet hatch\n"
         "/build/bin/hatch build -t wheel /whl\n"
         "for arch in $ARCHS ; do\n"
         "  python3 -m venv /fn_$arch\n"
         "  /fn_$arch/bin/pip install \\\n"
         "    --platform=manylinux2014_$arch \\\n"
         "    --platform=manylinux_2_28_$arch \\\n"
         "    --platform=manylinux_2_34_$arch \\\n"
         "    --platform=manylinux_2_39_$arch \\\n"
         "    --platform=manylinux_1_2_$arch \\\n"
         "    --only-binary=:all: \\\n"
         "    --target=/fn_$arch/lib/python$PY_VERSION/site-packages \\\n"
         "    /whl/*.whl\n"
         "done\n";
}

std::unique_ptr<FunctionBuilder> new_python_builder(std::shared_ptr<Shared> shared, Store store) {
  return std::make_unique<PythonBuilder>(std::move(shared), std::move(store));
}

}  // namespace velmora::internal::project::functions
