/*
 * Renders one composite resource through a Composition and prints the result as YAML documents.
 * CompositeRender::render() hands a CompositeKind to drive(), and the kind carries the state
 * between its steps. The loading steps fill vr_, comp_ and inputs_; the context steps edit the
 * pipeline in comp_; build_request() then moves comp_ and inputs_ away, so all loading and editing
 * must come before it. take() turns the response into outputs_, which print() adjusts and writes,
 * using vr_ once more.
 */
#include "internal/render/composite.h"

#include <algorithm>

#include "internal/render/conditions.h"
#include "internal/render/drive.h"
#include "internal/render/inputs.h"
#include "internal/render/kind.h"
#include "internal/render/print.h"
#include "internal/render/request.h"
#include "internal/render/required.h"
#include "internal/render/response.h"
#include "pkg/vcrd/vcrd.h"
#include "platform/gofmt/quote.h"
#include "platform/kube/codec.h"

namespace velmora::render {
namespace {

using gofmt::quote;

constexpr std::string_view kResourceNameAnnotation = "velmora.io/composition-resource-name";

// Gives an empty name when the annotation is missing, so such resources sort before all named
// ones. The found pointer looks into the local annotations, so the name is returned as a copy.
std::string resource_name(const resource::unstructured::composed::Unstructured& r) {
  const auto annotations = r.get_unstructured().get_annotations();
  const std::string* name = annotations.find(kResourceNameAnnotation);
  return name ? *name : std::string();
}

// In the order of their resource names, equal names kept in their order; each
// name is read once.
void sort_by_resource_name(std::vector<resource::unstructured::composed::Unstructured>& list) {
  // Sorts pairs of name and old index instead of the resources themselves. For names b, none, a
  // the keys are ("b",0), ("",1), ("a",2), and the sorted indexes are 1, 2, 0.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(resource_name(list[i]), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<resource::unstructured::composed::Unstructured> sorted;
  sorted.reserve(list.size());
  // Each index occurs once, so each resource is moved from once; the list holds moved-from objects
  // until it is replaced below.
  for (const auto& [name, i] : keys) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

// The Composition must be for the VR's type, select-able by its labels and a
// function pipeline.
Result<void> check_composition(const resource::unstructured::composite::Unstructured& vr,
                               const apis::apiextensions::v1::Composition& comp) {
  const kube::Unstructured& object = vr.get_unstructured();
  const auto& ref = comp.spec.composite_type_ref;
  // Kind is compared before apiVersion, so when both differ the error names the kind.
  if (ref.kind != object.get_kind()) {
    return fail("composition's compositeTypeRef.kind (" + ref.kind +
                ") does not match VR's kind (" + object.get_kind() + ")");
  }
  const std::string api_version = object.group_version_kind().api_version();
  if (ref.api_version != api_version) {
    return fail("composition's compositeTypeRef.apiVersion (" + ref.api_version +
                ") does not match VR's apiVersion (" + api_version + ")");
  }
  // A VR without a selector, or with no labels in it, asks for nothing. Otherwise each wanted
  // label must be present with the same value; further labels on the Composition do no harm.
  if (const auto selector = vr.get_composition_selector()) {
    for (const auto& [key, want] : selector->match_labels) {
      const std::string* got = comp.metadata.labels.find(key);
      if (!got) {
        return fail("composition " + quote(comp.metadata.name) + " is missing required label " +
                    quote(key));
      }
      if (*got != want) {
        return fail("composition " + quote(comp.metadata.name) + " has incorrect value for label " +
                    quote(key) + ": want " + quote(want) + ", got " + quote(*got));
      }
    }
  }
  if (comp.spec.mode != apis::apiextensions::v1::kCompositionModePipeline) {
    return fail("render only supports Composition Function pipelines: Composition " +
                quote(comp.metadata.name) + " must use spec.mode: Pipeline");
  }
  return {};
}

// `over` merged into `into`: mappings key by key, any other value replaced.
void merge_into(json::Value& into, const json::Value& over) {
  // Keys found only in the target stay. For example {a: 1, b: [1, 2]} with {b: [3], c: 4} laid
  // over it gives {a: 1, b: [3], c: 4}: lists are replaced whole, and a null replaces too.
  if (into.is_object() && over.is_object()) {
    json::Object& dst = into.as_object();
    for (const auto& [key, value] : over.as_object()) {
      json::Value* existing = dst.find(key);
      if (existing) {
        merge_into(*existing, value);
      } else {
        dst.set(key, value);
      }
    }
    return;
  }
  into = over;
}

// The composite kind of render: the VR, its Composition and their inputs in,
// the VR and its composed resources out.
class CompositeKind final : public KeptOutput<CompositeRenderOutputs> {
 public:
  explicit CompositeKind(const CompositeRender& options) : o_(options) {}

  Result<void> load_before_functions(const fs::FileSystem& fs) override {
    auto vr = load_composite_resource(fs, o_.composite_resource);
    if (!vr)
      return wrapped(std::move(vr),
                     "cannot load composite resource from " + quote(o_.composite_resource));
    vr_ = std::move(*vr);
    auto comp = load_composition(fs, o_.composition);
    if (!comp)
      return wrapped(std::move(comp), "cannot load Composition from " + quote(o_.composition));
    comp_ = std::move(*comp);
    // Checked as soon as both are loaded, so a Composition that does not fit stops the render
    // before the remaining inputs are read.
    return check_composition(vr_, comp_);
  }

  // An input whose path is empty is skipped and leaves its part of inputs_ as it was. The first
  // failure ends the loading.
  Result<void> load_after_functions(const fs::FileSystem& fs) override {
    if (!o_.vrd.empty()) {
      auto def = load_vrd(fs, o_.vrd);
      if (!def) return wrapped(std::move(def), "cannot load VRD from " + quote(o_.vrd));
      auto crd = vcrd::for_composite_resource(*def);
      if (!crd) {
        return wrapped(std::move(crd),
                       "cannot derive composite CRD from VRD " + quote(def->metadata.name));
      }
      kube::Unstructured& object = vr_.get_unstructured();
      // Defaults go into vr_ itself, so both the request and the full VR that print() may merge
      // contain them. This must therefore happen before build_request() copies vr_.
      if (auto r = default_values(object.value(), object.get_api_version(), *crd); !r) {
        return wrapped(std::move(r), "cannot default values for VR " + quote(object.get_name()));
      }
      // The request carries the definition as a generic object, so the typed record is encoded and
      // wrapped again.
      auto generic = kube::Unstructured::from_value(kube::encode(*def));
      if (!generic) {
        return wrapped(std::move(generic),
                       "cannot convert VRD " + quote(def->metadata.name) + " to unstructured");
      }
      inputs_.composite_resource_definition = std::move(*generic);
    }
    if (!o_.function_credentials.empty()) {
      auto creds = load_credentials(fs, o_.function_credentials);
      if (!creds)
        return wrapped(std::move(creds),
                       "cannot load secrets from " + quote(o_.function_credentials));
      inputs_.credentials = std::move(*creds);
    }
    if (!o_.observed_resources.empty()) {
      auto observed = load_observed_resources(fs, o_.observed_resources);
      if (!observed) {
        return wrapped(std::move(observed), "cannot load observed composed resources from " +
                                                quote(o_.observed_resources));
      }
      inputs_.observed_resources = std::move(*observed);
    }
    if (auto r =
            load_required_resources_into(fs, o_.required_resources, inputs_.required_resources);
        !r) {
      return r;
    }
    if (!o_.extra_resources.empty()) {
      auto extra = load_required_resources(fs, o_.extra_resources);
      if (!extra)
        return wrapped(std::move(extra),
                       "cannot load extra resources from " + quote(o_.extra_resources));
      // Extra resources join the same list as the required ones, after them; the request does not
      // tell the two apart.
      for (auto& e : *extra) inputs_.required_resources.push_back(std::move(e));
    }
    return load_required_schemas_into(fs, o_.required_schemas, inputs_.required_schemas);
  }

  // With both steps added, a pipeline of a, b becomes seed, a, b, capture: the seed has to run
  // before the first function, and the capture has to see the context the last one leaves. It
  // edits comp_, so it must run before build_request().
  void add_context_steps(const contextfn::Handle& h, bool seed) override {
    auto& pipeline = comp_.spec.pipeline.items();
    if (seed) pipeline.insert(pipeline.begin(), h.composite_seed_step());
    if (o_.include_context) pipeline.push_back(h.composite_capture_step());
  }

  // Usable once, since comp_ and inputs_ are moved from. vr_ is copied because print() still needs
  // it for the merge and for its error text.
  Result<wire::RenderRequest> build_request(const FunctionTargets& functions) override {
    inputs_.composite_resource = vr_;
    inputs_.composition = std::move(comp_);
    inputs_.functions = functions;
    return build_composite_request(std::move(inputs_));
  }

  Result<void> take(RenderResult rendered) override {
    if (rendered.error) return wrap(std::move(*rendered.error), "cannot render composite resource");
    // A missing response and a response without a composite both arrive as null here and share one
    // message.
    return keep(rendered.response ? rendered.response->get_composite() : nullptr,
                "render response does not contain a composite output",
                [](wire::CompositeOutput&& o) { return parse_composite_response(std::move(o)); });
  }

  // All changes to outputs_ are made before the first document is written, so a failure while
  // preparing them leaves nothing printed by this method.
  Result<void> print(std::ostream& out) override {
    if (o_.include_full_vr) {
      // Starts from a copy of the loaded and defaulted VR and lays the rendered one over it, so
      // rendered values win and fields the render left out are kept.
      json::Value merged = vr_.get_unstructured().value();
      merge_into(merged, outputs_.composite_resource.get_unstructured().value());
      auto object = kube::Unstructured::from_value(std::move(merged));
      if (!object) return wrapped(std::move(object), "cannot merge updated VR");
      outputs_.composite_resource.get_unstructured() = std::move(*object);
    }
    // Runs after the merge, so that conditions taken over from the input VR get the fixed time
    // too.
    if (auto r = replace_condition_timestamps(outputs_.composite_resource); !r) {
      return wrapped(std::move(r), "cannot replace condition timestamps in vr");
    }
    for (auto& c : outputs_.composed_resources) {
      if (auto r = replace_condition_timestamps(c); !r) {
        return wrapped(std::move(r), "cannot replace condition timestamps in composed resource " +
                                         c.get_unstructured().get_name());
      }
    }
    sort_by_resource_name(outputs_.composed_resources);

    const std::string vr_name = vr_.get_unstructured().get_name();
    if (auto r = print_document(out, outputs_.composite_resource.get_unstructured().value()); !r) {
      return wrapped(std::move(r),
                     "cannot marshal composite resource " + quote(vr_name) + " to YAML");
    }
    for (const auto& c : outputs_.composed_resources) {
      if (auto r = print_document(out, c.get_unstructured().value()); !r) {
        return wrapped(std::move(r),
                       "cannot marshal composed resource " + quote(resource_name(c)) + " to YAML");
      }
    }
    return {};
  }

 private:
  // Borrowed: the options must outlive the kind, which render() ensures by keeping the kind as a
  // local.
  const CompositeRender& o_;
  resource::unstructured::composite::Unstructured vr_;
  apis::apiextensions::v1::Composition comp_;
  CompositeRenderInputs inputs_;
};

}  // namespace

// The same object is passed twice: as the options for drive() and, through the kind, as the source
// of the composite's own paths.
Result<void> CompositeRender::render(const Ctx& ctx, std::ostream& out, log::Logger& log,
                                     terminal::SpinnerPrinter& printer) {
  CompositeKind kind(*this);
  return drive(ctx, *this, kind, out, log, printer);
}

}  // namespace velmora::render
