#pragma once

// Tiny images for tests, made in the test's own daemon from the machine's
// static busybox and files of the test's choosing (static test programs
// among them) through the Engine API's import: nothing is pulled. Their
// references name a registry and a tag, as strict reference parsing wants.

#include <string>
#include <utility>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/docker/client.h"
#include "platform/errors/error.h"

namespace velmora::test::images {

// The registry part of the images made here; nothing serves it.
inline constexpr const char* kRegistry = "images.velmora.test";
// The busybox image of the tests: every applet they use, command "sh".
inline constexpr const char* kBusybox = "images.velmora.test/busybox:1";

struct File {
  std::string path;        // inside the image, relative to its root ("bin/probe")
  std::string content;     // the bytes, unless `host_path` names a file to take them from
  std::string host_path;   // a file of this machine (a static program built by the tests)
  unsigned mode = 0644;
};

struct Spec {
  std::string ref;                    // registry/repository:tag
  std::vector<std::string> applets;   // busybox applets linked under /bin
  std::vector<File> files;
  // Dockerfile instructions applied at import: CMD, ENTRYPOINT, ENV, WORKDIR, EXPOSE.
  std::vector<std::string> changes;
};

// The busybox image the tests share.
Spec busybox();

// The root tree of `spec` as a tar archive: /bin/busybox with its applets,
// /tmp, and the files (their directories made as needed).
Result<std::string> rootfs(const Spec& spec);

// A tar archive of `entries` (name, content); a name ending in "/" is a
// directory. For files copied into containers. An entry the archive cannot
// hold fails the running test.
std::string tar_of(const std::vector<std::pair<std::string, std::string>>& entries);

// Imports the tree into the daemon under spec.ref; returns the image ID.
Result<std::string> build(const Ctx& ctx, docker::Client& client, const Spec& spec);

}  // namespace velmora::test::images
