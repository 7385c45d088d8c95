/*
 * Keeps its own copy of the clients in a factory awaiting flags and logger.
 */
#include "internal/render/engine_factory.h"

namespace velmora::render {

EngineFactory default_engine_factory(const Clients& clients) {
  return [clients](const EngineFlags& flags, log::Logger& log) {
    return new_engine_from_flags(flags, log, clients);
  };
}

}  // namespace velmora::render
