#pragma once

// The steps of the Go bindings generator, for its tests and benchmarks.

#include <string>
#include <string_view>
#include <vector>

#include "internal/schemas/generator/go_passes.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/gosrc/gosrc.h"
#include "platform/openapi/document.h"

namespace velmora::internal::schemas::generator {

// The module path of the generated bindings.
inline constexpr std::string_view kGoModulePath = "dev.velmora.io/models";

// The Go file of `document` after `passes` ran on a copy of it, as package
// `package_name`, with the file header of every generated file and the
// imports its qualified names need ("failed to generate go code from
// OpenAPI schema" around the code generator's error).
Result<gosrc::File> generate_go(const openapi::Document& document, std::string_view package_name,
                                const std::vector<Pass>& passes);

// Renames the code generator's names of the meta v1 time types and of the
// int-or-string members and their accessors to their short names.
void fix_k8s_type_names(gosrc::File& file);

// Drops the import of the shared package `package_name` (a row of the shared
// package table) and its qualifier; other names leave the file as it is.
void remove_self_imports(gosrc::File& file, std::string_view package_name);

// The file's path under "models/" for a group, a file name stem and a
// version: group "meta.core.k8s.io" at io/k8s/core/meta/<version>; "apps",
// "batch", "policy" and "autoscaling" at io/k8s/<group>/<version>; any other
// group's labels reversed as directories, then the version; the stem in
// lower case with ".go". Fails when the names would lead out of "models".
Result<std::string> go_schema_path(std::string_view group, std::string_view stem,
                                   std::string_view version);

}  // namespace velmora::internal::schemas::generator
