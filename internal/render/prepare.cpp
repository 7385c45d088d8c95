#include "internal/render/prepare.h"

#include "internal/render/context_function.h"

namespace velmora::render {

Result<Prepared> prepare(const Ctx& ctx, log::Logger& log, Cleanups& cleanups,
                         const PrepareOptions& options,
                         std::vector<apis::pkg::v1::Function>& functions,
                         const AddContextSteps& add_steps) {
  Prepared p;
  p.engine = options.new_engine(options.engine_flags, log);
  auto context = start_context_function(ctx, log, *p.engine, options.fs, options.context_files,
                                        options.context_values, options.include_context);
  if (!context) return std::unexpected(std::move(context).error());
  // The clean-ups share what they end, so the order of release is theirs alone.
  p.context = std::move(context->handle);
  if (p.context) {
    cleanups.add([h = p.context] { h->stop(); });
    functions.push_back(p.context->function());
    add_steps(*p.context, context->seed);
  }
  auto [engine_cleanup, setup_error] = p.engine->setup(ctx, functions);
  if (setup_error) return std::unexpected(std::move(*setup_error));
  cleanups.add([engine = p.engine, f = std::move(engine_cleanup)] {
    if (f) f();
  });
  auto started = start_function_runtimes(ctx, log, functions, options.clients);
  if (!started) return wrap(std::move(started).error(), "cannot start function runtimes");
  p.runtimes = std::make_shared<FunctionAddresses>(std::move(*started));
  cleanups.add([&log, ctx, r = p.runtimes] { stop_function_runtimes(ctx, log, r.get()); });
  return p;
}

}  // namespace velmora::render
