/*
 * Answers the calls that a pipeline's seed and capture steps make. RunFunction reads the mode from
 * the step's input, then either lays the configured values over the request's context and returns
 * the result, or stores the request's context for captured() to hand out. The mutex guards that
 * stored context, since calls may run on other threads than the reader.
 */
#include "internal/render/contextfn/runner.h"

#include <algorithm>
#include <vector>

#include "platform/gofmt/quote.h"
#include "proto/codec/struct_pb.h"
#include "proto/protobuf/struct.h"

namespace velmora::render::contextfn {
namespace {

namespace pb = ::apiextensions::fn::proto::v1;
namespace gp = google::protobuf;

// Matched exactly, unlike the member name: {"MODE":"Seed"} works, {"mode":"seed"} is refused.
constexpr std::string_view kModeSeed = "Seed";
constexpr std::string_view kModeCapture = "Capture";

// Folds ASCII letters only. Giving both ends to std::equal makes texts of different length
// unequal.
bool equal_fold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Has no case for strings, which read_mode accepts before it asks for a name.
const char* kind_name(const gp::Value& v) {
  switch (v.kind_case()) {
    case gp::Value::kNumberValue: return "number";
    case gp::Value::kBoolValue: return "bool";
    case gp::Value::kStructValue: return "object";
    case gp::Value::kListValue: return "array";
    default: return "null";
  }
}

// The step's mode, read from the input's members in key order (the order
// its JSON form lists them): every member named "mode" in any letter case sets
// the mode, the last one winning; a null member leaves it as it was.
grpc::Status read_mode(const pb::RunFunctionRequest& request, std::string& mode) {
  // The mode then stays empty, which RunFunction refuses as unsupported.
  if (!request.has_input()) return grpc::Status::OK;
  std::vector<const std::string*> keys;
  for (const auto& [k, v] : request.input().fields()) keys.push_back(&k);
  // A protobuf map has no defined iteration order, so sorting makes the winner predictable.
  // Capitals sort first: with {"mode":"Seed","Mode":"Capture"}, Mode is read first and mode then
  // sets Seed.
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
  for (const std::string* k : keys) {
    if (!equal_fold(*k, "mode")) continue;
    const gp::Value& v = request.input().fields().at(*k);
    if (v.kind_case() == gp::Value::kStringValue) {
      mode = v.string_value();
    } else if (v.kind_case() != gp::Value::kNullValue && v.kind_case() != gp::Value::KIND_NOT_SET) {
      return {grpc::StatusCode::INVALID_ARGUMENT,
              "cannot unmarshal input: cannot unmarshal " + std::string(kind_name(v)) +
                  " into member " + gofmt::quote(*k) + " of type string"};
    }
  }
  return grpc::Status::OK;
}

// Desired state must be handed back, or what earlier steps produced would be lost from the
// pipeline. The context is left to the caller, so a capture answer has none.
void pass_on(const pb::RunFunctionRequest& request, pb::RunFunctionResponse& response) {
  response.mutable_meta()->set_tag(request.meta().tag());
  if (request.has_desired()) *response.mutable_desired() = request.desired();
}

}  // namespace

grpc::Status ContextRunner::RunFunction(grpc::ServerContext*, const pb::RunFunctionRequest* request,
                                        pb::RunFunctionResponse* response) {
  std::string mode;
  if (auto st = read_mode(*request, mode); !st.ok()) return st;
  if (mode == kModeSeed) {
    // Starts from the request's own context, so keys that are not seeded survive; a seeded key
    // replaces the whole value.
    gp::Struct context;
    if (request->has_context()) context = request->context();
    for (const auto& [key, value] : context_data_) {
      gp::Value v;
      // Protobuf strings must be valid UTF-8, so a bad key is reported here instead of failing
      // when the answer is serialized.
      if (auto k = proto::protobuf::check_utf8(key); !k) {
        return {grpc::StatusCode::INTERNAL, "cannot build context struct: " + k.error().text()};
      }
      if (auto r = proto::codec::to_pb(value, v); !r) {
        return {grpc::StatusCode::INTERNAL, "cannot build context struct: " + r.error().text()};
      }
      (*context.mutable_fields())[key] = std::move(v);
    }
    // The response is filled only once every value has converted, so a failure leaves it
    // untouched.
    pass_on(*request, *response);
    *response->mutable_context() = std::move(context);
    return grpc::Status::OK;
  }
  if (mode == kModeCapture) {
    // Copied before the lock is taken, which then covers only a move. A request without context
    // stores an absent value and so clears an earlier capture.
    std::optional<gp::Struct> copy;
    if (request->has_context()) copy = request->context();
    {
      std::lock_guard lock(mu_);
      captured_ = std::move(copy);
    }
    pass_on(*request, *response);
    return grpc::Status::OK;
  }
  return {grpc::StatusCode::INVALID_ARGUMENT, "unsupported mode " + gofmt::quote(mode)};
}

// Returns a copy made under the lock, so a later capture cannot change what the caller holds.
std::optional<google::protobuf::Struct> ContextRunner::captured() const {
  std::lock_guard lock(mu_);
  return captured_;
}

}  // namespace velmora::render::contextfn
