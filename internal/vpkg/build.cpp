#include "internal/vpkg/build.h"

#include <utility>

#include "platform/docker/client.h"
#include "platform/docker/saved_image.h"
#include "platform/fs/filesystem.h"

namespace velmora::internal::vpkg {
namespace {

namespace vp = velmora::vpkg;

std::string join_below(const std::string& a, const std::string& b) {
  return fs::clean(a + "/" + b);
}

}  // namespace

std::vector<vp::parser::FilterFn> build_filters(const std::string& root,
                                                const std::vector<std::string>& ignore) {
  std::vector<vp::parser::FilterFn> filters{vp::parser::skip_dirs(), vp::parser::skip_not_yaml(),
                                            vp::parser::skip_empty()};
  for (const std::string& glob : ignore) {
    filters.push_back(vp::parser::skip_path(join_below(root, glob)));
  }
  return filters;
}

vp::parser::FilterFn skip_below(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return [root = std::move(root)](const std::string& path, const fs::FileInfo&) -> Result<bool> {
    return path == root || (path.size() > root.size() && path.starts_with(root) &&
                            (root == "/" || path[root.size()] == '/'));
  };
}

Result<oci::ImagePtr> daemon_image(const Ctx& ctx, const oci::Reference& ref,
                                   const fs::Scratch& scratch) {
  auto client = docker::new_client();
  if (!client) return std::unexpected(std::move(client).error());
  return docker::saved_image(ctx, **client, ref.to_string(), scratch.path() + "/image.tar");
}

}  // namespace velmora::internal::vpkg
