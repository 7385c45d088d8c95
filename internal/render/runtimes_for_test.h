#pragma once

// What the tests of function runtimes and core engines share: a logger that
// keeps its lines, Functions, composite requests and what their responses
// hold.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "apis/pkg/v1/kinds.h"
#include "internal/render/contextfn/contextfn.h"
#include "internal/render/engine.h"
#include "internal/render/runtime.h"
#include "platform/ctx/ctx.h"
#include "platform/json/encode.h"
#include "platform/log/logger.h"
#include "platform/proc/proc.h"
#include "proto/render/v1alpha1/render.h"
#include "proto/testing/values.h"

namespace velmora::render::testing {

namespace wire = proto::render::v1alpha1;
using proto::testing::json_of;
using proto::testing::struct_of;

constexpr const char* kFunctionImage = "images.velmora.test/function:1";
constexpr const char* kMissingImage = "images.velmora.test/missing:1";

inline Ctx bounded(std::chrono::seconds s = std::chrono::seconds(120)) {
  return Ctx{}.with_timeout(s);
}

// The process runner of the tests that start real engines and credential helpers.
inline proc::Runner& os_processes() {
  static const std::unique_ptr<proc::Runner> runner = proc::new_os_runner();
  return *runner;
}

// One log line: level, message and its pairs as "k=v". Lines may come from
// several threads (the containers of a render start side by side); `lines` is
// read once they have ended.
class Recorder final : public log::Logger {
 public:
  void debug(std::string_view m, std::initializer_list<log::Field> p) override {
    add("DEBUG", m, p);
  }
  void info(std::string_view m, std::initializer_list<log::Field> p) override { add("INFO", m, p); }
  std::shared_ptr<log::Logger> with_values(std::initializer_list<log::Field>) const override {
    return nullptr;
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::vector<std::string> lines;

 private:
  void add(const char* level, std::string_view m, std::initializer_list<log::Field> pairs) {
    std::string line = std::string(level) + " " + std::string(m);
    for (const auto& f : pairs) {
      line += " " + std::string(f.key) + "=" +
              (f.value.is_string() ? f.value.as_string() : json::encode(f.value).value_or("?"));
    }
    std::lock_guard lock(mu_);
    lines.push_back(std::move(line));
  }
  mutable std::mutex mu_;
};

inline apis::pkg::v1::Function function(const std::string& name,
                                        std::map<std::string, std::string> annotations = {},
                                        const std::string& package = kFunctionImage) {
  apis::pkg::v1::Function f;
  f.metadata.name = name;
  f.spec.package_spec.package = package;
  for (auto& [k, v] : annotations) f.metadata.annotations.entries()[k] = v;
  return f;
}

// A composite request whose pipeline runs `steps` (step name, function,
// input JSON) against the functions at `addresses`.
inline wire::RenderRequest composite_request(
    const std::vector<std::tuple<std::string, std::string, std::string>>& steps,
    const std::map<std::string, std::string>& addresses) {
  json::Array pipeline;
  for (const auto& [step, fn, input] : steps) {
    pipeline.push_back(json::Object{
        {"step", step}, {"functionRef", json::Object{{"name", fn}}}, {"input", json_of(input)}});
  }
  wire::CompositeInput in;
  in.composite_resource = struct_of(
      R"({"apiVersion": "example.org/v1", "kind": "XBucket", "metadata": {"name": "xb"}})");
  json::Object composition{{"apiVersion", "apiextensions.velmora.io/v1"},
                           {"kind", "Composition"},
                           {"spec", json::Object{{"mode", "Pipeline"}, {"pipeline", pipeline}}}};
  auto c = proto::protobuf::to_struct(std::move(composition));
  EXPECT_TRUE(c.has_value());
  in.composition = c.value_or(proto::protobuf::Struct{});
  for (const auto& [name, address] : addresses) in.functions.push_back({name, address});
  return {.meta = wire::RequestMeta{}, .input = std::move(in)};
}

// The names of the composed resources of a composite response.
inline std::vector<std::string> composed_names(const wire::RenderResponse& r) {
  std::vector<std::string> out;
  const auto* c = std::get_if<wire::CompositeOutput>(&r.output);
  if (!c) return out;
  for (const auto& s : c->composed_resources) {
    const json::Value* meta = s.fields.find("metadata");
    const json::Value* name = meta && meta->is_object() ? meta->as_object().find("name") : nullptr;
    out.push_back(name && name->is_string() ? name->as_string() : "?");
  }
  return out;
}

inline std::vector<std::string> event_texts(const wire::RenderResponse& r) {
  std::vector<std::string> out;
  if (const auto* c = std::get_if<wire::CompositeOutput>(&r.output)) {
    for (const auto& e : c->events) out.push_back(e.type + " " + e.reason + ": " + e.message);
  }
  return out;
}

// Runs `f` when the scope ends, also when an assertion returns early, so a
// failing test leaves no container or network behind either.
struct AtExit {
  std::function<void()> f;
  ~AtExit() { f(); }
};

// Starts the runtimes of `functions`, renders with `engine` a pipeline that
// seeds the context, runs `input` on the function `fn` and captures the
// context, and stops the runtimes; the captured context as sorted JSON. The
// runtimes reach the Docker daemon through `clients`.
inline std::string context_through_step(Engine& engine, Recorder& log,
                                        const contextfn::Handle& ctxfn,
                                        const std::vector<apis::pkg::v1::Function>& functions,
                                        const std::string& fn, const std::string& input,
                                        const Clients& clients) {
  auto started = start_function_runtimes(bounded(), log, functions, clients);
  if (!started) return "cannot start: " + started.error().text();
  AtExit stop_all{[&] { stop_function_runtimes(bounded(), log, &*started); }};
  auto request = composite_request(
      {{"velmora-render-inject-context", "velmora-render-context", R"({"mode":"Seed"})"},
       {"step", fn, input},
       {"velmora-render-extract-context", "velmora-render-context", R"({"mode":"Capture"})"}},
      started->addresses());
  RenderResult r = engine.render(bounded(), request);
  if (r.error) return "render failed: " + r.error->text();
  if (!ctxfn.captured()) return "nothing captured";
  return json::encode(json::Value(ctxfn.captured()->fields), {.sort_keys = true}).value_or("?");
}

}  // namespace velmora::render::testing
