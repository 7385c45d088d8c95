#include "test/standin/schematools/images.h"

#include "internal/schemas/generator/kcl.h"
#include "internal/schemas/generator/python.h"
#include "test/peers/dockerd.h"

namespace velmora::test::standin {
namespace {

Result<void> import(const Ctx& ctx, docker::Client& client, std::string_view ref,
                    const std::vector<std::string>& applets,
                    const std::vector<std::pair<std::string, std::string>>& programs,
                    std::vector<std::string> changes) {
  auto rootfs = peers::busybox_rootfs(applets, programs);
  if (!rootfs) return std::unexpected(std::move(rootfs).error());
  const std::size_t colon = ref.rfind(':');
  auto id = client.image_import(ctx, std::move(*rootfs),
                                {.repo = std::string(ref.substr(0, colon)),
                                 .tag = std::string(ref.substr(colon + 1)),
                                 .changes = std::move(changes)});
  if (!id) return wrap(std::move(id).error(), "importing " + std::string(ref));
  return {};
}

}  // namespace

Result<void> import_standin_images(const Ctx& ctx, docker::Client& client) {
  using namespace internal::schemas::generator;
  if (auto r = import(ctx, client, kKclImage, {"sh", "find"}, {{"kcl", VELMORA_STANDIN_KCL}},
                      {"CMD [\"sh\"]"});
      !r) {
    return r;
  }
  return import(ctx, client, kPythonImage, {"sh"},
                {{"model-generator", VELMORA_STANDIN_MODEL_GENERATOR}},
                {"ENTRYPOINT [\"/bin/model-generator\"]"});
}

}  // namespace velmora::test::standin
