#include "internal/render/run.h"

#include "internal/render/engine_factory.h"
#include "internal/render/interruption.h"

namespace velmora::render {

Clients clients_of(runenv::Environment& env) {
  // A render that runs no container needs no usable Docker environment; one
  // that does fails when it first asks for the client.
  auto run = env.docker();
  auto lasting = env.lasting_docker();
  return Clients{.docker = run ? *run : nullptr,
                 .lasting = lasting ? *lasting : nullptr,
                 .keychain = &env.keychain(),
                 .processes = &env.runner(),
                 .env = &env};
}

Result<void> run_render(runenv::Environment& env, RenderOptions& options,
                        const std::function<Result<void>(const Ctx&)>& render) {
  Interruption interruption(env.owner(), options.timeout);
  options.clients = clients_of(env);
  if (!options.new_engine) options.new_engine = default_engine_factory(options.clients);
  return interruption.finish(render(interruption.ctx()));
}

}  // namespace velmora::render
