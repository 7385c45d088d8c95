/*
 * Talks to a Docker daemon over its HTTP API: client methods turn their arguments into a path, a
 * query and, where needed, a JSON body, and turn the answer into plain structs. new_client
 * resolves the endpoint and picks the transport. A versioned request gets its address from url,
 * which negotiates the API version on first use, and is sent by round_trip. Short answers are read
 * whole through call, long ones run through a GatedSink to the caller's writer, and attach hands
 * its own request head to hijack. The negotiated version is the client's one member that changes
 * after construction, and a mutex guards it.
 */
#include "platform/docker/client.h"

#include <charconv>
#include <mutex>
#include <utility>

#include "platform/docker/internal.h"
#include "platform/http/curl.h"
#include "platform/io/base64.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"

namespace velmora::docker {
namespace internal {

// Builds the error for a refused request from the best text at hand: the JSON "message" member,
// else the raw body without trailing line ends and spaces, else the bare status. A 404 with
// {"message":"No such container: x"} gives kNotFound and "Error response from daemon: No such
// container: x"; a 500 with an empty body gives kInternal and "status 500".
Error daemon_error(int status, std::string_view body) {
  std::string message;
  if (auto v = json::parse(body); v && v->is_object()) {
    if (const json::Value* m = v->find("message"); m && m->is_string()) message = m->as_string();
  }
  if (message.empty()) {
    message = std::string(body);
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (message.empty()) message = "status " + std::to_string(status);
  // Statuses without a case of their own, 500 among them, stay kInternal. Callers can branch on
  // the code, so changing a mapping changes what they see.
  Code code = Code::kInternal;
  switch (status) {
    case 400:
      code = Code::kInvalidArgument;
      break;
    case 401:
      code = Code::kUnauthenticated;
      break;
    case 403:
      code = Code::kPermissionDenied;
      break;
    case 404:
      code = Code::kNotFound;
      break;
    case 409:
      code = Code::kAlreadyExists;
      break;
    case 501:
      code = Code::kUnimplemented;
      break;
    case 503:
      code = Code::kUnavailable;
      break;
    default:
      break;
  }
  return Error(code, "Error response from daemon: " + message);
}

}  // namespace internal

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// The three readers below are lenient: a member that is missing or of another type reads as an
// empty string, 0 or an empty list. A caller cannot tell that from a member that really is empty,
// so code that needs the value must check for it, as image_import does with its id.
std::string string_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}
std::int64_t int_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_int() ? m->as_int() : 0;
}
std::vector<std::string> strings_of(const json::Value& v, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* m = v.find(key);
  if (!m || !m->is_array()) return out;
  for (const json::Value& s : m->as_array()) {
    // Elements that are not strings are dropped, so the result can be shorter than the array and
    // its indexes need not match.
    if (s.is_string()) out.push_back(s.as_string());
  }
  return out;
}

json::Value strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// Writes filters in the form the daemon reads, where a set of values is an object with true for
// each member: the name "label" with the values "a" and "b" becomes {"label":{"a":true,"b":true}}.
// The text goes into the query unescaped here; url escapes it.
std::string filters_json(const Filters& filters) {
  json::Object o;
  for (const auto& [name, values] : filters) {
    json::Object set;
    for (const auto& v : values) set.set(v, true);
    o.set(name, std::move(set));
  }
  return json::encode(json::Value(std::move(o))).value_or("{}");
}

// Orders "1.41" after "1.9" by comparing dot-separated numbers.
bool version_less(std::string_view a, std::string_view b) {
  // Runs until both texts are used up, so a shorter version counts as padded with zeros: "1.41"
  // and "1.41.0" are equal, and neither is less. For "1.9" and "1.41" the first round compares 1
  // with 1, the second 9 with 41, and the answer is true.
  while (!a.empty() || !b.empty()) {
    auto take = [](std::string_view& s) {
      int n = 0;
      auto dot = s.find('.');
      std::string_view part = s.substr(0, dot);
      // from_chars leaves n untouched when the part does not start with a number or does not fit
      // an int, so such a part counts as 0.
      std::from_chars(part.data(), part.data() + part.size(), n);
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
      return n;
    };
    int x = take(a), y = take(b);
    if (x != y) return x < y;
  }
  return false;
}

// Optional fields are sent only when set, because a missing Cmd or Entrypoint lets the image's own
// value apply. The image name and the stream flags are sent in any case, the flags also when
// false.
json::Value encode_config(const ContainerConfig& c) {
  json::Object o;
  o.set("Image", c.image);
  if (!c.cmd.empty()) o.set("Cmd", strings(c.cmd));
  if (!c.entrypoint.empty()) o.set("Entrypoint", strings(c.entrypoint));
  if (!c.env.empty()) o.set("Env", strings(c.env));
  if (!c.working_dir.empty()) o.set("WorkingDir", c.working_dir);
  if (!c.user.empty()) o.set("User", c.user);
  if (!c.labels.empty()) {
    json::Object l;
    for (const auto& [k, v] : c.labels) l.set(k, v);
    o.set("Labels", std::move(l));
  }
  if (!c.exposed_ports.empty()) {
    json::Object p;
    // The API models this set of ports as an object whose keys are the ports, such as "80/tcp",
    // and whose values are empty objects.
    for (const auto& port : c.exposed_ports) p.set(port, json::Object{});
    o.set("ExposedPorts", std::move(p));
  }
  o.set("AttachStdin", c.attach_stdin);
  o.set("AttachStdout", c.attach_stdout);
  o.set("AttachStderr", c.attach_stderr);
  o.set("OpenStdin", c.open_stdin);
  o.set("StdinOnce", c.stdin_once);
  o.set("Tty", c.tty);
  return o;
}

// Sends only what differs from an empty HostConfig: a false auto_remove or privileged is left out
// rather than sent as false.
json::Value encode_host_config(const HostConfig& h) {
  json::Object o;
  if (!h.binds.empty()) o.set("Binds", strings(h.binds));
  if (!h.extra_hosts.empty()) o.set("ExtraHosts", strings(h.extra_hosts));
  if (!h.port_bindings.empty()) {
    json::Object ports;
    for (const PortBinding& b : h.port_bindings) {
      // Bindings are grouped by container port, since one port may be published several times. Two
      // bindings of "80/tcp" to host ports 8080 and 8081 end as one key with a list of two
      // objects; the list is made when the port first turns up, and replacing it on a later round
      // would lose the earlier bindings.
      json::Value& list = ports[b.container_port];
      if (!list.is_array()) list = json::Array{};
      list.as_array().push_back(json::Object{{"HostIp", b.host_ip}, {"HostPort", b.host_port}});
    }
    o.set("PortBindings", std::move(ports));
  }
  if (!h.network_mode.empty()) o.set("NetworkMode", h.network_mode);
  if (h.auto_remove) o.set("AutoRemove", true);
  if (h.privileged) o.set("Privileged", true);
  return o;
}

json::Value encode_endpoint(const EndpointSettings& e) {
  json::Object o;
  if (!e.aliases.empty()) o.set("Aliases", strings(e.aliases));
  return o;
}

// Passes a streamed body on to `out`, holding its first bytes back: the status
// is known only once the transfer ends, and an error answer must not reach
// `out`. Error answers are far smaller than the bytes held.
class GatedSink {
 public:
  // The limit is 65536 bytes. A body shorter than this reaches `out` only from finish, after the
  // transfer has ended, and that holds for slow streams such as followed logs or pull progress
  // too.
  static constexpr std::size_t kHold = 64 * 1024;
  explicit GatedSink(io::Writer& out) : out_(out) {}

  // Takes the next part of the body and returns false when `out` refused it, which tells the
  // transport to stop. With parts of 40000 and 30000 bytes the first is held, the second brings
  // the total to 70000 and sends all of it in one write, and later parts go straight through.
  bool piece(std::string_view data) {
    started_ = true;
    if (!passing_) {
      held_.append(data);
      if (held_.size() < kHold) return true;
      passing_ = true;
      // The new part is already in held_, so the whole of held_ is written in its place; writing
      // both would repeat bytes.
      data = held_;
    }
    auto w = out_.write(data);
    // Must come after the write, because data may be a view into held_. Once parts pass straight
    // through, held_ is already empty and this changes nothing.
    held_.clear();
    if (!w) {
      error_ = std::move(w).error();
      return false;
    }
    return true;
  }
  // Whether any of the answer's body came.
  bool started() const { return started_; }
  // After the transfer: the held bytes go to `out` for a success.
  Result<void> finish(int status) {
    // A failed write to `out` is reported ahead of the status, as it is the reason the transfer
    // was cut short.
    if (error_) return std::unexpected(*error_);
    if (status >= 400) {
      // The start of the body has already gone to `out` and is no longer held, so the error can
      // name only the status.
      if (passing_) return std::unexpected(internal::daemon_error(status, ""));
      return std::unexpected(internal::daemon_error(status, held_));
    }
    if (!held_.empty()) return out_.write(held_);
    return {};
  }

 private:
  io::Writer& out_;
  std::string held_;
  bool passing_ = false;
  bool started_ = false;
  std::optional<Error> error_;
};

// The daemon's progress answers (load, import, pull) are JSON objects one per
// line; an "error" member reports a failure.
Result<std::vector<json::Value>> json_messages(std::string_view body) {
  std::vector<json::Value> out;
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    // Skips blank lines, including the lone "\r" that a "\r\n\r\n" leaves behind, which would not
    // parse as JSON.
    if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
    auto v = json::parse(line);
    if (!v) return wrap(std::move(v).error(), "reading the daemon's answer");
    if (std::string e = string_of(*v, "error"); !e.empty()) return fail(Code::kInternal, e);
    out.push_back(std::move(*v));
  }
  return out;
}

// Implements the client on one transport, which is either its own or the caller's. After
// construction the configuration and endpoint are const, and version_ is touched only under mu_,
// so the client's own state allows calls from several threads.
class ClientImpl final : public Client {
 public:
  ClientImpl(Config config, Endpoint endpoint, http::Transport& transport,
             std::unique_ptr<http::Transport> owned)
      : config_(std::move(config)),
        endpoint_(std::move(endpoint)),
        owned_(std::move(owned)),
        transport_(transport) {
    // A configured version is used as it stands: it is neither compared with kMaxApiVersion nor
    // checked with the daemon, and api_version then sends no request. No lock is needed, as no
    // other thread can hold the object yet.
    if (!config_.api_version.empty()) version_ = config_.api_version;
  }

  // Goes to round_trip directly with a path that has no version prefix, so it works before any
  // version is known and does not start a negotiation. For the same reason it has to check the
  // status itself.
  Result<Ping> ping(const Ctx& ctx) override {
    auto r = round_trip(ctx, {.url = endpoint_.base_url + "/_ping"});
    if (!r) return std::unexpected(std::move(r).error());
    Ping p{.api_version = std::string(r->header("Api-Version")),
           .os_type = std::string(r->header("Ostype"))};
    if (r->status >= 400) return std::unexpected(internal::daemon_error(r->status, r->body));
    return p;
  }

  Result<Version> version(const Ctx& ctx) override {
    auto v = get_json(ctx, "/version", {});
    if (!v) return std::unexpected(std::move(v).error());
    // The members are initialized in the order written, so the strings are copied out before raw
    // takes the parsed answer. Moving raw ahead of them would leave them reading a moved-from
    // value; info, image_inspect and the list methods depend on the same order.
    return Version{.version = string_of(*v, "Version"),
                   .api_version = string_of(*v, "ApiVersion"),
                   .min_api_version = string_of(*v, "MinAPIVersion"),
                   .os = string_of(*v, "Os"),
                   .arch = string_of(*v, "Arch"),
                   .raw = std::move(*v)};
  }

  Result<Info> info(const Ctx& ctx) override {
    auto v = get_json(ctx, "/info", {});
    if (!v) return std::unexpected(std::move(v).error());
    return Info{.architecture = string_of(*v, "Architecture"),
                .os_type = string_of(*v, "OSType"),
                .operating_system = string_of(*v, "OperatingSystem"),
                .server_version = string_of(*v, "ServerVersion"),
                .raw = std::move(*v)};
  }

  Result<std::string> api_version(const Ctx& ctx) override {
    {
      // The lock covers just this look at version_ and is released before any request goes out.
      // mu_ is not recursive, so it must not be held when the second lock below is taken.
      std::lock_guard lock(mu_);
      if (!version_.empty()) return version_;
    }
    // Negotiated without the lock, each caller under its own context: one
    // stuck on a daemon that does not answer holds no other request (a
    // clean-up's) beyond that request's own deadline. The first answer wins.
    // The ping answer names the daemon's version in a header; a daemon that
    // leaves it out still answers /version.
    auto r = round_trip(ctx, {.url = endpoint_.base_url + "/_ping"});
    if (!r) return wrap(std::move(r).error(), "negotiating the API version");
    std::string server(r->header("Api-Version"));
    if (server.empty()) {
      auto v = round_trip(ctx, {.url = endpoint_.base_url + "/version"});
      if (!v) return wrap(std::move(v).error(), "negotiating the API version");
      // An error status or an answer that is not JSON is no failure here; server stays empty and
      // the fallback below applies.
      if (v->status < 400) {
        if (auto j = json::parse(v->body); j) server = string_of(*j, "ApiVersion");
      }
    }
    if (server.empty()) server = "1.24";  // the oldest version that answers without one
    std::lock_guard lock(mu_);
    // Checked again because another thread may have finished its own negotiation meanwhile.
    // Keeping the stored value means that requests of this client agree on one version.
    if (version_.empty()) {
      // Takes the lower of the daemon's version and the highest one this client speaks. If the
      // maximum were 1.41, a daemon at 1.24 would give 1.24 and one at 1.50 would give 1.41.
      version_ = version_less(server, kMaxApiVersion) ? server : std::string(kMaxApiVersion);
    }
    return version_;
  }

  Result<ImageInspect> image_inspect(const Ctx& ctx, std::string_view ref) override {
    auto v = get_json(ctx, "/images/" + std::string(ref) + "/json", {});
    if (!v) return std::unexpected(std::move(v).error());
    const json::Value* size = v->find("Size");
    return ImageInspect{.id = string_of(*v, "Id"),
                        .repo_tags = strings_of(*v, "RepoTags"),
                        .repo_digests = strings_of(*v, "RepoDigests"),
                        .os = string_of(*v, "Os"),
                        .architecture = string_of(*v, "Architecture"),
                        .variant = string_of(*v, "Variant"),
                        .size = size && size->is_int() ? size->as_int() : 0,
                        .raw = std::move(*v)};
  }

  Result<void> image_save(const Ctx& ctx, const std::vector<std::string>& refs,
                          io::Writer& out) override {
    // The name is repeated for each image, as in names=a&names=b, which is why Query is a list of
    // pairs and not a map.
    Query q;
    for (const auto& r : refs) q.emplace_back("names", r);
    return stream(ctx, "GET", "/images/get", q, out);
  }

  // Takes the archive by value and moves it into the request, so it is whole in memory for the
  // transfer. The result is the text of the "stream" members without their line ends; messages
  // without such text add nothing.
  Result<std::vector<std::string>> image_load(const Ctx& ctx, std::string archive) override {
    auto r = call(ctx, "POST", "/images/load", {{"quiet", "1"}}, std::move(archive),
                  "application/x-tar");
    if (!r) return std::unexpected(std::move(r).error());
    auto messages = json_messages(r->body);
    if (!messages) return wrap(std::move(messages).error(), "loading images");
    std::vector<std::string> lines;
    for (const json::Value& m : *messages) {
      std::string s = string_of(m, "stream");
      while (!s.empty() && s.back() == '\n') s.pop_back();
      if (!s.empty()) lines.push_back(std::move(s));
    }
    return lines;
  }

  Result<std::string> image_import(const Ctx& ctx, std::string rootfs_tar,
                                   const ImportOptions& options) override {
    // A source of "-" tells the daemon that the root filesystem is the request body itself. The
    // same path with fromImage pulls from a registry, as image_pull does.
    Query q{{"fromSrc", "-"}};
    if (!options.repo.empty()) q.emplace_back("repo", options.repo);
    if (!options.tag.empty()) q.emplace_back("tag", options.tag);
    for (const auto& c : options.changes) q.emplace_back("changes", c);
    auto r = call(ctx, "POST", "/images/create", q, std::move(rootfs_tar), "application/x-tar");
    if (!r) return std::unexpected(std::move(r).error());
    auto messages = json_messages(r->body);
    if (!messages) return wrap(std::move(messages).error(), "importing an image");
    std::string id;
    for (const json::Value& m : *messages) {
      // The new image's id arrives as a status text among the others. If several start with
      // "sha256:", the last one wins; if none does, the import counts as failed even though the
      // daemon reported no error.
      if (std::string s = string_of(m, "status"); s.starts_with("sha256:")) id = s;
    }
    if (id.empty()) return fail(Code::kDataLoss, "importing an image: the daemon named no image");
    return id;
  }

  // The daemon's progress lines go to `progress` unread. A pull that fails after a 200 answer is
  // therefore reported only as an "error" line in those bytes while this method returns success,
  // so the caller has to look for it.
  Result<void> image_pull(const Ctx& ctx, std::string_view ref, std::string_view registry_auth,
                          io::Writer& progress) override {
    http::Headers headers;
    if (!registry_auth.empty()) headers.emplace_back("X-Registry-Auth", std::string(registry_auth));
    return stream(ctx, "POST", "/images/create", {{"fromImage", std::string(ref)}}, progress,
                  std::move(headers));
  }

  Result<std::string> container_create(const Ctx& ctx, const ContainerCreate& create) override {
    json::Object body = encode_config(create.config).as_object();
    // HostConfig and NetworkingConfig are members of the same JSON object as the container's own
    // settings, which is why they are added to the encoded config and not wrapped around it.
    if (create.host_config) body.set("HostConfig", encode_host_config(*create.host_config));
    if (!create.endpoints.empty()) {
      json::Object endpoints;
      for (const auto& [name, e] : create.endpoints) endpoints.set(name, encode_endpoint(e));
      body.set("NetworkingConfig", json::Object{{"EndpointsConfig", std::move(endpoints)}});
    }
    Query q;
    // Without a name the daemon makes one up.
    if (!create.name.empty()) q.emplace_back("name", create.name);
    auto v = post_json(ctx, "/containers/create", q, body);
    if (!v) return std::unexpected(std::move(v).error());
    return string_of(*v, "Id");
  }

  Result<void> container_start(const Ctx& ctx, std::string_view id) override {
    // The daemon answers 304 for a container that is already running. That is below 400, so
    // starting it again counts as success; container_stop treats one already stopped in the same
    // way.
    return done(call(ctx, "POST", "/containers/" + std::string(id) + "/start", {}));
  }

  Result<void> container_stop(const Ctx& ctx, std::string_view id, int timeout_seconds) override {
    Query q;
    // Zero is sent as t=0 and means no grace period, while a negative value sends nothing and
    // leaves the wait to the daemon's own default.
    if (timeout_seconds >= 0) q.emplace_back("t", std::to_string(timeout_seconds));
    return done(call(ctx, "POST", "/containers/" + std::string(id) + "/stop", q));
  }

  Result<void> container_remove(const Ctx& ctx, std::string_view id,
                                const RemoveOptions& options) override {
    Query q;
    if (options.force) q.emplace_back("force", "1");
    if (options.volumes) q.emplace_back("v", "1");
    return done(call(ctx, "DELETE", "/containers/" + std::string(id), q));
  }

  Result<WaitResult> container_wait(const Ctx& ctx, std::string_view id,
                                    WaitCondition condition) override {
    // The enum's value is the index, so this order must match the values of WaitCondition, and a
    // new condition needs its entry here.
    const char* names[] = {"not-running", "next-exit", "removed"};
    auto v = post_json(ctx, "/containers/" + std::string(id) + "/wait",
                       {{"condition", names[static_cast<int>(condition)]}}, json::Value());
    if (!v) return std::unexpected(std::move(v).error());
    WaitResult w{.status_code = int_of(*v, "StatusCode")};
    // An error in the answer is handed over in w.error next to the status code; the call itself
    // still succeeds.
    if (const json::Value* e = v->find("Error"); e && e->is_object())
      w.error = string_of(*e, "Message");
    return w;
  }

  Result<ContainerInspect> container_inspect(const Ctx& ctx, std::string_view id) override {
    auto v = get_json(ctx, "/containers/" + std::string(id) + "/json", {});
    if (!v) return std::unexpected(std::move(v).error());
    ContainerInspect c{
        .id = string_of(*v, "Id"), .name = string_of(*v, "Name"), .image = string_of(*v, "Image")};
    if (const json::Value* s = v->find("State"); s && s->is_object()) {
      const json::Value* running = s->find("Running");
      c.state = {.status = string_of(*s, "Status"),
                 .running = running && running->is_bool() && running->as_bool(),
                 .exit_code = int_of(*s, "ExitCode")};
    }
    if (const json::Value* n = v->find("NetworkSettings"); n && n->is_object()) {
      if (const json::Value* ports = n->find("Ports"); ports && ports->is_object()) {
        for (const auto& [port, bindings] : ports->as_object()) {
          // A port that is exposed but not published has null in place of a list and is skipped.
          // With {"80/tcp":[a,b],"443/tcp":null} the result has two entries, both for "80/tcp".
          if (!bindings.is_array()) continue;
          for (const json::Value& b : bindings.as_array()) {
            c.ports.push_back({.container_port = port,
                               .host_ip = string_of(b, "HostIp"),
                               .host_port = string_of(b, "HostPort")});
          }
        }
      }
      if (const json::Value* nets = n->find("Networks"); nets && nets->is_object()) {
        for (const auto& [name, _] : nets->as_object()) c.networks.push_back(name);
      }
    }
    // Comes last because the pointers above, such as s, n and ports, point into *v.
    c.raw = std::move(*v);
    return c;
  }

  Result<std::vector<ContainerSummary>> container_list(const Ctx& ctx,
                                                       const ContainerList& list) override {
    Query q;
    if (list.all) q.emplace_back("all", "1");
    if (!list.filters.empty()) q.emplace_back("filters", filters_json(list.filters));
    auto v = get_json(ctx, "/containers/json", q);
    if (!v) return std::unexpected(std::move(v).error());
    std::vector<ContainerSummary> out;
    // An answer that is valid JSON but not a list gives an empty result, not an error.
    if (!v->is_array()) return out;
    for (json::Value& e : v->as_array()) {
      out.push_back({.id = string_of(e, "Id"),
                     .names = strings_of(e, "Names"),
                     .image = string_of(e, "Image"),
                     .state = string_of(e, "State"),
                     .raw = std::move(e)});
    }
    return out;
  }

  Result<void> container_logs(const Ctx& ctx, std::string_view id, const LogOptions& options,
                              io::Writer& out) override {
    // The four switches are sent as 1 or 0 in any case, so the daemon's defaults for them never
    // apply. The answer's bytes reach `out` as they came: for a container without a terminal
    // Docker frames stdout and stderr in one stream, and nothing here takes the frames apart.
    Query q{{"stdout", options.out ? "1" : "0"},
            {"stderr", options.err ? "1" : "0"},
            {"follow", options.follow ? "1" : "0"},
            {"timestamps", options.timestamps ? "1" : "0"},
            {"tail", options.tail}};
    return stream(ctx, "GET", "/containers/" + std::string(id) + "/logs", q, out);
  }

  Result<std::unique_ptr<Attachment>> container_attach(const Ctx& ctx, std::string_view id,
                                                       const AttachOptions& options) override {
    auto version = api_version(ctx);
    if (!version) return std::unexpected(std::move(version).error());
    // Put together by hand because url returns a full address with scheme and host, while the
    // request line needs only the path and query.
    const std::string path = "/v" + *version + "/containers/" + std::string(id) +
                             "/attach?stream=1&stdin=" + (options.in ? "1" : "0") +
                             "&stdout=" + (options.out ? "1" : "0") +
                             "&stderr=" + (options.err ? "1" : "0");
    std::string base_path;
    if (endpoint_.unix_socket.empty()) {
      base_path = endpoint_.base_url.substr(endpoint_.base_url.find("//") + 2);
      auto slash = base_path.find('/');
      base_path = slash == std::string::npos ? "" : base_path.substr(slash);
    }
    // HTTP/1.1 demands a Host header, so a fixed name stands in when the endpoint has none. The
    // Upgrade headers ask the daemon to turn the connection into a raw two-way stream, and the
    // empty line at the end closes the head.
    const std::string head = "POST " + base_path + path + " HTTP/1.1\r\nHost: " +
                             (endpoint_.host.empty() ? "docker" : endpoint_.host) +
                             "\r\nUser-Agent: velmora\r\nContent-Type: text/plain\r\n"
                             "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n";
    auto a = internal::hijack(ctx, endpoint_, config_.tls_config, head);
    if (!a) return wrap(std::move(a).error(), "attaching to container " + std::string(id));
    return a;
  }

  Result<void> copy_to_container(const Ctx& ctx, std::string_view id, std::string_view path,
                                 io::Reader& tar, const CopyToOptions& options) override {
    Query q{{"path", std::string(path)}};
    if (options.no_overwrite_dir_non_dir) q.emplace_back("noOverwriteDirNonDir", "true");
    if (options.copy_uid_gid) q.emplace_back("copyUIDGID", "true");
    // Built before the request so that a failed negotiation returns with nothing read from `tar`.
    auto u = url(ctx, "/containers/" + std::string(id) + "/archive", q);
    if (!u) return std::unexpected(std::move(u).error());
    // The length is not known before the end: the body goes in chunked coding.
    std::optional<Error> unread;
    http::Request req{.method = "PUT",
                      .url = std::move(*u),
                      .headers = {{"Content-Type", "application/x-tar"}},
                      .body_source = [&](std::span<char> buf) -> Result<std::size_t> {
                        auto n = tar.read(buf);
                        // Keeps a copy of the read error, since the transport sees it only as a
                        // reason to stop and may report something else. It is checked before r for
                        // that reason.
                        if (!n) unread = n.error();
                        return n;
                      }};
    auto r = round_trip(ctx, req);
    // The archive that could not be read is the failure, not the daemon.
    if (unread) return std::unexpected(std::move(*unread));
    if (!r) return std::unexpected(std::move(r).error());
    if (r->status >= 400) return std::unexpected(internal::daemon_error(r->status, r->body));
    return {};
  }

  Result<void> copy_from_container(const Ctx& ctx, std::string_view id, std::string_view path,
                                   io::Writer& out) override {
    return stream(ctx, "GET", "/containers/" + std::string(id) + "/archive",
                  {{"path", std::string(path)}}, out);
  }

  Result<std::string> network_create(const Ctx& ctx, const NetworkCreate& create) override {
    // CheckDuplicate asks the daemon to refuse a second network of the same name, which Docker
    // does not otherwise rule out on older API versions.
    json::Object body{{"Name", create.name}, {"CheckDuplicate", true}, {"Driver", create.driver}};
    if (!create.labels.empty()) {
      json::Object l;
      for (const auto& [k, v] : create.labels) l.set(k, v);
      body.set("Labels", std::move(l));
    }
    auto v = post_json(ctx, "/networks/create", {}, body);
    if (!v) return std::unexpected(std::move(v).error());
    return string_of(*v, "Id");
  }

  Result<void> network_remove(const Ctx& ctx, std::string_view id) override {
    return done(call(ctx, "DELETE", "/networks/" + std::string(id), {}));
  }

  Result<std::vector<NetworkSummary>> network_list(const Ctx& ctx,
                                                   const Filters& filters) override {
    Query q;
    if (!filters.empty()) q.emplace_back("filters", filters_json(filters));
    auto v = get_json(ctx, "/networks", q);
    if (!v) return std::unexpected(std::move(v).error());
    std::vector<NetworkSummary> out;
    if (!v->is_array()) return out;
    for (json::Value& e : v->as_array()) {
      out.push_back({.id = string_of(e, "Id"),
                     .name = string_of(e, "Name"),
                     .driver = string_of(e, "Driver"),
                     .raw = std::move(e)});
    }
    return out;
  }

  Result<void> network_connect(const Ctx& ctx, std::string_view network, std::string_view container,
                               const EndpointSettings& settings) override {
    json::Object body{{"Container", std::string(container)},
                      {"EndpointConfig", encode_endpoint(settings)}};
    // Uses call and not post_json because a successful connect has no JSON answer, and parsing an
    // empty body would turn success into an error.
    auto v = call(ctx, "POST", "/networks/" + std::string(network) + "/connect", {},
                  json::encode(json::Value(std::move(body))).value_or("{}"), "application/json");
    return done(std::move(v));
  }

 private:
  // The one way to the transport, used by versioned and unversioned requests alike. It fails only
  // when no complete answer came; an answer with an error status is returned as it is, and callers
  // check it. The context is looked at only after a failure, so an answer that arrived is kept
  // even if the context has ended since.
  Result<http::Response> round_trip(const Ctx& ctx, const http::Request& req) {
    auto r = transport_.round_trip(ctx, req);
    if (!r) {
      // A request the caller's context ended was not refused by the daemon:
      // the context's own error says what happened.
      if (ctx.cancelled()) return fail(Code::kCancelled, "context canceled");
      if (ctx.expired()) return fail(Code::kDeadlineExceeded, "context deadline exceeded");
      return wrap(std::move(r).error(),
                  "cannot reach the Docker daemon at " + http::shown_url(config_.host));
    }
    return r;
  }

  // Joins base address, version, path and query, negotiating the version if none is stored. Only
  // the query is escaped; the path goes in as given, which keeps the slashes of an image name such
  // as "library/alpine". With {"stdout","1"} and {"stderr","0"} the end reads
  // "?stdout=1&stderr=0".
  Result<std::string> url(const Ctx& ctx, std::string_view path, const Query& q) {
    auto version = api_version(ctx);
    if (!version) return std::unexpected(std::move(version).error());
    std::string u = endpoint_.base_url + "/v" + *version + std::string(path);
    char sep = '?';
    for (const auto& [k, v] : q) {
      u += sep + http::escape(k) + "=" + http::escape(v);
      sep = '&';
    }
    return u;
  }

  // One request whose answer is read whole; an error status becomes an error.
  Result<http::Response> call(const Ctx& ctx, std::string method, std::string_view path,
                              const Query& q, std::string body = {},
                              std::string content_type = {}) {
    auto u = url(ctx, path, q);
    if (!u) return std::unexpected(std::move(u).error());
    http::Request req{.method = std::move(method), .url = std::move(*u), .body = std::move(body)};
    if (!content_type.empty()) req.headers.emplace_back("Content-Type", std::move(content_type));
    auto r = round_trip(ctx, req);
    if (!r) return r;
    if (r->status >= 400) return std::unexpected(internal::daemon_error(r->status, r->body));
    return r;
  }

  Result<json::Value> get_json(const Ctx& ctx, std::string_view path, const Query& q) {
    auto r = call(ctx, "GET", path, q);
    if (!r) return std::unexpected(std::move(r).error());
    return parse_answer(r->body);
  }

  // A null body is sent as no body at all and without a content type. The answer must be JSON, so
  // endpoints that succeed with an empty body go through call and done instead.
  Result<json::Value> post_json(const Ctx& ctx, std::string_view path, const Query& q,
                                const json::Value& body) {
    std::string text = body.is_null() ? std::string() : json::encode(body).value_or("{}");
    auto r = call(ctx, "POST", path, q, std::move(text), body.is_null() ? "" : "application/json");
    if (!r) return std::unexpected(std::move(r).error());
    return parse_answer(r->body);
  }

  static Result<json::Value> parse_answer(std::string_view body) {
    auto v = json::parse(body);
    if (!v) return wrap(std::move(v).error(), "reading the daemon's answer");
    return v;
  }

  // For calls whose answer holds nothing of use: call has already turned error statuses into
  // errors, so only success or failure is left to pass on.
  static Result<void> done(Result<http::Response> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return {};
  }

  // Sends a request whose answer goes to `out` piece by piece and is not kept whole. The lambda
  // holds a reference to the local sink, which works because round_trip returns only after the
  // transfer.
  Result<void> stream(const Ctx& ctx, std::string method, std::string_view path, const Query& q,
                      io::Writer& out, http::Headers headers = {}) {
    auto u = url(ctx, path, q);
    if (!u) return std::unexpected(std::move(u).error());
    GatedSink sink(out);
    http::Request req{.method = std::move(method),
                      .url = std::move(*u),
                      .headers = std::move(headers),
                      .on_body = [&](std::string_view piece) { return sink.piece(piece); }};
    auto r = round_trip(ctx, req);
    if (!r) {
      // Separates a request that got no body from a stream that broke off. The StreamInterrupted
      // payload lets a caller recognize the second case. finish is not called on this path, so
      // bytes still held in the sink do not reach `out`.
      if (!sink.started()) return std::unexpected(std::move(r).error());
      return std::unexpected(Error::wrap(std::move(r).error(), "reading the daemon's answer")
                                 .with_payload(std::make_shared<StreamInterrupted>()));
    }
    return sink.finish(r->status);
  }

  const Config config_;
  const Endpoint endpoint_;
  // Null when the caller supplied the transport. Otherwise it owns the object that transport_
  // refers to; moving the pointer in does not move that object, so the reference stays valid.
  std::unique_ptr<http::Transport> owned_;
  http::Transport& transport_;
  std::mutex mu_;
  std::string version_;  // guarded by mu_; set once
};

}  // namespace

// Creates the client without contacting the daemon through it; the first versioned request does
// that. A transport given in the options is borrowed and must outlive the client, and the socket
// and TLS settings are then not applied to it. Without one, a curl transport is made for the
// endpoint and handed over to the client.
Result<std::unique_ptr<Client>> new_client(const ClientOptions& options) {
  auto endpoint = parse_endpoint(options.config);
  if (!endpoint) return wrap(std::move(endpoint).error(), "failed to create docker client");
  std::unique_ptr<http::Transport> owned;
  http::Transport* transport = options.transport;
  if (!transport) {
    http::CurlOptions curl{.unix_socket = endpoint->unix_socket};
    // The TLS settings reach curl only when the endpoint calls for TLS. The client keeps the whole
    // configuration besides, as container_attach passes tls_config to hijack for its own
    // connection.
    if (endpoint->tls) curl.tls = options.config.tls_config;
    auto t = http::new_curl_transport(curl);
    if (!t) return wrap(std::move(t).error(), "failed to create docker client");
    owned = std::move(*t);
    transport = owned.get();
  }
  return std::unique_ptr<Client>(std::make_unique<ClientImpl>(options.config, std::move(*endpoint),
                                                              *transport, std::move(owned)));
}

// Produces the text for the X-Registry-Auth header, which image_pull takes as registry_auth: a
// JSON object of the fields that are set, in base64. That is an encoding and not encryption, so
// the result is as secret as the password in it. Credentials with no field set still give a
// non-empty string, the encoding of an empty object, and image_pull then sends the header.
std::string encode_auth_config(const AuthConfig& auth) {
  json::Object o;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) o.set(key, v);
  };
  put("username", auth.username);
  put("password", auth.password);
  put("auth", auth.auth);
  put("serveraddress", auth.server_address);
  put("identitytoken", auth.identity_token);
  put("registrytoken", auth.registry_token);
  return io::base64_encode(json::encode(json::Value(std::move(o))).value_or("{}"));
}

// Takes the configuration from the environment and leaves the other options at their defaults.
// Both steps wrap their errors with the same text, so a caller sees one kind of message whether
// the settings or the client failed.
Result<std::unique_ptr<Client>> new_client() {
  auto config = config_from_env();
  if (!config) return wrap(std::move(config).error(), "failed to create docker client");
  return new_client({.config = std::move(*config)});
}

}  // namespace velmora::docker
