#pragma once

// What a render starts before its engine runs: the engine, the context
// function and the function runtimes.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apis/pkg/v1/kinds.h"
#include "internal/render/contextfn/contextfn.h"
#include "internal/render/engine.h"
#include "internal/render/engine_factory.h"
#include "internal/render/runtime.h"
#include "internal/runenv/owner.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::render {

// What a render holds once its functions run: the engine, the context
// function (when one was started) and the started runtimes.
struct Prepared {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<contextfn::Handle> context;
  std::shared_ptr<FunctionAddresses> runtimes;
};

// Adds the context function's steps to the pipeline: the seed step first when
// `seed`, the capture step last when context is to be printed.
using AddContextSteps = std::function<void(const contextfn::Handle&, bool seed)>;

struct PrepareOptions {
  const Clients& clients;
  const EngineFlags& engine_flags;
  const EngineFactory& new_engine;
  const fs::FileSystem& fs;
  const std::map<std::string, std::string>& context_files;
  const std::map<std::string, std::string>& context_values;
  bool include_context = false;
};

// Makes the engine, starts the context function when asked for (appending its
// Function to `functions` and calling `add_steps`), prepares the engine
// (returned as it fails) and starts the runtimes ("cannot start function
// runtimes"). Each thing started puts its end in `steps`, the run's clean-up
// of this render.
Result<Prepared> prepare(const Ctx& ctx, log::Logger& log, runenv::Owner::Scope& steps,
                         const PrepareOptions& options,
                         std::vector<apis::pkg::v1::Function>& functions,
                         const AddContextSteps& add_steps);

}  // namespace velmora::render
