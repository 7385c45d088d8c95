/*
 * Reads package files into images and pushes them to a registry. read_package_files loads the
 * named files, or the one found in the working directory, and push_images takes the result.
 * push_images checks the tag, builds one set of registry options for the whole push and then
 * branches: a single image is written to the tag, while several are written concurrently by digest
 * before an index naming them is written to the tag. Both branches annotate an image's layers
 * before anything is sent, because the annotations are part of the manifest and so of its digest.
 */
#include "internal/vpkg/push.h"

#include <algorithm>
#include <filesystem>

#include "pkg/vpkg/builder.h"
#include "pkg/vpkg/names.h"
#include "platform/gofmt/quote.h"
#include "platform/io/io.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/oci/tarball/tarball.h"
#include "platform/task/group.h"

namespace velmora::internal::vpkg {
namespace {

namespace remote = oci::remote;

// What a push uses.
struct Registry {
  remote::Options options;
};

// Runs once for each push_images call, so the images share one scheme and one list of mount
// sources. The result points at the keychain and transport in `given`, which must outlive it.
Registry registry_for(const oci::Reference& ref, const std::vector<PackageImage>& images,
                      const PushOptions& given) {
  Registry r;
  r.options.keychain = &given.keychain;
  r.options.transport = &given.transport;
  // The list is copied because the loop below appends to it, and the caller's options are const.
  r.options.mount_from = given.mount_from;
  // A package file tagged for another repository of the registry was most
  // likely pushed there: its blobs may be mounted from it.
  for (const PackageImage& pkg : images) {
    for (const std::string& tag : pkg.tags) {
      // When pushing to `reg.example/a:v2`, an image tagged `reg.example/b:v1` adds "b". A tag
      // that doesn't parse, names another registry or names repository "a" itself adds nothing.
      auto tagged = oci::Reference::parse(tag);
      if (!tagged || tagged->registry != ref.registry || tagged->repository == ref.repository)
        continue;
      auto& from = r.options.mount_from;
      // The search keeps a repository from being listed twice, and appending keeps the caller's
      // own entries first.
      if (std::find(from.begin(), from.end(), tagged->repository) == from.end())
        from.push_back(tagged->repository);
    }
  }
  r.options.blob_record_dir = given.blob_record_dir;
  // The registry is probed only when the caller gave no scheme.
  r.options.scheme =
      given.scheme ? *given.scheme : remote::probe_scheme(given.ctx, given.transport, ref.registry);
  return r;
}

Result<void> push_one(log::Logger& logger, const PackageImage& pkg, const oci::Reference& ref,
                      const std::string& tag, const Registry& registry, const Ctx& ctx) {
  auto annotated = velmora::vpkg::annotate_layers(pkg.image);
  if (!annotated) {
    return wrap(std::move(annotated).error(),
                "failed to propagate vpkg annotations from OCI image config file to image layers");
  }
  if (auto r = remote::write(ctx, ref, **annotated, registry.options); !r) {
    return wrap(std::move(r).error(), "failed to push package file " + pkg.path);
  }
  logger.debug("Pushed package", {{"path", pkg.path}, {"ref", tag}});
  return {};
}

Result<void> push_index(log::Logger& logger, const std::vector<PackageImage>& images,
                        const oci::Reference& ref, const std::string& tag, const Registry& registry,
                        const Ctx& ctx) {
  // The slots exist before the tasks start, so each task writes its own entries[i] without a lock,
  // and the index keeps the order of `images` however the pushes finish.
  std::vector<oci::mutate::IndexAddendum> entries(images.size());
  task::Group group(ctx, static_cast<int>(images.size()));
  for (std::size_t i = 0; i < images.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because group.wait() is reached before this function returns.
    group.go([&, i](const Ctx& task_ctx) -> Result<void> {
      const PackageImage& pkg = images[i];
      auto annotated = velmora::vpkg::annotate_layers(pkg.image);
      if (!annotated) {
        return wrap(std::move(annotated).error(),
                    "failed to propagate vpkg annotations from OCI image config file to image "
                    "layers");
      }
      // The digest is taken from the annotated image. That of pkg.image could name a different
      // manifest from the one written below.
      auto digest = oci::manifest_digest(**annotated);
      if (!digest) {
        return wrap(std::move(digest).error(), "failed to get digest of package file " + pkg.path);
      }
      const std::string by_digest = ref.repository_name() + "@" + digest->to_string();
      auto digest_ref = oci::Reference::parse(by_digest, {.strict = true});
      if (!digest_ref) {
        return wrap(
            std::move(digest_ref).error(),
            "failed to parse digest " + gofmt::quote(by_digest) + " for package file " + pkg.path);
      }
      auto media_type = oci::manifest_media_type(**annotated);
      if (!media_type) {
        return wrap(std::move(media_type).error(),
                    "failed to get media type of package file " + pkg.path);
      }
      auto config = oci::config_file(**annotated);
      if (!config) {
        return wrap(std::move(config).error(),
                    "failed to get OCI config file of package file " + pkg.path);
      }
      // The platform comes from the image's own configuration, so a client reading the index can
      // choose an image without fetching each configuration.
      entries[i] = {.image = *annotated,
                    .descriptor = {.media_type = *media_type,
                                   .platform = oci::Platform{.architecture = config->architecture,
                                                             .os = config->os,
                                                             .os_version = config->os_version}}};
      if (auto r = remote::write(task_ctx, *digest_ref, **annotated, registry.options); !r) {
        return wrap(std::move(r).error(), "failed to push package file " + pkg.path);
      }
      logger.debug("Pushed package", {{"path", pkg.path}, {"ref", by_digest}});
      return {};
    });
  }
  // Waiting has to come before `entries` is read. A failed push returns here, before the index is
  // written, so the tag keeps whatever it named before.
  if (auto r = group.wait(); !r) return r;

  const std::string what =
      "failed to push an OCI image index of " + std::to_string(images.size()) + " packages";
  auto index = oci::mutate::append_manifests(oci::empty_index(), entries);
  if (!index) return wrap(std::move(index).error(), what);
  if (auto r = remote::write_index(ctx, ref, **index, registry.options); !r) {
    return wrap(std::move(r).error(), what);
  }
  logger.debug("Wrote OCI index",
               {{"ref", tag}, {"manifests", static_cast<std::int64_t>(images.size())}});
  return {};
}

}  // namespace

Result<std::vector<PackageImage>> read_package_files(const fs::FileSystem& fs,
                                                    const std::vector<std::string>& package_files,
                                                    log::Logger& logger) {
  // A copy, so that a package found in the working directory can be appended.
  std::vector<std::string> files = package_files;
  if (files.empty()) {
    std::error_code ec;
    const std::string wd = std::filesystem::current_path(ec).string();
    if (ec) {
      return fail(Code::kInternal,
                  "failed to get working directory while searching for package: " + ec.message());
    }
    auto name = velmora::vpkg::find_vpkg_in_dir(fs, wd);
    if (!name) {
      return wrap(std::move(name).error(), "failed to find a package in current working directory");
    }
    logger.debug("Found package in directory", {{"path", *name}});
    files.push_back(*name);
  }

  std::vector<PackageImage> images;
  for (const std::string& file : files) {
    const std::string path = fs::clean(file);
    auto loaded = oci::tarball::read(io::file_opener(path));
    if (!loaded) return std::unexpected(std::move(loaded).error());
    if (loaded->size() != 1) {
      // As oci::tarball::image refuses an archive of several images.
      auto image = oci::tarball::image(io::file_opener(path));
      if (!image) return std::unexpected(std::move(image).error());
      // The image is kept without tags, so it adds no mount sources to a later push.
      images.push_back({*image, path, {}});
      continue;
    }
    images.push_back({loaded->front().image, path, std::move(loaded->front().tags)});
  }
  return images;
}

Result<void> push_images(log::Logger& logger, const std::vector<PackageImage>& images,
                         const std::string& tag, const PushOptions& options) {
  auto ref = oci::Reference::parse(tag, {.strict = true});
  // `reg.example/a@sha256:...` parses but is no tag reference. Replacing `ref` with an error sends
  // this case through the same message as a parse failure.
  if (ref && (ref->is_digest() || ref->tag.empty())) {
    ref = fail(Code::kInvalidArgument, "a tag reference names no digest and needs a tag");
  }
  if (!ref) return wrap(std::move(ref).error(), "failed to parse package tag " + gofmt::quote(tag));
  // Checked before registry_for, so an empty list causes no request to the registry.
  if (images.empty()) return fail(Code::kInvalidArgument, "no package files to push");
  const Registry registry = registry_for(*ref, images, options);
  if (images.size() == 1) return push_one(logger, images[0], *ref, tag, registry, options.ctx);
  return push_index(logger, images, *ref, tag, registry, options.ctx);
}

}  // namespace velmora::internal::vpkg
