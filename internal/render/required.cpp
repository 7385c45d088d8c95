/*
 * Loads the resources and schemas a render is given by file path into the caller's vectors, naming
 * the path in the error when a load fails.
 */
#include "internal/render/required.h"

#include "internal/render/inputs.h"
#include "platform/gofmt/quote.h"

namespace velmora::render {

Result<void> load_required_resources_into(const fs::FileSystem& fs, const std::string& path,
                                          std::vector<kube::Unstructured>& into) {
  // No path means the input was not given: success, with `into` left as it was.
  if (path.empty()) return {};
  auto required = load_required_resources(fs, path);
  if (!required) {
    return wrap(std::move(required).error(),
                "cannot load required resources from " + gofmt::quote(path));
  }
  // Replaces the contents of `into` instead of adding to them; a failed load has returned before
  // this.
  into = std::move(*required);
  return {};
}

Result<void> load_required_schemas_into(const fs::FileSystem& fs, const std::string& path,
                                        std::vector<json::Value>& into) {
  if (path.empty()) return {};
  auto schemas = load_required_schemas(fs, path);
  if (!schemas)
    return wrap(std::move(schemas).error(),
                "cannot load required schemas from " + gofmt::quote(path));
  into = std::move(*schemas);
  return {};
}

}  // namespace velmora::render
