// Registry push and pull for the benchmark (run.sh):
//   remote_bench prepare ARCHIVE MB     a random image of MB megabytes, as an image archive
//   remote_bench push ARCHIVE REF [RECORD]
//                                       pushes the archive's image to REF (plain HTTP),
//                                       with the record of blob locations in the
//                                       directory RECORD when given
//   remote_bench pull REF DIR           pulls REF's configuration and layers into DIR,
//                                       each checked against its digest as it streams

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/http/curl.h"
#include "platform/io/io.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/remote/remote.h"
#include "platform/oci/tarball/tarball.h"

using namespace velmora;

namespace {

// Makes a random image archive, pushes an archive's image to a registry, or pulls an image into
// plain files. The archive that the first mode writes is the input of the second, and the
// reference given to the push can then be pulled. Preparing needs no network and returns before
// the transport is made; the other two modes share one transport and one context with a time
// limit. A failing step prints its name and ends the run with status 1.
int die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "remote_bench: %s: %s\n", what.c_str(), e.text().c_str());
  return 1;
}

// The result of the close is returned too, so an error that shows up only when the file is closed
// still reaches the caller.
Result<void> write_to(const std::string& path, const std::string& bytes) {
  auto out = io::create_output_file(path, 0644);
  if (!out) return std::unexpected(std::move(out).error());
  if (auto w = (*out)->write(bytes); !w) return std::unexpected(std::move(w).error());
  return (*out)->close();
}

}  // namespace

int main(int argc, char** argv) {
  // Push alone may have a fifth argument, the record directory; the other modes need exactly four.
  if (argc != 4 && !(argc == 5 && std::string(argv[1]) == "push")) {
    std::fprintf(stderr,
                 "usage: remote_bench prepare ARCHIVE MB | push ARCHIVE REF [RECORD] | pull REF DIR\n");
    return 2;
  }
  const std::string mode = argv[1];
  const Ctx ctx = Ctx{}.with_timeout(std::chrono::minutes(10));
  if (mode == "prepare") {
    const std::int64_t mb = std::atoll(argv[3]);
    // The size is split evenly over four layers: 100 MB gives 104857600 / 4 = 26214400 bytes each.
    // The constant seed keeps the image the same between runs of one size.
    oci::ImagePtr img = oci::fixtures::random_image(mb * (1 << 20) / 4, 4, 2026);
    auto out = io::create_output_file(argv[2], 0644);
    if (!out) return die("creating the archive", out.error());
    // The image is stored without a tag, since the push takes its reference from the command line.
    if (auto w = oci::tarball::write({{.image = img, .tags = {}}}, **out); !w)
      return die("writing the archive", w.error());
    if (auto c = (*out)->close(); !c) return die("writing the archive", c.error());
    return 0;
  }
  auto transport = http::new_curl_transport({});
  if (!transport) return die("transport", transport.error());
  // The options hold a plain pointer, so the transport must outlive each registry call and each
  // layer read below.
  oci::remote::Options options{.transport = transport->get()};
  if (mode == "push") {
    if (argc == 5) options.blob_record_dir = argv[4];
    auto img = oci::tarball::image(io::file_opener(argv[2]));
    if (!img) return die("reading the archive", img.error());
    auto ref = oci::Reference::parse(argv[3]);
    if (!ref) return die("reference", ref.error());
    if (auto w = oci::remote::write(ctx, *ref, **img, options); !w) return die("push", w.error());
    return 0;
  }
  if (mode == "pull") {
    auto ref = oci::Reference::parse(argv[2]);
    if (!ref) return die("reference", ref.error());
    auto img = oci::remote::image(ctx, *ref, options);
    if (!img) return die("pull", img.error());
    const std::string dir = argv[3];
    std::filesystem::create_directories(dir);
    auto manifest = (*img)->raw_manifest();
    if (!manifest) return die("manifest", manifest.error());
    if (auto w = write_to(dir + "/manifest.json", *manifest); !w) return die("manifest", w.error());
    auto config = (*img)->raw_config();
    if (!config) return die("config", config.error());
    if (auto w = write_to(dir + "/config.json", *config); !w) return die("config", w.error());
    auto layers = (*img)->layers();
    if (!layers) return die("layers", layers.error());
    // Layers are fetched one after another, each copied from its stream to its file. A failure
    // stops the loop and leaves the files written so far in the directory.
    for (const auto& layer : *layers) {
      auto d = layer->digest();
      if (!d) return die("layer", d.error());
      auto in = layer->compressed();
      if (!in) return die("layer " + d->to_string(), in.error());
      // The hex digest is the file name, so layers with equal contents share one file.
      auto out = io::create_output_file(dir + "/" + d->hex, 0644);
      if (!out) return die("layer " + d->to_string(), out.error());
      if (auto c = io::copy(**in, **out); !c) return die("layer " + d->to_string(), c.error());
      if (auto c = (*out)->close(); !c) return die("layer " + d->to_string(), c.error());
    }
    return 0;
  }
  // Reached when the argument count fits but the mode is none of the three; like the usage error,
  // it ends with status 2.
  std::fprintf(stderr, "remote_bench: unknown mode %s\n", mode.c_str());
  return 2;
}
