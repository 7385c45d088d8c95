// The two builders that lay a function's files as one layer onto a published
// function runtime: KCL and Go templates.

#include "internal/filesystem/filesystem.h"
#include "internal/project/functions/builders.h"
#include "platform/oci/layer.h"
#include "platform/oci/mutate/mutate.h"

namespace velmora::internal::project::functions {
namespace {

// What sets the two apart.
struct Flavour {
  // Besides being reported by name(), this picks the probe in match(): "kcl" looks for kcl.mod,
  // and another value falls through to the Go template check.
  std::string name;
  // Handed to Reference::parse for the rewritten base: true for KCL, false for go-templating, so
  // the two can differ in which base texts they accept.
  bool strict_reference;
  std::optional<std::int64_t> owner;  // the owner ids of every packed entry
  // Environment variables set on the finished image. Their "/src" values have to agree with the
  // prefix build_one packs the files under, or the runtime would look in the wrong directory.
  std::map<std::string, std::string> variables;
  std::string rewrite_failed, parse_failed, fetch_failed, configure_failed;
};

// One class serves both runtimes. The steps are the same and differences come in through Flavour,
// so a change to build_one affects KCL and Go template functions alike.
class LayeredBuilder final : public FunctionBuilder {
 public:
  LayeredBuilder(Flavour flavour, std::string base, std::shared_ptr<Shared> shared, Store store)
      : flavour_(std::move(flavour)),
        base_(std::move(base)),
        shared_(std::move(shared)),
        store_(std::move(store)) {}

  std::string name() const override { return flavour_.name; }

  Result<bool> match(const fs::FileSystem& function_fs) const override {
    if (flavour_.name == "kcl") return exists(function_fs, "kcl.mod");
    return match_go_templates(function_fs);
  }

  // The base reference is rewritten and parsed once, before the per-architecture work, so a bad
  // reference fails early and the images share one base.
  Result<std::vector<oci::ImagePtr>> build(const Ctx& ctx, const BuildContext& bctx) override {
    auto base_text = rewrite(ctx, store_, base_);
    if (!base_text) return wrap(std::move(base_text).error(), flavour_.rewrite_failed);
    auto base = oci::Reference::parse(*base_text, {.strict = flavour_.strict_reference});
    if (!base) return wrap(std::move(base).error(), flavour_.parse_failed);

    // Sized up front so that run i fills slot i. The result therefore follows the order of
    // bctx.architectures whatever order the runs finish in, and no run resizes the vector.
    std::vector<oci::ImagePtr> images(bctx.architectures.size());
    auto ran = run_all(images.size(), [&](std::size_t i) -> Result<void> {
      auto image = build_one(ctx, bctx, *base, bctx.architectures[i]);
      if (!image) return std::unexpected(std::move(image).error());
      images[i] = std::move(*image);
      return {};
    });
    // One failed architecture fails the whole build; images already made for the others are
    // dropped.
    if (!ran) return std::unexpected(std::move(ran).error());
    return images;
  }

 private:
  Result<oci::ImagePtr> build_one(const Ctx& ctx, const BuildContext& bctx,
                                  const oci::Reference& base, const std::string& architecture) {
    auto image = shared_->base_for_arch(ctx, base, architecture);
    if (!image) return wrap(std::move(image).error(), flavour_.fetch_failed);

    // A fixed modification time keeps the checkout time of the files out of the layer, so
    // unchanged sources don't get a new digest for that reason. The same owner value serves as
    // user and group id.
    filesystem::FSToTarOptions options{.uid_override = flavour_.owner,
                                       .gid_override = flavour_.owner,
                                       .mtime_override = 0};
    // The symlink settings are filled in only when the function has a path on the host; otherwise
    // both keep their defaults.
    if (!bctx.os_base_path.empty()) {
      options.symlink_base_path = bctx.os_base_path;
      options.symlink_root = project_root_on_host(bctx);
    }
    auto function_fs = bctx.function_fs();
    auto archive = filesystem::fs_to_tar(*function_fs, "/src", options);
    if (!archive) return wrap(std::move(archive).error(), "failed to tar layer contents");

    auto writer = oci::new_layer_writer();
    if (auto r = writer->write(*archive); !r) {
      return wrap(std::move(r).error(), "failed to create code layer");
    }
    auto layer = writer->finish();
    if (!layer) return wrap(std::move(layer).error(), "failed to create code layer");
    auto with_code = oci::mutate::append_layers(*image, {{.layer = *layer}});
    if (!with_code) return wrap(std::move(with_code).error(), "failed to add code to image");

    // Runs on the image that already has the code layer, so the returned image carries both the
    // files and the variables that point to them.
    auto configured = set_image_envvars(*with_code, flavour_.variables);
    if (!configured) return wrap(std::move(configured).error(), flavour_.configure_failed);
    return configured;
  }

  Flavour flavour_;
  std::string base_;
  std::shared_ptr<Shared> shared_;
  Store store_;
};

}  // namespace

std::unique_ptr<FunctionBuilder> new_kcl_builder(std::shared_ptr<Shared> shared, Store store) {
  // Copied out before the call below, because that call moves from shared and the order in which
  // arguments are evaluated is not fixed.
  std::string base = shared->env.images.kcl_base;
  return std::make_unique<LayeredBuilder>(
      Flavour{.name = "kcl",
              .strict_reference = true,
              .owner = 2000,
              .variables = {{"FUNCTION_MARLIN_DEFAULT_SOURCE", "/src"}, {"KCL_PKG_PATH", "/src"}},
              .rewrite_failed = "failed to rewrite KCL base image",
              .parse_failed = "failed to parse KCL base image tag",
              .fetch_failed = "failed to fetch KCL base image",
              .configure_failed = "failed to configure KCL source path"},
      std::move(base), std::move(shared), std::move(store));
}

// Differs from the KCL builder in data alone: a non-strict reference, no owner override, and one
// variable for the source path. Since its name is not "kcl", match() uses the Go template probe.
std::unique_ptr<FunctionBuilder> new_go_templating_builder(std::shared_ptr<Shared> shared,
                                                           Store store) {
  std::string base = shared->env.images.go_templating_base;
  return std::make_unique<LayeredBuilder>(
      Flavour{.name = "go-templating",
              .strict_reference = false,
              .owner = std::nullopt,
              .variables = {{"FUNCTION_STENCIL_DEFAULT_SOURCE", "/src"}},
              .rewrite_failed = "failed to rewrite base image",
              .parse_failed = "failed to parse go-templating base image tag",
              .fetch_failed = "failed to fetch go-templating base image",
              .configure_failed = "failed to configure go-templating source path"},
      std::move(base), std::move(shared), std::move(store));
}

}  // namespace velmora::internal::project::functions
