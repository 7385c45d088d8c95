#include "internal/render/prepare.h"

#include "internal/render/context_function.h"

namespace velmora::render {

Result<Prepared> prepare(const Ctx& ctx, log::Logger& log, runenv::Owner::Scope& steps,
                         const PrepareOptions& options,
                         std::vector<apis::pkg::v1::Function>& functions,
                         const AddContextSteps& add_steps) {
  Prepared p;
  p.engine = options.new_engine(options.engine_flags, log);
  auto context = start_context_function(ctx, log, *p.engine, options.fs, options.context_files,
                                        options.context_values, options.include_context);
  if (!context) return std::unexpected(std::move(context).error());
  // The steps share what they end, so the order of release is theirs alone.
  // What they end lives in the process, or its containers and networks are
  // steps of the run's own: nothing stays should the process end first.
  constexpr auto in_process = runenv::Owner::Remains::kNothing;
  p.context = std::move(context->handle);
  if (p.context) {
    steps.add(
        "the context function",
        [h = p.context](const Ctx&) -> Result<void> {
          h->stop();
          return {};
        },
        in_process);
    functions.push_back(p.context->function());
    add_steps(*p.context, context->seed);
  }
  auto [engine_cleanup, setup_error] = p.engine->setup(ctx, functions);
  if (setup_error) return std::unexpected(std::move(*setup_error));
  steps.add(
      "the render engine's set-up",
      [engine = p.engine, f = std::move(engine_cleanup)](const Ctx&) -> Result<void> {
        if (f) f();
        return {};
      },
      in_process);
  auto started = start_function_runtimes(ctx, log, functions, options.clients);
  if (!started) return wrap(std::move(started).error(), "cannot start function runtimes");
  p.runtimes = std::make_shared<FunctionAddresses>(std::move(*started));
  steps.add(
      "the function runtimes",
      [&log, ctx, r = p.runtimes](const Ctx&) -> Result<void> {
        stop_function_runtimes(ctx, log, r.get());
        return {};
      },
      in_process);
  return p;
}

}  // namespace velmora::render
