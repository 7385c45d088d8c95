/*
 * Turns a directory tree into one package file, on top of a runtime image if one is asked for. Two
 * file sources with separate filters, one for the package and one for its examples, feed the
 * builder, which must be set before a PackageBuild runs. The run then goes one way: base image,
 * build, digest, file name, write, and at last the close that puts the file in place. The digest
 * has to come before the name, which may contain it. A failing step returns its error and ends the
 * run, leaving the target as it was.
 */
#include "internal/vpkg/build.h"

#include <utility>

#include "pkg/vpkg/names.h"
#include "pkg/vpkg/parser/examples/examples.h"
#include "pkg/vpkg/parser/yaml/yaml.h"
#include "platform/docker/client.h"
#include "platform/docker/saved_image.h"
#include "platform/fs/filesystem.h"
#include "platform/io/io.h"
#include "platform/oci/tarball/tarball.h"
#include "platform/term/signals.h"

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
    // Root /pkg/examples has 13 characters, so the one at index 13 decides: a slash in
    // /pkg/examples/a.yaml, a dash in /pkg/examples-old. Root / already ends in the separator and
    // needs its own test. An empty root matches every path that begins with a slash.
    return path == root || (path.size() > root.size() && path.starts_with(root) &&
                            (root == "/" || path[root.size()] == '/'));
  };
}

Result<oci::ImagePtr> daemon_image(const Ctx& ctx, const DockerSource& daemon,
                                   const oci::Reference& ref, const fs::Scratch& scratch) {
  auto client = daemon();
  if (!client) return std::unexpected(std::move(client).error());
  // The archive's name is fixed, so a scratch directory serves one image at a time.
  return docker::saved_image(ctx, **client, ref.to_string(), scratch.path() + "/image.tar");
}

Result<std::unique_ptr<vp::PackageBuilder>> new_package_builder(const fs::FileSystem& fs,
                                                         const std::string& root,
                                                         const std::string& examples_dir,
                                                         const std::vector<std::string>& ignore) {
  auto pkg_parser = vp::parser::yaml::new_parser();
  if (!pkg_parser) return std::unexpected(std::move(pkg_parser).error());

  // Paths under the examples root never enter the package stream. The test is
  // by path component, so a sibling such as "examples-old" stays in.
  std::vector<vp::parser::FilterFn> pkg_filters = build_filters(root, ignore);
  // The comparison is on text, so examples_dir must be spelled the way the paths found under root
  // are, for instance both absolute.
  pkg_filters.push_back(skip_below(examples_dir));
  auto pkg_source = std::make_unique<vp::parser::FsBackend>(
      fs, std::vector<vp::parser::BackendOption>{vp::parser::fs_dir(root),
                                                 vp::parser::fs_filters(std::move(pkg_filters))});
  // The same ignore globs are joined to the examples directory here, so each glob applies once
  // relative to either tree.
  auto ex_source = std::make_unique<vp::parser::FsBackend>(
      fs, std::vector<vp::parser::BackendOption>{
              vp::parser::fs_dir(examples_dir),
              vp::parser::fs_filters(build_filters(examples_dir, ignore))});
  return vp::new_package_builder(std::move(pkg_source), std::move(ex_source),
                                 std::move(*pkg_parser), vp::parser::examples::Parser{});
}

// The tarball wins when both are set, and needs neither the daemon nor a scratch directory. With
// neither set the list is empty and the package is built without a runtime base.
Result<std::vector<vp::BuildOpt>> PackageBuild::get_runtime_base_image_opts(
    const Ctx& ctx, const DockerSource& daemon) {
  if (!embed_runtime_image_tarball.empty()) {
    auto img = oci::tarball::image(io::file_opener(fs::clean(embed_runtime_image_tarball)));
    if (!img) return wrap(std::move(img).error(), "failed to load runtime tarball");
    return std::vector<vp::BuildOpt>{vp::with_base(*img)};
  }
  if (!embed_runtime_image.empty()) {
    auto ref = oci::Reference::parse(embed_runtime_image);
    if (!ref) return wrap(std::move(ref).error(), "failed to parse runtime image reference");
    auto dir = fs::make_scratch_dir("velmora-runtime-");
    if (!dir) return wrap(std::move(dir).error(), "failed to pull runtime image");
    // The directory moves into the member before the image is read, because the image goes on
    // reading its archive after this method returns. A local would take the archive with it.
    scratch = std::move(*dir);
    auto img = daemon_image(ctx, daemon, *ref, scratch);
    if (!img) return wrap(std::move(img).error(), "failed to pull runtime image");
    return std::vector<vp::BuildOpt>{vp::with_base(*img)};
  }
  return std::vector<vp::BuildOpt>{};
}

Result<std::string> PackageBuild::get_output_file_name(const kube::Object& meta,
                                                       const oci::Digest& digest) const {
  if (!package_file.empty()) return fs::clean(package_file);
  // The cast serves only to call object_meta on a const object; the result is held as const and
  // just its name is read. With package_file set, the metadata is not looked at.
  const kube::ObjectMeta* om = const_cast<kube::Object&>(meta).object_meta();
  if (!om) return fail(Code::kInvalidArgument, "failed to get package name from velmora.yaml");
  return vp::build_path(root, vp::friendly_id(om->name, digest.hex), vp::kVpkgExtension);
}

Result<void> PackageBuild::run(const Ctx& ctx, const DockerSource& daemon, log::Logger& logger) {
  auto opts = get_runtime_base_image_opts(ctx, daemon);
  if (!opts) return wrap(std::move(opts).error(), "failed to get runtime base image options");
  auto built = builder->build(ctx, *opts);
  if (!built) return wrap(std::move(built).error(), "failed to build package");
  auto digest = oci::manifest_digest(*built->image);
  if (!digest) return wrap(std::move(digest).error(), "failed to get package digest");
  auto path = get_output_file_name(*built->meta, *digest);
  if (!path) return std::unexpected(std::move(path).error());
  // Written beside the target and renamed over it only once whole.
  auto out = io::create_output_file(*path, 0644);
  if (!out) return wrap(std::move(out).error(), "failed to create package file");
  if (auto r = oci::tarball::write({{.image = built->image}}, **out); !r) return r;
  // A run stopped meanwhile keeps the file it had: the temporary goes with `out`.
  // The signal itself is asked too: the run's context ends only once the owner's
  // watch has heard of it, which may come after the rename.
  if (ctx.cancelled() || term::signal_arrived() != 0)
    return fail(Code::kCancelled, "context canceled");
  if (ctx.expired()) return fail(Code::kDeadlineExceeded, "context deadline exceeded");
  // Closing is what puts the file in place, so the checks for a stopped run come just before it
  // and the log line only after it has succeeded.
  if (auto r = (*out)->close(); !r) return r;
  logger.info("vpkg saved", {{"output", *path}});
  return {};
}

}  // namespace velmora::internal::vpkg
