/*
 * Loads a YAML document and moves a Composition's environment settings into a new first pipeline
 * step. Text from read_input can go to decode_object, and the object that yields to
 * convert_to_function_envelope, though each can be called alone. Failures travel back as Result
 * values, and the conversion edits its own copy, so the caller's object stays as it was.
 */
#include "internal/convert/convert.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/cli/record.h"
#include "platform/json/encode.h"
#include "platform/json/type_error.h"
#include "platform/kube/codec.h"
#include "platform/kube/gvk.h"
#include "platform/yaml/reader.h"

namespace velmora::internal::convert {
namespace {

constexpr std::string_view kGroup = "apiextensions.velmora.io";
constexpr std::string_view kKind = "Composition";

// Follows the keys one level at a time and gives null at the first one missing, so {"spec",
// "mode"} needs one check whether spec or mode is absent. The pointer refers into `v` and must not
// outlive it.
const json::Value* field(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (std::string_view key : path) {
    at = at->find(key);
    if (!at) return nullptr;
  }
  return at;
}

// A missing key and a value that is not a string both come back as "", so `kind: 1` is handled
// like no kind at all.
std::string text(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string();
}

// The process's standard input, read as it comes; never closed.
class StdinReader final : public io::Reader {
 public:
  Result<std::size_t> read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // A read interrupted by a signal sets EINTR and is tried again; other errors end the read.
      if (errno != EINTR) return fail(std::string("read /dev/stdin: ") + std::strerror(errno));
    }
  }
};

}  // namespace

std::string input_path(const std::string& path) {
  return path == "-" || path.empty() ? path : cli::expand_path(path);
}

Result<std::string> read_input(const fs::FileSystem& fs, const std::string& path) {
  StdinReader in;
  return read_input(fs, path, in);
}

Result<std::string> read_input(const fs::FileSystem& fs, const std::string& path,
                               io::Reader& standard_input) {
  Result<std::string> data = std::string();
  if (path == "-") {
    std::array<char, 32 * 1024> buf{};
    for (;;) {
      auto n = standard_input.read(buf);
      if (!n) {
        // The error replaces what was gathered so far, so a stream that breaks midway yields no
        // partial text.
        data = std::unexpected(std::move(n).error());
        break;
      }
      if (*n == 0) break;
      data->append(buf.data(), *n);
    }
  } else {
    data = fs.read_file(path);
  }
  if (!data) return wrap(std::move(data).error(), "Unable to read inputFile");
  return data;
}

Result<json::Value> decode_object(const std::string& data) {
  auto v = yaml::parse(data);
  if (!v) return std::unexpected(kube::codec::yaml_syntax_error(std::move(v).error()));
  // This comes before the kind check, so empty input passes while a written-out `{}` fails there
  // for lacking a kind.
  if (v->is_null()) return json::Value(json::Object{});
  if (!v->is_object()) {
    return std::unexpected(kube::codec::yaml_decode_error(
        json::unmarshal_type_error(json::kind_word(*v), "map[string]interface {}")));
  }
  if (text(*v, "kind").empty()) {
    auto encoded = json::encode(*v);
    return std::unexpected(kube::codec::yaml_decode_error(
        Error(errors::Code::kInvalidArgument,
              "Object 'Kind' is missing in '" + (encoded ? *encoded : "") + "'")));
  }
  return v;
}

Result<std::optional<json::Value>> convert_to_function_envelope(const json::Value* composition,
                                                                const std::string& function_ref) {
  if (!composition) return fail("input is nil");
  const auto gvk = kube::from_api_version_and_kind(text(*composition, "apiVersion"),
                                                   text(*composition, "kind"));
  // Tested before the group, so `{}` is reported as empty rather than as a wrong group. The
  // version is not compared.
  if (gvk.empty()) return fail("GroupVersionKind is empty");
  if (gvk.group != kGroup) return fail("GroupVersionKind Group is not " + std::string(kGroup));
  if (gvk.kind != kKind) return fail("GroupVersionKind Kind is not " + std::string(kKind));

  const json::Value* mode = field(*composition, {"spec", "mode"});
  // A Composition with no mode, or one that is not a string, is refused just like one in Resources
  // mode.
  if (!mode || !mode->is_string() || mode->as_string() != "Pipeline") {
    return fail("Composition is using Resources mode, run pipeline-composition command instead");
  }

  json::Object input_spec;
  const json::Value* default_data = field(*composition, {"spec", "environment", "defaultData"});
  if (default_data) input_spec["defaultData"] = *default_data;
  const json::Value* configs = field(*composition, {"spec", "environment", "environmentConfigs"});
  if (configs) input_spec["environmentConfigs"] = *configs;
  const json::Value* resolution =
      field(*composition, {"spec", "environment", "policy", "resolution"});
  if (resolution && resolution->is_string()) {
    input_spec["policy"] = json::Value(json::Object{{"resolution", *resolution}});
  } else {
    // Clearing the pointer makes a resolution that is not a string, such as 1, count as absent in
    // the test below.
    resolution = nullptr;
  }
  // Returns before the pipeline is looked at, so a Composition with nothing to move succeeds even
  // without one.
  if (!default_data && !configs && !resolution) return std::optional<json::Value>();

  json::Value out = *composition;
  // The mode found above lies under spec, so this lookup cannot come back null.
  json::Object& spec = out.as_object().find("spec")->as_object();
  spec.erase("environment");

  // Looked up after the erase, so removing environment cannot leave this pointer stale.
  json::Value* pipeline = spec.find("pipeline");
  if (!pipeline || !pipeline->is_array()) {
    return fail(std::string("failed to get pipeline: ") +
                (pipeline ? ".spec.pipeline accessor error: value is not a list of maps"
                          : ".spec.pipeline: no such field"));
  }
  for (const json::Value& step : pipeline->as_array()) {
    if (!step.is_object()) {
      return fail(
          "failed to get pipeline: .spec.pipeline accessor error: value is not a list of maps");
    }
  }

  json::Object input{{"apiVersion", json::Value("environmentconfigs.fn.velmora.io/v1beta1")},
                     {"kind", json::Value("Input")}};
  if (!input_spec.empty()) input["spec"] = json::Value(std::move(input_spec));
  json::Object step{
      {"step", json::Value("environment-configs")},
      {"functionRef",
       json::Value(json::Object{
           {"name", json::Value(function_ref.empty() ? std::string("function-envelope")
                                                     : function_ref)}})},
      {"input", json::Value(std::move(input))}};
  json::Array steps;
  // Room for the new step plus the existing ones: two steps reserve three places.
  steps.reserve(pipeline->as_array().size() + 1);
  steps.emplace_back(std::move(step));
  for (json::Value& s : pipeline->as_array()) steps.push_back(std::move(s));
  *pipeline = json::Value(std::move(steps));
  return std::optional<json::Value>(std::move(out));
}

}  // namespace velmora::internal::convert
