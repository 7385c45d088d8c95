// The protocol library's side of server.h.

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <mutex>

#include "internal/render/contextfn/runner.h"
#include "internal/render/contextfn/server.h"
#include "proto/codec/struct_pb.h"

namespace velmora::render::contextfn {
namespace {

// Owns a running gRPC server and the runner that answers its calls. The server refers to the
// runner without owning it, so runner_ is declared first: members are destroyed in reverse order,
// and the server goes before the runner.
class GrpcServer final : public Server {
 public:
  GrpcServer(std::unique_ptr<ContextRunner> runner, std::unique_ptr<grpc::Server> server, int port)
      : runner_(std::move(runner)), server_(std::move(server)), port_(port) {}
  // Grants no grace, but does nothing if stop() has already run.
  ~GrpcServer() override { stop(std::chrono::milliseconds(0)); }

  int port() const override { return port_; }

  std::optional<proto::protobuf::Struct> captured() const override {
    auto c = runner_->captured();
    if (!c) return std::nullopt;
    return proto::codec::from_pb(*c);
  }

  void stop(std::chrono::milliseconds grace) override {
    // The first caller's grace counts. A caller that arrives during the stop waits for it to end;
    // a later one returns at once.
    std::call_once(stopped_, [&] {
      // Refuses new calls at once; calls still running at the deadline are
      // cancelled and their connections closed.
      server_->Shutdown(std::chrono::system_clock::now() + grace);
      // Shutdown and Wait together ensure that no handler is still using the runner when this
      // returns.
      server_->Wait();
    });
  }

 private:
  std::unique_ptr<ContextRunner> runner_;
  std::unique_ptr<grpc::Server> server_;
  int port_;
  std::once_flag stopped_;
};

class GrpcLibrary final : public Library {
 public:
  Result<std::unique_ptr<Server>> start(
      const std::string& host,
      const std::map<std::string, json::Value>& context_data) const override {
    auto runner = std::make_unique<ContextRunner>(context_data);
    grpc::ServerBuilder builder;
    int port = 0;
    const std::string address =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":0";
    // The port is this server's alone: no other program may bind it beside us
    // and take a share of the calls.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // The port variable is written during BuildAndStart, not here, and stays 0 if the bind fails,
    // hence the check on both below.
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
    proto::fn::v1::register_function_runner_service_server(builder, *runner);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
      return errors::fail(errors::Code::kUnavailable, "cannot listen on " + address);
    }
    return std::unique_ptr<Server>(
        std::make_unique<GrpcServer>(std::move(runner), std::move(server), port));
  }
};

}  // namespace
}  // namespace velmora::render::contextfn

// C linkage keeps the name unmangled, so it can be looked up by its plain text. The version is
// compared before an object is handed out, because the caller then uses it through a C++ class
// whose layout both sides must share.
extern "C" __attribute__((visibility("default"))) const velmora::render::contextfn::Library*
velmora_contextfn_library(int version) {
  if (version != velmora::render::contextfn::kVersion) return nullptr;
  static const velmora::render::contextfn::GrpcLibrary library;
  return &library;
}
