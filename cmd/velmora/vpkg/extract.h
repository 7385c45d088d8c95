#pragma once

// `vpkg extract`: the package.yaml stream of one package image, from a
// registry, the Docker daemon or a package file, written gzip-compressed in
// the form of a package cache entry.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/runenv/environment.h"
#include "platform/cli/parser.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/fs/scratch.h"
#include "platform/log/logger.h"
#include "platform/oci/image.h"
#include "platform/oci/reference.h"
#include "platform/oci/remote/remote.h"

namespace velmora::cmd::vpkg {

// Where the image comes from; the reference is unset for a package file.
using FetchFn =
    std::function<Result<oci::ImagePtr>(const Ctx& ctx, const std::optional<oci::Reference>& ref)>;

struct ExtractCmd {
  std::string package;
  bool from_daemon = false;
  bool from_vpkg = false;
  std::string output;

  std::unique_ptr<fs::FileSystem> fs;
  std::optional<oci::Reference> name;
  FetchFn fetch;

  static void describe(cli::Record<ExtractCmd>& r);
  Result<void> after_apply();
  Result<void> run(runenv::Environment& env, log::Logger& logger);

  FetchFn registry_fetch();
  FetchFn daemon_fetch();
  static FetchFn vpkg_fetch(const std::string& path);

 private:
  // The run's clients, which a fetch borrows for as long as the image is read.
  runenv::Environment* env_ = nullptr;
  // Holds the daemon's archive of the image while it is read.
  fs::Scratch scratch_;
};

}  // namespace velmora::cmd::vpkg
