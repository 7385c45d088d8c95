#include "internal/schemas/generator/inputs.h"

#include "internal/filesystem/filesystem.h"
#include "platform/fs/filesystem.h"
#include "platform/kube/codec.h"
#include "platform/gofmt/quote.h"

namespace velmora::internal::schemas::generator {

std::string extension(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(path.substr(dot));
}


Result<std::string> path_inside(std::string_view root, std::string_view relative) {
  const std::string base = fs::clean(root);
  const std::string path = fs::join(base, relative);
  if (relative.starts_with("/") || !path.starts_with(base + "/")) {
    return fail(Code::kInvalidArgument,
                "refusing to write " + gofmt::quote(relative) + " outside " + gofmt::quote(base));
  }
  return path;
}

Result<std::vector<openapi::Document>> collect_openapi_documents(const fs::FileSystem& fs,
                                                                 bool (*take)(std::string_view path),
                                                                 std::string_view read_message) {
  std::vector<openapi::Document> out;
  auto walked = filesystem::walk(fs, ".", [&](const std::string& path, const fs::FileInfo* info,
                                              const Error* err) -> Result<void> {
    if (err) return std::unexpected(*err);
    if (info->is_dir || !take(path)) return {};
    auto data = fs.read_file(path);
    if (!data) return wrap(std::move(data).error(), std::string(read_message) + " " + gofmt::quote(path));
    auto doc = kube::decode_json<openapi::Document>(*data);
    if (doc && doc->components && doc->components->schemas.size() > 0) out.push_back(std::move(*doc));
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked).error());
  return out;
}

}  // namespace velmora::internal::schemas::generator
