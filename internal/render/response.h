#pragma once

// The output of a render taken back from the engine's RenderResponse: the
// rendered objects, one Result document per event, and the selectors of what
// the pipeline asked for. Also the two documents of the render output that
// are not objects of a cluster, Result and Context.

#include <optional>
#include <vector>

#include "apis/ops/v1alpha1/operation.h"
#include "pkg/resource/unstructured/composed/composed.h"
#include "pkg/resource/unstructured/composite/composite.h"
#include "platform/errors/error.h"
#include "platform/kube/unstructured.h"
#include "proto/fn/v1/requirements.h"
#include "proto/protobuf/struct.h"
#include "proto/render/v1alpha1/render.h"

namespace velmora::render {

namespace wire = proto::render::v1alpha1;

inline constexpr std::string_view kOutputApiVersion = "render.velmora.io/v1beta1";

struct CompositeRenderOutputs {
  // An empty object when the response has no VR.
  resource::unstructured::composite::Unstructured composite_resource;
  std::vector<resource::unstructured::composed::Unstructured> composed_resources;
  // Result documents, one per event, in order.
  std::vector<kube::Unstructured> results;
  // The Context document; never set here (the command sets it).
  std::optional<kube::Unstructured> context;
  std::vector<proto::fn::v1::ResourceSelector> required_resources;
  std::vector<proto::fn::v1::SchemaSelector> required_schemas;
};

struct OperationRenderOutputs {
  // Absent when the response has no operation.
  std::optional<apis::ops::v1alpha1::Operation> operation;
  std::vector<kube::Unstructured> applied_resources;
  std::vector<kube::Unstructured> results;
  std::optional<kube::Unstructured> context;
  std::vector<proto::fn::v1::ResourceSelector> required_resources;
  std::vector<proto::fn::v1::SchemaSelector> required_schemas;
};

// The outputs of a composite render, in this order, the first failure ending
// it: the VR and each composed resource (generic objects, which take any
// Struct), the Result documents, the resource selectors ("cannot convert
// resource selectors from structs") and the schema selectors ("cannot convert
// schema selectors from structs"). The deleted resources are not carried over.
// Selectors need the protocol library (proto/codec), loaded on first use.
Result<CompositeRenderOutputs> parse_composite_response(const wire::CompositeOutput& output);
// The same, taking the objects of `output` instead of copying them.
Result<CompositeRenderOutputs> parse_composite_response(wire::CompositeOutput&& output);

// The same for an operation render: the Operation, decoded strictly ("cannot
// convert Operation from protobuf"), each applied resource, then as above.
Result<OperationRenderOutputs> parse_operation_response(const wire::OperationOutput& output);
Result<OperationRenderOutputs> parse_operation_response(wire::OperationOutput&& output);

// A selector from its Struct by the protobuf JSON mapping: a member the
// message does not define fails ("cannot unmarshal message from json: ...").
Result<proto::fn::v1::ResourceSelector> resource_selector_from_struct(const wire::Struct& s);
Result<proto::fn::v1::SchemaSelector> schema_selector_from_struct(const wire::Struct& s);

// The Result document of an event: apiVersion, kind "Result", severity (the
// event's type), reason and message, every member present even when empty.
kube::Unstructured result_document(const wire::Event& event);

// The Context document of a captured pipeline context: apiVersion, kind
// "Context" and fields (the context's members; numbers are doubles).
kube::Unstructured context_document(const wire::Struct& captured);

}  // namespace velmora::render
