/*
 * Decides whether a render needs a context function and starts it if so. The steps run from the
 * cheapest refusal to the start itself, and the first failure ends the sequence, so nothing is
 * left running on an error.
 */
#include "internal/render/context_function.h"

#include "internal/render/context_data.h"

namespace velmora::render {

Result<ContextFunction> start_context_function(const Ctx& ctx, log::Logger& log, Engine& engine,
                                               const fs::FileSystem& fs,
                                               const std::map<std::string, std::string>& files,
                                               const std::map<std::string, std::string>& values,
                                               bool include_context) {
  ContextFunction out;
  out.seed = !files.empty() || !values.empty();
  // Success with a null handle: a caller must test the handle before using it. With
  // include_context alone the function does start, with seed false and no data.
  if (!out.seed && !include_context) return out;
  // Comes before the files are read, so an engine without context support is reported ahead of an
  // unreadable file.
  if (auto r = engine.check_context_support(); !r) return std::unexpected(std::move(r).error());
  auto raw = build_context_data(fs, files, values);
  if (!raw) return wrap(std::move(raw).error(), "cannot build context data");
  auto data = parse_context_data(*raw);
  if (!data) return wrap(std::move(data).error(), "cannot parse context data");
  auto host = engine.context_listen_host(ctx);
  if (!host) return wrap(std::move(host).error(), "cannot start context function");
  auto handle = contextfn::Handle::start(ctx, log, *data, *host);
  if (!handle) return wrap(std::move(handle).error(), "cannot start context function");
  out.handle = std::move(*handle);
  return out;
}

}  // namespace velmora::render
