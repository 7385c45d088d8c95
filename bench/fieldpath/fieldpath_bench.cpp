// Reads and writes by field path over a composite-like object of about 2 MB
// of JSON: 2,000 resource entries under spec, each with nested provider
// settings, 500 label keys and 20 status conditions.

#include <benchmark/benchmark.h>

#include <string>

#include "apis/core/v2/condition.h"
#include "pkg/fieldpath/paved.h"
#include "platform/json/encode.h"

namespace velmora::fieldpath {
namespace {

// Measures single field path operations on one large generated object. Apart from the parser
// benchmark, each case builds its own object and wraps it before the timed loop, so building is
// not measured and writes do not leak into other cases. The paths contain fixed indexes and keys
// that depend on the sizes set here. Results are only kept from being optimised away, not checked,
// so a path that stopped matching would still be timed.
constexpr int kResources = 2000;
constexpr int kLabels = 500;
constexpr int kConditions = 20;

json::Value large_object() {
  json::Object labels;
  // The keys are distinct by construction, label-0 to label-499, which places the one the wide
  // lookup asks for at the very end.
  for (int i = 0; i < kLabels; ++i) labels.append("label-" + std::to_string(i), "value");
  json::Array resources;
  for (int i = 0; i < kResources; ++i) {
    json::Object tags;
    // The values vary with both counters: tag7 of entry 1999 is 13993.
    for (int t = 0; t < 8; ++t) tags.append("tag" + std::to_string(t), std::to_string(i * t));
    json::Object provider{{"region", "eu-central-1"}, {"size", i}, {"tags", std::move(tags)}};
    resources.push_back(json::Object{{"name", "resource-" + std::to_string(i)},
                                     {"kind", "Bucket"},
                                     {"spec", json::Object{{"forProvider", std::move(provider)}}}});
  }
  json::Array conditions;
  for (int i = 0; i < kConditions; ++i) {
    conditions.push_back(json::Object{{"type", "Type" + std::to_string(i)},
                                      {"status", "True"},
                                      {"lastTransitionTime", "2024-01-01T00:00:00Z"},
                                      {"reason", "Available"}});
  }
  return json::Object{
      {"apiVersion", "acme.io/v1"},
      {"kind", "XBucketSet"},
      {"metadata", json::Object{{"name", "big"}, {"labels", std::move(labels)}}},
      {"spec", json::Object{{"resources", std::move(resources)}}},
      {"status", json::Object{{"conditions", std::move(conditions)}}},
  };
}

// The base case: two keys deep, with no array index and no wide object on the way.
void BM_GetStringShallow(benchmark::State& state) {
  json::Value object = large_object();
  const Paved p = pave(object);
  for (auto _ : state) benchmark::DoNotOptimize(p.get_string("metadata.name"));
}
BENCHMARK(BM_GetStringShallow);

void BM_GetStringDeep(benchmark::State& state) {
  json::Value object = large_object();
  const Paved p = pave(object);
  for (auto _ : state) {
    // Index 1999 is the last entry and tag7 the last of its eight tags, so the path crosses every
    // level of a resource.
    benchmark::DoNotOptimize(p.get_string("spec.resources[1999].spec.forProvider.tags.tag7"));
  }
}
BENCHMARK(BM_GetStringDeep);

// The last of 500 keys: lookups in an object are linear.
void BM_GetStringWide(benchmark::State& state) {
  json::Value object = large_object();
  const Paved p = pave(object);
  for (auto _ : state) benchmark::DoNotOptimize(p.get_string("metadata.labels['label-499']"));
}
BENCHMARK(BM_GetStringWide);

void BM_GetValueMissing(benchmark::State& state) {
  json::Value object = large_object();
  const Paved p = pave(object);
  // An entry has only name, kind and spec, so the walk reaches the last resource and then fails at
  // status. This times a miss that comes late in the path.
  for (auto _ : state) benchmark::DoNotOptimize(p.get_value("spec.resources[1999].status.x"));
}
BENCHMARK(BM_GetValueMissing);

void BM_GetValueIntoConditions(benchmark::State& state) {
  json::Value object = large_object();
  const Paved p = pave(object);
  for (auto _ : state) {
    // A new target in each round keeps the conditions decoded in one round from being present in
    // the next. Its construction is therefore part of the measured time.
    apis::core::v2::ConditionedStatus status;
    benchmark::DoNotOptimize(p.get_value_into("status", status));
  }
}
BENCHMARK(BM_GetValueIntoConditions);

void BM_SetValueLeaf(benchmark::State& state) {
  json::Value object = large_object();
  Paved p = pave(object);
  for (auto _ : state) {
    // The field already exists, so the object keeps its shape however many rounds run. From the
    // second round on, the value replaced is already "eu".
    benchmark::DoNotOptimize(p.set_value("spec.resources[1500].spec.forProvider.region", "eu"));
  }
}
BENCHMARK(BM_SetValueLeaf);

void BM_SetValueRecord(benchmark::State& state) {
  json::Value object = large_object();
  Paved p = pave(object);
  apis::core::v2::Condition c{.type = "Ready", .status = "False", .reason = "Creating"};
  // The value is a typed condition, not JSON, so its conversion is timed too. Index 3 lies within
  // the 20 conditions, so an entry is replaced and the list does not grow.
  for (auto _ : state) benchmark::DoNotOptimize(p.set_value("status.conditions[3]", c));
}
BENCHMARK(BM_SetValueRecord);

// A new nested path created and removed again.
void BM_SetAndDeleteNewPath(benchmark::State& state) {
  json::Value object = large_object();
  Paved p = pave(object);
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.set_value("spec.velmora.compositionRef.name", "c1"));
    // Deleting the top of the new path makes the next round create all three levels again; without
    // it, later rounds would only overwrite the name.
    benchmark::DoNotOptimize(p.delete_field("spec.velmora"));
  }
}
BENCHMARK(BM_SetAndDeleteNewPath);

// Replacing one of the 2,000 resource entries: the new value takes one JSON
// round trip of its own size, whatever the size of the object.
void BM_SetValueSubtree(benchmark::State& state) {
  json::Value object = large_object();
  // Taken out before the loop, so only the write is timed. Entry 0 has the same shape as entry
  // 1000, which keeps the object's structure unchanged.
  json::Value entry = *pave(object).get_value("spec.resources[0]");
  Paved p = pave(object);
  for (auto _ : state) benchmark::DoNotOptimize(p.set_value("spec.resources[1000]", entry));
}
BENCHMARK(BM_SetValueSubtree);

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    // No object is involved, so this shows what parsing alone costs. The path mixes dotted names,
    // an index and a quoted key, and gives seven segments.
    benchmark::DoNotOptimize(parse("spec.resources[1999].spec['forProvider'].tags.tag7"));
  }
}
BENCHMARK(BM_Parse);

}  // namespace
}  // namespace velmora::fieldpath
