// Ten typical validation rules over 5,000 generated objects: compile once,
// evaluate each rule against each object. Prints the wall time of the
// evaluation and the number of rules that held, which the peer's run
// (cel_bench.mjs) must match.

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/cel/kubernetes.h"
#include "platform/json/parse.h"

using namespace velmora;

// Builds the generated objects and times the rules over them. The main function first reads the
// rules as a JSON array and compiles each into a program, then creates all objects, and only after
// that starts the clock. Object i depends on i alone, so another implementation can rebuild the
// same data and compare the count of rules that held.
json::Value object(int i) {
  json::Object ports_0{{"name", "http"}, {"port", 8000 + i % 100}};
  json::Object ports_1{{"name", "metrics"}, {"port", 9000 + i % 7}};
  json::Object labels{{"app", "a" + std::to_string(i)}, {"team", "core"}};
  json::Array env;
  for (int k = 0; k < 4; ++k) {
    env.push_back(json::Object{{"name", (k % 2 ? "APP_" : "LOG_") + std::to_string(k)},
                               {"value", std::to_string(i * k)}});
  }
  json::Object o{{"replicas", i % 120},
                 {"name", "svc-" + std::to_string(i)},
                 {"image", i % 3 ? "registry.example/app:1" : "other/app@sha256:abc"},
                 {"ports", json::Array{ports_0, ports_1}},
                 {"labels", labels},
                 {"mode", i % 2 ? "Pipeline" : "Resources"},
                 {"env", env}};
  // Multiples of 5 have no tier at all, so rules also meet an absent field: 20 has none, 4 gets
  // "edge" and 6 gets "backend".
  if (i % 5) o.set("tier", i % 4 ? "backend" : "edge");
  return o;
}

int main(int argc, char** argv) {
  const char* rules_path = argc > 1 ? argv[1] : "bench/cel/rules.json";
  const int count = argc > 2 ? std::atoi(argv[2]) : 5000;
  std::ifstream f(rules_path);
  std::stringstream text;
  text << f.rdbuf();
  auto rules = json::parse(text.str());
  if (!rules || !rules->is_array()) {
    std::cerr << "cannot read " << rules_path << "\n";
    return 2;
  }
  cel::Env env = cel::kubernetes_env();
  // Declared before compiling because the rules refer to self; the dynamic type lets them select
  // fields without a schema.
  env.add_variable("self", cel::types::dyn());
  std::vector<std::unique_ptr<const cel::Program>> programs;
  for (const auto& r : rules->as_array()) {
    auto c = env.compile(r.as_string());
    if (!c.program) {
      std::cerr << cel::format_issues(r.as_string(), c.issues) << "\n";
      return 2;
    }
    programs.push_back(std::move(c.program));
  }
  std::vector<json::Value> objects;
  for (int i = 0; i < count; ++i) objects.push_back(object(i));
  const auto start = std::chrono::steady_clock::now();
  long held = 0;
  for (const auto& o : objects) {
    // The conversion from JSON lies inside the timed part, once per object and shared by all
    // programs.
    cel::Activation act{{"self", cel::Value::from_json(o)}};
    for (const auto& p : programs) {
      const cel::Value v = p->eval(act, {.cost_limit = 1'000'000}).value;
      // Only a boolean true counts; a result of another kind adds nothing and does not stop the
      // run.
      held += v.kind() == cel::ValueKind::kBool && v.as_bool();
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::cout << "held " << held << " of " << objects.size() * programs.size() << " in " << ms << " ms\n";
  return 0;
}
