// A composition function for tests: one gRPC server of the function protocol
// whose answer the step's input chooses. Every member of the input is
// optional and they combine:
//
//   compose:         {NAME: OBJECT}  desired composed resources to add
//   compositeStatus: OBJECT          merged into the desired composite's status
//   results:         [{severity: Normal|Warning|Fatal, message, reason}]
//   copyContext:     true            the request's context is passed on
//   setContext:      {KEY: VALUE}    keys set in the context passed on
//   reportCredentials: true          one result per credential naming its keys
//                                    (never a value)
//   requireResources: {NAME: SELECTOR}  asked for, in the protocol's JSON form
//   requireSchemas:   {NAME: {apiVersion, kind}}
//   reportRequired:  true            one result per required resource set and
//                                    schema received
//   sleepSeconds:    N               waits before answering
//   ignoreSigterm:   true            SIGTERM is ignored from this call on
//
// The desired state of the request is passed on with what the input adds.
// Flags: --insecure (taken, as every function container gets it), --address
// (default 0.0.0.0:9443; port 0 picks one). Once serving it prints "listening
// on HOST:PORT" on standard output. The environment variable
// TEST_FUNCTION_IGNORE_SIGTERM=1 ignores SIGTERM from the start.
// TEST_FUNCTION_EXIT_AT_START=N ends the function with status N a quarter of a
// second after it starts, before it listens, as a function does that cannot
// start (it writes "test-function: ending at its start as asked" first).

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "proto/fn/v1/service.h"

namespace {

namespace pb = ::apiextensions::fn::proto::v1;
namespace gp = google::protobuf;

const gp::Value* member(const gp::Struct& s, const std::string& key) {
  auto it = s.fields().find(key);
  return it == s.fields().end() ? nullptr : &it->second;
}

bool flag(const gp::Struct& s, const std::string& key) {
  const gp::Value* v = member(s, key);
  return v && v->has_bool_value() && v->bool_value();
}

pb::Severity severity(const std::string& name) {
  if (name == "Fatal") return pb::SEVERITY_FATAL;
  if (name == "Warning") return pb::SEVERITY_WARNING;
  return pb::SEVERITY_NORMAL;
}

void merge(gp::Struct& into, const gp::Struct& from) {
  for (const auto& [k, v] : from.fields()) {
    auto& slot = (*into.mutable_fields())[k];
    if (v.has_struct_value() && slot.has_struct_value()) {
      merge(*slot.mutable_struct_value(), v.struct_value());
    } else {
      slot = v;
    }
  }
}

void result(pb::RunFunctionResponse& rsp, pb::Severity sev, std::string message) {
  auto* r = rsp.add_results();
  r->set_severity(sev);
  r->set_message(std::move(message));
}

// Set by the environment or by a step that asks for it.
std::atomic<bool> ignore_sigterm{false};

class TestFunction final : public velmora::proto::fn::v1::UnimplementedFunctionRunnerServiceServer {
 public:
  grpc::Status RunFunction(grpc::ServerContext*, const pb::RunFunctionRequest* req,
                           pb::RunFunctionResponse* rsp) override {
    rsp->mutable_meta()->set_tag(req->meta().tag());
    *rsp->mutable_desired() = req->desired();
    const gp::Struct input = req->input();
    if (flag(input, "ignoreSigterm")) ignore_sigterm = true;
    if (const gp::Value* s = member(input, "sleepSeconds"); s && s->has_number_value()) {
      std::this_thread::sleep_for(std::chrono::duration<double>(s->number_value()));
    }
    if (const gp::Value* c = member(input, "compose"); c && c->has_struct_value()) {
      for (const auto& [name, obj] : c->struct_value().fields()) {
        *(*rsp->mutable_desired()->mutable_resources())[name].mutable_resource() =
            obj.struct_value();
      }
    }
    if (const gp::Value* s = member(input, "compositeStatus"); s && s->has_struct_value()) {
      auto& status = (*rsp->mutable_desired()->mutable_composite()->mutable_resource()
                           ->mutable_fields())["status"];
      if (!status.has_struct_value()) status.mutable_struct_value();
      merge(*status.mutable_struct_value(), s->struct_value());
    }
    if (const gp::Value* rs = member(input, "results"); rs && rs->has_list_value()) {
      for (const gp::Value& v : rs->list_value().values()) {
        const gp::Struct& r = v.struct_value();
        auto* out = rsp->add_results();
        const gp::Value* sev = member(r, "severity");
        out->set_severity(severity(sev ? sev->string_value() : "Normal"));
        if (const gp::Value* m = member(r, "message")) out->set_message(m->string_value());
        if (const gp::Value* why = member(r, "reason")) out->set_reason(why->string_value());
      }
    }
    if (flag(input, "copyContext") && req->has_context()) *rsp->mutable_context() = req->context();
    if (const gp::Value* set = member(input, "setContext"); set && set->has_struct_value()) {
      for (const auto& [k, v] : set->struct_value().fields()) {
        (*rsp->mutable_context()->mutable_fields())[k] = v;
      }
    }
    if (flag(input, "reportCredentials")) {
      std::map<std::string, std::vector<std::string>> names;
      for (const auto& [name, cred] : req->credentials()) {
        auto& keys = names[name];
        for (const auto& [key, value] : cred.credential_data().data()) keys.push_back(key);
        std::sort(keys.begin(), keys.end());
      }
      for (const auto& [name, keys] : names) {
        std::string text = "credential " + name + " keys:";
        for (const auto& k : keys) text += " " + k;
        result(*rsp, pb::SEVERITY_NORMAL, text);
      }
    }
    if (const gp::Value* want = member(input, "requireResources"); want && want->has_struct_value()) {
      for (const auto& [name, selector] : want->struct_value().fields()) {
        std::string json;
        (void)gp::util::MessageToJsonString(selector.struct_value(), &json);
        pb::ResourceSelector sel;
        if (auto st = gp::util::JsonStringToMessage(json, &sel); !st.ok()) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad selector " + name);
        }
        (*rsp->mutable_requirements()->mutable_resources())[name] = sel;
      }
    }
    if (const gp::Value* want = member(input, "requireSchemas"); want && want->has_struct_value()) {
      for (const auto& [name, selector] : want->struct_value().fields()) {
        pb::SchemaSelector sel;
        if (const gp::Value* a = member(selector.struct_value(), "apiVersion")) {
          sel.set_api_version(a->string_value());
        }
        if (const gp::Value* k = member(selector.struct_value(), "kind")) sel.set_kind(k->string_value());
        (*rsp->mutable_requirements()->mutable_schemas())[name] = sel;
      }
    }
    if (flag(input, "reportRequired")) {
      std::map<std::string, std::string> seen;
      for (const auto& [name, res] : req->required_resources()) {
        std::vector<std::string> names;
        for (const auto& item : res.items()) {
          const gp::Value* meta = member(item.resource(), "metadata");
          const gp::Value* n = meta ? member(meta->struct_value(), "name") : nullptr;
          names.push_back(n ? n->string_value() : "?");
        }
        std::sort(names.begin(), names.end());
        std::string text = "required resources " + name + ":";
        for (const auto& n : names) text += " " + n;
        seen[name] = text;
      }
      for (const auto& [name, schema] : req->required_schemas()) {
        const gp::Value* type = member(schema.openapi_v3(), "type");
        seen["~" + name] = "required schema " + name + ": " +
                           (schema.has_openapi_v3() ? "type " + (type ? type->string_value() : "?")
                                                    : "none");
      }
      for (const auto& [k, text] : seen) result(*rsp, pb::SEVERITY_NORMAL, text);
    }
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string address = "0.0.0.0:9443";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--insecure") continue;
    if (a.starts_with("--address=")) {
      address = a.substr(10);
    } else if (a == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else {
      std::cerr << "usage: test-function [--insecure] [--address HOST:PORT]\n";
      return 2;
    }
  }
  if (const char* status = std::getenv("TEST_FUNCTION_EXIT_AT_START"); status && *status) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::cerr << "test-function: ending at its start as asked" << std::endl;
    return std::atoi(status);
  }
  if (const char* ignore = std::getenv("TEST_FUNCTION_IGNORE_SIGTERM"); ignore && *ignore == '1') {
    ignore_sigterm = true;
  }
  // SIGTERM and SIGINT are taken by a thread of their own, blocked before the
  // gRPC threads exist so that they inherit the mask. A blocked signal is
  // queued even when its action is to ignore it, so the thread itself passes
  // over SIGTERM while it is to be ignored.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  TestFunction fn;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  velmora::proto::fn::v1::register_function_runner_service_server(builder, fn);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "test-function: cannot listen on " << address << "\n";
    return 1;
  }
  std::printf("listening on %s:%d\n", address.substr(0, address.rfind(':')).c_str(), port);
  std::fflush(stdout);
  std::thread([&server, set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0 || (sig == SIGTERM && ignore_sigterm)) {
    }
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }).detach();
  server->Wait();
  return 0;
}
