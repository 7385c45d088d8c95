#pragma once

// The required resources and schemas a render is given by file.

#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/json/value.h"
#include "platform/kube/unstructured.h"

namespace velmora::render {

// The --required-resources and --required-schemas inputs into `into`, when
// `path` is not empty ("cannot load required resources from %q", "cannot load
// required schemas from %q").
Result<void> load_required_resources_into(const fs::FileSystem& fs, const std::string& path,
                                          std::vector<kube::Unstructured>& into);
Result<void> load_required_schemas_into(const fs::FileSystem& fs, const std::string& path,
                                        std::vector<json::Value>& into);

}  // namespace velmora::render
