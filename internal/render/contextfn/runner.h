#pragma once

// The function protocol's service of the context function: the seed and
// capture steps. Linked into the protocol library and into its tests, never
// into the tool.

#include <google/protobuf/struct.pb.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/json/value.h"
#include "proto/fn/v1/service.h"

namespace velmora::render::contextfn {

class ContextRunner final : public proto::fn::v1::UnimplementedFunctionRunnerServiceServer {
 public:
  explicit ContextRunner(std::map<std::string, json::Value> context_data)
      : context_data_(std::move(context_data)) {}

  // The step input's "mode" member (its name in any letter case) chooses:
  // "Seed" answers the request's context with every context-data key set over
  // it; "Capture" keeps a copy of the request's context (or that there was
  // none) and answers without one. Both pass tag and desired state on as they
  // came. Another mode, or none, is InvalidArgument "unsupported mode %q"; an
  // input that cannot be read is InvalidArgument, a context that cannot be
  // built Internal. May run on several threads at once.
  grpc::Status RunFunction(grpc::ServerContext* context,
                           const ::apiextensions::fn::proto::v1::RunFunctionRequest* request,
                           ::apiextensions::fn::proto::v1::RunFunctionResponse* response) override;

  // The context of the last capture call, absent when it carried none.
  std::optional<google::protobuf::Struct> captured() const;

 private:
  const std::map<std::string, json::Value> context_data_;  // only read after construction
  mutable std::mutex mu_;
  std::optional<google::protobuf::Struct> captured_;  // guarded by mu_
};

}  // namespace velmora::render::contextfn
