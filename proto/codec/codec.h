#pragma once

// The protocol library: the binary encoding of the render wire protocol and
// the JSON mapping of the function protocol's selectors, over the code that
// protoc generates from the .proto files. The library links the protobuf
// runtime and the shared libraries it needs, so the tool itself does not link
// it: load() opens it with dlopen on first use, and a command that never
// renders never pays for it at start-up.
//
// The library is built with the tool (libvelmora_protocols.so beside the
// `velmora` binary) and shares its types: the values handed across are the
// plain records of proto/render/v1alpha1, proto/fn/v1 and proto/protobuf.

#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "proto/fn/v1/requirements.h"
#include "proto/protobuf/struct.h"
#include "proto/render/v1alpha1/render.h"

namespace velmora::proto::codec {

// What the library offers; one instance per process, safe to use from any
// thread. Failures have code kInvalidArgument.
class Codec {
 public:
  // The binary encoding: map entries (Struct members) in key order, so equal
  // messages always give equal bytes. A Struct member that a Struct cannot
  // hold (a text or key that is not valid UTF-8) fails with
  // "invalid UTF-8 in string: %q".
  virtual Result<std::string> marshal_request(
      const render::v1alpha1::RenderRequest& request) const = 0;
  virtual Result<std::string> marshal_response(
      const render::v1alpha1::RenderResponse& response) const = 0;

  // Decodes one whole message; unknown fields are skipped. Bytes that are not
  // such a message fail with "cannot parse invalid wire-format data" or the
  // decoder's reason (for example a text that is not valid UTF-8).
  virtual Result<render::v1alpha1::RenderRequest> unmarshal_request(
      std::string_view bytes) const = 0;
  virtual Result<render::v1alpha1::RenderResponse> unmarshal_response(
      std::string_view bytes) const = 0;

  // A selector from the JSON form of a Struct, by the protobuf JSON mapping:
  // members are matched by JSON name or field name, and a member the message
  // does not define, a value of the wrong kind or two members of one oneof
  // fail. The Struct is first written as JSON, members in key order ("cannot
  // marshal struct to json: <why>" when it cannot be, for a NaN say), then read
  // into the message ("cannot unmarshal message from json: <why>").
  virtual Result<fn::v1::ResourceSelector> resource_selector_from_struct(
      const protobuf::Struct& s) const = 0;
  virtual Result<fn::v1::SchemaSelector> schema_selector_from_struct(
      const protobuf::Struct& s) const = 0;

 protected:
  ~Codec() = default;
};

// The library's codec, opened on the first call: libvelmora_protocols.so from
// the directory of the running program, else from the directory the build put
// it in. A library that cannot be opened fails with kUnavailable and
// "loading libvelmora_protocols.so: <why>", and every later call fails the
// same way. Thread-safe.
Result<const Codec*> load();

// The same operations through load(). A request is written and a response
// read by the tool's own codec (wire.h) where it can, with the same result,
// and the library is then not opened.
Result<std::string> marshal(const render::v1alpha1::RenderRequest& request);
Result<std::string> marshal(const render::v1alpha1::RenderResponse& response);
Result<render::v1alpha1::RenderRequest> unmarshal_request(std::string_view bytes);
Result<render::v1alpha1::RenderResponse> unmarshal_response(std::string_view bytes);
Result<fn::v1::ResourceSelector> resource_selector_from_struct(const protobuf::Struct& s);
Result<fn::v1::SchemaSelector> schema_selector_from_struct(const protobuf::Struct& s);

// The library's entry point: the codec when `version` is the version the
// library was built with, else null.
inline constexpr int kVersion = 1;
inline constexpr const char kEntryPoint[] = "velmora_protocols_codec";
using EntryPoint = const Codec* (*)(int version);

}  // namespace velmora::proto::codec
