#pragma once

// How a render makes its engine from the engine flags.

#include <functional>
#include <memory>

#include "internal/render/engine.h"
#include "internal/render/runtime.h"
#include "platform/log/logger.h"

namespace velmora::render {

// Turns the engine flags and the logger into the engine of one render.
using EngineFactory = std::function<std::unique_ptr<Engine>(const EngineFlags&, log::Logger&)>;

// new_engine_from_flags over `clients` (borrowed), as a factory.
EngineFactory default_engine_factory(const Clients& clients);

}  // namespace velmora::render
