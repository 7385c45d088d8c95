#pragma once

// Package images to a registry: one image under a tag, or several by digest
// tied together by an image index under the tag.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/fs/filesystem.h"
#include "platform/http/http.h"
#include "platform/log/logger.h"
#include "platform/oci/image.h"
#include "platform/oci/remote/remote.h"

namespace velmora::internal::vpkg {

// An image read from a package file, the cleaned path it came from (for
// messages and logs), and the tags the file gives it.
struct PackageImage {
  oci::ImagePtr image;
  std::string path;
  std::vector<std::string> tags;
};

// The registry settings of a push. The keychain and the transport are
// borrowed and must outlive the push.
struct PushOptions {
  const oci::remote::Keychain& keychain;
  http::Transport& transport;
  // Unset: as oci::remote::probe_scheme finds it for the tag's registry.
  std::optional<oci::remote::Scheme> scheme;
  // Repositories of the tag's registry that may hold some of the blobs already;
  // the registry is asked to mount them from there instead of an upload.
  std::vector<std::string> mount_from;
  // Where the record of blob locations is kept (oci::remote::Options); empty: none.
  std::string blob_record_dir;
  Ctx ctx;
};

// The images of the package files `package_files` (paths cleaned), or, when
// none is given, of the one package file ("*.vpkg") that a listing of the
// working directory through `fs` finds; fails when a file is no image tarball,
// or when the directory holds no package file or several.
Result<std::vector<PackageImage>> read_package_files(const fs::FileSystem& fs,
                                                    const std::vector<std::string>& package_files,
                                                    log::Logger& logger);

// Pushes `images` (not empty) to `tag`, a tag reference with registry,
// repository and tag written out. Every image's layers are annotated from its
// configuration labels first. The repositories of the tag's registry that the
// images' own tags name are asked for mounts of their blobs after those of
// options.mount_from. One image goes to the tag itself; several go by
// digest, all at once, and then an OCI index of them, in the order given, goes
// to the tag, so the tag never names a partial index. Logs each push at debug
// level. Safe to call from several threads.
Result<void> push_images(log::Logger& logger, const std::vector<PackageImage>& images,
                         const std::string& tag, const PushOptions& options);

}  // namespace velmora::internal::vpkg
