#pragma once

// The steps of the KCL generator, for its tests and the stand-in tool image.

#include <string_view>

#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"

namespace velmora::internal::schemas::generator {

// The KCL tool image (rewritten by the project's image configs when run).
inline constexpr std::string_view kKclImage = "docker.io/kcllang/kcl:v0.11.2";
// The shell line run in the KCL tool image: one import per CRD file.
inline constexpr std::string_view kKclImportCommand =
    R"(find . -name "*.yaml" -exec kcl import -m crd -s {} \;)";

// Lays the KCL tool's output under `source` of `fs` out again under
// `target`: the module files, the Kubernetes models under k8s/ (object
// metadata without its managed-fields model), and every file named
// <group labels>_<version>_<kind words>.k at <reversed group>/<version>/
// <kind words joined>.k. Files without a version part, or that begin with
// one, are passed over. Fails with "failed to copy kcl.mod", "failed to copy
// kcl.mod.lock", "failed to read <path>", "failed to update <path>",
// "failed to remove <path>", "failed to copy k8s directory" (also when the
// output has no k8s/) or "error processing directory" around the cause.
Result<void> transform_structure_kcl(fs::FileSystem& fs, std::string_view source,
                                     std::string_view target);

}  // namespace velmora::internal::schemas::generator
