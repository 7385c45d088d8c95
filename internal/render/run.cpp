#include "internal/render/run.h"

#include "internal/render/engine_factory.h"

namespace velmora::render {

Clients clients_of(runenv::Environment& env) {
  // Each Docker client is made when the render first asks for it: a render
  // that runs no container makes none, and one that does fails then when the
  // Docker environment is unusable.
  return Clients{.docker = DockerClientSource([&env] { return env.docker(); }),
                 .lasting = DockerClientSource([&env] { return env.lasting_docker(); }),
                 .keychain = &env.keychain(),
                 .processes = &env.runner(),
                 .env = &env};
}

Result<void> run_render(runenv::Environment& env, RenderOptions& options,
                        const std::function<Result<void>(const Ctx&)>& render) {
  env.owner().set_timeout(options.timeout);
  options.clients = clients_of(env);
  if (!options.new_engine) options.new_engine = default_engine_factory(options.clients);
  return render(env.owner().ctx());
}

}  // namespace velmora::render
