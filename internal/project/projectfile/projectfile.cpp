/*
 * Turns the bytes of a project file into a checked project and writes changes back. Both reading
 * for use and rewriting go through one parser that leaves defaults out; `parse` adds them
 * afterwards, while `update` never does, so a rewrite holds only what the file or the caller
 * stated. `open` puts a host path in front of this by rooting a filesystem at the file's
 * directory.
 */
#include "internal/project/projectfile/projectfile.h"

#include <filesystem>

#include "platform/fs/base_path.h"
#include "platform/gofmt/quote.h"
#include "platform/kube/codec.h"

namespace velmora::internal::project::projectfile {
namespace {

namespace v1alpha1 = apis::dev::v1alpha1;

Error parse_error(Error cause) {
  return Error::wrap(std::move(cause), "failed to parse project file");
}

// Writes the file beside its place and renames it over, keeping its mode; a
// new file gets 0644. The one place the project file is written.
Result<void> replace_project_file(fs::FileSystem& fs, const std::string& path,
                                  std::string_view bytes) {
  return fs.write_file_atomic(path, bytes, 0644);
}

}  // namespace

Result<Project> parse_without_defaults(const fs::FileSystem& fs, const std::string& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) {
    return wrap(std::move(bytes).error(), "failed to read project file " + gofmt::quote(path));
  }
  // Only the type fields are decoded first, so a file of another version or kind is reported as
  // such and not as a mismatch in some field of `Project`. Broken YAML already fails here.
  auto type = kube::decode_yaml<kube::TypeMeta>(*bytes);
  if (!type) return std::unexpected(parse_error(std::move(type).error()));
  // An empty file decodes to empty fields and so ends here, with "" as the version found.
  if (type->api_version != v1alpha1::kAPIVersion) {
    return fail(Code::kInvalidArgument, "unsupported project apiVersion " +
                                            gofmt::quote(type->api_version) + ", expected " +
                                            gofmt::quote(v1alpha1::kAPIVersion));
  }
  if (type->kind != v1alpha1::kProjectKind) {
    return fail(Code::kInvalidArgument, "unsupported project kind " + gofmt::quote(type->kind) +
                                            ", expected " + gofmt::quote(v1alpha1::kProjectKind));
  }
  auto project = kube::decode_yaml<Project>(*bytes);
  if (!project) return std::unexpected(parse_error(std::move(project).error()));
  // Validation comes before defaults, so an explicitly empty list is still refused rather than
  // filled in.
  if (auto valid = project->validate(); !valid) {
    return wrap(std::move(valid).error(), "invalid project file");
  }
  return project;
}

Result<Project> parse(const fs::FileSystem& fs, const std::string& path) {
  auto project = parse_without_defaults(fs, path);
  if (project) project->set_defaults();
  return project;
}

Result<void> update(fs::FileSystem& fs, const std::string& path,
                    const std::function<void(Project&)>& mutate) {
  auto project = parse_without_defaults(fs, path);
  if (!project) return std::unexpected(std::move(project).error());
  // Reached only with a valid project; on a parse failure the callback does not run and nothing is
  // written.
  mutate(*project);
  // Encoding finishes before the file is touched, so a failure here leaves it unchanged.
  auto bytes = kube::encode_yaml(*project);
  if (!bytes) return wrap(std::move(bytes).error(), "failed to marshal project");
  return replace_project_file(fs, path, *bytes);
}

Result<Opened> open(const std::string& project_file) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(project_file, ec);
  if (ec) {
    return fail(Code::kInvalidArgument,
                "cannot make " + project_file + " absolute: " + ec.message());
  }
  Opened out;
  // For `acme/p.yaml` in working directory `/work`, the root becomes `/work/acme` and the file
  // name `p.yaml`. Messages from `parse` therefore name only `p.yaml`.
  out.fs = std::make_shared<fs::BasePathFileSystem>(absolute.parent_path().string());
  out.file_name = absolute.filename().string();
  auto project = parse(*out.fs, out.file_name);
  if (!project) return std::unexpected(std::move(project).error());
  out.project = std::move(*project);
  return out;
}

}  // namespace velmora::internal::project::projectfile
