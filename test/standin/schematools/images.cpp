#include "test/standin/schematools/images.h"

#include "internal/schemas/generator/kcl.h"
#include "internal/schemas/generator/python.h"
#include "test/images/images.h"

namespace velmora::test::standin {

Result<void> import_standin_images(const Ctx& ctx, docker::Client& client) {
  using namespace internal::schemas::generator;
  const images::Spec specs[] = {
      {.ref = std::string(kKclImage),
       .applets = {"sh", "find"},
       .files = {{.path = "bin/kcl", .host_path = VELMORA_STANDIN_KCL, .mode = 0755}},
       .changes = {"CMD [\"sh\"]"}},
      {.ref = std::string(kPythonImage),
       .applets = {"sh"},
       .files = {{.path = "bin/model-generator", .host_path = VELMORA_STANDIN_MODEL_GENERATOR,
                  .mode = 0755}},
       .changes = {"ENTRYPOINT [\"/bin/model-generator\"]"}},
  };
  for (const images::Spec& spec : specs) {
    if (auto id = images::build(ctx, client, spec); !id) {
      return wrap(std::move(id).error(), "importing " + spec.ref);
    }
  }
  return {};
}

}  // namespace velmora::test::standin
