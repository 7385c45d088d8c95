/*
 * Turns the engine's composite or operation output into the render's own output structs, and
 * builds the Result and Context documents. The const overloads copy the message and hand the copy
 * to the rvalue overloads, which do the work: first the rendered objects, then parse_common for
 * the events and selectors. Each output is filled in a local and returned only once every step has
 * succeeded, so a caller gets a full result or an error.
 */
#include "internal/render/response.h"

#include "proto/codec/codec.h"
#include "proto/fn/resource/resource.h"

namespace velmora::render {
namespace {

namespace fn_resource = proto::fn::resource;

// Callers must name `Selector`, which cannot be deduced from the arguments. The first struct that
// fails to convert ends the loop and drops the selectors already made; `what` only words the
// error.
template <class Selector, class Convert>
Result<std::vector<Selector>> selectors(const std::vector<wire::Struct>& structs, Convert convert,
                                        const char* what) {
  std::vector<Selector> out;
  out.reserve(structs.size());
  for (const wire::Struct& s : structs) {
    auto selector = convert(s);
    if (!selector) {
      return wrap(std::move(selector).error(),
                  std::string("cannot convert ") + what + " selectors from structs");
    }
    out.push_back(std::move(*selector));
  }
  return out;
}

// Each Struct's members taken into a new generic object of its own, in order.
template <class Object>
std::vector<Object> objects_from(std::vector<wire::Struct>& structs) {
  std::vector<Object> out;
  out.reserve(structs.size());
  // emplace_back returns the new empty element, which take_object fills in place.
  for (wire::Struct& s : structs) fn_resource::take_object(s, out.emplace_back());
  return out;
}

std::vector<kube::Unstructured> result_documents(const std::vector<wire::Event>& events) {
  std::vector<kube::Unstructured> out;
  out.reserve(events.size());
  for (const wire::Event& e : events) out.push_back(result_document(e));
  return out;
}

// The results and the selectors, which both outputs carry alike.
template <class Outputs, class Output>
Result<void> parse_common(const Output& output, Outputs& out) {
  out.results = result_documents(output.events);
  // Resource selectors go first, so when both lists hold a bad selector the error is about the
  // resource one.
  auto resources = selectors<proto::fn::v1::ResourceSelector>(
      output.required_resources, resource_selector_from_struct, "resource");
  if (!resources) return std::unexpected(std::move(resources).error());
  auto schemas = selectors<proto::fn::v1::SchemaSelector>(output.required_schemas,
                                                          schema_selector_from_struct, "schema");
  if (!schemas) return std::unexpected(std::move(schemas).error());
  out.required_resources = std::move(*resources);
  out.required_schemas = std::move(*schemas);
  return {};
}

}  // namespace

Result<proto::fn::v1::ResourceSelector> resource_selector_from_struct(const wire::Struct& s) {
  // The codec's function has the same name, so the call must stay qualified: without the qualifier
  // it would find this function and recurse.
  return proto::codec::resource_selector_from_struct(s);
}

Result<proto::fn::v1::SchemaSelector> schema_selector_from_struct(const wire::Struct& s) {
  return proto::codec::schema_selector_from_struct(s);
}

kube::Unstructured result_document(const wire::Event& event) {
  kube::Unstructured doc;
  // `o` refers into `doc`, so the appends below fill the returned document; their order is the
  // member order of the encoded JSON, which the tests compare as text.
  json::Object& o = doc.value().as_object();
  o.append("apiVersion", std::string(kOutputApiVersion));
  o.append("kind", "Result");
  o.append("severity", event.type);
  o.append("reason", event.reason);
  o.append("message", event.message);
  return doc;
}

kube::Unstructured context_document(const wire::Struct& captured) {
  kube::Unstructured doc;
  json::Object& o = doc.value().as_object();
  o.append("apiVersion", std::string(kOutputApiVersion));
  o.append("kind", "Context");
  // Nested under one key, so a captured member named "kind" cannot clash with the document's own.
  o.append("fields", captured.fields);
  return doc;
}

Result<CompositeRenderOutputs> parse_composite_response(const wire::CompositeOutput& output) {
  wire::CompositeOutput copy = output;
  // std::move selects the rvalue overload; passing plain `copy` would call this overload again
  // without end.
  return parse_composite_response(std::move(copy));
}

Result<CompositeRenderOutputs> parse_composite_response(wire::CompositeOutput&& output) {
  CompositeRenderOutputs out;
  // A generic object takes any Struct: these steps cannot fail.
  if (output.composite_resource) {
    fn_resource::take_object(*output.composite_resource, out.composite_resource);
  }
  out.composed_resources = objects_from<velmora::resource::unstructured::composed::Unstructured>(
      output.composed_resources);
  // The objects were taken from other members of `output`, so the events and selector lists are
  // still whole here.
  if (auto r = parse_common(output, out); !r) return std::unexpected(std::move(r).error());
  return out;
}

Result<OperationRenderOutputs> parse_operation_response(const wire::OperationOutput& output) {
  wire::OperationOutput copy = output;
  return parse_operation_response(std::move(copy));
}

Result<OperationRenderOutputs> parse_operation_response(wire::OperationOutput&& output) {
  OperationRenderOutputs out;
  if (output.operation) {
    // Decoded into a local first, so `out.operation` is set only from an Operation that converted
    // in full.
    apis::ops::v1alpha1::Operation op;
    if (auto r = fn_resource::as_object(*output.operation, op); !r) {
      return wrap(std::move(r).error(), "cannot convert Operation from protobuf");
    }
    out.operation = std::move(op);
  }
  out.applied_resources = objects_from<kube::Unstructured>(output.applied_resources);
  if (auto r = parse_common(output, out); !r) return std::unexpected(std::move(r).error());
  return out;
}

}  // namespace velmora::render
