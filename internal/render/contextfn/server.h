#pragma once

// The context function's gRPC server, as the protocol library
// (libvelmora_protocols.so) offers it to the tool. The library links the gRPC
// runtime, which the tool does not: the tool opens it (contextfn.h) only for a
// render that seeds or captures context.
// Values cross the boundary as plain records of the value model.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "proto/protobuf/struct.h"

namespace velmora::render::contextfn {

// A serving context function.
class Server {
 public:
  virtual ~Server() = default;
  // The TCP port it listens on.
  virtual int port() const = 0;
  // The context of the last capture call; absent before one, or when the last
  // carried none.
  virtual std::optional<proto::protobuf::Struct> captured() const = 0;
  // Stops taking calls, lets calls in progress finish for up to `grace`, then
  // ends what is left and closes every connection. Returns when the server is
  // down; a second call returns at once.
  virtual void stop(std::chrono::milliseconds grace) = 0;
};

class Library {
 public:
  // Listens on `host` at a port the system picks and serves the function
  // protocol with plain-text transport: a seed step sets each entry of
  // `context_data` as a top-level key of the context it passes on, a capture
  // step keeps the context it is given. Fails when the address cannot be
  // listened on.
  virtual Result<std::unique_ptr<Server>> start(
      const std::string& host, const std::map<std::string, json::Value>& context_data) const = 0;

 protected:
  ~Library() = default;
};

// The library's entry point: the Library when `version` is the one it was
// built with, else null.
inline constexpr int kVersion = 1;
inline constexpr const char kEntryPoint[] = "velmora_contextfn_library";
inline constexpr const char kLibraryName[] = "libvelmora_protocols.so";
using EntryPoint = const Library* (*)(int version);

}  // namespace velmora::render::contextfn
