#include "internal/config/config.h"

#include <cstdlib>
#include <map>
#include <strings.h>

#include "platform/gofmt/parse_bool.h"
#include "platform/gofmt/quote.h"
#include "platform/json/parse.h"
#include "platform/json/type_error.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/reader.h"

namespace velmora::config {
namespace {

using BoolSetter = void (*)(Config&, bool);

const std::map<std::string, BoolSetter, std::less<>>& settable_keys() {
  static const std::map<std::string, BoolSetter, std::less<>> keys = {
      {"features.enableAlpha", [](Config& c, bool v) { c.features.enable_alpha = v; }},
      {"features.disableBeta", [](Config& c, bool v) { c.features.disable_beta = v; }},
  };
  return keys;
}

// The member of `o` for `key` as Go's decoder picks it: an exact match, else the
// first key equal to it but for letter case.
const json::Value* member(const json::Object& o, std::string_view key) {
  if (const json::Value* v = o.find(key)) return v;
  for (const auto& [k, v] : o) {
    if (k.size() == key.size() && ::strncasecmp(k.data(), key.data(), k.size()) == 0) return &v;
  }
  return nullptr;
}

Result<void> decode_bool(const json::Value* v, bool& out, std::string_view field) {
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) {
    return std::unexpected(json::unmarshal_type_error(json::kind_word(*v), "bool", "Features",
                                                      "features." + std::string(field)));
  }
  out = v->as_bool();
  return {};
}

Result<Config> decode(const json::Value& v) {
  Config c;
  c.version = 0;
  if (v.is_null()) return c;
  if (!v.is_object()) {
    return std::unexpected(json::unmarshal_type_error(json::kind_word(v), "config.Config"));
  }
  const json::Object& o = v.as_object();
  if (const json::Value* ver = member(o, "version"); ver && !ver->is_null()) {
    if (!ver->is_int()) {
      std::string what = ver->is_number() ? json::number_word(*ver) : std::string(json::kind_word(*ver));
      return std::unexpected(json::unmarshal_type_error(what, "int", "Config", "version"));
    }
    c.version = ver->as_int();
  }
  if (const json::Value* f = member(o, "features"); f && !f->is_null()) {
    if (!f->is_object()) {
      return std::unexpected(
          json::unmarshal_type_error(json::kind_word(*f), "config.Features", "Config", "features"));
    }
    const json::Object& fo = f->as_object();
    if (auto r = decode_bool(member(fo, "enableAlpha"), c.features.enable_alpha, "enableAlpha"); !r) {
      return std::unexpected(std::move(r).error());
    }
    if (auto r = decode_bool(member(fo, "disableBeta"), c.features.disable_beta, "disableBeta"); !r) {
      return std::unexpected(std::move(r).error());
    }
  }
  return c;
}

json::Value to_value(const Config& c) {
  json::Object o;
  o.append("version", c.version);
  if (c.features.enable_alpha || c.features.disable_beta) {
    json::Object f;
    if (c.features.enable_alpha) f.append("enableAlpha", true);
    if (c.features.disable_beta) f.append("disableBeta", true);
    o.append("features", std::move(f));
  }
  return o;
}

}  // namespace

std::string resolve_path(std::string_view flag_value) {
  if (!flag_value.empty()) return std::string(flag_value);
  if (const char* env = std::getenv("VELMORA_CONFIG"); env && *env) return env;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    return std::string(xdg) + "/velmora/config.yaml";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/.config/velmora/config.yaml";
  }
  return {};
}

Result<Config> unmarshal(std::string_view yaml_text) {
  auto json_text = yaml::to_json(yaml_text);
  if (!json_text) return wrap(std::move(json_text).error(), "error converting YAML to JSON");
  auto value = json::parse(*json_text);
  if (!value) {
    return wrap(Error::wrap(std::move(value).error(), "while decoding JSON"),
                "error unmarshaling JSON");
  }
  auto c = decode(*value);
  if (!c) {
    return wrap(Error::wrap(std::move(c).error(), "while decoding JSON"), "error unmarshaling JSON");
  }
  return c;
}

Result<Config> load(const fs::FileSystem& fs, const std::string& path) {
  if (path.empty()) return Config{};
  auto bytes = fs.read_file(path);
  if (!bytes) {
    if (bytes.error().code() == Code::kNotFound) return Config{};
    return wrap(std::move(bytes).error(), "cannot read config file " + path);
  }
  auto c = unmarshal(*bytes);
  if (!c) return wrap(std::move(c).error(), "cannot parse config file " + path);
  if (c->version != 1) {
    return fail(Code::kInvalidArgument, "unsupported config version " + std::to_string(c->version));
  }
  return c;
}

Result<std::string> marshal(const Config& config) { return yaml::emit(to_value(config)); }

Result<void> save(fs::FileSystem& fs, const std::string& path, Config& config) {
  if (path.empty()) return fail(Code::kInvalidArgument, "cannot save config: empty path");
  if (config.version == 0) config.version = 1;
  auto text = marshal(config);
  if (!text) return wrap(std::move(text).error(), "cannot marshal config");
  std::string directory = fs::dir(path);
  if (!directory.empty() && directory != ".") {
    if (auto r = fs.mkdir_all(directory, 0755); !r) {
      return wrap(std::move(r).error(), "cannot create config directory " + directory);
    }
  }
  if (auto r = fs.write_file_atomic(path, *text, 0600); !r) {
    return wrap(std::move(r).error(), "cannot write config file " + path);
  }
  return {};
}

std::string known_keys_list() {
  std::string out;
  for (const auto& [key, setter] : settable_keys()) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

Result<Setter> setter_for(std::string_view key, std::string_view value) {
  auto it = settable_keys().find(key);
  if (it == settable_keys().end()) {
    return fail(Code::kInvalidArgument, "unknown config key " + gofmt::quote(key) +
                                            " (supported: " + known_keys_list() + ")");
  }
  auto b = gofmt::parse_bool(value);
  if (!b) {
    return wrap(std::move(b).error(),
                "invalid bool value " + gofmt::quote(value) + " for key " + std::string(key));
  }
  return Setter([set = it->second, v = *b](Config& c) { set(c, v); });
}

}  // namespace velmora::config
