/*
 * Turns YAML text into a Config record and back, and picks the path of the file. Reading runs from
 * load through unmarshal, which goes from YAML to JSON to the record; writing runs from save
 * through marshal. Changing one setting is separate: setter_for checks key and value first and
 * returns a function for the caller to apply to a record.
 */
#include "internal/config/config.h"

#include <cstdlib>
#include <map>

#include "platform/gofmt/parse_bool.h"
#include "platform/gofmt/quote.h"
#include "platform/json/parse.h"
#include "platform/kube/codec.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/reader.h"

namespace velmora::config {
namespace {

using BoolSetter = void (*)(Config&, bool);

// Both the lookup and the key list in error texts read this table, so a new key goes in here
// alone. std::less<> lets find take a string_view without building a string.
const std::map<std::string, BoolSetter, std::less<>>& settable_keys() {
  static const std::map<std::string, BoolSetter, std::less<>> keys = {
      {"features.enableAlpha", [](Config& c, bool v) { c.features.enable_alpha = v; }},
      {"features.disableBeta", [](Config& c, bool v) { c.features.disable_beta = v; }},
  };
  return keys;
}

}  // namespace

std::string resolve_path(std::string_view flag_value) {
  if (!flag_value.empty()) return std::string(flag_value);
  // A variable set to an empty text counts as unset, here and for the two below.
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
  // Decoded over a version of 0, so that a file without one is told apart.
  Config c{.version = 0};
  if (auto r = kube::decode(*value, c); !r) {
    return wrap(Error::wrap(std::move(r).error(), "while decoding JSON"),
                "error unmarshaling JSON");
  }
  return c;
}

Result<Config> load(const fs::FileSystem& fs, const std::string& path) {
  if (path.empty()) return Config{};
  auto bytes = fs.read_file(path);
  if (!bytes) {
    // Defaults stand in for a missing file only; other read errors are reported, so that an
    // unreadable file is not mistaken for none.
    if (bytes.error().code() == Code::kNotFound) return Config{};
    return wrap(std::move(bytes).error(), "cannot read config file " + path);
  }
  auto c = unmarshal(*bytes);
  if (!c) return wrap(std::move(c).error(), "cannot parse config file " + path);
  // A file that leaves the version out keeps the 0 unmarshal started from and is refused here,
  // just as version 2 would be.
  if (c->version != 1) {
    return fail(Code::kInvalidArgument, "unsupported config version " + std::to_string(c->version));
  }
  return c;
}

Result<std::string> marshal(const Config& config) { return yaml::emit(kube::encode(config)); }

Result<void> save(fs::FileSystem& fs, const std::string& path, Config& config) {
  if (path.empty()) return fail(Code::kInvalidArgument, "cannot save config: empty path");
  // Changes the caller's record before anything is written, so it stays 1 even when a later step
  // fails.
  if (config.version == 0) config.version = 1;
  auto text = marshal(config);
  if (!text) return wrap(std::move(text).error(), "cannot marshal config");
  // The directories made for the file go again when it cannot be written.
  auto made = fs::make_missing_dirs(fs, fs::dir(path), 0755);
  if (!made) {
    return wrap(std::move(made).error(), "cannot create config directory " + fs::dir(path));
  }
  if (auto r = fs.write_file_atomic(path, *text, 0600); !r) {
    return wrap(std::move(r).error(), "cannot write config file " + path);
  }
  // Must come after the write: the returns above leave without it, and the new directories are
  // then removed.
  made->keep();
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
  // Captures the function pointer and the parsed bool by value, so the setter does not depend on
  // the key or value text.
  return Setter([set = it->second, v = *b](Config& c) { set(c, v); });
}

}  // namespace velmora::config
