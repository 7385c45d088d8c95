// The protocol library's side of codec.h, built into libvelmora_protocols.so.

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>

#include <climits>
#include <string>

#include "platform/json/encode.h"
#include "proto/codec/codec.h"
#include "proto/codec/render_pb.h"
#include "proto/codec/struct_pb.h"
#include "proto/fn/v1/run_function.pb.h"

namespace velmora::proto::codec {
namespace {

namespace gp = google::protobuf;
namespace fnpb = ::apiextensions::fn::proto::v1;
namespace rv = render::v1alpha1;

// The decoder's nesting limit, in messages. Every level of a JSON value inside
// a Struct costs two or three messages, and the default of 100 would refuse
// ordinary objects; this is the limit the protocol's peers apply.
constexpr int kRecursionLimit = 10000;

// The library reports a refused text (invalid UTF-8) through its log rather
// than its result: the handler keeps the last message of this thread as the
// reason of the failure, and nothing reaches standard error.
thread_local std::string last_log;

void keep_log(gp::LogLevel, const char*, int, const std::string& message) {
  last_log = message;
  while (!last_log.empty() && last_log.back() == ' ') last_log.pop_back();
}

template <class Message, class Record>
Result<std::string> encode(const Record& record) {
  gp::Arena arena;
  auto* message = gp::Arena::CreateMessage<Message>(&arena);
  if (auto r = to_pb(record, *message); !r) return std::unexpected(std::move(r).error());
  std::string out;
  bool ok = false;
  {
    gp::io::StringOutputStream stream(&out);
    gp::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    ok = message->SerializeToCodedStream(&coded);
  }
  if (!ok) return fail(Code::kInvalidArgument, "cannot serialize message");
  return out;
}

template <class Message, class Convert>
auto decode(std::string_view bytes, Convert convert)
    -> Result<decltype(convert(std::declval<const Message&>()))> {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail(Code::kInvalidArgument, "message too large");
  }
  gp::Arena arena;
  auto* message = gp::Arena::CreateMessage<Message>(&arena);
  gp::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                              static_cast<int>(bytes.size()));
  in.SetRecursionLimit(kRecursionLimit);
  last_log.clear();
  if (!message->ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return fail(Code::kInvalidArgument,
                last_log.empty() ? "cannot parse invalid wire-format data" : last_log);
  }
  return convert(*message);
}

// The runtime's reasons name the field after a colon, and the colon comes
// first when there is no field name to give.
std::string reason(const gp::util::Status& status) {
  std::string r = status.message().as_string();
  if (r.starts_with(": ")) r.erase(0, 2);
  return r;
}

// The Struct written in the JSON mapping and read back into `message`. The
// text is ours, with members in key order: the runtime's writer would follow
// its map's order, which changes from run to run, and with it which of two
// bad members an error names.
Result<void> message_from_struct(const protobuf::Struct& s, gp::Message& message) {
  auto json = json::encode(json::Value(s.fields), {.sort_keys = true, .escape_html = false});
  if (!json) return wrap(std::move(json).error(), "cannot marshal struct to json");
  if (auto st = gp::util::JsonStringToMessage(*json, &message); !st.ok()) {
    return fail(Code::kInvalidArgument, "cannot unmarshal message from json: " + reason(st));
  }
  return {};
}

class Library final : public Codec {
 public:
  Library() { gp::SetLogHandler(&keep_log); }

  Result<std::string> marshal_request(const rv::RenderRequest& request) const override {
    return encode<::velmora::render::v1alpha1::RenderRequest>(request);
  }
  Result<std::string> marshal_response(const rv::RenderResponse& response) const override {
    return encode<::velmora::render::v1alpha1::RenderResponse>(response);
  }
  Result<rv::RenderRequest> unmarshal_request(std::string_view bytes) const override {
    return decode<::velmora::render::v1alpha1::RenderRequest>(
        bytes, [](const auto& m) { return from_pb(m); });
  }
  Result<rv::RenderResponse> unmarshal_response(std::string_view bytes) const override {
    return decode<::velmora::render::v1alpha1::RenderResponse>(
        bytes, [](const auto& m) { return from_pb(m); });
  }

  Result<fn::v1::ResourceSelector> resource_selector_from_struct(
      const protobuf::Struct& s) const override {
    fnpb::ResourceSelector m;
    if (auto r = message_from_struct(s, m); !r) return std::unexpected(std::move(r).error());
    fn::v1::ResourceSelector out{.api_version = m.api_version(), .kind = m.kind()};
    switch (m.match_case()) {
      case fnpb::ResourceSelector::kMatchName:
        out.match = m.match_name();
        break;
      case fnpb::ResourceSelector::kMatchLabels: {
        fn::v1::MatchLabels labels;
        for (const auto& [k, v] : m.match_labels().labels()) labels.labels.emplace(k, v);
        out.match = std::move(labels);
        break;
      }
      case fnpb::ResourceSelector::MATCH_NOT_SET:
        break;
    }
    if (m.has_namespace_()) out.namespace_ = m.namespace_();
    return out;
  }

  Result<fn::v1::SchemaSelector> schema_selector_from_struct(
      const protobuf::Struct& s) const override {
    fnpb::SchemaSelector m;
    if (auto r = message_from_struct(s, m); !r) return std::unexpected(std::move(r).error());
    return fn::v1::SchemaSelector{m.api_version(), m.kind()};
  }
};

}  // namespace
}  // namespace velmora::proto::codec

extern "C" __attribute__((visibility("default"))) const velmora::proto::codec::Codec*
velmora_protocols_codec(int version) {
  if (version != velmora::proto::codec::kVersion) return nullptr;
  static const velmora::proto::codec::Library library;
  return &library;
}
