/*
 * Starts the context function out of a library opened at run time and describes it to the render.
 * Handle::start loads the library, has it start a server, and fills in the target and the two step
 * inputs before it returns the handle. The other methods build the Function and the pipeline steps
 * from those fields, or forward to the server.
 */
#include "internal/render/contextfn/contextfn.h"

#include "internal/render/contextfn/server.h"
#include "internal/render/runtime.h"
#include "platform/dl/dl.h"
#include "platform/json/parse.h"

#ifndef VELMORA_CONTEXTFN_DIR
#error "the build names the directory the protocol library is built in"
#endif

namespace velmora::render::contextfn {
namespace {

// What the load fills in. The pointer refers to a static object inside the opened library, so it
// is never deleted here.
struct Api {
  const Library* library = nullptr;
};

// The library beside the running program, else where the build put it.
Result<const Library*> load() {
  // The callback answers with the reason for a failure; an empty text means that out.library is
  // set.
  auto api = dl::load_once<Api>(nullptr, kLibraryName, [](void*, Api& out) -> std::string {
    std::string failure;
    for (std::string dir : {dl::program_dir(), std::string(VELMORA_CONTEXTFN_DIR)}) {
      if (dir.empty()) continue;
      const std::string path = dir + "/" + kLibraryName;
      // RTLD_NOW resolves every function while opening, so a missing one fails here and not in a
      // later call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries opened
      // later.
      void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!lib) {
        const char* why = ::dlerror();
        // Keeps the reason from the first directory that failed; a later directory that works
        // makes it irrelevant.
        if (failure.empty())
          failure = std::string("loading ") + kLibraryName + ": " + (why ? why : path);
        continue;
      }
      EntryPoint entry = nullptr;
      // A library that opens but lacks the entry point, or refuses the version below, ends the
      // search: the next directory is not tried.
      if (!dl::bind(lib, kEntryPoint, entry)) return path + " has no entry point " + kEntryPoint;
      out.library = entry(kVersion);
      if (!out.library) return path + " was built for another version of velmora";
      return "";
    }
    return failure;
  });
  if (!api) return std::unexpected(std::move(api).error());
  return (*api)->library;
}

json::Value input(std::string_view text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value();
}

// A template because Compositions and Operations have separate step types that share these
// members.
template <class Step>
Step step(std::string_view name, const json::Value& in) {
  Step s;
  s.step = std::string(name);
  s.function_ref.name = std::string(kFunctionName);
  s.input = kube::RawExtension{.raw = in};
  return s;
}

}  // namespace

Result<std::unique_ptr<Handle>> Handle::start(const Ctx&, log::Logger&,
                                              const ContextData& context_data,
                                              const std::string& listen_host) {
  auto library = load();
  if (!library) return std::unexpected(std::move(library).error());
  auto server = (*library)->start(listen_host, context_data);
  if (!server) {
    return errors::wrap(std::move(server).error(), "cannot create listener for context function");
  }
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Handle> h(new Handle());
  // The port is known only once the server listens, so the target cannot be built earlier.
  h->target_ = "127.0.0.1:" + std::to_string((*server)->port());
  h->srv_ = std::move(*server);
  h->seed_input_ = input(R"({"mode":"Seed"})");
  h->capture_input_ = input(R"({"mode":"Capture"})");
  return h;
}

// May block for the grace period while calls finish, unless stop() has already run.
Handle::~Handle() { stop(); }

apis::pkg::v1::Function Handle::function() const {
  apis::pkg::v1::Function f;
  f.metadata.name = std::string(kFunctionName);
  auto& annotations = f.metadata.annotations.entries();
  annotations[std::string(kAnnotationKeyRuntime)] = std::string(kRuntimeTypeDevelopment);
  annotations[std::string(kAnnotationKeyRuntimeDevelopmentTarget)] = target_;
  return f;
}

apis::apiextensions::v1::PipelineStep Handle::composite_seed_step() const {
  return step<apis::apiextensions::v1::PipelineStep>(kSeedStepName, seed_input_);
}
apis::apiextensions::v1::PipelineStep Handle::composite_capture_step() const {
  return step<apis::apiextensions::v1::PipelineStep>(kCaptureStepName, capture_input_);
}
apis::ops::v1alpha1::PipelineStep Handle::operation_seed_step() const {
  return step<apis::ops::v1alpha1::PipelineStep>(kSeedStepName, seed_input_);
}
apis::ops::v1alpha1::PipelineStep Handle::operation_capture_step() const {
  return step<apis::ops::v1alpha1::PipelineStep>(kCaptureStepName, capture_input_);
}

std::optional<proto::protobuf::Struct> Handle::captured() const { return srv_->captured(); }

void Handle::stop() {
  // Leaves srv_ in place, so captured() still works after a stop.
  if (srv_) srv_->stop(kGracefulStopTimeout);
}

}  // namespace velmora::render::contextfn
