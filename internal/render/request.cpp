/*
 * Converts the loaded inputs of a render into a wire request, turning each object into a Struct.
 * Both builders run their fallible conversions through Conversions, which keeps the first error
 * and skips what follows. The overloads taking a const reference copy their inputs and call the
 * rvalue overloads, where the real work is done and untyped objects are taken apart instead of
 * copied. Typed records such as the Composition, the Operation and Secrets go through their JSON
 * encoding first.
 */
#include "internal/render/request.h"

namespace velmora::render {
namespace {

namespace fn_resource = proto::fn::resource;

// Each item's Struct; `list` is a vector the items are read or taken from.
template <class List, class Convert>
Result<std::vector<Struct>> to_structs(List& list, Convert convert) {
  std::vector<Struct> out;
  out.reserve(list.size());
  for (auto& item : list) {
    // The item is const when the list is, and mutable otherwise; only a mutable one can be given
    // to a converter that takes its contents.
    auto s = convert(item);
    // One bad item fails the whole list, and the Structs made so far are dropped.
    if (!s) return std::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<Struct> take_schema(json::Value& doc) {
  return fn_resource::struct_from_json(std::move(doc));
}

std::vector<wire::FunctionInput> function_inputs(const FunctionTargets& functions) {
  std::vector<wire::FunctionInput> out;
  out.reserve(functions.size());
  for (const auto& [name, address] : functions) out.push_back({name, address});
  return out;
}

// Runs conversions in order until one fails; each sets its part of the
// request or says which input failed.
class Conversions {
 public:
  // Runs the conversion at once, unless an earlier one failed. If the second of four fails, the
  // third and fourth are never called and the error names the second. The target is assigned only
  // on success.
  template <class Convert, class T>
  Conversions& put(const char* what, T& out, Convert convert) {
    if (!result_) return *this;
    auto converted = convert();
    if (!converted) {
      result_ = wrap(std::move(converted).error(),
                     std::string("cannot convert ") + what + " to protobuf");
    } else {
      out = std::move(*converted);
    }
    return *this;
  }
  // Moves the result out, so it is meant to be called once, at the end of the chain.
  Result<void> done() { return std::move(result_); }

 private:
  // Starts as success, so a chain in which nothing fails reports none.
  Result<void> result_;
};

}  // namespace

Result<std::vector<Struct>> composed_to_structs(
    const std::vector<velmora::resource::unstructured::composed::Unstructured>& list) {
  return to_structs(list, [](const auto& o) { return fn_resource::as_struct(o); });
}

Result<std::vector<Struct>> unstructured_to_structs(const std::vector<kube::Unstructured>& list) {
  return to_structs(list, [](const auto& o) { return fn_resource::as_struct(o); });
}

Result<std::vector<Struct>> secrets_to_structs(
    const std::vector<apis::k8s::core::v1::Secret>& list) {
  return to_structs(list, [](const auto& s) { return as_struct_from_typed(s); });
}

Result<std::vector<Struct>> schemas_to_structs(const std::vector<json::Value>& list) {
  // Reads each document and leaves it in place, unlike take_schema, as the list is const here.
  return to_structs(list,
                    [](const json::Value& doc) { return fn_resource::struct_from_json(doc); });
}

Result<wire::RenderRequest> build_composite_request(const CompositeRenderInputs& in) {
  CompositeRenderInputs copy = in;
  // The move selects the rvalue overload; passing copy as it is would call this same function
  // again without end.
  return build_composite_request(std::move(copy));
}

Result<wire::RenderRequest> build_composite_request(CompositeRenderInputs&& in) {
  const auto take = [](auto& object) { return fn_resource::take_struct(object); };
  wire::CompositeInput input;
  // Filling in the functions cannot fail, so it stays outside the chain and has no error message.
  input.functions = function_inputs(in.functions);
  Conversions steps;
  steps
      .put("composite resource", input.composite_resource,
           [&] { return take(in.composite_resource); })
      .put("Composition", input.composition, [&] { return as_struct_from_typed(in.composition); })
      .put("observed resources", input.observed_resources,
           [&] { return to_structs(in.observed_resources, take); })
      .put("required resources", input.required_resources,
           [&] { return to_structs(in.required_resources, take); })
      .put("credentials", input.credentials, [&] { return secrets_to_structs(in.credentials); })
      .put("required schemas", input.required_schemas,
           [&] { return to_structs(in.required_schemas, take_schema); });
  // The lambda dereferences the optional, so the step is added only when there is a value. Coming
  // last, its error shows only if all the others converted.
  if (in.composite_resource_definition) {
    steps.put("VRD", input.composite_resource_definition,
              [&] { return take(*in.composite_resource_definition); });
  }
  if (auto r = steps.done(); !r) return std::unexpected(std::move(r).error());
  // The meta is present but empty, which is different on the wire from leaving it out.
  return wire::RenderRequest{.meta = wire::RequestMeta{}, .input = std::move(input)};
}

Result<wire::RenderRequest> build_operation_request(const OperationRenderInputs& in) {
  OperationRenderInputs copy = in;
  return build_operation_request(std::move(copy));
}

Result<wire::RenderRequest> build_operation_request(OperationRenderInputs&& in) {
  const auto take = [](auto& object) { return fn_resource::take_struct(object); };
  wire::OperationInput input;
  input.functions = function_inputs(in.functions);
  // Schemas come before credentials here, the reverse of the composite request. The order decides
  // which error is reported when several inputs are bad.
  auto r = Conversions()
               .put("Operation", input.operation,
                    [&] { return as_struct_from_typed(in.operation); })
               .put("required resources", input.required_resources,
                    [&] { return to_structs(in.required_resources, take); })
               .put("required schemas", input.required_schemas,
                    [&] { return to_structs(in.required_schemas, take_schema); })
               .put("credentials", input.credentials,
                    [&] { return secrets_to_structs(in.credentials); })
               .done();
  if (!r) return std::unexpected(std::move(r).error());
  return wire::RenderRequest{.meta = wire::RequestMeta{}, .input = std::move(input)};
}

}  // namespace velmora::render
