#pragma once

// The messages of the render wire protocol (render.proto beside this file) as
// plain values: what the tool builds, hands to an engine and reads back. The
// binary encoding is proto/codec's; nothing here links the protobuf runtime.
//
// Each field is the message field of the same name. A singular message field
// is an optional (absent is not written; present and empty is written as an
// empty message), a text field is written only when not empty, a repeated
// field keeps its order, and a oneof is a variant whose first alternative
// (std::monostate) means that no member is set.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/protobuf/struct.h"

namespace velmora::proto::render::v1alpha1 {

using protobuf::Struct;
using protobuf::Timestamp;

struct RequestMeta {
  friend bool operator==(const RequestMeta&, const RequestMeta&) = default;
};

struct ResponseMeta {
  friend bool operator==(const ResponseMeta&, const ResponseMeta&) = default;
};

// One composition function and the gRPC target of its started runtime; the
// address is empty when the runtime provides none.
struct FunctionInput {
  std::string name;
  std::string address;
  friend bool operator==(const FunctionInput&, const FunctionInput&) = default;
};

// An event the engine recorded while rendering.
struct Event {
  std::string type;
  std::string reason;
  std::string message;
  friend bool operator==(const Event&, const Event&) = default;
};

struct CompositeInput {
  std::optional<Struct> composite_resource;
  std::optional<Struct> composition;
  std::vector<FunctionInput> functions;
  std::vector<Struct> observed_resources;
  std::vector<Struct> required_resources;
  std::vector<Struct> credentials;
  std::vector<Struct> required_schemas;
  std::optional<Struct> composite_resource_definition;
  friend bool operator==(const CompositeInput&, const CompositeInput&) = default;
};

struct CompositeOutput {
  std::optional<Struct> composite_resource;
  std::vector<Struct> composed_resources;
  std::vector<Struct> deleted_resources;
  std::vector<Event> events;
  std::vector<Struct> required_resources;
  std::vector<Struct> required_schemas;
  friend bool operator==(const CompositeOutput&, const CompositeOutput&) = default;
};

struct OperationInput {
  std::optional<Struct> operation;
  std::vector<FunctionInput> functions;
  std::vector<Struct> required_resources;
  std::vector<Struct> credentials;
  std::vector<Struct> required_schemas;
  friend bool operator==(const OperationInput&, const OperationInput&) = default;
};

struct OperationOutput {
  std::optional<Struct> operation;
  std::vector<Struct> applied_resources;
  std::vector<Event> events;
  std::vector<Struct> required_resources;
  std::vector<Struct> required_schemas;
  friend bool operator==(const OperationOutput&, const OperationOutput&) = default;
};

struct CronOperationInput {
  std::optional<Struct> cron_operation;
  std::optional<Timestamp> scheduled_time;
  friend bool operator==(const CronOperationInput&, const CronOperationInput&) = default;
};

struct CronOperationOutput {
  std::optional<Struct> operation;
  friend bool operator==(const CronOperationOutput&, const CronOperationOutput&) = default;
};

struct WatchOperationInput {
  std::optional<Struct> watch_operation;
  std::optional<Struct> watched_resource;
  friend bool operator==(const WatchOperationInput&, const WatchOperationInput&) = default;
};

struct WatchOperationOutput {
  std::optional<Struct> operation;
  friend bool operator==(const WatchOperationOutput&, const WatchOperationOutput&) = default;
};

struct RenderRequest {
  using Input = std::variant<std::monostate, CompositeInput, OperationInput, CronOperationInput,
                             WatchOperationInput>;
  std::optional<RequestMeta> meta;
  Input input;

  // The member of `input`, or null when another member (or none) is set.
  const CompositeInput* get_composite() const { return std::get_if<CompositeInput>(&input); }
  CompositeInput* get_composite() { return std::get_if<CompositeInput>(&input); }
  const OperationInput* get_operation() const { return std::get_if<OperationInput>(&input); }
  OperationInput* get_operation() { return std::get_if<OperationInput>(&input); }

  friend bool operator==(const RenderRequest&, const RenderRequest&) = default;
};

struct RenderResponse {
  using Output = std::variant<std::monostate, CompositeOutput, OperationOutput,
                              CronOperationOutput, WatchOperationOutput>;
  std::optional<ResponseMeta> meta;
  Output output;

  // The member of `output`, or null when another member (or none) is set.
  const CompositeOutput* get_composite() const { return std::get_if<CompositeOutput>(&output); }
  CompositeOutput* get_composite() { return std::get_if<CompositeOutput>(&output); }
  const OperationOutput* get_operation() const { return std::get_if<OperationOutput>(&output); }
  OperationOutput* get_operation() { return std::get_if<OperationOutput>(&output); }

  friend bool operator==(const RenderResponse&, const RenderResponse&) = default;
};

}  // namespace velmora::proto::render::v1alpha1
