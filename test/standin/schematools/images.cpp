/*
 * Builds the KCL and Python tool images from a table of image specifications and brings up the
 * daemon and registry that go with them. start_generator_peers starts the daemon first, since the
 * client needs its host and the import needs the client; the registry comes last. The first
 * failure ends the sequence and is handed back as the result.
 */
#include "test/standin/schematools/images.h"

#include <chrono>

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

Result<GeneratorPeers> start_generator_peers() {
  GeneratorPeers p;
  auto d = peers::Dockerd::start();
  if (!d) return std::unexpected(std::move(d).error());
  p.daemon = std::move(*d);
  p.daemon->export_environment();
  auto client = docker::new_client({.config = {.host = p.daemon->host()}});
  if (!client) return std::unexpected(std::move(client).error());
  // Both builds get this one context with its 120-second timeout. The daemon is owned by `p`, so
  // an early return destroys it.
  if (auto r = import_standin_images(Ctx{}.with_timeout(std::chrono::seconds(120)), **client); !r) {
    return std::unexpected(std::move(r).error());
  }
  auto r = peers::Registry::start();
  if (!r) return std::unexpected(std::move(r).error());
  p.registry = std::move(*r);
  return p;
}

}  // namespace velmora::test::standin
