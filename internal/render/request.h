#pragma once

// The render request of a composite or an operation render: the loaded inputs
// turned into the render wire protocol's RenderRequest, every object as a
// Struct of its JSON form.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/apiextensions/v1/composition.h"
#include "apis/k8s/core/v1/secret.h"
#include "apis/ops/v1alpha1/operation.h"
#include "pkg/resource/unstructured/composed/composed.h"
#include "pkg/resource/unstructured/composite/composite.h"
#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/codec.h"
#include "platform/kube/unstructured.h"
#include "proto/fn/resource/resource.h"
#include "proto/render/v1alpha1/render.h"

namespace velmora::render {

namespace wire = proto::render::v1alpha1;
using proto::protobuf::Struct;

// Function name to the gRPC target of its started runtime (empty when the
// runtime provides none). The request lists the functions in name order, so
// the same inputs always give the same request.
using FunctionTargets = std::map<std::string, std::string>;

struct CompositeRenderInputs {
  // The VR, with its schema defaults applied when a VRD was given.
  resource::unstructured::composite::Unstructured composite_resource;
  // The Composition, with the context steps the command added.
  apis::apiextensions::v1::Composition composition;
  FunctionTargets functions;
  std::vector<apis::k8s::core::v1::Secret> credentials;
  std::vector<resource::unstructured::composed::Unstructured> observed_resources;
  // --required-resources and --extra-resources.
  std::vector<kube::Unstructured> required_resources;
  // OpenAPI v3 documents in their JSON form.
  std::vector<json::Value> required_schemas;
  // The VRD in its generic form; only with --vrd.
  std::optional<kube::Unstructured> composite_resource_definition;
};

struct OperationRenderInputs {
  apis::ops::v1alpha1::Operation operation;
  FunctionTargets functions;
  std::vector<apis::k8s::core::v1::Secret> credentials;
  // The watched resource included.
  std::vector<kube::Unstructured> required_resources;
  std::vector<json::Value> required_schemas;
};

// A request with an empty meta and the composite input, converted in this
// order, the first failure ending it: the VR ("cannot convert composite
// resource to protobuf"), the Composition ("cannot convert Composition to
// protobuf"), the functions, the observed resources ("cannot convert observed
// resources to protobuf"), the required resources ("cannot convert required
// resources to protobuf"), the credentials ("cannot convert credentials to
// protobuf"), the required schemas ("cannot convert required schemas to
// protobuf"), the VRD when given ("cannot convert VRD to protobuf").
Result<wire::RenderRequest> build_composite_request(const CompositeRenderInputs& inputs);
// The same, taking the objects of `inputs` instead of copying them.
Result<wire::RenderRequest> build_composite_request(CompositeRenderInputs&& inputs);

// The same for an operation: the Operation ("cannot convert Operation to
// protobuf"), the functions, the required resources, the required schemas,
// the credentials, with the same messages.
Result<wire::RenderRequest> build_operation_request(const OperationRenderInputs& inputs);
Result<wire::RenderRequest> build_operation_request(OperationRenderInputs&& inputs);

// A typed record's Struct, through the generic form its JSON encoding gives.
template <kube::Record T>
Result<Struct> as_struct_from_typed(const T& record) {
  auto generic = kube::Unstructured::from_value(kube::encode(record));
  if (!generic)
    return wrap(std::move(generic).error(), "cannot convert typed object to unstructured");
  return proto::fn::resource::take_struct(*generic);
}

// Each list's Structs in input order; the first failure is returned as it is.
Result<std::vector<Struct>> composed_to_structs(
    const std::vector<resource::unstructured::composed::Unstructured>& list);
Result<std::vector<Struct>> unstructured_to_structs(const std::vector<kube::Unstructured>& list);
Result<std::vector<Struct>> secrets_to_structs(
    const std::vector<apis::k8s::core::v1::Secret>& list);
// OpenAPI documents as their JSON text reads into a Struct.
Result<std::vector<Struct>> schemas_to_structs(const std::vector<json::Value>& list);

}  // namespace velmora::render
