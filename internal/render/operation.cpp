/*
 * Turns an operation file into a render request and prints what the render gives back.
 * OperationRender::render makes an OperationKind and hands it to drive() as the operation's side
 * of the run. The overrides share two members: op_ holds the Operation, loaded first and then
 * extended with requirements and context steps, while inputs_ gathers the rest of the request.
 * Loading replaces op_ as a whole, so it must come before add_context_steps, and build_request
 * must come after both because it copies op_ as it then stands. print reads op_ again once the
 * response has been kept.
 */
#include "internal/render/operation.h"

#include "apis/ops/v1alpha1/recurring_operation.h"
#include "internal/render/conditions.h"
#include "internal/render/drive.h"
#include "internal/render/inputs.h"
#include "internal/render/kind.h"
#include "internal/render/print.h"
#include "internal/render/request.h"
#include "internal/render/required.h"
#include "internal/render/response.h"
#include "platform/gofmt/quote.h"
#include "platform/kube/codec.h"
#include "platform/kube/gvk.h"
#include "platform/yaml/reader.h"

namespace velmora::render {
namespace {

namespace ops = apis::ops::v1alpha1;
using gofmt::quote;

// The Operation a recurring kind's template stands for.
ops::Operation from_template(const kube::TypeMeta& type, const kube::ObjectMeta& meta,
                             const ops::OperationTemplate& tmpl) {
  ops::Operation out;
  out.type_meta.api_version = type.api_version;
  out.type_meta.kind = std::string(ops::Operation::kKind);
  out.metadata = tmpl.metadata;
  // The template's labels and annotations stay, but a name in the template gives way to that of
  // the recurring object.
  out.metadata.name = meta.name;
  out.spec = tmpl.spec;
  return out;
}

// The operation kind of render: the Operation and its inputs in, the
// Operation and the resources it applies out.
class OperationKind final : public KeptOutput<OperationRenderOutputs> {
 public:
  explicit OperationKind(const OperationRender& options) : o_(options) {}

  // Stops at the first input that fails. An Operation that cannot be loaded is reported before any
  // problem in the resource or schema files.
  Result<void> load_before_functions(const fs::FileSystem& fs) override {
    auto op = load_operation(fs, o_.operation);
    if (!op) return std::unexpected(std::move(op).error());
    op_ = std::move(*op);
    if (auto r =
            load_required_resources_into(fs, o_.required_resources, inputs_.required_resources);
        !r) {
      return r;
    }
    if (auto r = load_required_schemas_into(fs, o_.required_schemas, inputs_.required_schemas); !r)
      return r;
    if (!o_.watched_resource.empty()) {
      auto watched = load_required_resources(fs, o_.watched_resource);
      if (!watched)
        return wrapped(std::move(watched),
                       "cannot load watched resource from " + quote(o_.watched_resource));
      // The selector built below names a single object, so an empty file (got 0) fails just as one
      // with two resources does.
      if (watched->size() != 1) {
        return fail("--watched-resource must contain exactly one resource, got " +
                    std::to_string(watched->size()));
      }
      // The selector is read from the resource before the next line moves it away, so these two
      // lines cannot change places. Steps that add_context_steps inserts later do not get this
      // requirement.
      inject_watched_resource(op_, watched->front());
      // The requirement only says what a step wants; the resource itself travels with the other
      // required resources, after those loaded from file.
      inputs_.required_resources.push_back(std::move(watched->front()));
    }
    return {};
  }

  Result<void> load_after_functions(const fs::FileSystem& fs) override {
    if (!o_.function_credentials.empty()) {
      auto creds = load_credentials(fs, o_.function_credentials);
      if (!creds) {
        return wrapped(std::move(creds),
                       "cannot load function credentials from " + quote(o_.function_credentials));
      }
      inputs_.credentials = std::move(*creds);
    }
    return {};
  }

  void add_context_steps(const contextfn::Handle& h, bool seed) override {
    auto& pipeline = op_.spec.pipeline.items();
    // A pipeline of a, b with both flags set becomes seed, a, b, capture. The seed goes first so
    // that a and b can read the context, and the capture last so that it sees what they left in
    // it.
    if (seed) pipeline.insert(pipeline.begin(), h.operation_seed_step());
    if (o_.include_context) pipeline.push_back(h.operation_capture_step());
  }

  Result<wire::RenderRequest> build_request(const FunctionTargets& functions) override {
    // op_ is copied, not moved, because print still needs its spec and name after the request has
    // gone.
    inputs_.operation = op_;
    inputs_.functions = functions;
    // This gives up the contents of inputs_, so a second call would build its request without the
    // loaded resources, schemas and credentials.
    return build_operation_request(std::move(inputs_));
  }

  // An error carried in the result is handled before the response is looked at. Without a
  // response, keep() is given a null output together with the message for that case.
  Result<void> take(RenderResult rendered) override {
    if (rendered.error) return wrap(std::move(*rendered.error), "cannot render operation");
    return keep(rendered.response ? rendered.response->get_operation() : nullptr,
                "render response does not contain an operation output",
                [](wire::OperationOutput&& o) { return parse_operation_response(std::move(o)); });
  }

  // Works in two passes: timestamps are replaced in the Operation and in every applied resource
  // before the first document is written. A failure there leaves the output without a partial
  // stream.
  Result<void> print(std::ostream& out) override {
    if (outputs_.operation) {
      // This is the spec that was sent, so it includes any context steps and watched-resource
      // requirements added on the way, not just what the file held.
      if (o_.include_full_operation) outputs_.operation->spec = op_.spec;
      if (auto r = replace_condition_timestamps(*outputs_.operation); !r) {
        return wrapped(std::move(r), "cannot replace condition timestamps in operation");
      }
    }
    for (auto& applied : outputs_.applied_resources) {
      if (auto r = replace_condition_timestamps(applied); !r) {
        return wrapped(std::move(r), "cannot replace condition timestamps in applied resource " +
                                         applied.get_name());
      }
    }
    if (outputs_.operation) {
      if (auto r = print_document(out, kube::encode(*outputs_.operation)); !r) {
        return wrapped(std::move(r),
                       "cannot marshal operation " + quote(op_.metadata.name) + " to YAML");
      }
    }
    for (const auto& applied : outputs_.applied_resources) {
      if (auto r = print_document(out, applied.value()); !r) {
        return wrapped(std::move(r), "cannot marshal applied resource to YAML");
      }
    }
    return {};
  }

 private:
  // A reference, so the options must outlive this object; render() meets that by keeping the kind
  // as a local for the length of the drive() call.
  const OperationRender& o_;
  ops::Operation op_;
  OperationRenderInputs inputs_;
};

}  // namespace

// Parses the file twice: first loosely, for apiVersion and kind alone, then as the type these
// select. A file of another kind is thus turned down by its kind rather than by a decoding error
// about its fields.
Result<ops::Operation> load_operation(const fs::FileSystem& fs, const std::string& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) return wrapped(std::move(bytes), "cannot read operation file " + quote(path));
  auto head = yaml::parse(*bytes);
  if (!head) {
    return std::unexpected(Error::wrap(kube::codec::yaml_syntax_error(std::move(head).error()),
                                       "cannot unmarshal type metadata from " + quote(path)));
  }
  // A root that is not an object, a missing key and a value that is not a string all read as empty
  // text, which then matches no operation type below.
  auto text = [&](std::string_view key) -> std::string {
    const json::Value* v = head->is_object() ? head->as_object().find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
  };
  const std::string kind = text("kind");
  const kube::GroupVersionKind gvk = kube::from_api_version_and_kind(text("apiVersion"), kind);
  // Group and version are checked together before the kind. An Operation under ops.velmora.io/v1
  // skips the whole block and ends in the error at the bottom.
  if (gvk.group == "ops.velmora.io" && gvk.version == "v1alpha1") {
    if (kind == ops::Operation::kKind) {
      auto op = kube::decode_yaml<ops::Operation>(*bytes);
      if (!op) return wrapped(std::move(op), "cannot unmarshal Operation from " + quote(path));
      return op;
    }
    if (kind == ops::CronOperation::kKind) {
      auto cron = kube::decode_yaml<ops::CronOperation>(*bytes);
      if (!cron)
        return wrapped(std::move(cron), "cannot unmarshal CronOperation from " + quote(path));
      return from_template(cron->type_meta, cron->metadata, cron->spec.operation_template);
    }
    if (kind == ops::WatchOperation::kKind) {
      auto watch = kube::decode_yaml<ops::WatchOperation>(*bytes);
      if (!watch)
        return wrapped(std::move(watch), "cannot unmarshal WatchOperation from " + quote(path));
      return from_template(watch->type_meta, watch->metadata, watch->spec.operation_template);
    }
  }
  return fail("not an operation type: " + kind + "/" + gvk.group_version().to_string());
}

void inject_watched_resource(ops::Operation& operation, const kube::Unstructured& watched) {
  ops::RequiredResourceSelector selector;
  selector.requirement_name = std::string(kWatchedResourceRequirement);
  selector.api_version = watched.get_api_version();
  selector.kind = watched.get_kind();
  selector.name = watched.get_name();
  // Left unset for a resource without a namespace, so that the selector does not carry an empty
  // one.
  if (const std::string ns = watched.get_namespace(); !ns.empty()) selector.namespace_ = ns;
  for (ops::PipelineStep& step : operation.spec.pipeline.items()) {
    // Requirements are optional on a step and must exist before they are dereferenced. Those
    // already there are kept, and the selector is added after them.
    if (!step.requirements) step.requirements.emplace();
    step.requirements->required_resources.items().push_back(selector);
  }
}

Result<void> OperationRender::render(const Ctx& ctx, std::ostream& out, log::Logger& log,
                                     terminal::SpinnerPrinter& printer) {
  OperationKind kind(*this);
  return drive(ctx, *this, kind, out, log, printer);
}

}  // namespace velmora::render
