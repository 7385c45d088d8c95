// A core render engine for tests, with the contract of the real one: run as
// "PROGRAM internal render", it reads one RenderRequest (binary protobuf) from
// standard input, walks the pipeline of the Composition or Operation in order,
// calls each step's function over the function protocol, and writes one
// RenderResponse on standard output. A fatal result stops the pipeline: the
// response built so far is written and the engine exits with status 3. Any
// other failure exits 1 with a message on standard error.
//
// Each call carries what a pipeline step gets: the observed state (the
// composite resource and the observed composed resources by their
// composition-resource-name annotation), the desired state the earlier steps
// built, the step's input, the context the previous step passed on, the
// credentials the step names (taken from the request's Secrets), and, when a
// function asks for them, the required resources and schemas answered from the
// request (the function is called again with them, until it asks for nothing
// new). The response is written deterministically (map entries in key order).
//
// STANDIN_ENGINE_FAULT picks a fault instead: "fail" (status 1 and a text),
// "fatal" (status 3 with an empty response), "fatal-empty" (status 3, nothing
// written), "garbage" (status 0 and bytes that are no response), "hang"
// (sleeps until it is killed).

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/fn/v1/run_function.grpc.pb.h"
#include "proto/render/v1alpha1/render.pb.h"

namespace {

namespace gp = google::protobuf;
namespace fn = ::apiextensions::fn::proto::v1;
namespace rv = ::velmora::render::v1alpha1;

// Read from observed resources to key them by name, and written on the composed resources of the
// response, so a rendered resource given back as observed is found under the same name.
constexpr const char kResourceNameAnnotation[] = "velmora.io/composition-resource-name";
// Counts the first call too: one call and at most four repeats. A function still asking after the
// fifth is not an error; its last response is used.
constexpr int kMaxRequirementRounds = 5;

// A failure that ends the run with status 1.
struct Failure {
  std::string message;
};

// A fatal result: the response so far is written, then status 3.
struct Fatal {
  std::string message;
};

// The pointer leads into the Struct and holds only while that is unchanged. A key holding null
// gives a Value, not nullptr, so callers still check the kind.
const gp::Value* member(const gp::Struct& s, const std::string& key) {
  auto it = s.fields().find(key);
  return it == s.fields().end() ? nullptr : &it->second;
}

// A missing key and a value of another kind both give the empty string, so callers cannot tell
// them from a field that is really empty.
std::string text(const gp::Struct& s, const std::string& key) {
  const gp::Value* v = member(s, key);
  return v && v->has_string_value() ? v->string_value() : std::string();
}

const gp::Struct* object(const gp::Struct& s, const std::string& key) {
  const gp::Value* v = member(s, key);
  return v && v->has_struct_value() ? &v->struct_value() : nullptr;
}

// Creates the object when the key is missing, and replaces a value of another kind with an empty
// object. The reference leads into the given Struct, so writes through it change that Struct.
gp::Struct& object_at(gp::Struct& s, const std::string& key) {
  gp::Value& v = (*s.mutable_fields())[key];
  if (!v.has_struct_value()) v.mutable_struct_value();
  return *v.mutable_struct_value();
}

std::string annotation(const gp::Struct& obj, const std::string& key) {
  const gp::Struct* meta = object(obj, "metadata");
  const gp::Struct* ann = meta ? object(*meta, "annotations") : nullptr;
  return ann ? text(*ann, key) : std::string();
}

void set_text(gp::Struct& s, const std::string& key, std::string value) {
  (*s.mutable_fields())[key].set_string_value(std::move(value));
}

// A message's JSON form as a Struct, the way selectors travel in a response.
gp::Struct as_struct(const gp::Message& m) {
  std::string json;
  gp::util::JsonPrintOptions options;
  // Gives the JSON names: a selector's api_version comes out as apiVersion, as in a manifest.
  options.preserve_proto_field_names = false;
  (void)gp::util::MessageToJsonString(m, &json, options);
  gp::Struct out;
  (void)gp::util::JsonStringToMessage(json, &out);
  return out;
}

// One step as the pipeline lists it.
struct Step {
  std::string name;
  // Looked up among the request's functions only when the step runs, so a wrong name in a late
  // step fails after the earlier ones were called.
  std::string function;
  std::optional<gp::Struct> input;
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> secrets;  // name, ns/name
};

// Serves Compositions and Operations alike, as both keep their steps under spec.pipeline. Without
// such a list the result is empty, and the run then calls no function and desires nothing.
std::vector<Step> pipeline_of(const gp::Struct& owner) {
  std::vector<Step> steps;
  const gp::Struct* spec = object(owner, "spec");
  const gp::Value* list = spec ? member(*spec, "pipeline") : nullptr;
  if (!list || !list->has_list_value()) return steps;
  for (const gp::Value& v : list->list_value().values()) {
    const gp::Struct& s = v.struct_value();
    Step step{.name = text(s, "step"), .function = {}, .input = {}, .secrets = {}};
    if (const gp::Struct* ref = object(s, "functionRef")) step.function = text(*ref, "name");
    if (const gp::Struct* in = object(s, "input")) step.input = *in;
    if (const gp::Value* creds = member(s, "credentials"); creds && creds->has_list_value()) {
      for (const gp::Value& c : creds->list_value().values()) {
        const gp::Struct* ref = object(c.struct_value(), "secretRef");
        // Without a secretRef both parts stay empty, and the mistake surfaces later, when the
        // engine looks for the Secret.
        step.secrets.push_back({text(c.struct_value(), "name"),
                                {ref ? text(*ref, "namespace") : "", ref ? text(*ref, "name") : ""}});
      }
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// Collects six bits per character and emits a byte whenever eight are there. For "TWE=", T and W
// (19, 22) make 12 bits: the upper eight are 77, "M", and four stay. E (4) brings them to ten,
// giving 97, "a"; the last two bits are dropped at the padding.
std::string base64_decode(const std::string& in) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0;
  unsigned acc = 0;
  for (char c : in) {
    if (c == '=') break;
    auto at = kAlphabet.find(c);
    // Line breaks and the URL-safe characters - and _ are refused as well, since they are not in
    // this alphabet.
    if (at == std::string::npos) throw Failure{"secret data is not base64"};
    acc = (acc << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

bool labels_match(const gp::Struct& obj, const fn::MatchLabels& want) {
  const gp::Struct* meta = object(obj, "metadata");
  const gp::Struct* labels = meta ? object(*meta, "labels") : nullptr;
  // With no labels wanted the loop does not run, and every object matches, even one without
  // labels.
  for (const auto& [k, v] : want.labels()) {
    if (!labels || text(*labels, k) != v) return false;
  }
  return true;
}

// Holds the state of one run. The required resources, credentials and schemas are references into
// the request, so the request has to outlive the engine. After run returns or throws, the
// accessors give what had been gathered up to that point, which is how a partial response can be
// written.
class Engine {
 public:
  Engine(const google::protobuf::RepeatedPtrField<rv::FunctionInput>& functions,
         const gp::RepeatedPtrField<gp::Struct>& required,
         const gp::RepeatedPtrField<gp::Struct>& credentials,
         const gp::RepeatedPtrField<gp::Struct>& schemas)
      : required_(required), credentials_(credentials), schemas_(schemas) {
    // When two functions share a name, the last address wins.
    for (const auto& f : functions) addresses_[f.name()] = f.address();
  }

  // Runs every step; throws Failure or Fatal. `observed` is the state every
  // step sees; desired_ and the events grow as the steps run.
  void run(const std::vector<Step>& steps, const fn::State& observed) {
    // Passes from one step to the next only: a step whose response holds no context clears it for
    // the step after.
    std::optional<gp::Struct> context;
    for (const Step& step : steps) {
      fn::RunFunctionRequest req;
      req.mutable_meta()->set_tag(step.name);
      // Tells the function which optional parts of the protocol this engine answers; a capability
      // listed here needs its handling in this class.
      for (auto c : {fn::CAPABILITY_CAPABILITIES, fn::CAPABILITY_REQUIRED_RESOURCES,
                     fn::CAPABILITY_CREDENTIALS, fn::CAPABILITY_CONDITIONS,
                     fn::CAPABILITY_REQUIRED_SCHEMAS}) {
        req.mutable_meta()->add_capabilities(c);
      }
      *req.mutable_observed() = observed;
      *req.mutable_desired() = desired_;
      if (step.input) *req.mutable_input() = *step.input;
      if (context) *req.mutable_context() = *context;
      // Resolved before the call, so a missing Secret ends the run without the function being
      // reached.
      for (const auto& [name, ref] : step.secrets) {
        (*req.mutable_credentials())[name] = credential(step.name, ref.first, ref.second);
      }
      fn::RunFunctionResponse rsp = call_until_satisfied(step, req);
      // Results are handled before the rest of the response. A fatal one therefore leaves desired_
      // as the previous step made it and drops this step's conditions and output, while events
      // from results listed ahead of it are kept.
      for (const fn::Result& r : rsp.results()) {
        if (r.severity() == fn::SEVERITY_FATAL) {
          add_event("Warning", r.reason().empty() ? "ComposeResources" : r.reason(),
                    "Pipeline step \"" + step.name + "\" returned a fatal result: " + r.message());
          throw Fatal{"pipeline step \"" + step.name + "\" returned a fatal result: " + r.message()};
        }
        // Any severity other than fatal and warning, an unset one included, becomes a Normal
        // event.
        add_event(r.severity() == fn::SEVERITY_WARNING ? "Warning" : "Normal",
                  r.reason().empty() ? "ComposeResources" : r.reason(), r.message());
      }
      for (const fn::Condition& c : rsp.conditions()) conditions_.push_back(c);
      if (rsp.has_output()) outputs_.push_back({step.name, rsp.output()});
      // Replaces the state, with no merging. If the first step desires A and the second returns
      // only B, A is gone, so a function has to copy through what it wants to keep.
      desired_ = rsp.desired();
      context = rsp.has_context() ? std::optional<gp::Struct>(rsp.context()) : std::nullopt;
    }
  }

  const fn::State& desired() const { return desired_; }
  const std::vector<rv::Event>& events() const { return events_; }
  const std::vector<fn::Condition>& conditions() const { return conditions_; }
  const std::vector<std::pair<std::string, gp::Struct>>& outputs() const { return outputs_; }
  // Ordered by "step/name", the key of the map, not by the order in which the functions asked.
  std::vector<gp::Struct> asked_resources() const {
    std::vector<gp::Struct> out;
    for (const auto& [key, s] : asked_resources_) out.push_back(s);
    return out;
  }
  std::vector<gp::Struct> asked_schemas() const {
    std::vector<gp::Struct> out;
    for (const auto& [key, s] : asked_schemas_) out.push_back(s);
    return out;
  }

 private:
  void add_event(std::string type, std::string reason, std::string message) {
    rv::Event e;
    e.set_type(std::move(type));
    e.set_reason(std::move(reason));
    e.set_message(std::move(message));
    events_.push_back(std::move(e));
  }

  fn::Credentials credential(const std::string& step, const std::string& ns,
                             const std::string& name) {
    // Both name and namespace have to match, and the first such Secret is used.
    for (const gp::Struct& secret : credentials_) {
      const gp::Struct* meta = object(secret, "metadata");
      if (!meta || text(*meta, "name") != name || text(*meta, "namespace") != ns) continue;
      fn::Credentials c;
      auto& data = *c.mutable_credential_data()->mutable_data();
      if (const gp::Struct* d = object(secret, "data")) {
        for (const auto& [k, v] : d->fields()) data[k] = base64_decode(v.string_value());
      }
      // Comes after data so that a key in both takes its plain stringData value, as in Kubernetes.
      if (const gp::Struct* d = object(secret, "stringData")) {
        for (const auto& [k, v] : d->fields()) data[k] = v.string_value();
      }
      return c;
    }
    throw Failure{"pipeline step \"" + step + "\": cannot find credentials Secret " + ns + "/" +
                  name};
  }

  fn::FunctionRunnerService::Stub& stub(const Step& step) {
    auto it = addresses_.find(step.function);
    if (it == addresses_.end()) {
      throw Failure{"pipeline step \"" + step.name + "\" references unknown function \"" +
                    step.function + "\""};
    }
    // Checked only for a function that a step calls; one without an address does no harm while
    // unused.
    if (it->second.empty()) {
      throw Failure{"function \"" + step.function + "\" has no address to call it at"};
    }
    // One channel per function, made at its first call and shared by later steps and repeated
    // calls.
    auto& s = stubs_[step.function];
    if (!s) {
      s = fn::FunctionRunnerService::NewStub(
          grpc::CreateChannel(it->second, grpc::InsecureChannelCredentials()));
    }
    return *s;
  }

  fn::RunFunctionResponse call(const Step& step, const fn::RunFunctionRequest& req) {
    // A gRPC client context serves a single call, so every repeat needs a new one.
    grpc::ClientContext context;
    // A function container may still be coming up when its step runs: wait
    // for it to listen, within the call's deadline.
    context.set_wait_for_ready(true);
    // The limit is per call, not per step: five calls can take up to 150 seconds. A function that
    // never listens ends here with code 4, deadline exceeded.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    fn::RunFunctionResponse rsp;
    grpc::Status st = stub(step).RunFunction(&context, req, &rsp);
    if (!st.ok()) {
      throw Failure{"cannot run pipeline step \"" + step.name + "\": rpc error: code = " +
                    std::to_string(st.error_code()) + " desc = " + st.error_message()};
    }
    return rsp;
  }

  // Changes req as it goes: after a repeat, it holds the request that was last sent.
  fn::RunFunctionResponse call_until_satisfied(const Step& step, fn::RunFunctionRequest& req) {
    fn::RunFunctionResponse rsp = call(step, req);
    for (int round = 1; round < kMaxRequirementRounds; ++round) {
      // Refers into rsp, so it must not be read once rsp is assigned again at the end of the
      // round.
      const auto& want = rsp.requirements();
      if (want.resources().empty() && want.schemas().empty()) break;
      // Starts from the last request, so answers given in earlier rounds stay even when the
      // function no longer asks for them.
      fn::RunFunctionRequest next = req;
      for (const auto& [name, sel] : want.resources()) {
        // A later round asking under the same name overwrites the entry, so the response reports
        // only the last selector for it.
        asked_resources_[step.name + "/" + name] = as_struct(sel);
        (*next.mutable_required_resources())[name] = matching(sel);
      }
      for (const auto& [name, sel] : want.schemas()) {
        asked_schemas_[step.name + "/" + name] = as_struct(sel);
        (*next.mutable_required_schemas())[name] = schema(sel);
      }
      // The same request would only repeat the same question. A function that keeps asking for
      // "cfg" is called once without it and once with it; the next request then equals the last,
      // and the loop ends after two calls.
      if (gp::util::MessageDifferencer::Equals(next, req)) break;
      req = std::move(next);
      rsp = call(step, req);
    }
    return rsp;
  }

  fn::Resources matching(const fn::ResourceSelector& sel) const {
    // With no match the result is empty but still entered under its name, which lets the function
    // tell "nothing found" from "not yet answered".
    fn::Resources out;
    for (const gp::Struct& obj : required_) {
      if (text(obj, "apiVersion") != sel.api_version() || text(obj, "kind") != sel.kind()) continue;
      const gp::Struct* meta = object(obj, "metadata");
      // Without a namespace the selector covers all namespaces; with one, an object that has no
      // namespace does not match.
      if (sel.has_namespace_() && (!meta || text(*meta, "namespace") != sel.namespace_())) continue;
      if (sel.match_case() == fn::ResourceSelector::kMatchName &&
          (!meta || text(*meta, "name") != sel.match_name())) {
        continue;
      }
      // With neither a name nor labels in the selector, every object of the kind passes.
      if (sel.match_case() == fn::ResourceSelector::kMatchLabels &&
          !labels_match(obj, sel.match_labels())) {
        continue;
      }
      *out.add_items()->mutable_resource() = obj;
    }
    return out;
  }

  // The schema of the kind from the OpenAPI v3 documents of the request: the
  // component whose group-version-kind extension names it.
  fn::Schema schema(const fn::SchemaSelector& sel) const {
    fn::Schema out;
    for (const gp::Struct& doc : schemas_) {
      const gp::Struct* components = object(doc, "components");
      const gp::Struct* all = components ? object(*components, "schemas") : nullptr;
      if (!all) continue;
      for (const auto& [name, v] : all->fields()) {
        if (!v.has_struct_value()) continue;
        const gp::Value* gvks = member(v.struct_value(), "x-kubernetes-group-version-kind");
        if (!gvks || !gvks->has_list_value()) continue;
        // One component may list several kinds, so each entry is compared.
        for (const gp::Value& g : gvks->list_value().values()) {
          const gp::Struct& gvk = g.struct_value();
          std::string group = text(gvk, "group");
          // Builds the form used in apiVersion: group "apps" and version "v1" give "apps/v1", and
          // the core group, which is empty, gives just "v1".
          std::string api = group.empty() ? text(gvk, "version") : group + "/" + text(gvk, "version");
          if (api == sel.api_version() && text(gvk, "kind") == sel.kind()) {
            *out.mutable_openapi_v3() = v.struct_value();
            return out;
          }
        }
      }
    }
    // An unknown kind gives an empty Schema, not a failure.
    return out;
  }

  std::map<std::string, std::string> addresses_;
  std::map<std::string, std::unique_ptr<fn::FunctionRunnerService::Stub>> stubs_;
  const gp::RepeatedPtrField<gp::Struct>& required_;
  const gp::RepeatedPtrField<gp::Struct>& credentials_;
  const gp::RepeatedPtrField<gp::Struct>& schemas_;
  // What the last completed step returned; empty until one completes.
  fn::State desired_;
  std::vector<rv::Event> events_;
  std::vector<fn::Condition> conditions_;
  // A vector, so the outputs stay in pipeline order, each with its step's name.
  std::vector<std::pair<std::string, gp::Struct>> outputs_;
  std::map<std::string, gp::Struct> asked_resources_;
  std::map<std::string, gp::Struct> asked_schemas_;
};

std::string status_text(fn::Status s) {
  switch (s) {
    case fn::STATUS_CONDITION_TRUE: return "True";
    case fn::STATUS_CONDITION_FALSE: return "False";
    // Covers the unspecified status as well as the unknown one.
    default: return "Unknown";
  }
}

std::string now_rfc3339() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  // The literal Z is right only because gmtime gives UTC.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// The rendered composite: its identity and the status the pipeline desired,
// with the conditions the functions set.
gp::Struct rendered_composite(const gp::Struct& observed, const Engine& engine) {
  // Built from nothing, so the spec, labels and other metadata of the observed composite are left
  // out.
  gp::Struct out;
  set_text(out, "apiVersion", text(observed, "apiVersion"));
  set_text(out, "kind", text(observed, "kind"));
  gp::Struct& meta = object_at(out, "metadata");
  if (const gp::Struct* m = object(observed, "metadata")) {
    set_text(meta, "name", text(*m, "name"));
    if (!text(*m, "namespace").empty()) set_text(meta, "namespace", text(*m, "namespace"));
  }
  const gp::Struct* desired_status = object(engine.desired().composite().resource(), "status");
  if (desired_status || !engine.conditions().empty()) {
    gp::Struct& status = object_at(out, "status");
    // Has to come before the conditions are added, as the assignment replaces the whole status.
    // Conditions already in the desired status stay, and those of the functions follow them.
    if (desired_status) status = *desired_status;
    for (const fn::Condition& c : engine.conditions()) {
      // A condition with no target set counts as one for the composite.
      if (c.target() == fn::TARGET_COMPOSITE_AND_CLAIM || c.target() == fn::TARGET_COMPOSITE ||
          c.target() == fn::TARGET_UNSPECIFIED) {
        gp::Struct cond;
        set_text(cond, "type", c.type());
        set_text(cond, "status", status_text(c.status()));
        set_text(cond, "reason", c.reason());
        if (c.has_message()) set_text(cond, "message", c.message());
        // The time of rendering, so this field differs between runs on the same request.
        set_text(cond, "lastTransitionTime", now_rfc3339());
        *(*status.mutable_fields())["conditions"].mutable_list_value()->add_values()
             ->mutable_struct_value() = cond;
      }
    }
  }
  return out;
}

std::vector<gp::Struct> composed(const Engine& engine, const gp::Struct& composite) {
  // A protobuf map has no fixed iteration order; sorting by resource name makes the list the same
  // on every run.
  std::map<std::string, gp::Struct> sorted;
  for (const auto& [name, r] : engine.desired().resources()) sorted[name] = r.resource();
  std::vector<gp::Struct> out;
  const gp::Struct* cmeta = object(composite, "metadata");
  for (auto& [name, obj] : sorted) {
    gp::Struct& meta = object_at(obj, "metadata");
    set_text(object_at(meta, "annotations"), kResourceNameAnnotation, name);
    // Only an object with neither name is given one: under a composite "db" it gets generateName
    // "db-". For an Operation the composite passed in is empty, so nothing is added.
    if (text(meta, "name").empty() && text(meta, "generateName").empty() && cmeta) {
      set_text(meta, "generateName", text(*cmeta, "name") + "-");
    }
    out.push_back(std::move(obj));
  }
  return out;
}

// Used after a full run and after a fatal result alike; it only reads the engine, so a partial run
// yields whatever its completed steps left.
rv::RenderResponse respond(const rv::RenderRequest& req, const Engine& engine) {
  rv::RenderResponse rsp;
  rsp.mutable_meta();
  if (req.has_composite()) {
    const auto& in = req.composite();
    auto* out = rsp.mutable_composite();
    *out->mutable_composite_resource() = rendered_composite(in.composite_resource(), engine);
    for (auto& c : composed(engine, in.composite_resource())) *out->add_composed_resources() = c;
    for (const auto& e : engine.events()) *out->add_events() = e;
    for (const auto& s : engine.asked_resources()) *out->add_required_resources() = s;
    for (const auto& s : engine.asked_schemas()) *out->add_required_schemas() = s;
  } else {
    const auto& in = req.operation();
    auto* out = rsp.mutable_operation();
    // Unlike a composite, the Operation goes back whole, with its spec and any status it came
    // with.
    gp::Struct op = in.operation();
    if (!engine.outputs().empty()) {
      gp::Struct& status = object_at(op, "status");
      // Entries are appended after those already in status.pipeline; a step without output gets
      // none.
      auto* list = (*status.mutable_fields())["pipeline"].mutable_list_value();
      for (const auto& [step, output] : engine.outputs()) {
        gp::Struct entry;
        set_text(entry, "step", step);
        *(*entry.mutable_fields())["output"].mutable_struct_value() = output;
        *list->add_values()->mutable_struct_value() = entry;
      }
    }
    *out->mutable_operation() = op;
    for (auto& c : composed(engine, gp::Struct())) *out->add_applied_resources() = c;
    for (const auto& e : engine.events()) *out->add_events() = e;
    for (const auto& s : engine.asked_resources()) *out->add_required_resources() = s;
    for (const auto& s : engine.asked_schemas()) *out->add_required_schemas() = s;
  }
  return rsp;
}

void write(const rv::RenderResponse& rsp) {
  std::string out;
  {
    // The block has to close before out is used: only when the coded stream is destroyed is the
    // spare buffer space it reserved given back, leaving the string at its true length.
    gp::io::StringOutputStream stream(&out);
    gp::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    rsp.SerializeToCodedStream(&coded);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

int fault(const std::string& mode) {
  if (mode == "fail") {
    std::cerr << "stand-in engine: failing as asked\n";
    return 1;
  }
  if (mode == "fatal") {
    rv::RenderResponse rsp;
    rsp.mutable_meta();
    // Marks the response as one for a composite, even when the request held an Operation.
    rsp.mutable_composite();
    write(rsp);
    std::cerr << "stand-in engine: fatal as asked\n";
    return 3;
  }
  if (mode == "fatal-empty") {
    std::cerr << "stand-in engine: fatal without output as asked\n";
    return 3;
  }
  if (mode == "garbage") {
    // The first bytes decode to a field tag with wire type 7, which protobuf does not have, so
    // parsing fails at once.
    std::fputs("\xff\xff this is no render response", stdout);
    return 0;
  }
  if (mode == "hang") {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::cerr << "stand-in engine: unknown fault " << mode << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "internal" || std::string(argv[2]) != "render") {
    std::cerr << "usage: " << argv[0] << " internal render < request > response\n";
    return 2;
  }
  // Read to the end before any fault is played, so the caller can finish writing its request
  // instead of hitting a closed pipe.
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  // An empty variable counts as not set.
  if (const char* f = std::getenv("STANDIN_ENGINE_FAULT"); f && *f) return fault(f);
  rv::RenderRequest req;
  gp::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(input.data()),
                              static_cast<int>(input.size()));
  // Each level of nested JSON costs several message levels (Struct, map entry, Value), so deep
  // manifests and schemas would run into protobuf's default limit of 100.
  in.SetRecursionLimit(10000);
  // Parsing from a coded stream can succeed before the end of the input; the second check refuses
  // such leftovers. Empty input does parse, and is turned away below for holding neither kind of
  // input.
  if (!req.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    std::cerr << "cannot unmarshal render request\n";
    return 1;
  }
  // Declared outside the try block so that the handler for Fatal can still read it. Only run
  // throws Fatal, so the engine is set by then.
  std::optional<Engine> engine;
  try {
    if (req.has_composite()) {
      const auto& c = req.composite();
      engine.emplace(c.functions(), c.required_resources(), c.credentials(), c.required_schemas());
      fn::State observed;
      *observed.mutable_composite()->mutable_resource() = c.composite_resource();
      // Observed resources are keyed by annotation: of two with the same name the later one stays,
      // and those without the annotation share the empty key.
      for (const gp::Struct& o : c.observed_resources()) {
        *(*observed.mutable_resources())[annotation(o, kResourceNameAnnotation)].mutable_resource() =
            o;
      }
      engine->run(pipeline_of(c.composition()), observed);
    } else if (req.has_operation()) {
      const auto& o = req.operation();
      engine.emplace(o.functions(), o.required_resources(), o.credentials(), o.required_schemas());
      // An Operation has no composite, so its functions see an empty observed state.
      engine->run(pipeline_of(o.operation()), fn::State());
    } else {
      std::cerr << "render request holds no composite or operation input\n";
      return 1;
    }
  } catch (const Fatal& f) {
    write(respond(req, *engine));
    std::cerr << f.message << "\n";
    return 3;
  } catch (const Failure& f) {
    // Nothing has been written to standard output here, so the caller gets no partial response.
    std::cerr << f.message << "\n";
    return 1;
  }
  write(respond(req, *engine));
  return 0;
}
