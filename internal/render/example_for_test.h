#pragma once

// What the repository's render example must print, the Go YAML reference
// that writes documents the way the render output writes them, and the input
// files the render tests write.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/proc/proc.h"

namespace velmora::render::testing {

// The documents `render` prints for examples/render with -r, as JSON.
inline const std::vector<std::string> kExampleDocuments = {
    R"({"apiVersion": "example.org/v1", "kind": "XBucket", "metadata": {"name": "example-bucket"},
        "status": {"bucketReady": false, "conditions": null}})",
    R"({"apiVersion": "storage.example.org/v1", "kind": "Bucket",
        "metadata": {"annotations": {"velmora.io/composition-resource-name": "bucket"},
                     "name": "example-bucket-data"},
        "spec": {"region": "eu-west-1"}})",
    R"({"apiVersion": "storage.example.org/v1", "kind": "BucketPolicy",
        "metadata": {"annotations": {"velmora.io/composition-resource-name": "policy"},
                     "name": "example-bucket-policy"},
        "spec": {"bucketName": "example-bucket-data"}})",
    R"({"apiVersion": "render.velmora.io/v1beta1", "kind": "Result", "severity": "Normal",
        "reason": "Composed", "message": "the bucket is composed"})"};

// The stream the Go reference at `reference` prints for `documents` (JSON
// texts), each after a line "---". Empty when `reference` is empty (a build
// without a Go toolchain).
inline std::string reference_stream(const std::string& reference,
                                    const std::vector<std::string>& documents) {
  if (reference.empty()) return "";
  std::string batch;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (i) batch += '\0';
    batch += documents[i];
  }
  auto out = proc::new_os_runner()->run(
      Ctx{}.with_timeout(std::chrono::seconds(60)),
      {.program = reference, .args = {"-in", "json-batch", "-out", "yaml"}, .input = batch});
  EXPECT_TRUE(out) << out.error().text();
  return out ? out->out : "";
}

// Writes `content` to the file `name` in `dir`; returns its path.
inline std::string write_file(const std::string& dir, const std::string& name,
                              const std::string& content) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << content;
  return path;
}

// The composite resource "app" of kind XApp (example.org/v1), nothing else set.
inline constexpr const char* kAppVR =
    "apiVersion: example.org/v1\nkind: XApp\nmetadata:\n  name: app\n";

// The Composition "apps" for XApp whose pipeline is the one step `step`,
// calling `function` with `input`: the text after "input:", a flow mapping on
// that line or block lines indented by six.
inline std::string app_composition(const std::string& step, const std::string& function,
                                   const std::string& input) {
  return "apiVersion: apiextensions.velmora.io/v1\nkind: Composition\nmetadata:\n  name: "
         "apps\nspec:\n"
         "  compositeTypeRef: {apiVersion: example.org/v1, kind: XApp}\n  mode: Pipeline\n  "
         "pipeline:\n"
         "  - step: " +
         step + "\n    functionRef: {name: " + function + "}\n    input:" + input;
}

}  // namespace velmora::render::testing
