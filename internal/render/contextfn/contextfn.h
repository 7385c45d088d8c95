#pragma once

// The context function: a composition function the tool serves itself, so a
// render can put values into a pipeline's context before its first step and
// read the context after its last. The render adds it as a development-target
// function and puts a seed step first and a capture step last; the core
// engine calls it like any other function.
//
// The server runs from the protocol library (libvelmora_protocols.so), opened
// on first use, so that the tool does not load the gRPC runtime otherwise.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "apis/apiextensions/v1/composition.h"
#include "apis/ops/v1alpha1/operation.h"
#include "apis/pkg/v1/kinds.h"
#include "internal/render/context_data.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/log/logger.h"
#include "proto/protobuf/struct.h"

namespace velmora::render::contextfn {

inline constexpr std::string_view kFunctionName = "velmora-render-context";
inline constexpr std::string_view kSeedStepName = "velmora-render-inject-context";
inline constexpr std::string_view kCaptureStepName = "velmora-render-extract-context";
// How long a stop lets calls in progress finish before it ends them.
inline constexpr std::chrono::seconds kGracefulStopTimeout{5};

class Server;

// A running context function, owned by the render that started it.
class Handle {
 public:
  // Listens on `listen_host` (loopback unless the core engine runs in a
  // container, which reaches the host at its bridge gateway) at a port the
  // system picks, and serves `context_data` to seed steps. Fails "cannot
  // create listener for context function" wrapping why, or as the library
  // fails to load.
  static Result<std::unique_ptr<Handle>> start(const Ctx& ctx, log::Logger& log,
                                               const ContextData& context_data,
                                               const std::string& listen_host = "127.0.0.1");
  ~Handle();  // stops the server
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // "127.0.0.1:<port>", whatever host it listens on: the Docker engine
  // rewrites it to the host as its container sees it.
  const std::string& target() const { return target_; }

  // The Function of the pipeline: named kFunctionName, run as a development
  // target at target().
  apis::pkg::v1::Function function() const;
  // The seed step (input {"mode":"Seed"}) and the capture step (input
  // {"mode":"Capture"}), for a Composition or an Operation pipeline.
  apis::apiextensions::v1::PipelineStep composite_seed_step() const;
  apis::apiextensions::v1::PipelineStep composite_capture_step() const;
  apis::ops::v1alpha1::PipelineStep operation_seed_step() const;
  apis::ops::v1alpha1::PipelineStep operation_capture_step() const;

  // The context of the last capture call; absent before one, or when the last
  // one carried no context.
  std::optional<proto::protobuf::Struct> captured() const;

  // Stops the server: no new calls, calls in progress get
  // kGracefulStopTimeout to finish and are then ended. Later calls return at
  // once. Safe from any thread.
  void stop();

 private:
  Handle() = default;
  std::string target_;
  std::unique_ptr<Server> srv_;
  json::Value seed_input_;
  json::Value capture_input_;
};

}  // namespace velmora::render::contextfn
