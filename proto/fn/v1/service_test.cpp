/*
 * Runs the function runner service end to end inside one process and pins down how the generated
 * messages behave. Served builds a server around an implementation, installs a RecorderFactory and
 * opens a stub on an in-process channel. Each call then passes a MethodRecorder, which notes its
 * method name in Served's list, before it reaches RunFunction. The remaining tests compare the
 * name constants with the descriptors and check defaults, oneofs and enum texts without a server.
 */
#include "proto/fn/v1/service.h"

#include <google/protobuf/text_format.h>
#include <grpcpp/support/server_interceptor.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::proto::fn::v1 {
namespace {

namespace pb = ::apiextensions::fn::proto::v1;

// Records the method of every call it sees.
class MethodRecorder : public grpc::experimental::Interceptor {
 public:
  MethodRecorder(grpc::experimental::ServerRpcInfo* info, std::vector<std::string>* seen,
                 std::mutex* mu)
      : info_(info), seen_(seen), mu_(mu) {}
  // gRPC may run this at several points of one call; recording only once the initial metadata has
  // arrived gives one entry per call.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      // The list is shared by the interceptors of all calls, which may run on different threads.
      std::lock_guard lock(*mu_);
      seen_->push_back(info_->method());
    }
    // Without Proceed() the call would stop here and never reach its handler.
    methods->Proceed();
  }

 private:
  grpc::experimental::ServerRpcInfo* info_;
  std::vector<std::string>* seen_;
  std::mutex* mu_;
};

class RecorderFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  RecorderFactory(std::vector<std::string>* seen, std::mutex* mu) : seen_(seen), mu_(mu) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // gRPC takes ownership of the interceptor and deletes it with the call; the list and the mutex
    // stay borrowed.
    return new MethodRecorder(info, seen_, mu_);
  }

 private:
  std::vector<std::string>* seen_;
  std::mutex* mu_;
};

// A server in this process, reached through an in-process channel: no port.
struct Served {
  // The service and the interceptor factories must both be set on the builder before
  // BuildAndStart(), and the stub needs the started server for its channel.
  explicit Served(UnimplementedFunctionRunnerServiceServer& impl) {
    grpc::ServerBuilder builder;
    register_function_runner_service_server(builder, impl);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
    factories.push_back(std::make_unique<RecorderFactory>(&methods, &mu));
    builder.experimental().SetInterceptorCreators(std::move(factories));
    server = builder.BuildAndStart();
    stub = pb::FunctionRunnerService::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
  }
  ~Served() { server->Shutdown(); }

  grpc::Status call(const pb::RunFunctionRequest& req, pb::RunFunctionResponse& rsp) {
    // A ClientContext serves one call only, so each call makes its own.
    grpc::ClientContext context;
    return stub->RunFunction(&context, req, &rsp);
  }

  // The recorders point at mu and methods. Members are destroyed in reverse order, so declaring
  // these two first keeps them alive until the stub and the server are gone.
  std::mutex mu;
  std::vector<std::string> methods;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<pb::FunctionRunnerService::Stub> stub;
};

TEST(FunctionRunnerService, TheBaseAnswersUnimplemented) {
  UnimplementedFunctionRunnerServiceServer base;
  // Declared after the implementation it borrows, so that the server shuts down before `base` is
  // destroyed.
  Served served(base);
  ASSERT_NE(served.server, nullptr);
  pb::RunFunctionResponse rsp;
  const grpc::Status st = served.call(pb::RunFunctionRequest(), rsp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(static_cast<int>(st.error_code()), 12);
  EXPECT_EQ(st.error_message(), "method RunFunction not implemented");
  // The method is recorded even though the call fails, because the interceptor runs ahead of the
  // handler.
  EXPECT_EQ(served.methods, std::vector<std::string>{std::string(kRunFunctionFullMethodName)});
}

// Copies the tag and the desired state back, so a test can see that the request reached the
// override and the response returned.
class Echo : public UnimplementedFunctionRunnerServiceServer {
 public:
  grpc::Status RunFunction(grpc::ServerContext*, const pb::RunFunctionRequest* req,
                           pb::RunFunctionResponse* rsp) override {
    rsp->mutable_meta()->set_tag(req->meta().tag());
    *rsp->mutable_desired() = req->desired();
    return grpc::Status::OK;
  }
};

TEST(FunctionRunnerService, CallsTheImplementationThroughTheInterceptors) {
  Echo echo;
  Served served(echo);
  ASSERT_NE(served.server, nullptr);
  pb::RunFunctionRequest req;
  req.mutable_meta()->set_tag("t-1");
  (*req.mutable_desired()->mutable_resources())["a"].set_ready(pb::READY_TRUE);
  pb::RunFunctionResponse rsp;
  const grpc::Status st = served.call(req, rsp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(rsp.meta().tag(), "t-1");
  EXPECT_EQ(rsp.desired().resources().at("a").ready(), pb::READY_TRUE);
  EXPECT_EQ(served.methods, std::vector<std::string>{std::string(kRunFunctionFullMethodName)});
}

TEST(FunctionRunnerService, NamesAndFile) {
  EXPECT_EQ(pb::FunctionRunnerService::service_full_name(), kFunctionRunnerServiceName);
  // Looks the service up through the file of one of its messages, so the constants are checked
  // against the compiled proto itself.
  const auto* service = pb::RunFunctionRequest::descriptor()->file()->FindServiceByName(
      "FunctionRunnerService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file()->name(), "v1/run_function.proto");
  ASSERT_EQ(service->method_count(), 1);
  // A gRPC method path is "/", the service's full name, "/" and the method's name; the count of
  // one above makes method(0) the right one.
  EXPECT_EQ("/" + service->full_name() + "/" + service->method(0)->name(),
            kRunFunctionFullMethodName);
}

TEST(FunctionMessages, AbsentMessagesAndFieldsReadAsZeroValues) {
  const pb::RunFunctionRequest req;
  // Getters of absent messages return a default instance, so chained reads need no null check;
  // only the has_ functions and match_case() tell absent from empty.
  EXPECT_EQ(req.meta().tag(), "");
  EXPECT_FALSE(req.has_input());
  EXPECT_EQ(req.input().fields_size(), 0);
  const pb::Result result;
  EXPECT_EQ(result.target(), pb::TARGET_UNSPECIFIED);
  EXPECT_FALSE(result.has_target());
  const pb::ResourceSelector sel;
  EXPECT_EQ(sel.match_name(), "");
  EXPECT_EQ(sel.match_case(), pb::ResourceSelector::MATCH_NOT_SET);
  pb::ResourceSelector labels;
  // Calling the mutable getter alone selects the oneof member, even with no labels in it.
  labels.mutable_match_labels();
  EXPECT_EQ(labels.match_name(), "") << "the getter of the member not set";
}

// An enum value outside the table prints as its number.
TEST(FunctionMessages, EnumTextForms) {
  EXPECT_EQ(pb::Severity_Name(pb::SEVERITY_FATAL), "SEVERITY_FATAL");
  pb::Status status = pb::STATUS_CONDITION_UNSPECIFIED;
  ASSERT_TRUE(pb::Status_Parse("STATUS_CONDITION_FALSE", &status));
  EXPECT_EQ(status, 3);
  pb::Result result;
  // 7 is no declared Severity, but proto3 enums are open: the field keeps the number and the text
  // form prints it.
  result.set_severity(static_cast<pb::Severity>(7));
  std::string text;
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(result, &text));
  EXPECT_EQ(text, "severity: 7\n");
  result.set_severity(pb::SEVERITY_WARNING);
  // PrintToString() clears its output first, so `text` can be reused.
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(result, &text));
  EXPECT_EQ(text, "severity: SEVERITY_WARNING\n");
}

}  // namespace
}  // namespace velmora::proto::fn::v1
