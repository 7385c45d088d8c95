#pragma once

// The per-user configuration file: its record, where it lives, and reading and
// writing it. The file is YAML; it is read by converting it to JSON and
// decoding that by the record's keys (unknown keys are ignored, a key that
// differs only in letter case matches), and written as the record's JSON
// converted to YAML (sorted keys, two-blank indent).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/kube/field.h"

namespace velmora::config {

struct Features {
  bool enable_alpha = false;  // written only when true
  bool disable_beta = false;  // written only when true

  template <class V>
  static void fields(V& v) {
    v("enableAlpha", &Features::enable_alpha, kube::kOmitEmpty);
    v("disableBeta", &Features::disable_beta, kube::kOmitEmpty);
  }
};

struct Config {
  kube::Int version = 1;  // always written; only 1 is accepted
  Features features;      // left out when both switches are off

  template <class V>
  static void fields(V& v) {
    v("version", &Config::version);
    v("features", &Config::features, kube::kOmitZero);
  }
};

// The resolved configuration path, bound for injection; empty when none could be
// determined.
struct ConfigPath {
  std::string path;
};

// The flag's value when not empty, else $VELMORA_CONFIG when not empty, else
// $XDG_CONFIG_HOME/velmora/config.yaml, else ~/.config/velmora/config.yaml, else "".
std::string resolve_path(std::string_view flag_value);

// Reads the file at `path`. An empty path or a missing file gives the defaults.
// Failures: "cannot read config file %s: ...", "cannot parse config file %s: ...",
// "unsupported config version %d".
Result<Config> load(const fs::FileSystem& fs, const std::string& path);

// Writes `config` to `path` (creating missing directories 0755, a new file 0600,
// an existing file keeping its bits), replacing the file whole; a failed write
// leaves the old file, and takes away the directories it made. A version of 0
// becomes 1, in `config` too.
Result<void> save(fs::FileSystem& fs, const std::string& path, Config& config);

// The YAML text of the record, as save writes it.
Result<std::string> marshal(const Config& config);

// Decodes the record from YAML text, with the texts of the YAML and JSON layers
// ("error converting YAML to JSON: ...", "error unmarshaling JSON: while decoding
// JSON: ...").
Result<Config> unmarshal(std::string_view yaml);

// The keys `config set` accepts, sorted and joined with ", ".
std::string known_keys_list();

// What `config set KEY VALUE` does to a record: checks the key and the boolean
// text `value` (Go's boolean words) before anything is read.
// Failures: "unknown config key %q (supported: %s)", "invalid bool value %q for key %s: ...".
using Setter = std::function<void(Config&)>;
Result<Setter> setter_for(std::string_view key, std::string_view value);

}  // namespace velmora::config
