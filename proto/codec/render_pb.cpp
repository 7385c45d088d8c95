/*
 * Converts render requests and responses between the plain records and the generated protobuf
 * messages. On the way out, to_pb finds which alternative the variant holds, and a helper for that
 * type fills the matching oneof member, passing its Struct fields through a Writer that remembers
 * the first failure. On the way back, from_pb switches on the oneof case and builds the record in
 * one go, with no failure to report. An empty variant and an unset oneof stand for each other.
 */
#include "proto/codec/render_pb.h"

#include <optional>
#include <vector>

#include "proto/codec/struct_pb.h"

namespace velmora::proto::codec {
namespace {

namespace pb = ::velmora::render::v1alpha1;
namespace rv = render::v1alpha1;
using PbStruct = google::protobuf::Struct;
using PbStructs = google::protobuf::RepeatedPtrField<PbStruct>;

// Writes fields one after the other and keeps the first failure; once one
// failed, the later ones are skipped.
class Writer {
 public:
  // A singular Struct: set only when present.
  template <class M>
  Writer& put(const std::optional<protobuf::Struct>& in, M& out, PbStruct* (M::*field)()) {
    // The accessor comes as a member pointer, not as its result, because calling a mutable_
    // accessor of a singular message field already marks the field as present. An absent Struct
    // must therefore not reach the call.
    if (ok() && in) result_ = to_pb(*in, *(out.*field)());
    return *this;
  }
  Writer& put(const std::vector<protobuf::Struct>& in, PbStructs& out) {
    for (const protobuf::Struct& s : in) {
      // A failing element has already been added to `out` when the loop stops, so after a failure
      // the repeated field may end in a half-filled Struct.
      if (!ok()) break;
      result_ = to_pb(s, *out.Add());
    }
    return *this;
  }
  Writer& put(Result<void> r) {
    if (ok()) result_ = std::move(r);
    return *this;
  }
  bool ok() const { return result_.has_value(); }
  // Moves the result out, so it has to be the last call of a chain.
  Result<void> done() { return std::move(result_); }

 private:
  // Starts as success, so a chain in which nothing was present to put succeeds too.
  Result<void> result_;
};

// The presence flag is passed separately because the getter of an unset message field returns an
// empty default instance. Without the flag an absent Struct would come back as a present, empty
// one.
std::optional<protobuf::Struct> get(bool present, const PbStruct& s) {
  if (!present) return std::nullopt;
  return from_pb(s);
}

// Order and count are kept: an empty Struct in the list stays an element of its own.
std::vector<protobuf::Struct> get(const PbStructs& in) {
  std::vector<protobuf::Struct> out;
  out.reserve(static_cast<std::size_t>(in.size()));
  for (const PbStruct& s : in) out.push_back(from_pb(s));
  return out;
}

// Copies text alone and has no failure to report, so callers run it before the Writer chain and
// not as part of it.
void put_functions(const std::vector<rv::FunctionInput>& in,
                   google::protobuf::RepeatedPtrField<pb::FunctionInput>& out) {
  for (const rv::FunctionInput& f : in) {
    pb::FunctionInput& m = *out.Add();
    m.set_name(f.name);
    m.set_address(f.address);
  }
}

std::vector<rv::FunctionInput> get_functions(
    const google::protobuf::RepeatedPtrField<pb::FunctionInput>& in) {
  std::vector<rv::FunctionInput> out;
  out.reserve(static_cast<std::size_t>(in.size()));
  // The braces fill the record by position, so name and address have to stay in the order in which
  // FunctionInput declares them.
  for (const pb::FunctionInput& m : in) out.push_back({m.name(), m.address()});
  return out;
}

void put_events(const std::vector<rv::Event>& in,
                google::protobuf::RepeatedPtrField<pb::Event>& out) {
  for (const rv::Event& e : in) {
    pb::Event& m = *out.Add();
    m.set_type(e.type);
    m.set_reason(e.reason);
    m.set_message(e.message);
  }
}

std::vector<rv::Event> get_events(const google::protobuf::RepeatedPtrField<pb::Event>& in) {
  std::vector<rv::Event> out;
  out.reserve(static_cast<std::size_t>(in.size()));
  // Filled by position as well: type, reason, message. All three are text, so a swapped pair would
  // still compile.
  for (const pb::Event& m : in) out.push_back({m.type(), m.reason(), m.message()});
  return out;
}

// The mutable_ calls on the repeated fields run even after an earlier put has failed. That adds
// nothing to the message, since a repeated field has no presence, only elements. The singular
// fields do have presence and go in as member pointers for that reason.
Result<void> input_to_pb(const rv::CompositeInput& in, pb::CompositeInput& out) {
  put_functions(in.functions, *out.mutable_functions());
  return Writer()
      .put(in.composite_resource, out, &pb::CompositeInput::mutable_composite_resource)
      .put(in.composition, out, &pb::CompositeInput::mutable_composition)
      .put(in.observed_resources, *out.mutable_observed_resources())
      .put(in.required_resources, *out.mutable_required_resources())
      .put(in.credentials, *out.mutable_credentials())
      .put(in.required_schemas, *out.mutable_required_schemas())
      .put(in.composite_resource_definition, out,
           &pb::CompositeInput::mutable_composite_resource_definition)
      .done();
}

Result<void> input_to_pb(const rv::OperationInput& in, pb::OperationInput& out) {
  put_functions(in.functions, *out.mutable_functions());
  return Writer()
      .put(in.operation, out, &pb::OperationInput::mutable_operation)
      .put(in.required_resources, *out.mutable_required_resources())
      .put(in.credentials, *out.mutable_credentials())
      .put(in.required_schemas, *out.mutable_required_schemas())
      .done();
}

Result<void> input_to_pb(const rv::CronOperationInput& in, pb::CronOperationInput& out) {
  // A timestamp conversion returns nothing that could fail, so it stays outside the chain; the
  // test keeps an absent time from becoming a present time of zero.
  if (in.scheduled_time) to_pb(*in.scheduled_time, *out.mutable_scheduled_time());
  return Writer()
      .put(in.cron_operation, out, &pb::CronOperationInput::mutable_cron_operation)
      .done();
}

Result<void> input_to_pb(const rv::WatchOperationInput& in, pb::WatchOperationInput& out) {
  return Writer()
      .put(in.watch_operation, out, &pb::WatchOperationInput::mutable_watch_operation)
      .put(in.watched_resource, out, &pb::WatchOperationInput::mutable_watched_resource)
      .done();
}

Result<void> output_to_pb(const rv::CompositeOutput& in, pb::CompositeOutput& out) {
  put_events(in.events, *out.mutable_events());
  return Writer()
      .put(in.composite_resource, out, &pb::CompositeOutput::mutable_composite_resource)
      .put(in.composed_resources, *out.mutable_composed_resources())
      .put(in.deleted_resources, *out.mutable_deleted_resources())
      .put(in.required_resources, *out.mutable_required_resources())
      .put(in.required_schemas, *out.mutable_required_schemas())
      .done();
}

Result<void> output_to_pb(const rv::OperationOutput& in, pb::OperationOutput& out) {
  put_events(in.events, *out.mutable_events());
  return Writer()
      .put(in.operation, out, &pb::OperationOutput::mutable_operation)
      .put(in.applied_resources, *out.mutable_applied_resources())
      .put(in.required_resources, *out.mutable_required_resources())
      .put(in.required_schemas, *out.mutable_required_schemas())
      .done();
}

// Serves the cron and the watch output, whose records and messages both carry a single Struct
// named `operation`. The accessor is looked up on whichever message type is passed.
template <class M, class Out>
Result<void> operation_output_to_pb(const M& in, Out& out) {
  return Writer().put(in.operation, out, &Out::mutable_operation).done();
}

}  // namespace

Result<void> to_pb(const rv::RenderRequest& in, pb::RenderRequest& out) {
  // The call is made for its effect: it marks meta as present. The record's meta has no content
  // that is carried over.
  if (in.meta) out.mutable_meta();
  // A variant holds one alternative at a time, so at most one of these tests matches. Calling
  // mutable_composite() selects the oneof member even when the record inside is empty, which keeps
  // an empty input distinct from no input.
  if (const auto* c = std::get_if<rv::CompositeInput>(&in.input)) {
    return input_to_pb(*c, *out.mutable_composite());
  }
  if (const auto* o = std::get_if<rv::OperationInput>(&in.input)) {
    return input_to_pb(*o, *out.mutable_operation());
  }
  if (const auto* c = std::get_if<rv::CronOperationInput>(&in.input)) {
    return input_to_pb(*c, *out.mutable_cron_operation());
  }
  if (const auto* w = std::get_if<rv::WatchOperationInput>(&in.input)) {
    return input_to_pb(*w, *out.mutable_watch_operation());
  }
  // No alternative matched, so the oneof stays unset, and that counts as success.
  return {};
}

Result<void> to_pb(const rv::RenderResponse& in, pb::RenderResponse& out) {
  if (in.meta) out.mutable_meta();
  if (const auto* c = std::get_if<rv::CompositeOutput>(&in.output)) {
    return output_to_pb(*c, *out.mutable_composite());
  }
  if (const auto* o = std::get_if<rv::OperationOutput>(&in.output)) {
    return output_to_pb(*o, *out.mutable_operation());
  }
  // The cron and watch records are separate types with the same shape; the branch taken decides
  // which oneof member the reader will see.
  if (const auto* c = std::get_if<rv::CronOperationOutput>(&in.output)) {
    return operation_output_to_pb(*c, *out.mutable_cron_operation());
  }
  if (const auto* w = std::get_if<rv::WatchOperationOutput>(&in.output)) {
    return operation_output_to_pb(*w, *out.mutable_watch_operation());
  }
  return {};
}

rv::RenderRequest from_pb(const pb::RenderRequest& in) {
  rv::RenderRequest out;
  // Only presence is carried over: the record gets an empty meta if the message has one.
  if (in.has_meta()) out.meta.emplace();
  switch (in.input_case()) {
    case pb::RenderRequest::kComposite: {
      const pb::CompositeInput& m = in.composite();
      // Designated initializers have to follow the declaration order of the record's members, so a
      // field added to CompositeInput must be added here at the same place. Singular Structs pass
      // their has_ flag along; repeated ones need none, as an empty list and a missing one are the
      // same on the wire.
      out.input = rv::CompositeInput{
          .composite_resource = get(m.has_composite_resource(), m.composite_resource()),
          .composition = get(m.has_composition(), m.composition()),
          .functions = get_functions(m.functions()),
          .observed_resources = get(m.observed_resources()),
          .required_resources = get(m.required_resources()),
          .credentials = get(m.credentials()),
          .required_schemas = get(m.required_schemas()),
          .composite_resource_definition =
              get(m.has_composite_resource_definition(), m.composite_resource_definition()),
      };
      break;
    }
    case pb::RenderRequest::kOperation: {
      const pb::OperationInput& m = in.operation();
      out.input = rv::OperationInput{
          .operation = get(m.has_operation(), m.operation()),
          .functions = get_functions(m.functions()),
          .required_resources = get(m.required_resources()),
          .credentials = get(m.credentials()),
          .required_schemas = get(m.required_schemas()),
      };
      break;
    }
    case pb::RenderRequest::kCronOperation: {
      const pb::CronOperationInput& m = in.cron_operation();
      // The time is set in a second step because it is optional: left out of the braces, it stays
      // absent unless the message has one.
      rv::CronOperationInput c{.cron_operation = get(m.has_cron_operation(), m.cron_operation())};
      if (m.has_scheduled_time()) c.scheduled_time = from_pb(m.scheduled_time());
      out.input = std::move(c);
      break;
    }
    case pb::RenderRequest::kWatchOperation: {
      const pb::WatchOperationInput& m = in.watch_operation();
      out.input = rv::WatchOperationInput{
          .watch_operation = get(m.has_watch_operation(), m.watch_operation()),
          .watched_resource = get(m.has_watched_resource(), m.watched_resource()),
      };
      break;
    }
    // The variant keeps its default, which to_pb above turns back into an unset oneof.
    case pb::RenderRequest::INPUT_NOT_SET:
      break;
  }
  return out;
}

rv::RenderResponse from_pb(const pb::RenderResponse& in) {
  rv::RenderResponse out;
  if (in.has_meta()) out.meta.emplace();
  switch (in.output_case()) {
    case pb::RenderResponse::kComposite: {
      const pb::CompositeOutput& m = in.composite();
      // The same order rule holds here: events sit between the Struct lists because the record
      // declares them there, whatever their field number is.
      out.output = rv::CompositeOutput{
          .composite_resource = get(m.has_composite_resource(), m.composite_resource()),
          .composed_resources = get(m.composed_resources()),
          .deleted_resources = get(m.deleted_resources()),
          .events = get_events(m.events()),
          .required_resources = get(m.required_resources()),
          .required_schemas = get(m.required_schemas()),
      };
      break;
    }
    case pb::RenderResponse::kOperation: {
      const pb::OperationOutput& m = in.operation();
      out.output = rv::OperationOutput{
          .operation = get(m.has_operation(), m.operation()),
          .applied_resources = get(m.applied_resources()),
          .events = get_events(m.events()),
          .required_resources = get(m.required_resources()),
          .required_schemas = get(m.required_schemas()),
      };
      break;
    }
    case pb::RenderResponse::kCronOperation: {
      const pb::CronOperationOutput& m = in.cron_operation();
      // `operation` is filled by position, as the first member of the record. If the message has
      // no operation, the alternative is still selected, with an absent Struct inside.
      out.output = rv::CronOperationOutput{get(m.has_operation(), m.operation())};
      break;
    }
    case pb::RenderResponse::kWatchOperation: {
      const pb::WatchOperationOutput& m = in.watch_operation();
      out.output = rv::WatchOperationOutput{get(m.has_operation(), m.operation())};
      break;
    }
    case pb::RenderResponse::OUTPUT_NOT_SET:
      break;
  }
  return out;
}

}  // namespace velmora::proto::codec
