/*
 * Generates KCL models from CRDs or OpenAPI documents. For CRDs, the definitions are gathered in
 * an in-memory scratch file system, the import tool runs over them through the runner, and
 * transform_structure_kcl() rearranges its output by API group and version before it is copied
 * into the result under models/. relay_file() places the single files during that step. OpenAPI
 * documents skip all of this and go straight to kcl::schemas_from_openapi(), without the runner.
 */
#include "internal/schemas/generator/kcl.h"

#include <algorithm>

#include "internal/crd/crd.h"
#include "internal/filesystem/filesystem.h"
#include "internal/kcl/kcl.h"
#include "internal/schemas/generator/definitions.h"
#include "internal/schemas/generator/generator.h"
#include "internal/version/version.h"
#include "platform/fs/base_path.h"
#include "platform/text/text.h"

namespace velmora::internal::schemas::generator {
namespace {

constexpr std::string_view kWorkdir = "workdir";
constexpr std::string_view kObjectMeta = "k8s/apimachinery/pkg/apis/meta/v1/object_meta.k";
constexpr std::string_view kManagedFieldsEntry =
    "k8s/apimachinery/pkg/apis/meta/v1/managed_fields_entry.k";

// Keeps empty parts: "a__b" gives "a", "" and "b", and an empty string gives one empty part, so
// the result is never empty.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Any lstat failure counts as absent, not only a missing file.
bool exists(const fs::FileSystem& fs, const std::string& path) {
  return fs.lstat(path).has_value();
}

// One tool output file at its place under `target`, or nothing for a file
// whose name holds no API version after its first part.
Result<void> relay_file(fs::FileSystem& fs, const std::string& path, std::string_view target) {
  // Works on the last path component only. With v1 taken as the version,
  // "platform_acme_v1_bucket.k" splits into platform, acme, v1 and bucket.k, and ends up as
  // acme/platform/v1/bucket.k under the target.
  const std::vector<std::string> parts = split(path.substr(path.rfind('/') + 1), '_');
  const auto version = std::find_if(parts.begin(), parts.end(), kcl::is_api_version);
  if (version == parts.end() || version == parts.begin()) return {};
  std::string relative;
  // A reverse iterator made from version refers to the part just before it, so this walks from
  // there back to the first part and turns the group around.
  for (auto it = std::make_reverse_iterator(version); it != parts.rend(); ++it) {
    relative += *it + "/";
  }
  relative += *version;
  auto dir = contained_path(target, relative);
  if (!dir) return std::unexpected(std::move(dir).error());
  if (auto r = fs.mkdir_all(*dir, 0755); !r) {
    return wrap(std::move(r).error(), "failed to create directory " + *dir);
  }
  // The parts after the version are joined without their underscores, so "managed_fields.k"
  // becomes "managedfields.k"; "swagger" is then cut out wherever it occurs.
  std::string name;
  for (auto it = version + 1; it != parts.end(); ++it) name += *it;
  name = text::replace_all(name, "swagger", "");
  auto destination = contained_path(*dir, name);
  if (!destination) return std::unexpected(std::move(destination).error());
  auto data = fs.read_file(path);
  if (!data) return wrap(std::move(data).error(), "failed to open source file " + path);
  if (auto r = fs.write_file(*destination, *data, 0644); !r) {
    return wrap(std::move(r).error(), "failed to create destination file " + *destination);
  }
  return {};
}

class KclGenerator final : public Interface {
 public:
  Result<std::unique_ptr<fs::FileSystem>> generate_from_crd(
      const Ctx& ctx, const fs::FileSystem& documents,
      runner::SchemaRunner& runner) const override {
    // scratch takes the CRDs, the raw tool output and the sorted tree; result receives only the
    // finished models, so none of the intermediate files reach the caller.
    std::unique_ptr<fs::FileSystem> scratch = fs::new_memory_filesystem();
    std::unique_ptr<fs::FileSystem> result = fs::new_memory_filesystem();
    if (auto r = scratch->mkdir_all(std::string(kWorkdir), 0755); !r) {
      return std::unexpected(std::move(r).error());
    }
    int crds = 0;
    auto walked = walk_definitions(
        documents,
        [&](const std::string& path, const std::string& data, DefinitionKind kind) -> Result<void> {
          if (kind == DefinitionKind::kCompositeResourceDefinition) {
            auto files = crd::process_vrd(*scratch, data, path, std::string(kWorkdir));
            if (!files) return std::unexpected(std::move(files).error());
            // Each comparison adds 0 or 1, so a definition with both a composite and a claim CRD
            // counts twice. The total matters only for whether it is zero.
            crds += !files->composite_crd_path.empty();
            crds += !files->claim_crd_path.empty();
          } else if (kind == DefinitionKind::kCustomResourceDefinition) {
            // The tool's shell line imports names that end in ".yaml" only.
            auto target = contained_path(kWorkdir, path.ends_with(".yml") ? path + ".yaml" : path);
            // The extension is appended, not replaced: "a.yml" is stored as "a.yml.yaml" and so
            // cannot collide with an "a.yaml" beside it.
            if (!target) return std::unexpected(std::move(target).error());
            if (auto r = scratch->mkdir_all(fs::dir(*target), 0755); !r) return r;
            if (auto r = scratch->write_file(*target, data, 0644); !r) return r;
            ++crds;
          }
          return {};
        });
    if (!walked) return std::unexpected(std::move(walked).error());
    // With no CRD found the runner is not started, and the null pointer tells the caller that
    // there is nothing to generate.
    if (crds == 0) return nullptr;

    // The tool writes its modules under models/; the CRDs need not come back.
    if (auto r = runner.generate(ctx, *scratch, kWorkdir, "", kKclImage,
                                 {"sh", "-c", std::string(kKclImportCommand)},
                                 {[](runner::GenerateOptions& o) { o.result_path = "models"; }});
        !r) {
      return std::unexpected(std::move(r).error());
    }
    // The target is a sibling of "models", not a directory inside it, so the walk over the source
    // does not meet the files it has just written.
    if (auto r = transform_structure_kcl(*scratch, "models", "sorted"); !r) {
      return std::unexpected(std::move(r).error());
    }
    // The two views shift the root: sorted/x in scratch is copied to models/x in result.
    const fs::BasePathFileSystem sorted(*scratch, "sorted");
    fs::BasePathFileSystem models(*result, "models");
    if (auto r = filesystem::copy_files_between_fs(sorted, models); !r) {
      return std::unexpected(std::move(r).error());
    }
    return result;
  }

  Result<std::unique_ptr<fs::FileSystem>> generate_from_openapi(
      const Ctx&, const fs::FileSystem& documents, runner::SchemaRunner&) const override {
    return kcl::schemas_from_openapi(documents);
  }

  std::string language() const override { return "kcl"; }

  // Repeats the image and command that generate_from_crd() passes to the runner; a change to one
  // belongs in the other as well, or the recipe no longer describes the run.
  Recipe recipe() const override {
    return {.image = std::string(kKclImage),
            .command = {"sh", "-c", std::string(kKclImportCommand)},
            .settings = "kcl " + std::string(::velmora::version::version())};
  }
};

}  // namespace

// The order of the steps matters: the two edits to the k8s tree are made in the source, in place,
// before that tree is copied, so the copy already contains them. The source is therefore not left
// as it was.
Result<void> transform_structure_kcl(fs::FileSystem& fs, std::string_view source_dir,
                                     std::string_view target_dir) {
  const std::string source(source_dir), target(target_dir);
  if (auto r = fs.mkdir_all(target, 0755); !r) return r;
  for (std::string_view file : {"kcl.mod", "kcl.mod.lock"}) {
    if (auto r =
            filesystem::copy_file_if_exists(fs, fs::join(source, file), fs::join(target, file));
        !r) {
      return wrap(std::move(r).error(), "failed to copy " + std::string(file));
    }
  }
  // The field's type is loosened to any because the file defining ManagedFieldsEntry is removed in
  // the next step; without this, object_meta.k would refer to a schema that is gone.
  if (const std::string path = fs::join(source, kObjectMeta); exists(fs, path)) {
    auto text = fs.read_file(path);
    if (!text) return wrap(std::move(text).error(), "failed to read " + path);
    *text = text::replace_all(*text, "managedFields?: [ManagedFieldsEntry]", "managedFields?: any");
    if (auto r = fs.write_file(path, *text, 0644); !r) {
      return wrap(std::move(r).error(), "failed to update " + path);
    }
  }
  if (const std::string path = fs::join(source, kManagedFieldsEntry); exists(fs, path)) {
    if (auto r = fs.remove_all(path); !r)
      return wrap(std::move(r).error(), "failed to remove " + path);
  }
  const std::string k8s = fs::join(source, "k8s");
  if (auto r = filesystem::copy_folder(fs, k8s, fs::join(target, "k8s")); !r) {
    return wrap(std::move(r).error(), "failed to copy k8s directory");
  }
  auto walked = filesystem::walk(
      fs, source,
      [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
        // A walk error arrives through err, so it is handled before info is read.
        if (err != nullptr) return std::unexpected(*err);
        // The k8s tree has already been copied whole, and directories are created by relay_file()
        // as files need them. kcl.mod and kcl.mod.lock do reach relay_file(), but without an
        // underscore they form a single part and are skipped there.
        if (info->is_dir || path.starts_with(k8s)) return {};
        return relay_file(fs, path, target);
      });
  if (!walked) return wrap(std::move(walked).error(), "error processing directory");
  return {};
}

std::unique_ptr<Interface> new_kcl_generator() { return std::make_unique<KclGenerator>(); }

}  // namespace velmora::internal::schemas::generator
