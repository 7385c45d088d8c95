#pragma once

// Requests and answers of the Docker Engine API as plain values. Each answer
// keeps the daemon's whole JSON object in `raw`, so a caller can read a field
// this record does not name.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.h"

namespace velmora::docker {

struct Version {
  std::string version;          // the engine's release
  std::string api_version;      // the newest API version it speaks
  std::string min_api_version;  // the oldest
  std::string os;               // "linux"
  std::string arch;             // the processor architecture, as Go names it ("amd64")
  json::Value raw;
};

struct Info {
  std::string architecture;      // as the kernel names it ("x86_64", "aarch64")
  std::string os_type;           // "linux"
  std::string operating_system;  // the host's distribution
  std::string server_version;
  json::Value raw;
};

// Credentials for a registry, as the Engine API takes them.
struct AuthConfig {
  std::string username;
  std::string password;
  std::string auth;  // base64 of "username:password"
  std::string server_address;
  std::string identity_token;
  std::string registry_token;
};

struct Ping {
  std::string api_version;  // the daemon's API version (header "Api-Version"), or empty
  std::string os_type;      // header "Ostype", or empty
};

struct ImageInspect {
  std::string id;  // "sha256:..."
  std::vector<std::string> repo_tags;
  std::vector<std::string> repo_digests;
  std::string os;
  std::string architecture;
  std::string variant;
  std::int64_t size = 0;
  json::Value raw;
};

struct ImportOptions {
  std::string repo;  // the new image's repository; empty: untagged
  std::string tag;
  std::vector<std::string> changes;  // Dockerfile instructions applied to the image ("CMD [...]")
};

// A published container port: `container_port` is "PORT/PROTO" ("80/tcp").
struct PortBinding {
  std::string container_port;
  std::string host_ip;    // "127.0.0.1"; empty: every interface
  std::string host_port;  // empty: the daemon picks one
  friend bool operator==(const PortBinding&, const PortBinding&) = default;
};

// The container configuration of a create request; empty fields are left out.
struct ContainerConfig {
  std::string image;
  std::vector<std::string> cmd;
  std::vector<std::string> entrypoint;
  std::vector<std::string> env;  // "KEY=VALUE"
  std::string working_dir;
  std::string user;
  std::map<std::string, std::string> labels;
  std::vector<std::string> exposed_ports;  // "PORT/PROTO"
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
  bool open_stdin = false;
  bool stdin_once = false;
  bool tty = false;
};

struct HostConfig {
  std::vector<std::string> binds;        // "HOST:CONTAINER[:OPTIONS]"
  std::vector<std::string> extra_hosts;  // "NAME:ADDRESS"
  std::vector<PortBinding> port_bindings;
  std::string network_mode;
  bool auto_remove = false;
  bool privileged = false;
};

struct EndpointSettings {
  std::vector<std::string> aliases;
};

struct ContainerCreate {
  std::string name;  // empty: the daemon picks one
  ContainerConfig config;
  std::optional<HostConfig> host_config;              // absent: the daemon's defaults
  std::map<std::string, EndpointSettings> endpoints;  // by network name; empty: none sent
};

struct ContainerState {
  std::string status;  // "created", "running", "exited", ...
  bool running = false;
  std::int64_t exit_code = 0;
};

struct ContainerInspect {
  std::string id;
  std::string name;
  std::string image;
  ContainerState state;
  std::vector<PortBinding> ports;     // published ports, as the daemon bound them
  std::vector<std::string> networks;  // names of the networks it is attached to
  json::Value raw;
};

// An entry of a container list.
struct ContainerSummary {
  std::string id;
  std::vector<std::string> names;  // "/name"
  std::string image;
  std::string state;
  json::Value raw;
};

// Filters of a list request: name to accepted values ({"name", {"x"}}).
using Filters = std::map<std::string, std::vector<std::string>>;

struct ContainerList {
  bool all = false;  // include containers that are not running
  Filters filters;
};

struct RemoveOptions {
  bool force = false;    // kill a running container first
  bool volumes = false;  // remove its anonymous volumes too
};

// Conditions a wait can end on.
enum class WaitCondition { kNotRunning, kNextExit, kRemoved };

struct WaitResult {
  std::int64_t status_code = 0;
  std::string error;  // the daemon's message when waiting went wrong, else empty
};

struct LogOptions {
  bool out = true;  // standard output
  bool err = true;  // standard error
  bool follow = false;
  bool timestamps = false;
  std::string tail = "all";
};

struct CopyToOptions {
  bool no_overwrite_dir_non_dir = true;  // refuse to replace a directory by a file and back
  bool copy_uid_gid = false;             // keep the archive's owner ids
};

struct AttachOptions {
  bool in = false;  // standard input: the attachment can be written to
  bool out = true;
  bool err = true;
};

struct NetworkCreate {
  std::string name;
  std::string driver = "bridge";
  std::map<std::string, std::string> labels;
};

struct NetworkSummary {
  std::string id;
  std::string name;
  std::string driver;
  json::Value raw;
};

}  // namespace velmora::docker
