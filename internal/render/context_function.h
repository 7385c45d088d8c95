#pragma once

// The start of the context function a render seeds or captures context with.

#include <map>
#include <memory>
#include <string>

#include "internal/render/contextfn/contextfn.h"
#include "internal/render/engine.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::render {

// A context function started for a render, with the data it seeds.
struct ContextFunction {
  std::unique_ptr<contextfn::Handle> handle;
  bool seed = false;  // values or files were given
};

// When values or files are given or `include_context` is set: checks that the
// engine handles context (returned as it is), gathers and parses the data
// ("cannot build context data", "cannot parse context data") and starts the
// context function where the engine's core reaches it ("cannot start context
// function"). Nothing is started otherwise.
Result<ContextFunction> start_context_function(const Ctx& ctx, log::Logger& log, Engine& engine,
                                               const fs::FileSystem& fs,
                                               const std::map<std::string, std::string>& files,
                                               const std::map<std::string, std::string>& values,
                                               bool include_context);

}  // namespace velmora::render
