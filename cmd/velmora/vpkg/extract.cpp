#include "cmd/velmora/vpkg/extract.h"

#include <filesystem>

#include "cmd/velmora/vpkg/build.h"
#include "cmd/velmora/vpkg/push.h"
#include "pkg/vpkg/names.h"
#include "platform/cli/paths.h"
#include "platform/http/curl.h"
#include "platform/oci/mutate/extract.h"
#include "platform/oci/tarball/tarball.h"
#include "platform/tar/gzip.h"

namespace velmora::cmd::vpkg {
namespace {

namespace vp = velmora::vpkg;
using namespace std::chrono_literals;

Error stream_error(Error e) { return Error::wrap(std::move(e), "failed to open package stream file"); }

}  // namespace

Result<PackageStream> open_package_stream(const oci::Image& image) {
  auto manifest = oci::manifest(image);
  if (!manifest) {
    return wrap(std::move(manifest).error(), "failed to get package image manifest from remote");
  }
  PackageStream stream;
  // Every layer is looked at, so that a second base layer is found even after
  // the first one was opened.
  for (const oci::Descriptor& d : manifest->layers) {
    const std::string* mark = d.annotations.find(vp::kAnnotationKey);
    if (!mark || *mark != vp::kPackageAnnotation) continue;
    if (stream.source) {
      return fail(Code::kInvalidArgument,
                  "package is invalid due to multiple annotated base layers");
    }
    auto layer = oci::layer_by_digest(image, d.digest);
    if (!layer) return wrap(std::move(layer).error(), "failed to fetch annotated base layer from remote");
    auto content = (*layer)->uncompressed();
    if (!content) {
      return wrap(std::move(content).error(), "failed to get uncompressed contents from layer");
    }
    stream.source = std::move(*content);
    stream.from_base_layer = true;
  }
  if (!stream.source) {
    auto flat = oci::mutate::extract(image);
    if (!flat) return std::unexpected(stream_error(std::move(flat).error()));
    stream.source = std::move(*flat);
  }
  stream.tar = std::make_unique<tar::Reader>(*stream.source);
  while (true) {
    auto h = stream.tar->next();
    if (!h) return std::unexpected(stream_error(std::move(h).error()));
    if (!*h) return std::unexpected(stream_error(Error(Code::kNotFound, "EOF")));
    if ((*h)->name == vp::kStreamFile) {
      stream.size = (*h)->size;
      return stream;
    }
  }
}

Result<void> write_package_stream(PackageStream& stream, const std::string& path) {
  auto out = io::create_output_file(path, 0666);
  if (!out) return wrap(std::move(out).error(), "failed to create output file");
  auto gz = tar::new_gzip_writer(**out, tar::kBestSpeed);
  auto entry = io::limit_reader(*stream.tar, static_cast<std::uint64_t>(stream.size));
  auto copied = io::copy(*entry, *gz);
  if (copied && *copied != static_cast<std::uint64_t>(stream.size)) {
    copied = std::unexpected(Error(Code::kDataLoss, "EOF"));
  }
  if (!copied) return wrap(std::move(copied).error(), "failed to extract package contents");
  if (auto r = gz->close(); !r) return wrap(std::move(r).error(), "failed to extract package contents");
  // The rest of a base layer is read only for its digest.
  if (stream.from_base_layer) {
    if (auto r = io::drain(*stream.source); !r) {
      return wrap(std::move(r).error(), "failed to extract package contents");
    }
  }
  if (auto r = (*out)->close(); !r) return wrap(std::move(r).error(), "failed to create output file");
  return {};
}

std::string extract_output_path(const std::string& output) {
  return vp::replace_ext(fs::clean(output), ".gz");
}

void ExtractCmd::describe(cli::Record<ExtractCmd>& r) {
  r.arg("package", &ExtractCmd::package)
      .optional()
      .help("Name of the package to extract. Must be a valid and fully qualified OCI image tag or "
            "a path if using --from-vpkg.");
  r.flag("from-daemon", &ExtractCmd::from_daemon).help("Fetch the image from the Docker daemon.");
  r.flag("from-vpkg", &ExtractCmd::from_vpkg)
      .help("Extract a local vpkg file. If package isn't specified, implies the only one in the "
            "current directory.");
  r.flag("output", &ExtractCmd::output)
      .short_name('o')
      .default_value("out.gz")
      .help("Package output file. Extension must be .gz.");
  cli::require_output_path(*r.node().flags.back());
  r.after_apply(&ExtractCmd::after_apply);
  r.run(&ExtractCmd::run);
}

Result<void> ExtractCmd::after_apply() {
  fs = fs::new_os_filesystem();
  fetch = from_daemon ? daemon_fetch() : registry_fetch();
  if (from_vpkg) {
    if (package.empty()) {
      std::error_code ec;
      const auto cwd = std::filesystem::current_path(ec);
      if (ec) {
        return fail(Code::kInternal, "failed to get working directory while searching for package: " +
                                         ec.message());
      }
      auto found = vp::find_vpkg_in_dir(*fs, cwd.string());
      if (!found) {
        return wrap(std::move(found).error(), "failed to find a package in current working directory");
      }
      package = *found;
    }
    fetch = vpkg_fetch(package);
    return {};
  }
  if (package.empty()) {
    return fail(Code::kInvalidArgument, "must provide package tag if fetching from registry or daemon");
  }
  auto ref = oci::Reference::parse(package, {.strict = true});
  if (!ref) return wrap(std::move(ref).error(), "package tag is not a valid reference");
  name = std::move(*ref);
  return {};
}

FetchFn ExtractCmd::registry_fetch() {
  return [this](const Ctx& ctx, const std::optional<oci::Reference>& ref) -> Result<oci::ImagePtr> {
    if (!transport_) {
      auto t = http::new_curl_transport({.tls = oci::remote::registry_tls()});
      if (!t) return std::unexpected(std::move(t).error());
      transport_ = std::move(*t);
      runner_ = proc::new_os_runner();
      keychain_ = oci::remote::docker_keychain({.runner = runner_.get()});
    }
    // A registry on a loopback address may serve TLS: asked as push asks it.
    return oci::remote::image(ctx, *ref,
                              {.transport = transport_.get(),
                               .keychain = keychain_.get(),
                               .scheme = oci::remote::probe_scheme(ctx, *transport_, ref->registry)});
  };
}

FetchFn ExtractCmd::daemon_fetch() {
  return [this](const Ctx& ctx, const std::optional<oci::Reference>& ref) -> Result<oci::ImagePtr> {
    auto dir = fs::make_scratch_dir("velmora-extract-");
    if (!dir) return std::unexpected(std::move(dir).error());
    scratch_ = std::move(*dir);
    return daemon_image(ctx, *ref, scratch_);
  };
}

FetchFn ExtractCmd::vpkg_fetch(const std::string& path) {
  return [path = fs::clean(path)](const Ctx&, const std::optional<oci::Reference>&) {
    return oci::tarball::image(io::file_opener(path));
  };
}

Result<void> ExtractCmd::run(log::Logger& logger) {
  const Ctx ctx = Ctx{}.with_timeout(30s);
  auto image = fetch(ctx, name);
  if (!image) return wrap(std::move(image).error(), "failed to fetch package from remote");
  auto stream = open_package_stream(**image);
  if (!stream) return std::unexpected(std::move(stream).error());
  const std::string path = extract_output_path(output);
  if (auto r = write_package_stream(*stream, path); !r) return r;
  logger.debug("vpkg contents extracted to %s", {{"path", path}});
  return {};
}

}  // namespace velmora::cmd::vpkg
