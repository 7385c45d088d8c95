/*
 * Supplies the default RunFunction, which refuses a call without reading the request or filling
 * the response, and the registration that passes a service object to gRPC's builder by pointer.
 */
#include "proto/fn/v1/service.h"

namespace velmora::proto::fn::v1 {

grpc::Status UnimplementedFunctionRunnerServiceServer::RunFunction(
    grpc::ServerContext*, const ::apiextensions::fn::proto::v1::RunFunctionRequest*,
    ::apiextensions::fn::proto::v1::RunFunctionResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method RunFunction not implemented");
}

void register_function_runner_service_server(grpc::ServerBuilder& builder,
                                             UnimplementedFunctionRunnerServiceServer& impl) {
  builder.RegisterService(&impl);
}

}  // namespace velmora::proto::fn::v1
