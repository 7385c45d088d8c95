/*
 * Finds the YAML files of a tree and hands each to a callback with its raw text and kind, and
 * keeps output paths inside a root directory. The two functions share no state.
 */
#include "internal/schemas/generator/definitions.h"

#include "internal/filesystem/filesystem.h"
#include "platform/gofmt/quote.h"
#include "platform/kube/codec.h"
#include "platform/kube/meta.h"

namespace velmora::internal::schemas::generator {

Result<void> walk_definitions(const fs::FileSystem& fs, const DefinitionFn& fn) {
  return filesystem::walk(
      fs, ".",
      [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
        if (err != nullptr) return std::unexpected(*err);
        if (info->is_dir) return {};
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path.
        const std::string_view base = std::string_view(path).substr(path.rfind('/') + 1);
        const std::size_t dot = base.rfind('.');
        const std::string_view ext = dot == std::string_view::npos ? "" : base.substr(dot);
        if (ext != ".yaml" && ext != ".yml") return {};
        auto data = fs.read_file(path);
        if (!data)
          return wrap(std::move(data).error(), "failed to read file " + gofmt::quote(path));
        auto type = kube::decode_yaml<kube::TypeMeta>(*data);
        if (!type)
          return wrap(std::move(type).error(), "failed to parse file " + gofmt::quote(path));
        DefinitionKind kind = DefinitionKind::kOther;
        if (type->kind == "CustomResourceDefinition") {
          kind = DefinitionKind::kCustomResourceDefinition;
        } else if (type->kind == "CompositeResourceDefinition") {
          kind = DefinitionKind::kCompositeResourceDefinition;
        }
        return fn(path, *data, kind);
      });
}

Result<std::string> contained_path(std::string_view root, std::string_view relative) {
  const std::string base = fs::clean(root);
  std::string path = fs::join(base, relative);
  // The slash after `base` matters: with root "out", "../outer/f" becomes "outer/f", which starts
  // with "out" but not with "out/". A path that cleans to the root itself is refused too. Absolute
  // paths need their own test, since joining can place them under the root.
  if (relative.starts_with('/') || !path.starts_with(base + "/")) {
    return fail(Code::kInvalidArgument,
                "refusing to write " + gofmt::quote(relative) + " outside " + gofmt::quote(base));
  }
  return path;
}

}  // namespace velmora::internal::schemas::generator
