#pragma once

// An operation render: an Operation, or the operation a CronOperation or
// WatchOperation stands for, rendered locally through its function pipeline
// and the core engine, printed as a YAML stream: the Operation, the resources
// it would apply in the engine's order, and on request the functions' results
// and the pipeline context.

#include <ostream>
#include <string>
#include <string_view>

#include "apis/ops/v1alpha1/operation.h"
#include "internal/render/options.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/kube/unstructured.h"
#include "platform/log/logger.h"

namespace velmora::render {

inline constexpr std::string_view kWatchedResourceRequirement = "ops.velmora.io/watched-resource";

// The Operation in the file at `path`: an Operation as it is; a CronOperation
// or WatchOperation as the Operation of its template, named after it. Any
// other kind, or a group and version other than ops.velmora.io/v1alpha1,
// fails "not an operation type: <kind>/<group/version>".
Result<apis::ops::v1alpha1::Operation> load_operation(const fs::FileSystem& fs,
                                                      const std::string& path);

// Appends the watched-resource requirement (its apiVersion, kind, name and,
// when set, namespace) to every pipeline step of `operation`.
void inject_watched_resource(apis::ops::v1alpha1::Operation& operation,
                             const kube::Unstructured& watched);

struct OperationRender : RenderOptions {
  std::string operation;
  bool include_full_operation = false;
  std::string watched_resource;

  // The render itself, under `ctx`, writing to `out`.
  Result<void> render(const Ctx& ctx, std::ostream& out, log::Logger& log,
                      terminal::SpinnerPrinter& printer);
};

}  // namespace velmora::render
