#pragma once

// `vpkg push`: package files go to a registry under one tag, one file as a
// plain image, several as images by digest tied together by an image index.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli/parser.h"
#include "platform/ctx/ctx.h"
#include "platform/fs/filesystem.h"
#include "platform/http/http.h"
#include "platform/log/logger.h"
#include "platform/oci/image.h"
#include "platform/oci/remote/remote.h"

namespace velmora::cmd::vpkg {

// An image read from a package file, and the cleaned path it came from (for
// messages and logs).
struct PackageImage {
  oci::ImagePtr image;
  std::string path;
};

// The registry settings of a push. Unset members take the defaults:
// credentials from the user's Docker configuration (with its credential
// helpers) and a transport that verifies TLS against the system's trust store
// as registry_tls extends it. Both are borrowed and must outlive the push.
struct PushOptions {
  const oci::remote::Keychain* keychain = nullptr;
  http::Transport* transport = nullptr;
  // Unset: as oci::remote::probe_scheme finds it for the tag's registry.
  std::optional<oci::remote::Scheme> scheme;
  // Repositories of the tag's registry that may hold some of the blobs already;
  // the registry is asked to mount them from there instead of an upload.
  std::vector<std::string> mount_from;
  Ctx ctx;
};

// Pushes `images` (not empty) to `tag`, a tag reference with registry,
// repository and tag written out. Every image's layers are annotated from its
// configuration labels first. One image goes to the tag itself; several go by
// digest, all at once, and then an OCI index of them, in the order given, goes
// to the tag, so the tag never names a partial index. Logs each push at debug
// level. Safe to call from several threads.
Result<void> push_images(log::Logger& logger, const std::vector<PackageImage>& images,
                         const std::string& tag, const PushOptions& options = {});

struct PushCmd {
  std::string package;
  bool insecure_skip_tls_verify = false;
  std::vector<std::string> package_files;

  std::unique_ptr<fs::FileSystem> fs;

  static void describe(cli::Record<PushCmd>& r);
  Result<void> after_apply();
  Result<void> run(log::Logger& logger);
};

}  // namespace velmora::cmd::vpkg
