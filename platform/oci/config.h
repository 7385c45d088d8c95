/*
 * Maps image configuration JSON to plain structs and back. The records list their members in a
 * static fields template, which gives a visitor the JSON name, the member pointer and, for some,
 * kOmitEmpty; Time instead converts itself through read_json and to_json. ConfigFile is the root
 * that holds the others, with parse and to_string as its text form. A member added to a struct
 * also needs a line in fields, or visitors do not see it although == compares it.
 */
#pragma once

// The image configuration file (the Docker and OCI image configuration JSON),
// with members in the order Go's image libraries declare them. Members this
// record does not know are dropped when it is written back, as they are by
// every tool that rewrites a configuration through typed records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/field.h"
#include "platform/oci/digest.h"

namespace velmora::oci {

// A time as the configuration writes it: the RFC 3339 text is kept as read;
// unset it is Go's zero time.
struct Time {
  static constexpr std::string_view kGoName = "v1.Time";
  static constexpr json::Kind kReadsFrom = json::Kind::kString;
  static constexpr std::string_view kReadsAs = "string";
  static constexpr std::string_view kZero = "0001-01-01T00:00:00Z";
  std::string text{kZero};

  // The text is taken without parsing it as a date, so fractions and offsets survive a rewrite
  // exactly. A value that is not a string leaves the text as it was.
  Result<void> read_json(const json::Value& v) {
    if (v.is_string()) text = v.as_string();
    return {};
  }
  json::Value to_json() const { return text; }
  // Compares texts, not instants: 2023-11-14T22:13:20Z and 2023-11-14T22:13:20.0Z differ.
  friend bool operator==(const Time&, const Time&) = default;
};

// The durations are whole nanoseconds, as in Go's time.Duration, so 30 seconds is 30000000000.
// Zero is also the default, so a member that was absent cannot be told from one given as 0.
struct HealthConfig {
  static constexpr std::string_view kGoName = "v1.HealthConfig";
  kube::List<std::string> test;
  std::int64_t interval = 0;  // nanoseconds
  std::int64_t timeout = 0;
  std::int64_t start_period = 0;
  // A count, not a duration like the members above.
  std::int64_t retries = 0;

  template <class V>
  static void fields(V& v) {
    v("Test", &HealthConfig::test, kube::kOmitEmpty);
    v("Interval", &HealthConfig::interval, kube::kOmitEmpty);
    v("Timeout", &HealthConfig::timeout, kube::kOmitEmpty);
    v("StartPeriod", &HealthConfig::start_period, kube::kOmitEmpty);
    v("Retries", &HealthConfig::retries, kube::kOmitEmpty);
  }
  friend bool operator==(const HealthConfig&, const HealthConfig&) = default;
};

// The container configuration inside the image configuration.
struct ContainerConfig {
  static constexpr std::string_view kGoName = "v1.Config";
  bool attach_stderr = false;
  bool attach_stdin = false;
  bool attach_stdout = false;
  kube::List<std::string> cmd;
  // Optional, so that having no health check differs from having one whose members are all empty.
  std::optional<HealthConfig> healthcheck;
  std::string domainname;
  // Kept apart from cmd because the two are joined at run time, entrypoint first: /bin/app with
  // the cmd --help runs as /bin/app --help.
  kube::List<std::string> entrypoint;
  // KEY=value texts in a list rather than a map, which keeps their order.
  kube::List<std::string> env;
  std::string hostname;
  std::string image;
  kube::Map<std::string> labels;
  kube::List<std::string> on_build;
  bool open_stdin = false;
  bool stdin_once = false;
  bool tty = false;
  std::string user;
  // Used as a set: the paths are the keys, and by convention each value is an empty object.
  kube::Map<json::Value> volumes;
  std::string working_dir;
  // A set like volumes, with keys such as 8080/tcp.
  kube::Map<json::Value> exposed_ports;
  bool args_escaped = false;
  bool network_disabled = false;
  std::string mac_address;
  std::string stop_signal;
  kube::List<std::string> shell;

  template <class V>
  static void fields(V& v) {
    using C = ContainerConfig;
    // Visitors see the members in the order of these calls, not of the declarations. An image is
    // identified by the digest of its configuration bytes, so moving a line can change the
    // identity of a rewritten image.
    v("AttachStderr", &C::attach_stderr, kube::kOmitEmpty);
    v("AttachStdin", &C::attach_stdin, kube::kOmitEmpty);
    v("AttachStdout", &C::attach_stdout, kube::kOmitEmpty);
    v("Cmd", &C::cmd, kube::kOmitEmpty);
    v("Healthcheck", &C::healthcheck, kube::kOmitEmpty);
    v("Domainname", &C::domainname, kube::kOmitEmpty);
    v("Entrypoint", &C::entrypoint, kube::kOmitEmpty);
    v("Env", &C::env, kube::kOmitEmpty);
    v("Hostname", &C::hostname, kube::kOmitEmpty);
    v("Image", &C::image, kube::kOmitEmpty);
    v("Labels", &C::labels, kube::kOmitEmpty);
    v("OnBuild", &C::on_build, kube::kOmitEmpty);
    v("OpenStdin", &C::open_stdin, kube::kOmitEmpty);
    v("StdinOnce", &C::stdin_once, kube::kOmitEmpty);
    v("Tty", &C::tty, kube::kOmitEmpty);
    v("User", &C::user, kube::kOmitEmpty);
    v("Volumes", &C::volumes, kube::kOmitEmpty);
    v("WorkingDir", &C::working_dir, kube::kOmitEmpty);
    v("ExposedPorts", &C::exposed_ports, kube::kOmitEmpty);
    v("ArgsEscaped", &C::args_escaped, kube::kOmitEmpty);
    v("NetworkDisabled", &C::network_disabled, kube::kOmitEmpty);
    v("MacAddress", &C::mac_address, kube::kOmitEmpty);
    v("StopSignal", &C::stop_signal, kube::kOmitEmpty);
    v("Shell", &C::shell, kube::kOmitEmpty);
  }
  friend bool operator==(const ContainerConfig&, const ContainerConfig&) = default;
};

struct History {
  static constexpr std::string_view kGoName = "v1.History";
  std::string author;
  Time created;
  std::string created_by;
  std::string comment;
  // True for a step that added no layer. The other entries match RootFS::diff_ids in order, so 5
  // entries with 2 empty ones go with 3 diff_ids. These structs do not enforce it: code that adds
  // a layer must update both lists.
  bool empty_layer = false;

  template <class V>
  static void fields(V& v) {
    v("author", &History::author, kube::kOmitEmpty);
    // Has no kOmitEmpty, so an unset time is still passed on, as the zero text.
    v("created", &History::created);
    v("created_by", &History::created_by, kube::kOmitEmpty);
    v("comment", &History::comment, kube::kOmitEmpty);
    v("empty_layer", &History::empty_layer, kube::kOmitEmpty);
  }
  friend bool operator==(const History&, const History&) = default;
};

struct RootFS {
  static constexpr std::string_view kGoName = "v1.RootFS";
  std::string type = "layers";
  // Digests of the uncompressed layers, base layer first. They differ from the digests of the
  // compressed blobs that a manifest lists.
  kube::List<Digest> diff_ids;

  template <class V>
  static void fields(V& v) {
    v("type", &RootFS::type);
    v("diff_ids", &RootFS::diff_ids);
  }
  friend bool operator==(const RootFS&, const RootFS&) = default;
};

struct ConfigFile {
  static constexpr std::string_view kGoName = "v1.ConfigFile";
  std::string architecture;
  std::string author;
  std::string container;
  Time created;
  std::string docker_version;
  kube::List<History> history;
  std::string os;
  RootFS rootfs;
  ContainerConfig config;
  std::string os_version;
  std::string variant;
  kube::List<std::string> os_features;

  template <class V>
  static void fields(V& v) {
    using C = ConfigFile;
    // This member, created, os, rootfs and config go without kOmitEmpty, so they are not left out
    // for being empty.
    v("architecture", &C::architecture);
    v("author", &C::author, kube::kOmitEmpty);
    v("container", &C::container, kube::kOmitEmpty);
    v("created", &C::created);
    v("docker_version", &C::docker_version, kube::kOmitEmpty);
    v("history", &C::history, kube::kOmitEmpty);
    v("os", &C::os);
    v("rootfs", &C::rootfs);
    v("config", &C::config);
    // One flat member name with a dot in it, not a version nested inside os.
    v("os.version", &C::os_version, kube::kOmitEmpty);
    v("variant", &C::variant, kube::kOmitEmpty);
    v("os.features", &C::os_features, kube::kOmitEmpty);
  }

  // Fails with kInvalidArgument on text that is not a configuration.
  static Result<ConfigFile> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const ConfigFile&, const ConfigFile&) = default;
};

}  // namespace velmora::oci
