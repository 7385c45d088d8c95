#pragma once

// The package builder: a package directory (and its examples) becomes a
// package image, on the empty image or on a runtime base image. Each package
// layer holds one file and is marked by a configuration label keyed by the
// layer's digest.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/vpkg/parser/examples/examples.h"
#include "pkg/vpkg/parser/parser.h"
#include "pkg/vpkg/parser/stream.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/io/io.h"
#include "platform/kube/object.h"
#include "platform/oci/image.h"

namespace velmora::vpkg {

struct BuildOpts {
  oci::ImagePtr base = oci::empty_image();
};
using BuildOpt = std::function<void(BuildOpts&)>;
BuildOpt with_base(oci::ImagePtr image);

struct BuiltPackage {
  oci::ImagePtr image;
  // The metadata object as the package states it, not converted.
  std::unique_ptr<kube::Object> meta;
};

class PackageBuilder {
 public:
  PackageBuilder(std::unique_ptr<parser::Backend> package_source,
          std::unique_ptr<parser::Backend> example_source,
          std::unique_ptr<parser::Parser> package_parser, parser::examples::Parser examples_parser)
      : package_source_(std::move(package_source)),
        example_source_(std::move(example_source)),
        package_parser_(std::move(package_parser)),
        examples_parser_(examples_parser) {}

  // Parses, lints by the metadata kind and builds the image in memory; a
  // missing examples directory means no examples layer. Each call opens fresh
  // streams, so a builder builds repeatedly; one build at a time.
  Result<BuiltPackage> build(const Ctx& ctx, const std::vector<BuildOpt>& options = {});

 private:
  std::unique_ptr<parser::Backend> package_source_;
  std::unique_ptr<parser::Backend> example_source_;
  std::unique_ptr<parser::Parser> package_parser_;
  parser::examples::Parser examples_parser_;
};

std::unique_ptr<PackageBuilder> new_package_builder(std::unique_ptr<parser::Backend> package_source,
                                     std::unique_ptr<parser::Backend> example_source,
                                     std::unique_ptr<parser::Parser> package_parser,
                                     parser::examples::Parser examples_parser);

// One package layer: a tar of one regular file `file_name` (mode `mode`, ids and
// time 0) holding exactly `size` bytes of `content`, gzip at level 1. With a
// mark, sets the label label(digest) = mark in `config`.
Result<oci::LayerPtr> layer(io::Reader& content, std::string_view file_name, std::string_view mark,
                            std::int64_t size, std::int64_t mode, oci::ContainerConfig& config);

// The same layer of content that is in memory already, as consecutive parts:
// the parts go to the compressor as they are, without a copy, and the
// uncompressed tar is hashed on a second thread from the same memory while it
// is compressed. The parts must stay as they are until the call returns.
Result<oci::LayerPtr> layer(std::span<const std::string_view> content, std::string_view file_name,
                            std::string_view mark, std::int64_t mode, oci::ContainerConfig& config);

// The image rebuilt on the empty image with each package layer annotated
// "io.velmora.vpkg" = its mark, as its labels say; an image without layers is
// returned unchanged.
Result<oci::ImagePtr> annotate_layers(const oci::ImagePtr& image);

}  // namespace velmora::vpkg
