/*
 * Turns render messages into bytes and back. A request is first encoded, and a response first
 * decoded, by the wire functions linked in here; when these decline, and for the other
 * conversions, the call goes to a Codec obtained from a shared library. load() opens that library
 * at the first need, and its outcome, good or bad, is shared by the calls that follow.
 */
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/dl/dl.h"
#include "proto/codec/codec.h"
#include "proto/codec/wire.h"

namespace velmora::proto::codec {
namespace {

constexpr const char kLibrary[] = "libvelmora_protocols.so";

struct Loaded {
  const Codec* codec = nullptr;
  std::string failure;
};

// The program's own directory is tried before the built-in one. A library that cannot be opened
// passes the search on to the next path; one that opens but does not fit ends it.
Loaded open_library() {
  std::vector<std::string> candidates;
  if (std::string dir = dl::program_dir(); !dir.empty()) candidates.push_back(dir + "/" + kLibrary);
  candidates.push_back(std::string(VELMORA_PROTOCOLS_DIR) + "/" + kLibrary);
  std::string first_failure;
  for (const std::string& path : candidates) {
    // RTLD_NOW makes an unresolved symbol fail here, where the next path can still be tried, and
    // not at a later call.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      if (first_failure.empty()) first_failure = why ? why : "cannot open " + path;
      continue;
    }
    EntryPoint entry = nullptr;
    if (!dl::bind(lib, kEntryPoint, entry)) {
      return {nullptr, std::string(path) + " has no entry point " + kEntryPoint};
    }
    const Codec* codec = entry(kVersion);
    if (!codec) return {nullptr, path + " was built for another version of velmora"};
    return {codec, {}};
  }
  return {nullptr, first_failure};
}

template <class T, class F>
Result<T> with_codec(F&& f) {
  auto codec = load();
  if (!codec) return std::unexpected(std::move(codec).error());
  return f(**codec);
}

}  // namespace

Result<const Codec*> load() {
  static Loaded loaded;
  static std::once_flag once;
  // A failure is kept as well: later calls return the same error without searching again.
  std::call_once(once, [] { loaded = open_library(); });
  if (!loaded.codec) {
    return fail(Code::kUnavailable, std::string("loading ") + kLibrary + ": " + loaded.failure);
  }
  return loaded.codec;
}

Result<std::string> marshal(const render::v1alpha1::RenderRequest& request) {
  // An empty optional is not yet an error: the library then encodes the request or reports what is
  // wrong with it.
  if (auto bytes = wire::encode_request(request)) return std::move(*bytes);
  return with_codec<std::string>([&](const Codec& c) { return c.marshal_request(request); });
}

Result<std::string> marshal(const render::v1alpha1::RenderResponse& response) {
  return with_codec<std::string>([&](const Codec& c) { return c.marshal_response(response); });
}

Result<render::v1alpha1::RenderRequest> unmarshal_request(std::string_view bytes) {
  return with_codec<render::v1alpha1::RenderRequest>(
      [&](const Codec& c) { return c.unmarshal_request(bytes); });
}

Result<render::v1alpha1::RenderResponse> unmarshal_response(std::string_view bytes) {
  if (auto response = wire::decode_response(bytes)) return std::move(*response);
  return with_codec<render::v1alpha1::RenderResponse>(
      [&](const Codec& c) { return c.unmarshal_response(bytes); });
}

Result<fn::v1::ResourceSelector> resource_selector_from_struct(const protobuf::Struct& s) {
  return with_codec<fn::v1::ResourceSelector>(
      [&](const Codec& c) { return c.resource_selector_from_struct(s); });
}

Result<fn::v1::SchemaSelector> schema_selector_from_struct(const protobuf::Struct& s) {
  return with_codec<fn::v1::SchemaSelector>(
      [&](const Codec& c) { return c.schema_selector_from_struct(s); });
}

}  // namespace velmora::proto::codec
