/*
 * Builds one small Provider package image for tests, with no disk or registry involved. The
 * function writes package metadata and a CRD into a memory filesystem, runs the package builder
 * over that directory, and annotates the layers of the image it gets. Failures are recorded with
 * EXPECT, which does not stop the function, so the returned image is of use only when each step
 * before it succeeded.
 */
#pragma once

// Package images for the integration tests of the package client.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/vpkg/builder.h"
#include "pkg/vpkg/parser/yaml/yaml.h"
#include "pkg/vpkg/scheme.h"
#include "platform/ctx/ctx.h"
#include "platform/fs/filesystem.h"
#include "platform/oci/image.h"

namespace velmora::internal::vpkg {

// A package image as `vpkg build` makes it, annotated as `vpkg push` pushes it.
inline oci::ImagePtr build_package(const std::string& name, const std::string& crd_group) {
  namespace v = ::velmora::vpkg;
  auto fs = fs::new_memory_filesystem();
  EXPECT_TRUE(fs->mkdir_all("/pkg", 0755));
  EXPECT_TRUE(fs->write_file_atomic(
      "/pkg/velmora.yaml",
      "apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: " + name + "\n",
      0644));
  EXPECT_TRUE(fs->write_file_atomic("/pkg/crd.yaml",
                                    "apiVersion: apiextensions.k8s.io/v1\nkind: "
                                    "CustomResourceDefinition\nmetadata:\n  name: buckets." +
                                        crd_group + "\nspec:\n  group: " + crd_group +
                                        "\n  names:\n    kind: Bucket\n    plural: buckets\n",
                                    0644));
  // Both files written above are YAML files and pass these filters; directories and other files
  // are left out of the parse.
  const std::vector<v::parser::FilterFn> filters{v::parser::skip_dirs(),
                                                 v::parser::skip_not_yaml()};
  auto pkg = std::make_unique<v::parser::FsBackend>(
      *fs, std::vector<v::parser::BackendOption>{v::parser::fs_dir("/pkg"),
                                                 v::parser::fs_filters(filters)});
  // Nothing creates /pkg/examples above, and the build is still expected to succeed, so a package
  // without examples needs no placeholder directory.
  auto ex = std::make_unique<v::parser::FsBackend>(
      *fs, std::vector<v::parser::BackendOption>{v::parser::fs_dir("/pkg/examples")});
  auto parser = v::parser::yaml::new_parser();
  EXPECT_TRUE(parser);
  auto built =
      v::new_package_builder(std::move(pkg), std::move(ex), std::move(*parser), {})->build(Ctx{});
  EXPECT_TRUE(built) << built.error().text();
  auto annotated = v::annotate_layers(built->image);
  EXPECT_TRUE(annotated) << annotated.error().text();
  return *annotated;
}

}  // namespace velmora::internal::vpkg
