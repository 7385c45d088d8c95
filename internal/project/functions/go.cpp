// Go functions: the host's Go toolchain builds the module for every target
// platform onto the base index.

#include "internal/project/functions/builders.h"
#include "platform/goimage/goimage.h"

namespace velmora::internal::project::functions {
namespace {

// Adapts goimage to the builder interface: it turns architectures into platforms, supplies the
// base index and unpacks the built index into a list of images. Compiling is left to goimage.
class GoBuilder final : public FunctionBuilder {
 public:
  GoBuilder(std::shared_ptr<Shared> shared, Store store)
      : shared_(std::move(shared)), store_(std::move(store)) {}

  std::string name() const override { return "go"; }

  Result<bool> match(const fs::FileSystem& function_fs) const override {
    return exists(function_fs, "go.mod");
  }

  Result<std::vector<oci::ImagePtr>> build(const Ctx& ctx, const BuildContext& bctx) override {
    std::vector<oci::Platform> platforms;
    for (const std::string& arch : bctx.architectures) {
      platforms.push_back({.architecture = arch, .os = "linux"});
    }
    // The string argument is ignored, so the same base is given whatever goimage asks for.
    // Capturing `this` is sound because the goimage builder is local to build().
    auto base = [this](const Ctx& c, std::string_view) -> Result<oci::ImageIndexPtr> {
      auto text = rewrite(c, store_, shared_->env.images.go_base);
      if (!text) return wrap(std::move(text).error(), "failed to rewrite base image");
      auto ref = oci::Reference::parse(*text, {.strict = true});
      if (!ref) return std::unexpected(std::move(ref).error());
      // The key is the reference after rewriting, so functions whose base ends up at the same
      // image share one fetch. The inner callback does the fetch when the cache asks for it.
      return shared_->bases.index(ref->to_string(), [&] {
        return oci::remote::index(c, *ref, shared_->remote(c, ref->registry));
      });
    };
    // The toolchain works in the host directory and not through project_fs, so a Go build needs
    // os_base_path.
    auto builder = goimage::new_image_builder({.dir = bctx.os_base_path,
                                         .platforms = std::move(platforms),
                                         .base = base,
                                         .runner = &shared_->env.runner,
                                         .go = shared_->env.go,
                                         .env = shared_->env.go_env});
    if (!builder) return wrap(std::move(builder).error(), "failed to create the Go image builder");

    // Turns "." into the import path that build() takes, so it has to come first.
    auto import_path = (*builder)->resolve(ctx, ".");
    if (!import_path) {
      return wrap(std::move(import_path).error(),
                  "failed to determine go module path for function");
    }
    auto index = (*builder)->build(ctx, *import_path);
    if (!index) return wrap(std::move(index).error(), "failed to build function");

    auto manifest = oci::index_manifest(**index);
    if (!manifest) return wrap(std::move(manifest).error(), "failed to get index manifest");
    std::vector<oci::ImagePtr> images;
    // One image that cannot be read fails the whole build; callers do not get a partial list.
    for (const oci::Descriptor& d : manifest->manifests.items()) {
      auto image = (*index)->image(d.digest);
      if (!image) {
        return wrap(std::move(image).error(),
                    "failed to get image " + d.digest.to_string() + " from index");
      }
      images.push_back(std::move(*image));
    }
    return images;
  }

 private:
  std::shared_ptr<Shared> shared_;
  Store store_;
};

}  // namespace

std::unique_ptr<FunctionBuilder> new_go_builder(std::shared_ptr<Shared> shared, Store store) {
  return std::make_unique<GoBuilder>(std::move(shared), std::move(store));
}

}  // namespace velmora::internal::project::functions
