// Writes a render response of N composed resources (response.bin, the render
// wire protocol's binary form) and the documents the render prints from it,
// as JSON texts separated by NUL bytes (documents.json), for the Go YAML
// reference to print from the same values.
//   render_bench_gen N DIR

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/json/encode.h"
#include "proto/codec/codec.h"

namespace {

using velmora::json::Array;
using velmora::json::Object;
using velmora::json::Value;
namespace wire = velmora::proto::render::v1alpha1;

// Makes the input for a render benchmark and the values expected from it, both from the same
// objects. One composite resource and N composed ones are built as JSON values; the composed ones
// go into the binary response in shuffled order and into the document list in index order. A
// reader of the response therefore has to sort by resource name to arrive at the order of the
// list. Values depend on the index alone and the shuffle has a fixed seed, so repeated runs of one
// build give the same files.
Value conditions() {
  return Array{Object{{"type", "Ready"},
                      {"status", "True"},
                      {"lastTransitionTime", "2024-01-01T00:00:00Z"},
                      {"reason", "Available"}},
               Object{{"type", "Synced"},
                      {"status", "True"},
                      {"lastTransitionTime", "2024-01-01T00:00:00Z"},
                      {"reason", "ReconcileSuccess"},
                      {"message", "the resource is in the desired state; nothing to change"}}};
}

Value composed(int i) {
  char name[32];
  // Padding to four digits makes text order equal number order for indexes up to 9999, which the
  // match between sorted names and the document list relies on. Beyond that, bucket-10000 would
  // sort before bucket-1001. The longest int still fits the buffer.
  std::snprintf(name, sizeof name, "bucket-%04d", i);
  Array rules;
  // The three rules have days 30, 60 and 90, and enabled is true, false, true.
  for (int r = 0; r < 3; ++r) {
    rules.push_back(Object{{"id", "rule-" + std::to_string(r)},
                           {"days", 30.0 * (r + 1)},
                           {"enabled", r % 2 == 0},
                           {"prefix", "logs/" + std::to_string(i) + "/"}});
  }
  // The spec mixes text, booleans, whole numbers and fractions, so printing meets each kind. Index
  // 123, for example, gives sizeGiB 123 % 100 = 23 and ratio 123.25.
  return Object{
      {"apiVersion", "s3.aws.example.org/v1beta1"},
      {"kind", "Bucket"},
      {"metadata",
       Object{{"name", std::string("xr-") + name},
              {"annotations", Object{{"velmora.io/composition-resource-name", name},
                                     {"description", "A bucket that the composition made for the "
                                                     "example composite resource, number " +
                                                         std::to_string(i)}}},
              {"labels", Object{{"velmora.io/composite", "xr"}, {"team", "storage"}}}}},
      {"spec", Object{{"forProvider",
                       Object{{"region", "eu-central-1"},
                              {"objectLockEnabled", false},
                              {"tags", Object{{"owner", "platform"}, {"cost-center", "1234"}}},
                              {"lifecycleRules", std::move(rules)},
                              {"sizeGiB", static_cast<double>(i % 100)},
                              {"ratio", 0.25 + i}}},
                      {"providerConfigRef", Object{{"name", "default"}}}}},
      {"status", Object{{"conditions", conditions()},
                        {"atProvider", Object{{"arn", std::string("arn:aws:s3:::") + name}}}}},
  };
}

// A path that cannot be opened also gives false, because the stream is already in a failed state
// when it is tested.
bool write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: render_bench_gen N DIR\n");
    return 2;
  }
  const int n = std::stoi(argv[1]);
  const std::string dir = argv[2];
  const Value vr = Object{
      {"apiVersion", "example.org/v1"},
      {"kind", "XBuckets"},
      {"metadata", Object{{"name", "xr"}}},
      {"status", Object{{"conditions", conditions()}, {"buckets", static_cast<double>(n)}}}};

  std::vector<Value> docs;
  for (int i = 0; i < n; ++i) docs.push_back(composed(i));
  // The engine's order is its own; the render prints by resource name.
  std::vector<Value> shuffled = docs;
  // The separate copy keeps docs in index order for the document list written further down.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));

  wire::CompositeOutput output{.composite_resource = wire::Struct{vr.as_object()}};
  for (const Value& d : shuffled) output.composed_resources.push_back({d.as_object()});
  auto bytes = velmora::proto::codec::marshal(
      wire::RenderResponse{.meta = wire::ResponseMeta{}, .output = std::move(output)});
  if (!bytes) {
    std::fprintf(stderr, "render_bench_gen: %s\n", bytes.error().text().c_str());
    return 1;
  }
  // The composite resource comes first, followed by the composed ones, the same order in which the
  // render prints them.
  std::string batch = *velmora::json::encode(vr);
  // The NUL goes before each composed document, so it separates texts and none trails at the end;
  // with N = 0 the composite stands alone. JSON escapes control characters inside strings, so a
  // raw NUL cannot be part of a text.
  for (const Value& d : docs) batch += '\0' + *velmora::json::encode(d);
  if (!write(dir + "/response.bin", *bytes) || !write(dir + "/documents.json", batch)) {
    std::fprintf(stderr, "render_bench_gen: cannot write to %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
