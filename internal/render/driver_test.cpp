// Both kinds of render over files in a scratch directory and an engine that
// answers from a table: the checks that fail a render before anything runs,
// what the request carries, and what is printed. The functions run in process,
// so nothing here starts a container or opens a port.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/render/composite.h"
#include "internal/render/operation.h"
#include "internal/render/run.h"
#include "platform/docker/fake.h"
#include "platform/json/encode.h"
#include "platform/proc/fake.h"
#include "proto/testing/values.h"
#include "test/tempdir/tempdir.h"

namespace velmora::render {
namespace {

namespace wire = proto::render::v1alpha1;
using proto::testing::struct_of;

// What the engines of a test saw; owned by the test, as an engine ends with
// its render.
struct EngineLog {
  // Each request is copied in, so a test can still read it after the render that built it has
  // ended.
  std::vector<wire::RenderRequest> requests;
  // Holds the size of the latest set-up's list, not a running total. Zero in a fresh log is how a
  // test sees that set-up was not reached.
  std::size_t setup_functions = 0;
  // Goes up once for each run of the clean-up that setup() hands out, so 1 after a render means it
  // ran exactly once. Nothing resets it between two renders of one test except the test itself.
  int cleanups = 0;
};

// Answers every render with `response` (and `error` when set) and notes what
// it was given in `log`.
class TableEngine final : public Engine {
 public:
  // The log is held by reference and must outlive both the engine and the clean-up made from it.
  explicit TableEngine(EngineLog& log) : log_(log) {}
  Result<void> check_context_support() override {
    // Tests expect this text unchanged as the whole error of the render.
    if (refuse_context) return fail("context handling is refused here");
    return {};
  }
  Result<std::string> context_listen_host(const Ctx&) override { return std::string("127.0.0.1"); }
  // The request is recorded before anything else, so it is in the log even when the answer is an
  // error. The response and the error are returned side by side, which lets a test model a fatal
  // result that still carries a partial response.
  RenderResult render(const Ctx&, wire::RenderRequest& request) override {
    log_.requests.push_back(request);
    // Runs while the render is in progress, after set-up and before any clean-up, so a test can
    // look at state that exists only in between.
    if (on_render) on_render();
    return {.response = response, .error = error};
  }
  // Starts nothing and reports no error. It notes how many functions it was given and returns a
  // clean-up that counts its own runs.
  std::pair<Cleanup, std::optional<Error>> setup(const Ctx&,
                                                 std::vector<apis::pkg::v1::Function>& fns) override {
    log_.setup_functions = fns.size();
    // The clean-up captures the address of the log and not the engine, so it can still be called
    // once the engine is gone.
    return {[&log = log_] { ++log.cleanups; }, std::nullopt};
  }

  // These fields are set by the factories in the fixtures before the render gets the engine. Left
  // alone, the engine accepts context, calls no hook and returns neither a response nor an error.
  bool refuse_context = false;
  std::function<void()> on_render;
  std::optional<wire::RenderResponse> response;
  std::optional<Error> error;

 private:
  EngineLog& log_;
};

class NopLogger final : public log::Logger {
 public:
  void debug(std::string_view, std::initializer_list<log::Field>) override {}
  void info(std::string_view, std::initializer_list<log::Field>) override {}
  std::shared_ptr<log::Logger> with_values(std::initializer_list<log::Field>) const override {
    return nullptr;
  }
};

// The tests depend on the details here. The region differs from the default in kVRD and the size
// is missing, so defaulting can be seen to keep one and add the other. The selector matches the
// label in kComposition, and the 2020 transition time shows up if it is not replaced on output.
// Cases that edit this text rely on apiVersion being the first line and on the first "XBucket"
// being the kind.
constexpr const char* kVR = R"(apiVersion: example.org/v1
kind: XBucket
metadata:
  name: xb
  labels:
    team: a
spec:
  region: eu
  velmora:
    compositionSelector:
      matchLabels:
        provider: example
status:
  conditions:
  - type: Ready
    status: "False"
    reason: Creating
    lastTransitionTime: "2020-05-05T10:00:00Z"
)";

// Tests derive broken variants by searching this text, so its spelling, indentation and order
// matter: the first "/v1" has to be the one on the first line, and "apiVersion: example.org/v1"
// has to occur only under compositeTypeRef.
constexpr const char* kComposition = R"(apiVersion: apiextensions.velmora.io/v1
kind: Composition
metadata:
  name: xbuckets
  labels:
    provider: example
spec:
  compositeTypeRef:
    apiVersion: example.org/v1
    kind: XBucket
  mode: Pipeline
  pipeline:
  - step: one
    functionRef:
      name: fn
)";

// The function runs in process: no runtime is started for it.
constexpr const char* kFunctions = R"(apiVersion: pkg.velmora.io/v1
kind: Function
metadata:
  name: fn
  annotations:
    render.velmora.io/runtime: InProcess
spec:
  package: images.velmora.test/function:1
)";

// The schema gives region and size defaults, us and 3. Only v1 exists, so a VR of any other
// version cannot be defaulted from it.
constexpr const char* kVRD = R"(apiVersion: apiextensions.velmora.io/v1
kind: CompositeResourceDefinition
metadata:
  name: xbuckets.example.org
spec:
  group: example.org
  names:
    kind: XBucket
    plural: xbuckets
  versions:
  - name: v1
    served: true
    referenceable: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              region:
                type: string
                default: us
              size:
                type: integer
                default: 3
)";

// Shared ground for the render tests. A test sets the fields that decide how the engine answers,
// builds a command over files in the scratch directory, calls run() and then compares the error
// text, out_ and engine_log_.
class RenderCommand : public ::testing::Test {
 protected:
  // Writes a file in the scratch directory and returns its full path. An existing file of that
  // name is replaced, which is how a case swaps one input after composite() has written the
  // standard set. A name with a directory in it needs that directory to exist already.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_.path + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller can pass the path on to be read.
    std::ofstream(path) << content;
    return path;
  }

  // A composite render over the standard files, each replaceable.
  CompositeRender composite(std::map<std::string, std::string> files = {}) {
    // try_emplace leaves an entry that the caller supplied alone, so the standard text fills only
    // the names that are missing.
    files.try_emplace("vr.yaml", kVR);
    files.try_emplace("composition.yaml", kComposition);
    files.try_emplace("functions.yaml", kFunctions);
    CompositeRender c;
    c.composite_resource = write("vr.yaml", files["vr.yaml"]);
    c.composition = write("composition.yaml", files["composition.yaml"]);
    c.functions = write("functions.yaml", files["functions.yaml"]);
    // Only the path is set. No file is created there, so a render counts as outside a project
    // until a test writes one.
    c.project_file = dir_.path + "/velmora-project.yaml";
    c.fs = fs::new_os_filesystem();
    // The fixture's fields are read when an engine is made, not when the command is built. A test
    // can therefore change response_ or error_ between two runs of the same command, but the
    // fixture must outlive the command.
    c.new_engine = [this](const EngineFlags&, log::Logger&) {
      auto e = std::make_unique<TableEngine>(engine_log_);
      e->response = response_;
      e->error = error_;
      e->refuse_context = refuse_context_;
      e->on_render = on_render_;
      // Lets a test prove that a render failed before it asked for an engine at all.
      ++engines_made_;
      return e;
    };
    return c;
  }

  // Runs the render and returns its error text ("" on success).
  template <class C>
  std::string run(C& c) {
    // Drops what an earlier run printed, so out_ holds the output of the latest run only.
    out_.str("");
    // The deadline keeps a render that never finishes from holding up the whole test program.
    auto r = c.render(Ctx{}.with_timeout(std::chrono::seconds(30)), out_, log_, *printer_);
    return r ? std::string() : r.error().text();
  }

  test::TempDir dir_{"velmora-render-cmd"};
  NopLogger log_;
  std::ostringstream out_;
  // Progress has a stream of its own, so it cannot mix with the output that tests compare exactly.
  // It is declared before printer_ because members are built in order of declaration and the
  // printer is given this stream.
  std::ostringstream progress_;
  std::unique_ptr<terminal::SpinnerPrinter> printer_ =
      terminal::new_spinner_printer(progress_, false);
  std::optional<wire::RenderResponse> response_;
  std::optional<Error> error_;
  bool refuse_context_ = false;
  std::function<void()> on_render_;
  // Collects over all runs of one test. run() does not clear it, so a test that renders more than
  // once resets the counts it compares or allows for the earlier runs.
  EngineLog engine_log_;
  int engines_made_ = 0;
};

// Builds the engine's answer from JSON texts. The composed resources keep the order given, so a
// test can hand them over unsorted and see what order the render prints.
wire::RenderResponse composite_response(std::string vr, std::vector<std::string> composed,
                                        std::vector<wire::Event> events = {}) {
  wire::CompositeOutput out;
  out.composite_resource = struct_of(vr);
  for (const auto& c : composed) out.composed_resources.push_back(struct_of(c));
  out.events = std::move(events);
  return {.meta = std::nullopt, .output = std::move(out)};
}

TEST_F(RenderCommand, InputsThatDoNotFitEndTheRenderBeforeAnythingRuns) {
  // Both calls search a fresh copy of the same text, so the position found in one is valid in the
  // other. The first match is the kind line.
  const std::string vr_other_kind = std::string(kVR).replace(std::string(kVR).find("XBucket"), 7, "XQueue");
  std::string vr_other_group = kVR;
  vr_other_group.replace(0, std::string("apiVersion: example.org/v1").size(), "apiVersion: other.org/v2");
  std::string vr_both = vr_other_group;
  vr_both.replace(vr_both.find("XBucket"), 7, "XQueue");
  std::string wrong_label = kComposition;
  // 17 is the length of "provider: example". The key stays and only its value changes, which
  // separates this case from the one where the label is missing.
  wrong_label.replace(wrong_label.find("provider: example"), 17, "provider: other");
  std::string no_label = kComposition;
  // 32 covers both lines with their newlines, 10 and 22 characters, so the metadata is left with
  // no labels mapping at all.
  no_label.replace(no_label.find("  labels:\n    provider: example\n"), 32, "");
  std::string no_mode = kComposition;
  no_mode.replace(no_mode.find("  mode: Pipeline\n"), 17, "");
  std::string beta = kComposition;
  // The first "/v1" belongs to the Composition's own apiVersion, so the file becomes a v1beta1
  // object of the same kind and the reference to the composite type is untouched.
  beta.replace(beta.find("/v1"), 3, "/v1beta1");

  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> annotations;
    // Set for the case that must pass the type checks and fail at defaulting; the loop then moves
    // the composition to v9 as well and hands over kVRD.
    bool vrd = false;
    std::string vr_version;  // replaces the VR's apiVersion line when set
    std::string want;        // the error after the directory's path is put in
  };
  // The VR that is wrong in both kind and version expects only the kind error, which pins the
  // order of those checks. Documents can be appended to kFunctions directly because it ends in a
  // newline, so the "---" starts a line of its own. The bad override has a key but no equals sign.
  const std::vector<Case> cases = {
      {"kind", {{"vr.yaml", vr_other_kind}}, {}, false, "",
       "composition's compositeTypeRef.kind (XBucket) does not match VR's kind (XQueue)"},
      {"api version", {{"vr.yaml", vr_other_group}}, {}, false, "",
       "composition's compositeTypeRef.apiVersion (example.org/v1) does not match VR's apiVersion "
       "(other.org/v2)"},
      {"kind before api version", {{"vr.yaml", vr_both}}, {}, false, "",
       "composition's compositeTypeRef.kind (XBucket) does not match VR's kind (XQueue)"},
      {"label value", {{"composition.yaml", wrong_label}}, {}, false, "",
       "composition \"xbuckets\" has incorrect value for label \"provider\": want \"example\", got "
       "\"other\""},
      {"label missing", {{"composition.yaml", no_label}}, {}, false, "",
       "composition \"xbuckets\" is missing required label \"provider\""},
      {"mode", {{"composition.yaml", no_mode}}, {}, false, "",
       "render only supports Composition Function pipelines: Composition \"xbuckets\" must use "
       "spec.mode: Pipeline"},
      {"not a composition", {{"composition.yaml", beta}}, {}, false, "",
       "cannot load Composition from \"DIR/composition.yaml\": not a composition: Composition/xbuckets"},
      {"not a function",
       {{"functions.yaml", std::string(kFunctions) + "---\napiVersion: pkg.velmora.io/v1\nkind: "
                                                      "Provider\nmetadata:\n  name: p\n"}},
       {}, false, "",
       "cannot load functions from \"DIR/functions.yaml\": not a function: Provider/p"},
      {"bad separator", {{"functions.yaml", std::string(kFunctions) + "--- x\n"}}, {}, false, "",
       "cannot load functions from \"DIR/functions.yaml\": cannot load YAML stream from file: cannot "
       "load YAML stream from file: cannot parse YAML stream: invalid Yaml document separator: x"},
      {"bad override", {}, {"render.velmora.io/runtime"}, false, "",
       "cannot apply function annotation overrides: invalid function annotation format "
       "\"render.velmora.io/runtime\", expected key=value"},
      {"VRD version", {{"vr.yaml", std::string(kVR).replace(0, 26, "apiVersion: example.org/v9")}},
       {}, true, "",
       "cannot default values for VR \"xb\": the specified API version 'example.org/v9' does not "
       "exist in the VRD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = composite(c.files);
    cmd.function_annotations = c.annotations;
    // The kind and version checks come first: the VRD case needs a type that fits.
    if (c.vrd) {
      // With the VR at example.org/v9, a composition still at v1 would stop the render on the
      // apiVersion mismatch. Moving its reference to v9 too lets the render get as far as the VRD,
      // which has only v1.
      std::string comp = kComposition;
      comp.replace(comp.find("apiVersion: example.org/v1"), 26, "apiVersion: example.org/v9");
      // Replaces the file that composite() wrote under the same name.
      cmd.composition = write("composition.yaml", comp);
      cmd.vrd = write("vrd.yaml", kVRD);
    }
    // Counts afresh for each case, so one that wrongly makes an engine does not fail those after
    // it.
    engines_made_ = 0;
    std::string want = c.want;
    // Only the first DIR is replaced, so an expected message can name the directory once at most.
    if (auto at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir_.path);
    EXPECT_EQ(run(cmd), want);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(engines_made_, 0) << "an engine was made for inputs that do not fit";
  }
}

// Goes through the three sources in turn: no argument and no project file, an argument beside a
// project file that cannot be parsed, and that same project file with no argument. The broken file
// makes the second step telling, since reading it would fail the render.
TEST_F(RenderCommand, FunctionsComeFromTheArgumentEvenInAProject) {
  response_ = composite_response(R"({"apiVersion": "example.org/v1", "kind": "XBucket"})", {});
  auto cmd = composite();
  cmd.functions.clear();
  EXPECT_EQ(run(cmd), "functions argument is required when not in a project");
  EXPECT_EQ(out_.str(), "");

  // A directory argument is read as such; the project file beside it is not.
  write("velmora-project.yaml", "not: [a project");
  ::mkdir((dir_.path + "/fns").c_str(), 0755);
  // The directory has to be made first, as opening a file for writing does not create it.
  write("fns/a.yaml", kFunctions);
  cmd.functions = dir_.path + "/fns";
  EXPECT_EQ(run(cmd), "");
  EXPECT_EQ(engine_log_.setup_functions, 1u);

  // Without the argument the project file is read, and must parse.
  cmd.functions.clear();
  // Only the beginning of the message is compared, because what follows comes from the YAML
  // parser.
  const std::string want = "cannot parse project file \"" + cmd.project_file + "\": ";
  EXPECT_EQ(run(cmd).substr(0, want.size()), want);
  EXPECT_EQ(engine_log_.setup_functions, 1u);
}

// What a render started is on the run's clean-up list while it renders (so an
// interrupt that ends the run undoes it), and is undone, last started first,
// once the render is over, whichever way it ends.
TEST_F(RenderCommand, WhatItStartedIsOnTheRunsCleanUpUntilItEnds) {
  // Declared before the environment that is built on it, so it is also destroyed after it.
  runenv::Owner owner;
  runenv::Environment env(owner, {.runner = std::make_unique<proc::FakeRunner>(),
                                  .docker = std::make_unique<docker::FakeDocker>()});
  std::vector<std::string> while_rendering;
  // The list is read from inside the engine's render, the one moment when everything is started
  // and nothing is undone yet. The hook refers to locals of this test, so it must not run after
  // the test body ends.
  on_render_ = [&] { while_rendering = owner.pending(); };
  response_ = composite_response(R"({"apiVersion": "example.org/v1", "kind": "XBucket"})", {});
  // The successful pass has to come first, because error_ is set in the second and never cleared.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the engine fails" : "the engine answers");
    engine_log_.cleanups = 0;
    if (fails) error_ = Error(Code::kUnknown, "engine exploded");
    auto c = composite();
    c.include_context = true;
    // Ties the render to this owner; the lists read below are this owner's.
    c.clients.env = &env;
    const std::string err = run(c);
    EXPECT_EQ(err.empty(), !fails) << err;
    EXPECT_EQ(while_rendering,
              (std::vector<std::string>{"the context function", "the render engine's set-up",
                                        "the function runtimes"}));
    // One set-up must lead to exactly one clean-up, after a failure as well as after a success.
    EXPECT_EQ(engine_log_.cleanups, 1);
    EXPECT_EQ(owner.pending(), std::vector<std::string>{});
  }
}

// The render's timeout is the run's deadline, and the owner's first signal
// cancels the context the render runs under; how the run then ends is the
// owner's.
TEST(RunRender, TheTimeoutIsTheRunsDeadlineAndTheFirstSignalCancelsTheRender) {
  runenv::Owner owner;
  runenv::Environment env(owner, {.runner = std::make_unique<proc::FakeRunner>(),
                                  .docker = std::make_unique<docker::FakeDocker>()});
  RenderOptions options;
  options.timeout = std::chrono::minutes(1);
  // The checks inside the callback prove nothing if it is never called, so this flag is asserted
  // afterwards.
  bool ran = false;
  auto r = run_render(env, options, [&](const Ctx& ctx) -> Result<void> {
    ran = true;
    EXPECT_TRUE(ctx.deadline.has_value());
    EXPECT_EQ(owner.ctx().deadline, ctx.deadline) << "the render's timeout is the run's deadline";
    EXPECT_FALSE(ctx.cancelled());
    // Calls the handler directly. No signal is sent to the test process, and the cancellation has
    // to be visible as soon as the call returns.
    owner.on_signal(SIGINT);
    EXPECT_TRUE(ctx.cancelled());
    return fail(Code::kCancelled, "cannot render composite resource: context canceled");
  });
  // Checked before the result, since an error returned without calling the render would otherwise
  // look much like the expected one.
  ASSERT_TRUE(ran);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot render composite resource: context canceled");
  // The callback's error comes back with its text intact and no exit status attached.
  EXPECT_EQ(r.error().exit_status(), std::nullopt) << "the owner, not the render, ends the run";
  EXPECT_EQ(owner.signal(), SIGINT);
}

TEST_F(RenderCommand, ThePrintedStreamIsTheVRThenItsResourcesByNameThenResults) {
  // Resources are ordered by the composition-resource-name annotation and not by metadata.name.
  // The engine sends b-1, none, a-1, a-2 and the output has none, a-1, a-2, b-1: the one without
  // the annotation comes first, whereas sorting by metadata.name would put it last. The condition
  // carries a 2025 time so that its replacement by the fixed one shows.
  response_ = composite_response(
      R"({"apiVersion": "example.org/v1", "kind": "XBucket", "metadata": {"name": "xb"},
          "status": {"ready": true, "conditions": [{"type": "Synced", "status": "True",
            "reason": "ReconcileSuccess", "lastTransitionTime": "2025-03-01T12:00:00Z"}]}})",
      {R"({"apiVersion": "v1", "kind": "B", "metadata": {"name": "b-1",
            "annotations": {"velmora.io/composition-resource-name": "b"}}})",
       R"({"apiVersion": "v1", "kind": "C", "metadata": {"name": "none"}})",
       R"({"apiVersion": "v1", "kind": "A", "metadata": {"name": "a-1",
            "annotations": {"velmora.io/composition-resource-name": "a"}}})",
       R"({"apiVersion": "v1", "kind": "A", "metadata": {"name": "a-2",
            "annotations": {"velmora.io/composition-resource-name": "a"}}})"},
      {{"Warning", "Why", "look out"}});
  auto cmd = composite();
  // Without this flag the Result document for the event is not asked for; the event's three values
  // become its severity, reason and message.
  cmd.include_function_results = true;
  ASSERT_EQ(run(cmd), "");
  EXPECT_EQ(out_.str(), R"(---
apiVersion: example.org/v1
kind: XBucket
metadata:
  name: xb
status:
  conditions:
  - lastTransitionTime: "2024-01-01T00:00:00Z"
    reason: ReconcileSuccess
    status: "True"
    type: Synced
  ready: true
---
apiVersion: v1
kind: C
metadata:
  name: none
---
apiVersion: v1
kind: A
metadata:
  annotations:
    velmora.io/composition-resource-name: a
  name: a-1
---
apiVersion: v1
kind: A
metadata:
  annotations:
    velmora.io/composition-resource-name: a
  name: a-2
---
apiVersion: v1
kind: B
metadata:
  annotations:
    velmora.io/composition-resource-name: b
  name: b-1
---
apiVersion: render.velmora.io/v1beta1
kind: Result
message: look out
reason: Why
severity: Warning
)");
  EXPECT_EQ(engine_log_.cleanups, 1);
}

TEST_F(RenderCommand, FullVRMergesTheRenderedVROverTheInput) {
  // The rendered VR leaves out region, the team label and the conditions, and adds a label,
  // resourceRefs and ready. Each side thus has something the other lacks, and a merge that
  // replaced whole mappings would lose some of it.
  response_ = composite_response(
      R"({"apiVersion": "example.org/v1", "kind": "XBucket",
          "metadata": {"name": "xb", "labels": {"extra": "x"}},
          "spec": {"velmora": {"compositionSelector": {"matchLabels": {"provider": "example"}},
                               "resourceRefs": [{"kind": "B", "name": "b-1"}]}},
          "status": {"ready": true}})",
      {});
  auto cmd = composite();
  cmd.include_full_vr = true;
  ASSERT_EQ(run(cmd), "");
  // The input's spec and labels stay; mappings merge key by key; the input's
  // condition takes the fixed transition time.
  EXPECT_EQ(out_.str(), R"(---
apiVersion: example.org/v1
kind: XBucket
metadata:
  labels:
    extra: x
    team: a
  name: xb
spec:
  region: eu
  velmora:
    compositionSelector:
      matchLabels:
        provider: example
    resourceRefs:
    - kind: B
      name: b-1
status:
  conditions:
  - lastTransitionTime: "2024-01-01T00:00:00Z"
    reason: Creating
    status: "False"
    type: Ready
  ready: true
)");
}

// Each kind of input file holds one object with a name of its own, so the checks can tell from the
// names which field of the request a file ended up in.
TEST_F(RenderCommand, TheRequestCarriesTheDefaultedVRAndEveryInputInOrder) {
  response_ = composite_response(R"({"apiVersion": "example.org/v1", "kind": "XBucket"})", {});
  auto cmd = composite();
  cmd.vrd = write("vrd.yaml", kVRD);
  cmd.required_resources = write("required.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: required\n");
  cmd.extra_resources = write("extra.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: extra\n");
  cmd.observed_resources = write("observed.yaml", "apiVersion: v1\nkind: B\nmetadata:\n  name: seen\n");
  cmd.function_credentials = write("creds.yaml", "apiVersion: v1\nkind: Secret\nmetadata:\n  name: creds\ndata:\n  k: dg==\n");
  ASSERT_EQ(run(cmd), "");
  // Asserted before the element is read, since indexing an empty vector is undefined.
  ASSERT_EQ(engine_log_.requests.size(), 1u);
  // Points into the recorded request, so it stays valid only while no further request is added to
  // the log. It is null when the request is not for a composite, hence the assertion that follows.
  const wire::CompositeInput* in = engine_log_.requests[0].get_composite();
  ASSERT_NE(in, nullptr);
  // Falls back to "?" when the metadata or the name is missing, so a malformed object fails the
  // comparison instead of dereferencing null.
  auto name_of = [](const wire::Struct& s) {
    const json::Value* meta = s.fields.find("metadata");
    const json::Value* n = meta ? meta->as_object().find("name") : nullptr;
    return n ? n->as_string() : std::string("?");
  };
  ASSERT_TRUE(in->composite_resource);
  const json::Value* spec = in->composite_resource->fields.find("spec");
  ASSERT_NE(spec, nullptr);
  // The VR's region stays; the size it lacked takes its default.
  EXPECT_EQ(json::encode(*spec).value_or(""),
            R"({"region":"eu","velmora":{"compositionSelector":{"matchLabels":{"provider":"example"}}},"size":3})");
  // Required and extra resources travel in one list, the required ones first.
  ASSERT_EQ(in->required_resources.size(), 2u);
  EXPECT_EQ(name_of(in->required_resources[0]), "required");
  EXPECT_EQ(name_of(in->required_resources[1]), "extra");
  ASSERT_EQ(in->observed_resources.size(), 1u);
  EXPECT_EQ(name_of(in->observed_resources[0]), "seen");
  ASSERT_EQ(in->credentials.size(), 1u);
  EXPECT_EQ(name_of(in->credentials[0]), "creds");
  // The definition used for defaulting is sent to the engine as well.
  ASSERT_TRUE(in->composite_resource_definition);
  EXPECT_EQ(name_of(*in->composite_resource_definition), "xbuckets.example.org");
}

TEST_F(RenderCommand, AFailedRenderPrintsNothingAndStillCleansUp) {
  // The partial response that comes with a fatal result is not printed.
  response_ = composite_response(R"({"apiVersion": "example.org/v1", "kind": "XBucket"})", {});
  // Both response_ and error_ are set now, so the error has to win although there is something
  // that could be printed.
  error_ = Error(Code::kUnknown, "function returned a fatal result");
  auto cmd = composite();
  EXPECT_EQ(run(cmd), "cannot render composite resource: function returned a fatal result");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(engine_log_.cleanups, 1);

  // A response without a composite output.
  error_.reset();
  // The engine does return a response here, but one whose output is unset. That is a different
  // failure from an engine error, and its text has no "cannot render composite resource" in front.
  response_ = wire::RenderResponse{};
  EXPECT_EQ(run(cmd), "render response does not contain a composite output");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(RenderCommand, AnEngineThatRefusesContextFailsBeforeAnyRuntimeStarts) {
  refuse_context_ = true;
  auto cmd = composite();
  // A context value is what makes the render need context support, so the engine's refusal
  // matters.
  cmd.context_values = {{"example.org/k", "1"}};
  EXPECT_EQ(run(cmd), "context handling is refused here");
  // The engine exists by now, as it is the one that refuses, but it must not have been given any
  // function to set up.
  EXPECT_EQ(engine_log_.setup_functions, 0u);
  EXPECT_TRUE(engine_log_.requests.empty());
}

// Step one has no requirements and step two already has one, so adding the watched resource is
// tested both on an empty list and behind an existing entry.
constexpr const char* kOperation = R"(apiVersion: ops.velmora.io/v1alpha1
kind: Operation
metadata:
  name: op
spec:
  mode: Pipeline
  pipeline:
  - step: one
    functionRef:
      name: fn
  - step: two
    functionRef:
      name: fn
    requirements:
      requiredResources:
      - requirementName: kept
        apiVersion: v1
        kind: Secret
)";

// Reuses the files, streams and run() of the base fixture for operations. Its engine factory takes
// over response_ alone: setting error_, refuse_context_ or on_render_ has no effect on these
// renders, and engines_made_ is not counted.
class OperationCommand : public RenderCommand {
 protected:
  OperationRender operation(const std::string& op_text = kOperation) {
    OperationRender c;
    c.operation = write("op.yaml", op_text);
    c.functions = write("functions.yaml", kFunctions);
    c.project_file = dir_.path + "/velmora-project.yaml";
    c.fs = fs::new_os_filesystem();
    c.new_engine = [this](const EngineFlags&, log::Logger&) {
      auto e = std::make_unique<TableEngine>(engine_log_);
      e->response = response_;
      return e;
    };
    return c;
  }
};

TEST_F(OperationCommand, RecurringKindsRenderTheOperationOfTheirTemplate) {
  const auto fs = fs::new_os_filesystem();
  // The template has a name of its own to show which one is used: the Operation is called nightly,
  // after the CronOperation, while its labels and spec come from the template. The schedule has no
  // place in the result.
  const std::string cron = write("cron.yaml", R"(apiVersion: ops.velmora.io/v1alpha1
kind: CronOperation
metadata:
  name: nightly
spec:
  schedule: "0 0 * * *"
  operationTemplate:
    metadata:
      name: template-name
      labels:
        tier: gold
    spec:
      mode: Pipeline
      pipeline:
      - step: one
        functionRef:
          name: fn
)");
  auto op = load_operation(*fs, cron);
  ASSERT_TRUE(op) << op.error().text();
  EXPECT_EQ(kube::encode_yaml(*op).value_or(""), R"(apiVersion: ops.velmora.io/v1alpha1
kind: Operation
metadata:
  creationTimestamp: null
  labels:
    tier: gold
  name: nightly
spec:
  mode: Pipeline
  pipeline:
  - functionRef:
      name: fn
    step: one
status: {}
)");

  struct Case {
    const char* text;
    const char* want;
  };
  // The first entry has the right kind and group but version v1 instead of v1alpha1, so a match on
  // the kind alone is not enough.
  const Case bad[] = {
      {"apiVersion: ops.velmora.io/v1\nkind: Operation\n", "not an operation type: Operation/ops.velmora.io/v1"},
      {"apiVersion: v1\nkind: ConfigMap\n", "not an operation type: ConfigMap/v1"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text);
    // Every case writes the same file name, and the file must be complete before load_operation
    // opens it.
    auto r = load_operation(*fs, write("bad.yaml", c.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(OperationCommand, AWatchedResourceIsRequiredByEveryStepAndSentLast) {
  wire::OperationOutput out;
  out.operation = struct_of(R"({"apiVersion": "ops.velmora.io/v1alpha1", "kind": "Operation",
                                "metadata": {"name": "op-rendered"}, "spec": {"mode": "Pipeline"}})");
  // Z is put before A on purpose: if applied resources were sorted like composed ones, the printed
  // order would change.
  out.applied_resources = {struct_of(R"({"apiVersion": "v1", "kind": "Z", "metadata": {"name": "z"}})"),
                           struct_of(R"({"apiVersion": "v1", "kind": "A", "metadata": {"name": "a"}})")};
  response_ = wire::RenderResponse{.meta = std::nullopt, .output = out};

  auto cmd = operation();
  cmd.required_resources = write("required.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: first\n");
  cmd.watched_resource = write("watched.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: watched\n");
  // The printed document joins two sources. The name op-rendered comes from the engine's answer,
  // while the pipeline comes from the operation that was sent, as the answer's spec has only a
  // mode.
  cmd.include_full_operation = true;
  ASSERT_EQ(run(cmd), "");
  // The sent spec is printed, with the requirement on both steps, the kept
  // one first; applied resources keep the engine's order.
  EXPECT_EQ(out_.str(), R"(---
apiVersion: ops.velmora.io/v1alpha1
kind: Operation
metadata:
  creationTimestamp: null
  name: op-rendered
spec:
  mode: Pipeline
  pipeline:
  - functionRef:
      name: fn
    requirements:
      requiredResources:
      - apiVersion: v1
        kind: ConfigMap
        name: watched
        requirementName: ops.velmora.io/watched-resource
    step: one
  - functionRef:
      name: fn
    requirements:
      requiredResources:
      - apiVersion: v1
        kind: Secret
        requirementName: kept
      - apiVersion: v1
        kind: ConfigMap
        name: watched
        requirementName: ops.velmora.io/watched-resource
    step: two
status: {}
---
apiVersion: v1
kind: Z
metadata:
  name: z
---
apiVersion: v1
kind: A
metadata:
  name: a
)");
  // at() throws when no request was recorded, where plain indexing would read past the end.
  const auto& required = engine_log_.requests.at(0).get_operation()->required_resources;
  ASSERT_EQ(required.size(), 2u);
  // Index 1 is the watched resource; the one from required.yaml stays in front of it.
  EXPECT_EQ(json::encode(json::Value(required[1].fields)).value_or(""),
            R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"watched"}})");

  // A file of two objects, or of none, fails.
  for (const char* two : {"", "apiVersion: v1\nkind: A\n---\napiVersion: v1\nkind: B\n"}) {
    // A fresh command carries over none of the options set above, so the count of watched
    // resources is the only thing wrong with it.
    auto c = operation();
    c.watched_resource = write("two.yaml", two);
    const int count = *two ? 2 : 0;
    EXPECT_EQ(run(c), "--watched-resource must contain exactly one resource, got " + std::to_string(count));
  }
}

TEST(InjectWatchedResource, ANamespacedResourceNamesItsNamespace) {
  apis::ops::v1alpha1::Operation op;
  // A single blank step is enough, since the injection adds its requirement to whatever steps the
  // pipeline has.
  op.spec.pipeline.items().emplace_back();
  auto watched = kube::Unstructured::from_value(proto::testing::json_of(
      R"({"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "s", "namespace": "ns"}})"));
  ASSERT_TRUE(watched);
  // Changes the operation in place, so the check below encodes the same object.
  inject_watched_resource(op, *watched);
  // The selector gains a namespace key only because the resource has one; the ConfigMap without a
  // namespace in the test above is injected without that key.
  EXPECT_EQ(kube::encode_json(op.spec).value_or(""),
            R"({"mode":"","pipeline":[{"step":"","functionRef":{"name":""},"requirements":{"requiredResources":[{"requirementName":"ops.velmora.io/watched-resource","apiVersion":"v1","kind":"Secret","name":"s","namespace":"ns"}]}}]})");
}

}  // namespace
}  // namespace velmora::render
