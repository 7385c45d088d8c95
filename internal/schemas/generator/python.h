#pragma once

// The steps of the Python generator, for its tests and the stand-in tool
// image.

#include <string>
#include <string_view>
#include <vector>

#include "internal/schemas/runner/runner.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"

namespace velmora::internal::schemas::generator {

// The Python model generator image (rewritten by the project's image configs
// when run); its entry point is the generator.
inline constexpr std::string_view kPythonImage =
    "docker.io/koxudaxi/datamodel-code-generator:0.31.2";

// The arguments handed to the generator: every document of the working
// directory, Pydantic v2 models for Python 3.12, into `models`.
const std::vector<std::string>& python_generator_arguments();

// The build description written beside the package.
inline constexpr std::string_view kPyproject =
    "[build-system]\n"
    "requires = [\"hatchling\"]\n"
    "build-backend = \"hatchling.build\"\n"
    "\n"
    "[project]\n"
    "name = \"velmora-models\"\n"
    "version = \"0.0.0\"\n"
    "requires-python = \">=3.11,<3.14\"\n"
    "\n"
    "[tool.hatch.build.targets.wheel]\n"
    "packages = [\"models\"]\n";

// Runs the generator over the whole of `fs`, which lies under `base_folder`
// in the container; its modules come back under models/<base_folder>/, and
// they alone: the input leaves `fs` once it is in the container. Fails as the
// runner fails.
Result<void> generate_python_schemas(const Ctx& ctx, fs::FileSystem& fs,
                                     std::string_view base_folder, runner::SchemaRunner& runner);

// Moves the modules of CRD documents under `source` to
// <target>/<reversed group>/<kind>/<version>.py (the kind directory left out
// where the group's first label is the kind), takes the first object-metadata
// module to <target>/io/k8s/apimachinery/pkg/apis/meta/v1.py, writes an
// __init__.py in every directory it fills and mends each module's imports.
// Fails with "walking path <path>", "failed to read <path>", "failed to get
// file info for <path>", "failed to write <path>", "failed to create
// __init__.py in <dir>", "calculating relative path", "creating directory
// <dir>", "reading file <path>", "writing file <path>", "deleting original
// file <path>", "creating __init__.py in <dir>" or "adjusting imports in
// <path>" around the cause.
Result<void> post_transform_crd(fs::FileSystem& fs, std::string_view source,
                                std::string_view target);

// Copies the modules of Kubernetes packages from the documents under
// `source` to <target>/io/k8s/..., each shared package from one document
// only, the object-metadata module moved to io/k8s/apimachinery/pkg/apis/
// core/meta/v1.py with every import of it rewritten. Fails with "walking
// path <path>", "calculating relative path", "creating directory <dir>",
// "reading <path>", "writing <path>", "creating __init__.py in <dir>",
// "adjusting imports", "fixing aliased types" or "error reading file <path>"
// around the cause.
Result<void> post_transform_openapi(fs::FileSystem& fs, std::string_view source,
                                    std::string_view target);

// Gives the relative imports of the object-metadata package in the module
// at `path` (counted from the package root) the leading dots its depth
// needs. Fails with "error reading file <path>" or the write's error.
Result<void> adjust_imports_in_file(fs::FileSystem& fs, const std::string& path);

// Writes an empty __init__.py into every directory of models/models that
// lacks one, and models/pyproject.toml. Fails with "creating __init__.py in
// <dir>" or the walk's or write's error.
Result<void> finalize_python_schemas(fs::FileSystem& result);

}  // namespace velmora::internal::schemas::generator
