/*
 * Turns the inputs of a composite or an operation render into one wire::RenderRequest. Each
 * builder converts its objects to protobuf Structs, lists through the wrappers around to_structs,
 * and passes each conversion result through take, which moves the value into the message or names
 * the input that failed. The first failure ends the build, so a caller gets a complete request or
 * an error and not a partly filled message.
 */
#include "cmd/velmora/render/request.h"

namespace velmora::cmd::render {
namespace {

namespace resource = proto::fn::resource;

// Converts in list order and stops at the first item that fails, returning that item's error
// without its position; the Structs made so far are dropped. An empty list gives an empty vector,
// not an error.
template <class T, class Convert>
Result<std::vector<Struct>> to_structs(const std::vector<T>& list, Convert convert) {
  std::vector<Struct> out;
  out.reserve(list.size());
  for (const T& item : list) {
    auto s = convert(item);
    if (!s) return std::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Copies the pairs in the iteration order of `functions`. Nothing is converted to a Struct, so the
// result needs no take.
std::vector<wire::FunctionInput> function_inputs(const FunctionAddresses& functions) {
  std::vector<wire::FunctionInput> out;
  out.reserve(functions.size());
  for (const auto& [name, address] : functions) out.push_back({name, address});
  return out;
}

// Sets `out` from a conversion, or says which input failed.
template <class T>
Result<void> take(Result<T> converted, T& out, const char* what) {
  // On failure `out` keeps its old value. With `what` set to "credentials" the text handed to wrap
  // is "cannot convert credentials to protobuf".
  if (!converted) return wrap(std::move(converted).error(), std::string("cannot convert ") + what +
                                                                " to protobuf");
  out = std::move(*converted);
  return {};
}

}  // namespace

Result<std::vector<Struct>> composed_to_structs(
    const std::vector<velmora::resource::unstructured::composed::Unstructured>& list) {
  return to_structs(list, [](const auto& o) { return resource::as_struct(o); });
}

Result<std::vector<Struct>> unstructured_to_structs(const std::vector<kube::Unstructured>& list) {
  return to_structs(list, [](const auto& o) { return resource::as_struct(o); });
}

Result<std::vector<Struct>> secrets_to_structs(
    const std::vector<apis::k8s::core::v1::Secret>& list) {
  return to_structs(list, [](const auto& s) { return as_struct_from_typed(s); });
}

Result<std::vector<Struct>> schemas_to_structs(const std::vector<json::Value>& list) {
  return to_structs(list, [](const json::Value& doc) { return resource::struct_from_json(doc); });
}

Result<wire::RenderRequest> build_composite_request(const CompositeRenderInputs& in) {
  wire::CompositeInput input;
  // take writes through a reference to the contained Struct, so both fields must hold one before
  // they are dereferenced below.
  input.composite_resource.emplace();
  input.composition.emplace();
  if (auto r = take(resource::as_struct(in.composite_resource), *input.composite_resource,
                    "composite resource");
      !r) {
    return std::unexpected(std::move(r).error());
  }
  if (auto r = take(as_struct_from_typed(in.composition), *input.composition, "Composition"); !r) {
    return std::unexpected(std::move(r).error());
  }
  input.functions = function_inputs(in.functions);
  if (auto r = take(composed_to_structs(in.observed_resources), input.observed_resources,
                    "observed resources");
      !r) {
    return std::unexpected(std::move(r).error());
  }
  if (auto r = take(unstructured_to_structs(in.required_resources), input.required_resources,
                    "required resources");
      !r) {
    return std::unexpected(std::move(r).error());
  }
  if (auto r = take(secrets_to_structs(in.credentials), input.credentials, "credentials"); !r) {
    return std::unexpected(std::move(r).error());
  }
  if (auto r = take(schemas_to_structs(in.required_schemas), input.required_schemas,
                    "required schemas");
      !r) {
    return std::unexpected(std::move(r).error());
  }
  // Without a definition the field stays unset rather than holding an empty Struct.
  if (in.composite_resource_definition) {
    input.composite_resource_definition.emplace();
    if (auto r = take(resource::as_struct(*in.composite_resource_definition),
                      *input.composite_resource_definition, "VRD");
        !r) {
      return std::unexpected(std::move(r).error());
    }
  }
  return wire::RenderRequest{.meta = wire::RequestMeta{}, .input = std::move(input)};
}

// Follows the same pattern as build_composite_request with fewer inputs. Inputs are converted in
// the order written, and the error names the first bad one: with both schemas and credentials bad,
// this builder reports the schemas, while the composite one reports the credentials.
Result<wire::RenderRequest> build_operation_request(const OperationRenderInputs& in) {
  wire::OperationInput input;
  input.operation.emplace();
  if (auto r = take(as_struct_from_typed(in.operation), *input.operation, "Operation"); !r) {
    return std::unexpected(std::move(r).error());
  }
  input.functions = function_inputs(in.functions);
  if (auto r = take(unstructured_to_structs(in.required_resources), input.required_resources,
                    "required resources");
      !r) {
    return std::unexpected(std::move(r).error());
  }
  if (auto r = take(schemas_to_structs(in.required_schemas), input.required_schemas,
                    "required schemas");
      !r) {
    return std::unexpected(std::move(r).error());
  }
  if (auto r = take(secrets_to_structs(in.credentials), input.credentials, "credentials"); !r) {
    return std::unexpected(std::move(r).error());
  }
  // The same `input` member takes an OperationInput here and a CompositeInput in the other
  // builder, so its content tells the two kinds of request apart.
  return wire::RenderRequest{.meta = wire::RequestMeta{}, .input = std::move(input)};
}

}  // namespace velmora::cmd::render
