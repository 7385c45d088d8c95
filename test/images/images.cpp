/*
 * Builds small container images by writing a root tree as an in-memory tar archive and importing
 * it into a Docker daemon. A spec lists the applets, files and import instructions; its tree is
 * made first and then handed over whole under the spec's repository and tag. A separate helper
 * packs name and text pairs into an archive and reports trouble to the running test instead of
 * returning an error.
 */
#include "test/images/images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/fs/filesystem.h"
#include "platform/io/io.h"
#include "platform/oci/reference.h"
#include "platform/tar/tar.h"

namespace velmora::test::images {

Spec busybox() {
  return {.ref = kBusybox,
          .applets = {"sh", "cat", "echo", "printf", "head", "wc", "sleep", "ls", "mkdir", "ln",
                      "rm", "true", "false", "sha256sum", "dd", "tr", "seq", "mkfifo", "touch"},
          .changes = {"CMD [\"sh\"]"}};
}

Result<std::string> rootfs(const Spec& spec) {
  constexpr const char* kBusyboxPath = "/bin/busybox";
  std::error_code ec;
  const auto busybox_size = std::filesystem::file_size(kBusyboxPath, ec);
  if (ec) return fail(Code::kNotFound, std::string(kBusyboxPath) + ": " + ec.message());
  std::string out;
  io::StringWriter sink(out);
  tar::Writer w(sink);
  std::set<std::string> dirs;
  // Makes `d` and its missing parents, parents first, so that the daemon
  // never makes one with a mode of its own.
  auto dir = [&](const std::string& d) -> Result<void> {
    std::vector<std::string> chain;
    // The walk goes upwards and stops at "." or at a directory already written, so paths must be
    // relative. For "usr/local/bin" it collects usr/local/bin, usr/local and usr, which the
    // reversed loop below writes as usr/, usr/local/, usr/local/bin/.
    for (std::string p = d; p != "." && !dirs.contains(p); p = fs::dir(p)) chain.push_back(p);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      auto made = w.write_header({.name = *it + "/", .mode = 0755, .type = tar::kTypeDirectory});
      if (!made) return made;
      dirs.insert(*it);
    }
    return {};
  };
  auto file = [&](const std::string& path, unsigned mode, io::Reader& content,
                  std::int64_t size) -> Result<void> {
    if (auto r = dir(fs::dir(path)); !r) return r;
    auto h = w.write_header({.name = path, .mode = mode, .size = size});
    if (!h) return h;
    return w.write_from(content);
  };

  Result<void> r = dir("tmp");
  // From here `r` carries the first write failure: later steps are skipped once it is set, and the
  // end of the function reports it.
  if (r) {
    auto bb = io::open_file(kBusyboxPath);
    if (!bb) return wrap(std::move(bb).error(), "reading the machine's busybox");
    r = file("bin/busybox", 0755, **bb, static_cast<std::int64_t>(busybox_size));
  }
  // The link target is relative to /bin, where busybox was just written, so bin/ already has its
  // entry.
  for (const auto& a : spec.applets) {
    if (r)
      r = w.write_header(
          {.name = "bin/" + a, .mode = 0777, .type = tar::kTypeSymlink, .linkname = "busybox"});
  }
  for (const File& f : spec.files) {
    if (!r) break;
    // An empty host_path selects the inline content, which may itself be empty; otherwise the host
    // file is used and `content` is ignored.
    if (f.host_path.empty()) {
      auto content = io::view_reader(f.content);
      r = file(f.path, f.mode, *content, static_cast<std::int64_t>(f.content.size()));
      continue;
    }
    const auto size = std::filesystem::file_size(f.host_path, ec);
    if (ec) return fail(Code::kNotFound, f.host_path + ": " + ec.message());
    auto in = io::open_file(f.host_path);
    if (!in) return std::unexpected(std::move(in).error());
    r = file(f.path, f.mode, **in, static_cast<std::int64_t>(size));
  }
  if (r) r = w.close();
  if (!r) return wrap(std::move(r).error(), "writing the root tree of " + spec.ref);
  return out;
}

std::string tar_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  io::StringWriter sink(out);
  tar::Writer w(sink);
  for (const auto& [name, text] : entries) {
    // The trailing slash alone decides the type; a directory's text is ignored and its size is 0.
    const bool dir = name.ends_with('/');
    auto r = w.write_header({.name = name,
                             .mode = dir ? 0755 : 0644,
                             .size = static_cast<std::int64_t>(dir ? 0 : text.size()),
                             .type = dir ? tar::kTypeDirectory : tar::kTypeRegular});
    if (r && !dir) r = w.write(text);
    if (!r) ADD_FAILURE() << "writing " << name << ": " << r.error().text();
  }
  if (auto r = w.close(); !r) ADD_FAILURE() << r.error().text();
  return out;
}

Result<std::string> build(const Ctx& ctx, docker::Client& client, const Spec& spec) {
  auto ref = oci::Reference::parse(spec.ref, {.strict = true});
  if (!ref) return wrap(std::move(ref).error(), "test image " + spec.ref);
  // The import below names the image by repository and tag, which a digest reference cannot
  // supply.
  if (ref->is_digest()) return fail(Code::kInvalidArgument, "test image " + spec.ref + ": a tag is needed");
  auto tree = rootfs(spec);
  if (!tree) return std::unexpected(std::move(tree).error());
  // "images.velmora.test/busybox:1" becomes repo "images.velmora.test/busybox" and tag "1".
  auto id = client.image_import(
      ctx, std::move(*tree),
      {.repo = ref->registry + "/" + ref->repository, .tag = ref->tag, .changes = spec.changes});
  if (!id) return wrap(std::move(id).error(), "importing " + spec.ref);
  return id;
}

}  // namespace velmora::test::images
