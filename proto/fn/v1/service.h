#pragma once

// The function runner service of the function protocol, for the programs that
// serve it over gRPC (the context function, and the functions of the tests).

#include <grpcpp/grpcpp.h>

#include <string_view>

#include "proto/fn/v1/run_function.grpc.pb.h"

namespace velmora::proto::fn::v1 {

inline constexpr std::string_view kFunctionRunnerServiceName =
    "apiextensions.fn.proto.v1.FunctionRunnerService";
inline constexpr std::string_view kRunFunctionFullMethodName =
    "/apiextensions.fn.proto.v1.FunctionRunnerService/RunFunction";

// The base of every implementation of the service. Its RunFunction answers
// each call with status Unimplemented (12) and "method RunFunction not
// implemented"; an implementation derives from it and overrides RunFunction,
// which the server may call from several threads at once.
class UnimplementedFunctionRunnerServiceServer
    : public ::apiextensions::fn::proto::v1::FunctionRunnerService::Service {
 public:
  grpc::Status RunFunction(grpc::ServerContext* context,
                           const ::apiextensions::fn::proto::v1::RunFunctionRequest* request,
                           ::apiextensions::fn::proto::v1::RunFunctionResponse* response) override;
};

// Registers the service with the server `builder` is building. The
// implementation is borrowed and must outlive the server.
void register_function_runner_service_server(grpc::ServerBuilder& builder,
                                             UnimplementedFunctionRunnerServiceServer& impl);

}  // namespace velmora::proto::fn::v1
