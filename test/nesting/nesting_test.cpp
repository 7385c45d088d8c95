// Every road of the tool that takes documents from someone else, given input
// nested as deep as the readers accept (and, through aliases, deeper): each
// either handles it or refuses it with the bound's clear error, and none dies
// of its stack. The generators that run a tool in a container are taken
// through what the tool's own side reads and writes, with a runner that
// answers for the container.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/crd/crd.h"
#include "internal/render/inputs.h"
#include "internal/render/request.h"
#include "internal/render/response.h"
#include "internal/resource/resource.h"
#include "internal/schemas/generator/generator.h"
#include "internal/trace/printer/printer.h"
#include "internal/validate/validate.h"
#include "internal/vrdgen/vrd.h"
#include "pkg/vcrd/vcrd.h"
#include "platform/fs/filesystem.h"
#include "platform/fs/listing_for_test.h"
#include "platform/io/io.h"
#include "platform/kube/codec.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/reader.h"
#include "proto/codec/codec.h"

namespace velmora {
namespace {

namespace gen = internal::schemas::generator;

// The deepest nesting of lists and maps the readers accept.
constexpr int kReaders = 10000;

// Text nested `levels` deep: `open` repeated, `leaf`, `close` repeated.
std::string nest(int levels, std::string_view open, std::string_view leaf, std::string_view close) {
  std::string out;
  out.reserve(levels * (open.size() + close.size()) + leaf.size());
  for (int i = 0; i < levels; ++i) out += open;
  out += leaf;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

// The innermost schema: a string with a rule, so that the rules are checked
// all the way down.
constexpr std::string_view kLeaf =
    R"({"type":"string","x-kubernetes-validations":[{"rule":"self == 'x'"}]})";

// A schema of `levels` schema levels, object properties inside object
// properties (two levels of the document each) or items inside items (one).
std::string object_schema(int levels) {
  return nest(levels - 1, R"({"type":"object","properties":{"a":)", kLeaf, "}}");
}
std::string items_schema(int levels) {
  return nest(levels - 1, R"({"type":"array","items":)", kLeaf, "}");
}

// The deepest schema of each kind whose CRD the readers still accept.
constexpr int kObjectLevels = kReaders / 2 - 10;
constexpr int kItemsLevels = kReaders - 12;

// The deepest nesting of maps that a render's messages carry: the protocol's
// peers read messages nested 10000 deep, and a map inside a Struct is three.
constexpr int kProtocolMaps = 3000;

std::string crd(const std::string& spec_schema) {
  return R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",)"
         R"("metadata":{"name":"widgets.example.org"},"spec":{"group":"example.org",)"
         R"("names":{"kind":"Widget","plural":"widgets","singular":"widget","listKind":"WidgetList"},)"
         R"("scope":"Namespaced","versions":[{"name":"v1","served":true,"storage":true,)"
         R"("schema":{"openAPIV3Schema":{"type":"object","properties":{"spec":)" +
         spec_schema + "}}}}]}}";
}

std::string vrd(const std::string& spec_schema) {
  return R"({"apiVersion":"apiextensions.velmora.io/v1","kind":"CompositeResourceDefinition",)"
         R"("metadata":{"name":"xwidgets.example.org"},"spec":{"group":"example.org",)"
         R"("names":{"kind":"XWidget","plural":"xwidgets"},)"
         R"("claimNames":{"kind":"Widget","plural":"widgets"},)"
         R"("versions":[{"name":"v1","served":true,"referenceable":true,)"
         R"("schema":{"openAPIV3Schema":{"type":"object","properties":{"spec":)" +
         spec_schema + "}}}}]}}";
}

std::string openapi(const std::string& schema) {
  return R"({"openapi":"3.0.0","info":{"title":"t","version":"v1"},"paths":{},)"
         R"("components":{"schemas":{"org.example.v1.Widget":)" +
         schema.substr(0, schema.size() - 1) +
         R"(,"x-kubernetes-group-version-kind":[{"group":"example.org","version":"v1",)"
         R"("kind":"Widget"}]}}}})";
}

// A resource of the CRD's kind whose spec nests `levels` maps, or lists.
std::string widget_of_maps(int levels) {
  return R"({"apiVersion":"example.org/v1","kind":"Widget","metadata":{"name":"w"},"spec":)" +
         nest(levels, R"({"a":)", R"("x")", "}") + "}";
}
std::string widget_of_lists(int levels, std::string_view leaf = R"("x")") {
  return R"({"apiVersion":"example.org/v1","kind":"Widget","metadata":{"name":"w"},"spec":)" +
         nest(levels, "[", leaf, "]") + "}";
}

// A flow mapping that the reader accepts although its value nests deeper
// than its text: a list nested `levels` deep, then `times` lists as deep, each
// holding the one before through an alias. The reader takes a value four
// times as deep as its text may be.
std::string aliased(int levels, int times) {
  std::string out = "{l0: &l0 " + nest(levels, "[", "x", "]");
  for (int i = 1; i <= times; ++i) {
    const std::string n = std::to_string(i);
    out += ", l" + n + ": &l" + n + " " + nest(levels, "[", "*l" + std::to_string(i - 1), "]");
  }
  return out + "}";
}

// A resource whose spec is `spec`, after a field of the anchors it names.
std::string widget_of(const std::string& anchors, const std::string& spec) {
  return "{apiVersion: example.org/v1, kind: Widget, metadata: {name: w}, anchors: " + anchors +
         ", spec: " + spec + "}";
}

json::Value parsed(const std::string& text) {
  auto v = yaml::parse(text);
  return v ? std::move(*v) : json::Value("unreadable: " + v.error().text());
}

std::unique_ptr<fs::FileSystem> files(std::vector<std::pair<std::string, std::string>> entries) {
  auto out = fs::new_memory_filesystem();
  for (const auto& [path, data] : entries) {
    (void)out->mkdir_all(fs::dir(path), 0755);
    (void)out->write_file(path, data, 0644);
  }
  return out;
}

// The container of a generator that runs a tool: the tool leaves its input as
// it found it and writes its models where the tools write them, one file
// each, so what comes back is what the generator's side wrote and kept.
class Container final : public internal::schemas::runner::SchemaRunner {
 public:
  Result<void> generate(const Ctx&, fs::FileSystem& files, std::string_view, std::string_view,
                        std::string_view, const std::vector<std::string>&,
                        const std::vector<internal::schemas::runner::Option>&) override {
    for (const char* dir : {"models/k8s", "models/workdir/io/k8s"}) {
      if (auto r = files.mkdir_all(dir, 0755); !r) return r;
      if (auto r = files.write_file(std::string(dir) + "/model.py", "", 0644); !r) return r;
    }
    return {};
  }
};

// "ok", or the error's text.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// "ok: made <made>" when the generator makes, among its files, `made` of the
// document at `path`; else what went wrong.
std::string generate(const gen::Interface& g, bool openapi_documents, const std::string& path,
                     const std::string& data, const std::string& made) {
  Container container;
  auto docs = files({{path, data}});
  auto out = openapi_documents ? g.generate_from_openapi(Ctx{}, *docs, container)
                               : g.generate_from_crd(Ctx{}, *docs, container);
  if (!out) return out.error().text();
  if (!*out) return "no files";
  std::string listed;
  for (const std::string& p : fs::testing::file_paths(**out)) {
    if (p == made) return "ok: made " + made;
    listed += " " + p;
  }
  return "no " + made + " among:" + listed;
}

// How validating the resource twice against the CRD, on two threads as
// `resource validate` does, ends: its result, the schema and rule errors it
// found (each resource is defaulted, checked, pruned and its rules run) and
// its summary.
std::string validate(const std::string& crd_text, const std::string& resource_text) {
  auto definition = kube::decode_yaml<internal::validate::CRD>(crd_text);
  if (!definition) return definition.error().text();
  auto resource = kube::Unstructured::from_value(parsed(resource_text));
  if (!resource) return resource.error().text();
  // Moved in: a braced list would copy the schema, level by level.
  std::vector<internal::validate::CRD> crds;
  crds.push_back(std::move(*definition));
  std::vector<kube::Unstructured> resources = {*resource, *resource};
  std::string out;
  io::StringWriter writer(out);
  auto r = internal::validate::schema_validation(Ctx{}, resources, crds, {.jobs = 2}, writer);
  int schema_errors = 0, rule_errors = 0;
  std::string summary;
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line = std::string_view(out).substr(at, end - at);
    schema_errors += line.starts_with("[x] schema validation error");
    rule_errors += line.starts_with("[x] CEL validation error");
    summary = line;
  }
  return (r ? "ok" : r.error().text()) + ": " + std::to_string(schema_errors) + " schema errors, " +
         std::to_string(rule_errors) + " rule errors; " + summary;
}

std::string simple_schema(const std::string& spec, const std::string& status = "{}") {
  auto made = internal::vrdgen::new_vrd_from_simple_schema(
      "apiVersion: example.org/v1\nkind: XWidget\nspec: " + spec + "\nstatus: " + status, {});
  if (!made) return made.error().text();
  return outcome(internal::vrdgen::marshal_vrd(*made));
}

std::string example(const std::string& spec) {
  auto made = internal::vrdgen::new_vrd_from_example(
      "apiVersion: example.org/v1\nkind: XWidget\nmetadata: {name: w}\nspec: " + spec, {});
  if (!made) return made.error().text();
  return outcome(internal::vrdgen::marshal_vrd(*made));
}

std::string convert(const std::string& vrd_text) {
  auto definition = kube::decode_yaml<internal::vrdgen::LegacyVRD>(vrd_text);
  if (!definition) return definition.error().text();
  auto crds = internal::vrdgen::to_crds(*definition);
  if (!crds) return crds.error().text();
  return outcome(internal::vrdgen::marshal_crds(*crds));
}

std::string to_openapi(const std::string& crd_text) {
  auto out = fs::new_memory_filesystem();
  return outcome(internal::crd::files_to_openapi(*out, crd_text, "crd.yaml"));
}

// The documents of a render: the VR read and defaulted by the VRD's schema,
// its request encoded, and a response holding it read back.
std::string render_documents(const std::string& vr_text, const std::string& vrd_text) {
  auto fs = files({{"vr.yaml", vr_text}, {"vrd.yaml", vrd_text}});
  auto vr = render::load_composite_resource(*fs, "vr.yaml");
  if (!vr) return vr.error().text();
  auto definition = render::load_vrd(*fs, "vrd.yaml");
  if (!definition) return definition.error().text();
  auto composite = vcrd::for_composite_resource(*definition);
  if (!composite) return composite.error().text();
  json::Value object = vr->get_unstructured().value();
  if (auto d = render::default_values(object, "example.org/v1", *composite); !d) {
    return d.error().text();
  }
  render::CompositeRenderInputs inputs;
  inputs.composite_resource = *vr;
  auto request = render::build_composite_request(inputs);
  if (!request) return request.error().text();
  auto bytes = proto::codec::marshal(*request);
  if (!bytes) return bytes.error().text();
  render::wire::RenderResponse response;
  response.output = render::wire::CompositeOutput{.composite_resource =
                                                      proto::protobuf::Struct{object.as_object()}};
  auto answer = proto::codec::marshal(response);
  if (!answer) return answer.error().text();
  auto read = proto::codec::unmarshal_response(*answer);
  if (!read) return read.error().text();
  render::wire::CompositeOutput* output = read->get_composite();
  if (!output) return "no composite output";
  auto back = render::parse_composite_response(std::move(*output));
  if (!back) return back.error().text();
  return outcome(yaml::emit(back->composite_resource.get_unstructured().value()));
}

// What each of the trace printers makes of a tree whose root holds `object`:
// "<printer> ok" or "<printer>: <error>", one after the other.
std::string trace(const std::string& object_text) {
  auto object = kube::Unstructured::from_value(parsed(object_text));
  if (!object) return object.error().text();
  internal::resource::Resource root{.unstructured = *object};
  std::string out;
  for (const char* name : {"default", "wide", "json", "yaml", "dot"}) {
    auto printer = internal::trace::printer::new_printer(name);
    if (!printer) return printer.error().text();
    std::string printed;
    io::StringWriter writer(printed);
    auto r = (*printer)->print(writer, root);
    out += std::string(out.empty() ? "" : ", ") + name + (r ? " ok" : ": " + r.error().text());
  }
  return out;
}

struct Case {
  const char* road;
  std::function<std::string()> run;
  // What the road answers: the whole text of an error, or how a success's
  // text starts ("ok", and what was made).
  std::string want;
};

TEST(DeepInput, EveryRoadTakesWhatTheReadersAcceptOrRefusesIt) {
  const std::string objects_crd = crd(object_schema(kObjectLevels));
  const std::string items_crd = crd(items_schema(kItemsLevels));
  const std::string items_vrd = vrd(items_schema(kItemsLevels));
  const std::string items_openapi = openapi(items_schema(kItemsLevels - 10));
  // Resources that the CRDs' schemas take as they are.
  const std::string lists = widget_of_lists(kItemsLevels - 1);
  const std::string maps = widget_of_maps(kObjectLevels - 1);
  const std::string exceeded = "exceeded max depth of 10000";
  const std::unique_ptr<gen::Interface> go = gen::new_go_generator();
  const std::unique_ptr<gen::Interface> json_schema = gen::new_json_generator();
  const std::unique_ptr<gen::Interface> kcl = gen::new_kcl_generator();
  const std::unique_ptr<gen::Interface> python = gen::new_python_generator();
  // The bindings: each generator, of each kind of document, makes the file
  // of the kind (or, where a tool in a container makes the models, keeps
  // the tool's).
  struct Binding {
    const char* road;
    const gen::Interface& generator;
    bool openapi_documents;
    const char* file;
    const std::string& data;
    const char* made;
  };
  const Binding bindings[] = {
      {"Go of a CRD of items", *go, false, "crd.yaml", items_crd,
       "models/org/example/v1/widget.go"},
      {"Go of a CRD of objects", *go, false, "crd.yaml", objects_crd,
       "models/org/example/v1/widget.go"},
      {"Go of a VRD", *go, false, "vrd.yaml", items_vrd, "models/org/example/v1/widget.go"},
      {"Go of an OpenAPI document", *go, true, "doc.json", items_openapi,
       "models/org/example/v1/example.go"},
      {"JSON Schema of a CRD of items", *json_schema, false, "crd.yaml", items_crd,
       "models/org-example-v1-Widget.schema.json"},
      {"JSON Schema of a CRD of objects", *json_schema, false, "crd.yaml", objects_crd,
       "models/org-example-v1-Widget.schema.json"},
      {"JSON Schema of a VRD", *json_schema, false, "vrd.yaml", items_vrd,
       "models/org-example-v1-Widget.schema.json"},
      {"JSON Schema of an OpenAPI document", *json_schema, true, "doc.json", items_openapi,
       "models/org-example-v1-Widget.schema.json"},
      {"KCL of a CRD of items", *kcl, false, "crd.yaml", items_crd, "models/k8s/model.py"},
      {"KCL of a CRD of objects", *kcl, false, "crd.yaml", objects_crd, "models/k8s/model.py"},
      {"KCL of a VRD", *kcl, false, "vrd.yaml", items_vrd, "models/k8s/model.py"},
      {"KCL of an OpenAPI document", *kcl, true, "doc.json", items_openapi,
       "models/org/example/v1/Widget.k"},
      {"Python of a CRD of items", *python, false, "crd.yaml", items_crd,
       "models/models/k8s/io/unknown.py"},
      {"Python of a CRD of objects", *python, false, "crd.yaml", objects_crd,
       "models/models/k8s/io/unknown.py"},
      {"Python of a VRD", *python, false, "vrd.yaml", items_vrd, "models/models/k8s/io/unknown.py"},
      {"Python of an OpenAPI document", *python, true, "doc.json", items_openapi,
       "models/models/io/k8s/model.py"},
  };
  std::vector<Case> cases;
  for (const Binding& b : bindings) {
    cases.push_back(
        {b.road,
         [&b] { return generate(b.generator, b.openapi_documents, b.file, b.data, b.made); },
         "ok: made " + std::string(b.made)});
  }
  const std::vector<Case> roads = {
      {"SimpleSchema arrays",
       [] { return simple_schema("{f: '" + nest(kReaders - 10, "[]", "", "") + "string'}"); },
       "ok"},
      {"SimpleSchema arrays past the bound",
       [] { return simple_schema("{f: '" + nest(kReaders + 10, "[]", "", "") + "string'}"); },
       "failed to convert spec to OpenAPI schema: field \"f\": " + exceeded},
      {"SimpleSchema structures",
       [] { return simple_schema(nest(kReaders / 2 - 10, "{a: ", "string", "}")); }, "ok"},
      {"SimpleSchema status",
       [] {
         return simple_schema("{}", nest(kReaders / 2 - 10, "{e: '${x.y}', a: ", "string", "}"));
       },
       "ok"},
      {"inference of maps", [] { return example(nest(kReaders / 2 - 10, "{a: ", "1", "}")); },
       "ok"},
      {"inference of lists",
       [] { return example("{l: " + nest(kReaders - 10, "[", "1", "]") + "}"); }, "ok"},
      {"inference past the bound", [] { return example(aliased(kReaders - 10, 3)); },
       "failed to infer properties for spec: error inferring property for key 'l1': " + exceeded},
      {"vrd convert", [&] { return convert(items_vrd); }, "ok"},
      {"CRD to OpenAPI of items", [&] { return to_openapi(items_crd); }, "ok"},
      {"CRD to OpenAPI of objects", [&] { return to_openapi(objects_crd); }, "ok"},
      {"validation of lists", [&] { return validate(items_crd, lists); },
       "ok: 0 schema errors, 0 rule errors; Total 2 resources: 0 missing schemas, 2 success cases, "
       "0 failure cases"},
      {"validation of a rule broken at the bottom",
       [&] { return validate(items_crd, widget_of_lists(kItemsLevels - 1, R"("y")")); },
       "could not validate all resources: 0 schema errors, 2 rule errors; Total 2 resources: 0 "
       "missing schemas, 0 success cases, 2 failure cases"},
      {"validation of maps", [&] { return validate(objects_crd, maps); },
       "ok: 0 schema errors, 0 rule errors; Total 2 resources: 0 missing schemas, 2 success cases, "
       "0 failure cases"},
      {"validation past the bound",
       [&] { return validate(items_crd, widget_of(aliased(kReaders - 10, 3), "*l3")); },
       "could not validate all resources: 4 schema errors, 2 rule errors; Total 2 resources: 0 "
       "missing schemas, 0 success cases, 2 failure cases"},
      {"render documents",
       [] {
         return render_documents(widget_of_maps(kProtocolMaps),
                                 vrd(object_schema(kProtocolMaps + 1)));
       },
       "ok"},
      {"trace printers", [&] { return trace(maps); },
       "default ok, wide ok, json ok, yaml ok, dot ok"},
      {"trace printers past the bound",
       [] { return trace(widget_of("{}", aliased(kReaders / 2 + 10, 1))); },
       "default ok, wide ok, json ok, yaml: cannot marshal resource graph as YAML: yaml: " +
           exceeded + ", dot ok"},
  };
  cases.insert(cases.end(), roads.begin(), roads.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string got = c.run();
    if (c.want.starts_with("ok") && got.starts_with("ok")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got.substr(0, 1000);
    } else {
      EXPECT_EQ(got.substr(0, 1000), c.want);
    }
  }
}

}  // namespace
}  // namespace velmora
