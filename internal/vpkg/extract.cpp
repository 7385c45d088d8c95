/*
 * Finds the package.yaml entry of an image and copies its content into a gzip file.
 * open_package_stream picks the tar to search, either the one annotated layer or the flattened
 * image, and stops the reader at the entry; write_package_stream carries on from that very
 * position. A stream can therefore be written once, after it was opened, and its source has to
 * stay alive until then.
 */
#include "internal/vpkg/extract.h"

#include "pkg/vpkg/names.h"
#include "platform/fs/filesystem.h"
#include "platform/oci/mutate/extract.h"
#include "platform/tar/gzip.h"

namespace velmora::internal::vpkg {
namespace {

namespace vp = velmora::vpkg;

Error stream_error(Error e) {
  return Error::wrap(std::move(e), "failed to open package stream file");
}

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
    // Checked before the fetch, so a second marked layer fails without being opened.
    if (stream.source) {
      return fail(Code::kInvalidArgument,
                  "package is invalid due to multiple annotated base layers");
    }
    auto layer = oci::layer_by_digest(image, d.digest);
    if (!layer)
      return wrap(std::move(layer).error(), "failed to fetch annotated base layer from remote");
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
  // The reader refers to the object that source owns. Moving the stream out to the caller moves
  // only the pointer, so that reference stays good.
  stream.tar = std::make_unique<tar::Reader>(*stream.source);
  while (true) {
    auto h = stream.tar->next();
    if (!h) return std::unexpected(stream_error(std::move(h).error()));
    // A null header is the end of the archive: no entry had the wanted name.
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
  // Content shorter than the header's size, say 5 bytes of a claimed 15, ends the copy without an
  // error, so the count is compared here.
  if (copied && *copied != static_cast<std::uint64_t>(stream.size)) {
    copied = std::unexpected(Error(Code::kDataLoss, "EOF"));
  }
  if (!copied) return wrap(std::move(copied).error(), "failed to extract package contents");
  // Closing finishes the gzip data, so it has to come before the output file is closed.
  if (auto r = gz->close(); !r)
    return wrap(std::move(r).error(), "failed to extract package contents");
  // The rest of a base layer is read only for its digest.
  if (stream.from_base_layer) {
    if (auto r = io::drain(*stream.source); !r) {
      return wrap(std::move(r).error(), "failed to extract package contents");
    }
  }
  if (auto r = (*out)->close(); !r)
    return wrap(std::move(r).error(), "failed to create output file");
  return {};
}

std::string extract_output_path(const std::string& output) {
  return vp::replace_ext(fs::clean(output), ".gz");
}

}  // namespace velmora::internal::vpkg
