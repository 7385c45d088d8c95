#pragma once

// The two type registries of package streams, the conversion of metadata
// objects to their hub kinds, and the writer of package streams.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/vpkg/parser/parser.h"
#include "pkg/vpkg/parser/stream.h"
#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/object.h"
#include "platform/kube/scheme.h"

namespace velmora::vpkg {

// meta.pkg.velmora.io v1alpha1, v1beta1, v1, in that order; a fresh scheme each call.
Result<std::shared_ptr<const kube::Scheme>> build_meta_scheme();
// apiextensions.velmora.io v1, v1alpha1, ops.velmora.io v1alpha1,
// apiextensions.velmora.io v2, apiextensions.k8s.io v1beta1 and v1,
// admissionregistration.k8s.io v1, in that order.
Result<std::shared_ptr<const kube::Scheme>> build_object_scheme();

// `object` converted into the first of `candidates` (empty hub objects) that
// it converts into without error, with true; else a copy of `object` with
// false (also for objects that cannot convert, such as hub kinds).
std::pair<std::unique_ptr<kube::Object>, bool> try_convert(
    const kube::Object& object, std::vector<std::unique_ptr<kube::Object>> candidates);

// The package stream of `pkg`: "---\n", the first metadata object, "---\n",
// then each object followed by "---\n"; every object as YAML with sorted keys.
// `pkg` must hold a metadata object.
Result<std::string> encode(const parser::Package& pkg);

// One object's piece of that stream: its YAML and "---\n", with "---\n" in
// front for the `first` (the metadata object).
Result<std::string> encode_object(const kube::Object& o, bool first);

// The same piece appended to `out`; on failure `out` is left as it was.
Result<void> encode_object_to(std::string& out, const kube::Object& o, bool first);

// The same from the object's JSON value `v` (its to_json()), for an object of
// the kind `kind`.
Result<void> encode_json_to(std::string& out, const json::Value& v, std::string_view kind,
                            bool first);

// Skips a path that contains `text` anywhere.
parser::FilterFn skip_contains(std::string text);

}  // namespace velmora::vpkg
