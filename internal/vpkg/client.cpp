#include "internal/vpkg/client.h"

#include "internal/vpkg/imageconfig.h"
#include "pkg/vpkg/cache.h"
#include "pkg/vpkg/scheme.h"
#include "platform/fs/filesystem.h"

namespace velmora::internal::vpkg {
namespace v = ::velmora::vpkg;

ClientOption with_cache_dir(std::string dir) {
  return [dir = std::move(dir)](ClientOptions& o) { o.cache_dir = dir; };
}
ClientOption with_image_configs(std::vector<apis::pkg::v1beta1::ImageConfig> configs) {
  return [configs = std::move(configs)](ClientOptions& o) { o.image_configs = configs; };
}
ClientOption with_logger(std::shared_ptr<log::Logger> logger) {
  return [logger = std::move(logger)](ClientOptions& o) { o.logger = logger; };
}

namespace {

class UnavailableValidator final : public v::signature::Validator {
 public:
  Result<void> validate(const Ctx&, const oci::Reference& ref,
                        const apis::pkg::v1beta1::ImageVerification& config,
                        const std::vector<std::string>&) const override {
    const std::string provider = config.provider.empty() ? "signature" : config.provider;
    return fail(Code::kUnimplemented, "cannot verify " + ref.to_string() + ": " + provider +
                                          " verification is not available in this build");
  }
};

}  // namespace

std::unique_ptr<v::signature::Validator> new_unavailable_validator() {
  return std::make_unique<UnavailableValidator>();
}

Result<std::unique_ptr<v::Client>> new_client(std::shared_ptr<const v::Fetcher> fetcher,
                                              const std::vector<ClientOption>& options) {
  ClientOptions o;
  for (const auto& opt : options) opt(o);
  auto meta_scheme = v::build_meta_scheme();
  if (!meta_scheme) return wrap(std::move(meta_scheme).error(), "cannot build package meta scheme");
  auto obj_scheme = v::build_object_scheme();
  if (!obj_scheme) return wrap(std::move(obj_scheme).error(), "cannot build package object scheme");

  std::shared_ptr<v::PackageCache> cache;
  if (!o.cache_dir.empty()) {
    if (auto r = fs::new_os_filesystem()->mkdir_all(o.cache_dir, 0755); !r) {
      return wrap(std::move(r).error(), "cannot create vpkg cache directory " + o.cache_dir);
    }
    cache = v::new_fs_package_cache(o.cache_dir);
  } else {
    cache = v::new_nop_cache();
  }
  auto store = new_static_image_config_store(o.image_configs);
  if (!store) return std::unexpected(std::move(store).error());
  std::shared_ptr<const v::parser::Parser> parser =
      v::parser::new_parser(std::move(*meta_scheme), std::move(*obj_scheme));
  return v::new_cached_client(std::move(fetcher), std::move(parser), std::move(cache),
                              std::move(*store), new_unavailable_validator(), std::move(o.logger));
}

}  // namespace velmora::internal::vpkg
