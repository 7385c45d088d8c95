// The two operations of a package build that the benchmark times:
//   oci_bench layer TREE OUT   tar the files under TREE (sorted), gzip at level 1
//                              into a layer, write its blob to OUT, print its digest
//   oci_bench digest FILE      print the SHA-256 of FILE
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/io/io.h"
#include "platform/oci/digest.h"
#include "platform/oci/layer.h"
#include "platform/tar/tar.h"

namespace {

using velmora::Result;
namespace io = velmora::io;
namespace oci = velmora::oci;
namespace tar = velmora::tar;

// Builds a compressed layer from a directory tree, or hashes a single file, and prints the
// resulting digest. The tar writer sits on top of the layer writer, so the tar must be closed
// before the layer is finished. The finished layer then supplies both the blob for the output file
// and the digest. Either mode leaves a digest or an error in one variable, which the end of main
// prints.
Result<oci::Digest> write_layer(const std::filesystem::path& root, const std::string& out) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // Directories get no entry of their own; a symbolic link to a regular file passes this test
    // and is stored with the target's contents.
    if (e.is_regular_file()) files.push_back(e.path());
  }
  // Directory iteration has no defined order, and the order of entries changes the tar bytes and
  // so the digest.
  std::sort(files.begin(), files.end());
  auto layer_writer = oci::new_layer_writer();
  tar::Writer tw(*layer_writer);
  for (const auto& f : files) {
    // The tar header precedes the contents and states their length, so a file must not change size
    // while it is being packed.
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(f));
    auto in = io::open_file(f.string());
    if (!in) return std::unexpected(in.error());
    // Names are relative to the root, so the place where the tree lies does not enter the digest.
    tar::Header h{.name = std::filesystem::relative(f, root).string(), .size = size};
    if (auto r = tw.write_header(h); !r) return std::unexpected(r.error());
    if (auto r = tw.write_from(**in); !r) return std::unexpected(r.error());
  }
  if (auto r = tw.close(); !r) return std::unexpected(r.error());
  auto layer = layer_writer->finish();
  if (!layer) return std::unexpected(layer.error());
  auto file = io::create_output_file(out, 0644);
  if (!file) return std::unexpected(file.error());
  auto blob = (*layer)->compressed();
  if (!blob) return std::unexpected(blob.error());
  if (auto r = io::copy(**blob, **file); !r) return std::unexpected(r.error());
  if (auto r = (*file)->close(); !r) return std::unexpected(r.error());
  return (*layer)->digest();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Starting as the usage error lets an unknown mode or a wrong argument count fall through to the
  // common error exit.
  Result<oci::Digest> d = velmora::fail("usage: oci_bench layer TREE OUT | digest FILE");
  if (mode == "layer" && argc == 4) {
    d = write_layer(argv[2], argv[3]);
  } else if (mode == "digest" && argc == 3) {
    auto in = io::open_file(argv[2]);
    if (!in) {
      d = std::unexpected(in.error());
    } else if (auto got = oci::digest_of(**in)) {
      d = got->first;
    } else {
      d = std::unexpected(got.error());
    }
  }
  if (!d) {
    std::fprintf(stderr, "%s\n", d.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", d->to_string().c_str());
  return 0;
}
