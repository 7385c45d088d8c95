#pragma once

// Where the functions of a render come from: the functions argument, or the
// project the render runs in.

#include <cstdint>
#include <string>
#include <vector>

#include "apis/pkg/v1/kinds.h"
#include "internal/render/engine.h"
#include "internal/render/runtime.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::render {

// The fields of a render command that say where its functions come from.
struct FunctionSource {
  std::string functions;              // the optional argument, absolute or empty
  std::string project_file;           // --project-file, absolute
  std::string cache_dir;              // --cache-dir; empty: the default package cache
  std::uint64_t max_concurrency = 8;  // functions built at once; 0 counts as 1
  // In project mode, the core image these flags name (unless they name a
  // binary) is set in them as the project's imageConfigs rewrite it; null for
  // none.
  EngineFlags* engine = nullptr;
};

// The Functions of the render: those of the functions argument (wrapped
// "cannot load functions from %q"), else those of the project at
// `project_file`: its function dependencies, resolved ("Resolving function
// dependencies"; their packages as the project's imageConfigs rewrite them),
// then its embedded functions, built and loaded into the Docker daemon under
// the progress display of `printer`. Without a project file: "functions
// argument is required when not in a project"; other failures are "cannot
// parse project file %q", "cannot create vpkg client", "cannot load project
// functions" and "cannot build embedded functions".
Result<std::vector<apis::pkg::v1::Function>> load_functions(const Ctx& ctx, const Clients& clients,
                                                            const fs::FileSystem& fs,
                                                            const FunctionSource& source,
                                                            log::Logger& log,
                                                            terminal::SpinnerPrinter& printer);

}  // namespace velmora::render
