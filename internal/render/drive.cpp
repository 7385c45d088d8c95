/*
 * Carries one render from its inputs to its printed output. The kind supplies the parts that
 * differ between renders, while the order of steps is fixed here, because later steps need what
 * earlier ones made: the engine flags come out of loading the functions, and the request needs the
 * runtimes' addresses. The first failure ends the render.
 */
#include "internal/render/drive.h"

#include <optional>

#include "internal/render/function_source.h"
#include "internal/render/prepare.h"
#include "internal/render/print.h"
#include "internal/render/response.h"
#include "internal/runenv/environment.h"

namespace velmora::render {

Result<void> drive(const Ctx& ctx, const RenderOptions& options, RenderKind& kind,
                   std::ostream& out, log::Logger& log, terminal::SpinnerPrinter& printer) {
  // Released in reverse order on every way out: runtimes, engine, context function.
  std::optional<runenv::Owner> own;
  // The local owner is made only when there is no environment. It is declared before the scope, so
  // it outlives it.
  runenv::Owner& owner = options.clients.env ? options.clients.env->owner() : own.emplace();
  runenv::Owner::Scope steps(owner);

  if (auto r = kind.load_before_functions(*options.fs); !r) return r;
  // A copy, because load_functions may rewrite the core image in it and the options are const. The
  // engine must be made from this copy.
  EngineFlags engine_flags = options.engine_flags;
  auto fns = load_functions(ctx, options.clients, *options.fs,
                            {.functions = options.functions,
                             .project_file = options.project_file,
                             .cache_dir = options.cache_dir,
                             .max_concurrency = options.max_concurrency,
                             .engine = &engine_flags},
                            log, printer);
  if (!fns) return std::unexpected(std::move(fns).error());
  if (auto r = override_function_annotations(*fns, options.function_annotations); !r) {
    return wrap(std::move(r).error(), "cannot apply function annotation overrides");
  }
  if (auto r = kind.load_after_functions(*options.fs); !r) return r;

  auto prepared = prepare(
      ctx, log, steps,
      {.clients = options.clients,
       .engine_flags = engine_flags,
       .new_engine = options.new_engine,
       .fs = *options.fs,
       .context_files = options.context_files,
       .context_values = options.context_values,
       .include_context = options.include_context},
      *fns, [&](const contextfn::Handle& h, bool seed) { kind.add_context_steps(h, seed); });
  if (!prepared) return std::unexpected(std::move(prepared).error());

  auto request = kind.build_request(prepared->runtimes->addresses());
  if (!request) return wrap(std::move(request).error(), "cannot build render request");
  // The engine's result goes to the kind even when it is an error, so that the kind can word it.
  if (auto r = kind.take(prepared->engine->render(ctx, *request)); !r) return r;

  if (options.include_context && prepared->context) {
    // Read after the render, once the capture step has had its chance to run. When nothing was
    // captured, the context the kind already holds stays.
    if (auto captured = prepared->context->captured()) kind.context() = context_document(*captured);
  }
  if (auto r = kind.print(out); !r) return r;
  return print_results_and_context(out, kind.results(), kind.context(),
                                   options.include_function_results, options.include_context);
}

}  // namespace velmora::render
