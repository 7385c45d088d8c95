/*
 * Common groundwork for the function builders: default base images, cached pulls, image rewrites
 * and parallel runs. A base image request goes through the cache, which on a miss works out the
 * registry's scheme, pulls the image for one architecture and strips its package layers. The cache
 * and the table of schemes are shared between threads, each behind its own locks; the free
 * functions keep no state.
 */
#include <thread>

#include "internal/project/functions/builders.h"
#include "pkg/vpkg/names.h"
#include "platform/fs/base_path.h"
#include "platform/oci/config.h"
#include "platform/oci/mutate/mutate.h"

namespace velmora::internal::project::functions {

std::unique_ptr<fs::FileSystem> BuildContext::function_fs() const {
  return std::make_unique<fs::BasePathFileSystem>(*project_fs, function_path);
}

// The registries are parameters, while the paths and versions are fixed here. The Go base is
// pinned by digest and so always names the same content; the others are tags, which a registry can
// move.
DefaultImages default_images(std::string_view package_registry, std::string_view docker_registry,
                             std::string_view distroless_registry) {
  const std::string pkg(package_registry), distroless(distroless_registry);
  return {
      .kcl_base = pkg + "/velmora-contrib/function-marlin:v0.12.1",
      .go_templating_base = pkg + "/velmora-contrib/function-stencil:v0.12.0",
      .go_base = distroless +
                 "/distroless/static-debian12@sha256:"
                 "a9329520abc449e3b14d5bc3a6ffae065bdde0f02667fa10880c49b35c109fd1",
      .python_build = std::string(docker_registry) + "/library/debian:13-slim",
      .python_runtime = distroless + "/distroless/python3-debian13:nonroot",
  };
}

// Uses two locks. The map's lock is held just long enough to find or create the slot, so a slow
// fetch does not block other keys. The slot's lock is held during the fetch, so a second caller
// for the same key waits and then reads the stored result. A fetch must not ask for its own key,
// as it would deadlock on that lock.
template <class T>
Result<T> BaseCache::get(std::mutex& mu, std::map<std::string, std::shared_ptr<Slot<T>>>& slots,
                         const std::string& key, const std::function<Result<T>()>& fetch) {
  std::shared_ptr<Slot<T>> slot;
  {
    std::lock_guard lock(mu);
    auto& s = slots[key];
    if (!s) s = std::make_shared<Slot<T>>();
    slot = s;
  }
  std::lock_guard lock(slot->mu);
  // This tests the optional, not the Result inside it, so a stored failure counts as present and
  // is returned again.
  if (!slot->value) slot->value = fetch();
  return *slot->value;
}

Result<oci::ImagePtr> BaseCache::image(const std::string& key,
                                       const std::function<Result<oci::ImagePtr>()>& fetch) {
  return get(mu_, images_, key, fetch);
}

Result<oci::ImageIndexPtr> BaseCache::index(
    const std::string& key, const std::function<Result<oci::ImageIndexPtr>()>& fetch) {
  return get(mu_, indexes_, key, fetch);
}

// A scheme function in the environment takes precedence and is called each time; otherwise the
// registry is probed once and remembered. The returned options point into env, so this object must
// outlive them.
oci::remote::Options Shared::remote(const Ctx& ctx, std::string_view registry,
                                    std::optional<oci::Platform> platform) {
  oci::remote::Scheme scheme = oci::remote::Scheme::kAuto;
  if (env.scheme) {
    scheme = env.scheme(ctx, registry);
  } else {
    // Held during the probe as well, so that two threads do not probe the same registry; callers
    // for other registries wait meanwhile.
    std::lock_guard lock(schemes_mu_);
    auto it = schemes_.find(registry);
    if (it == schemes_.end()) {
      it = schemes_
               .emplace(std::string(registry),
                        oci::remote::probe_scheme(ctx, env.transport, registry))
               .first;
    }
    scheme = it->second;
  }
  return {.transport = &env.transport,
          .keychain = &env.keychain,
          .scheme = scheme,
          .platform = std::move(platform),
          .blob_record_dir = env.blob_record_dir};
}

Result<oci::ImagePtr> Shared::base_for_arch(const Ctx& ctx, const oci::Reference& reference,
                                            const std::string& architecture) {
  // The architecture is part of the key, since one reference can name images for several. The
  // options are built inside the callback, so a cache hit causes no scheme probe.
  return bases.image(reference.to_string() + " " + architecture, [&] {
    return base_image_for_arch(ctx, reference, architecture,
                               remote(ctx, reference.registry,
                                      oci::Platform{.architecture = architecture, .os = "linux"}));
  });
}

Result<oci::ImagePtr> runtime_of(const oci::ImagePtr& image, const std::string& architecture) {
  auto config = oci::config_file(*image);
  if (!config) return wrap(std::move(config).error(), "failed to get config from image");
  // A reference to a single image can yield one for another architecture whatever platform was
  // asked for, so the configuration is checked.
  if (config->architecture != architecture) {
    return fail(Code::kNotFound, "image not available for architecture \"" + architecture + "\"");
  }
  auto manifest = oci::manifest(*image);
  if (!manifest) return wrap(std::move(manifest).error(), "failed to get manifest from image");
  oci::ConfigFile bare = *config;
  // These lists describe the layers of the source image. The new image starts with none, so
  // keeping them would leave entries for layers that are dropped below.
  bare.history = {};
  bare.rootfs.diff_ids = {};
  auto base = oci::mutate::config_file(oci::empty_image(), bare);
  if (!base) return wrap(std::move(base).error(), "failed to add configuration to base image");
  std::vector<oci::mutate::Addendum> kept;
  for (const oci::Descriptor& d : manifest->layers.items()) {
    // Layers without the annotation, or with another value, are kept in order. With layers A, B
    // marked as package, and C, the result holds A and C.
    const std::string* mark = d.annotations.find(::velmora::vpkg::kAnnotationKey);
    if (mark && (*mark == ::velmora::vpkg::kPackageAnnotation ||
                 *mark == ::velmora::vpkg::kExamplesAnnotation)) {
      continue;
    }
    auto layer = oci::layer_by_digest(*image, d.digest);
    if (!layer) return wrap(std::move(layer).error(), "failed to get layer from image");
    kept.push_back({.layer = *layer});
  }
  if (kept.empty()) return base;
  auto out = oci::mutate::append_layers(*base, kept);
  if (!out) return wrap(std::move(out).error(), "failed to add layer to base image");
  return out;
}

Result<oci::ImagePtr> base_image_for_arch(const Ctx& ctx, const oci::Reference& reference,
                                          const std::string& architecture,
                                          const oci::remote::Options& options) {
  auto image = oci::remote::image(ctx, reference, options);
  if (!image) return wrap(std::move(image).error(), "failed to pull image");
  return runtime_of(*image, architecture);
}

// Variables the image already sets win over the given ones; the rest are appended.
Result<oci::ImagePtr> set_image_envvars(const oci::ImagePtr& image,
                                        const std::map<std::string, std::string>& variables) {
  auto config = oci::config_file(*image);
  if (!config) return wrap(std::move(config).error(), "failed to get config file");
  oci::ContainerConfig container = config->config;
  std::vector<std::string> env = container.env.items();
  for (const auto& [name, value] : variables) {
    // The "=" is part of the prefix, so an existing "PATHS=x" does not count as setting "PATH".
    const std::string key = name + "=";
    bool set = false;
    for (const std::string& entry : container.env.items()) set = set || entry.starts_with(key);
    if (!set) env.push_back(key + value);
  }
  container.env = kube::List<std::string>(std::move(env));
  auto out = oci::mutate::config(image, container);
  if (!out) return wrap(std::move(out).error(), "failed to set config");
  return out;
}

Result<std::string> rewrite(const Ctx& ctx, const Store& store, const std::string& image) {
  if (!store) return image;
  auto match = store->rewrite_path(ctx, image);
  if (!match) return std::unexpected(std::move(match).error());
  // An empty value means that no rule matched, so the image stays as it is.
  return match->value.empty() ? image : match->value;
}

// Strips the function path from the end of the host path. With "/home/u/proj/functions/f" (24
// characters) and "functions/f" (11), the root is the first 24 - 11 - 1 = 12 characters,
// "/home/u/proj".
std::string project_root_on_host(const BuildContext& bctx) {
  std::string function = fs::clean(bctx.function_path);
  std::replace(function.begin(), function.end(), '\\', '/');
  const std::string host = fs::clean(bctx.os_base_path);
  if (function == "." || function.empty()) return host;
  if (host.size() > function.size() &&
      host.compare(host.size() - function.size(), function.size(), function) == 0 &&
      host[host.size() - function.size() - 1] == '/') {
    std::string root = host.substr(0, host.size() - function.size() - 1);
    return root.empty() ? "/" : root;
  }
  return host;
}

Result<void> run_all(std::size_t n, const std::function<Result<void>(std::size_t)>& task) {
  std::vector<std::optional<Result<void>>> results(n);
  {
    // Leaving this scope joins the threads, so every result is set before the loop below reads it.
    // Each task writes its own element and the vector is never resized, so no lock is needed.
    std::vector<std::jthread> threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back([&, i] { results[i] = task(i); });
  }
  for (auto& r : results) {
    if (!*r) return std::unexpected(std::move(*r).error());
  }
  return {};
}

Result<bool> exists(const fs::FileSystem& fs, const std::string& path) {
  auto info = fs.stat(path);
  if (info) return true;
  // Just "not found" means false; a failure such as a denied lookup is passed on, not mistaken for
  // absence.
  if (info.error().code() == Code::kNotFound) return false;
  return std::unexpected(std::move(info).error());
}

// The reverse of the daemon's name mapping, but strict: an architecture other than these two is an
// error and is not passed through.
Result<std::string> python_architecture(const std::string& architecture) {
  if (architecture == "amd64") return std::string("x86_64");
  if (architecture == "arm64") return std::string("aarch64");
  return fail(Code::kInvalidArgument,
              "unable to determine python architecture for architecture " + architecture);
}

}  // namespace velmora::internal::project::functions
