/*
 * Turns operations on Kubernetes objects into HTTP calls on an API server, and the answers back
 * into objects or errors. An operation first asks the REST mapper for the path of the kind, adds a
 * query where it has options, and goes through one send helper that makes an error of any status
 * outside 200 to 299. Watching calls the transport directly instead, because it consumes the body
 * line by line as it arrives. Discovery shares the client's transport and host, and the mapper
 * reads from it. The free functions after the class assemble the transport chain and the client on
 * top of it.
 */
#include "platform/kubeclient/connect.h"

#include <iostream>

#include "platform/http/curl.h"
#include "platform/http/wrap.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/status.h"

namespace velmora::kubeclient {
namespace {

// The server reads a PATCH body according to this type, so body and type must agree: a JSON patch
// is an array of operations, a merge patch a partial object. The last return is reached only by a
// value outside the listed enumerators.
std::string content_type(PatchType t) {
  switch (t) {
    case PatchType::kMerge: return "application/merge-patch+json";
    case PatchType::kStrategicMerge: return "application/strategic-merge-patch+json";
    case PatchType::kJSON: return "application/json-patch+json";
    case PatchType::kApply: return "application/apply-patch+yaml";
  }
  return "application/json";
}

// Builds a query string that is either empty or starts with "?", so it can be appended to a path
// unconditionally. An empty value drops its key, which lets callers add optional settings without
// testing them: field manager "cli" and a dry run give "?fieldManager=cli&dryRun=All", and no
// field manager gives "?dryRun=All". Only the value is escaped; keys are expected to be plain
// literals.
struct Query {
  std::string text;
  void add(std::string_view key, std::string_view value) {
    if (value.empty()) return;
    text += text.empty() ? '?' : '&';
    text += key;
    text += '=';
    text += http::escape(value);
  }
};

Result<kube::Unstructured> decode_object(const http::Response& r) {
  auto v = json::parse(r.body);
  if (!v) return wrap(std::move(v).error(), "decoding the server's answer");
  return kube::Unstructured::from_value(std::move(*v));
}

class RestClient final : public Client {
 public:
  // `owned` may be null when the caller keeps the transport.
  RestClient(std::unique_ptr<http::Transport> owned, http::Transport& transport, std::string host,
             DiscoveryWarning warn)
      : owned_(std::move(owned)),
        t_(transport),
        host_(std::move(host)),
        discovery_(new_cached_discovery(new_rest_discovery(t_, host_, std::move(warn)))),
        mapper_(*discovery_) {}

  Result<kube::Unstructured> get(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                 const ObjectKey& key) override {
    auto path = object_path(ctx, gvk, key.namespace_, key.name, "");
    if (!path) return std::unexpected(std::move(path).error());
    auto r = send(ctx, "GET", *path, "", "");
    if (!r) return std::unexpected(std::move(r).error());
    return decode_object(*r);
  }

  // With a positive limit, pages are followed until the server sends no continue token: five
  // objects at a limit of 2 take three requests, of 2, 2 and 1 items. Without a limit one request
  // is made and a token in its answer is not followed. An error on any page fails the call and
  // discards the items gathered so far.
  Result<UnstructuredList> list(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                const ListOptions& options) override {
    auto base = collection_path(ctx, gvk, options.namespace_);
    if (!base) return std::unexpected(std::move(base).error());
    UnstructuredList out;
    std::string next;
    do {
      Query q;
      q.add("labelSelector", options.label_selector);
      q.add("fieldSelector", options.field_selector);
      if (options.limit > 0) q.add("limit", std::to_string(options.limit));
      q.add("continue", next);
      // The continue token already fixes the version being listed, and the API server refuses a
      // request that carries both, so the version goes out with the first page only.
      if (next.empty()) q.add("resourceVersion", options.resource_version);
      auto r = send(ctx, "GET", *base + q.text, "", "");
      if (!r) return std::unexpected(std::move(r).error());
      auto v = json::parse(r->body);
      if (!v || !v->is_object())
        return fail(Code::kInvalidArgument, "decoding a list: not an object");
      json::Object& page = v->as_object();
      auto text = [](const json::Value* x) { return x && x->is_string() ? x->as_string() : ""; };
      if (out.kind.empty()) {
        out.api_version = text(page.find("apiVersion"));
        out.kind = text(page.find("kind"));
      }
      // Clearing first ends the loop when a page has no metadata; otherwise the previous token
      // would be sent again.
      next.clear();
      if (json::Value* md = page.find("metadata"); md && md->is_object()) {
        // Each page overwrites this, so the caller gets the version of the last page.
        out.resource_version = text(md->find("resourceVersion"));
        next = text(md->find("continue"));
      }
      if (json::Value* items = page.find("items"); items && items->is_array()) {
        out.items.reserve(out.items.size() + items->as_array().size());
        for (json::Value& item : items->as_array()) {
          auto u = kube::Unstructured::from_value(std::move(item));
          if (!u) return std::unexpected(std::move(u).error());
          // Items of a list carry no type of their own on the wire.
          if (u->get_kind().empty()) {
            // Writes find their path through the object's own group, version and kind, so an item
            // left without them could not be passed back to update or apply. An item that names
            // its kind keeps what it has.
            u->set_api_version(gvk.api_version());
            u->set_kind(gvk.kind);
          }
          out.items.push_back(std::move(*u));
        }
      }
    } while (!next.empty() && options.limit > 0);
    return out;
  }

  // Posts to the collection, so unlike update it doesn't insist on a name; an object that leaves
  // naming to the server through generateName can be sent.
  Result<kube::Unstructured> create(const Ctx& ctx, const kube::Unstructured& object,
                                    const WriteOptions& options) override {
    auto base = collection_path(ctx, object.group_version_kind(), object.get_namespace());
    if (!base) return std::unexpected(std::move(base).error());
    return write(ctx, "POST", *base, object.value(), options, "application/json");
  }

  // The path comes from the object itself. A resourceVersion left in it lets the server refuse a
  // stale write with a conflict, which is what retry_on_conflict looks for.
  Result<kube::Unstructured> update(const Ctx& ctx, const kube::Unstructured& object,
                                    const WriteOptions& options) override {
    auto path = object_path(ctx, object.group_version_kind(), object.get_namespace(),
                            object.get_name(), options.subresource);
    if (!path) return std::unexpected(std::move(path).error());
    return write(ctx, "PUT", *path, object.value(), options, "application/json");
  }

  Result<kube::Unstructured> patch(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                   const ObjectKey& key, const Patch& patch,
                                   const WriteOptions& options) override {
    auto path = object_path(ctx, gvk, key.namespace_, key.name, options.subresource);
    if (!path) return std::unexpected(std::move(path).error());
    Query q;
    q.add("fieldManager", options.field_manager);
    if (options.dry_run) q.add("dryRun", "All");
    // The patch bytes go out as given, neither parsed nor encoded here.
    auto r = send(ctx, "PATCH", *path + q.text, patch.data, content_type(patch.type));
    if (!r) return std::unexpected(std::move(r).error());
    return decode_object(*r);
  }

  // Server-side apply is a PATCH with its own media type. The body is encoded as JSON although the
  // type says YAML, which works because JSON is valid YAML.
  Result<kube::Unstructured> apply(const Ctx& ctx, const kube::Unstructured& object,
                                   const ApplyOptions& options) override {
    auto path = object_path(ctx, object.group_version_kind(), object.get_namespace(),
                            object.get_name(), options.subresource);
    if (!path) return std::unexpected(std::move(path).error());
    Query q;
    q.add("fieldManager", options.field_manager);
    if (options.force) q.add("force", "true");
    auto body = json::encode(object.value());
    if (!body) return std::unexpected(std::move(body).error());
    auto r = send(ctx, "PATCH", *path + q.text, *body, content_type(PatchType::kApply));
    if (!r) return std::unexpected(std::move(r).error());
    return decode_object(*r);
  }

  // The answer's body is ignored, so success means the server accepted the deletion. The object
  // may still exist for a while, for example until its finalizers have run.
  Result<void> remove(const Ctx& ctx, const kube::GroupVersionKind& gvk, const ObjectKey& key,
                      const DeleteOptions& options) override {
    auto path = object_path(ctx, gvk, key.namespace_, key.name, "");
    if (!path) return std::unexpected(std::move(path).error());
    auto r = send(ctx, "DELETE", *path, delete_body(options), "application/json");
    if (!r) return std::unexpected(std::move(r).error());
    return {};
  }

  // Sends a single DELETE to the collection and lets the server pick the objects. If both
  // selectors are empty no query is sent and the request covers the whole collection, across all
  // namespaces when a namespaced kind is given no namespace.
  Result<void> remove_all_of(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                             const ListOptions& options) override {
    auto base = collection_path(ctx, gvk, options.namespace_);
    if (!base) return std::unexpected(std::move(base).error());
    Query q;
    q.add("labelSelector", options.label_selector);
    q.add("fieldSelector", options.field_selector);
    auto r = send(ctx, "DELETE", *base + q.text, delete_body({}), "application/json");
    if (!r) return std::unexpected(std::move(r).error());
    return {};
  }

  // Returns the last resource version seen, from which a caller can start the next watch. If no
  // event brings a version, that is the version the caller passed in.
  Result<std::string> watch(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                            const ListOptions& options, const WatchHandler& handler) override {
    auto base = collection_path(ctx, gvk, options.namespace_);
    if (!base) return std::unexpected(std::move(base).error());
    Query q;
    q.add("watch", "true");
    q.add("allowWatchBookmarks", "true");
    q.add("labelSelector", options.label_selector);
    q.add("fieldSelector", options.field_selector);
    q.add("resourceVersion", options.resource_version);
    // Tested for presence rather than value, so an explicit 0 is sent too.
    if (options.timeout_seconds) q.add("timeoutSeconds", std::to_string(*options.timeout_seconds));

    std::string pending, last_rv = options.resource_version;
    std::optional<Error> failure;
    bool stopped = false;
    // Handles one line of the stream, which holds one JSON event. True asks for more; false ends
    // the stream after setting either `failure` or `stopped`, and the code after the round trip
    // uses these to tell an error from a handler that had enough. Blank lines are skipped.
    auto on_line = [&](std::string_view line) -> bool {
      if (line.empty()) return true;
      auto v = json::parse(line);
      if (!v || !v->is_object()) {
        failure = Error(Code::kDataLoss, "watch: undecodable event");
        return false;
      }
      const json::Value* type = v->find("type");
      const json::Value* object = v->find("object");
      if (!type || !type->is_string() || !object) {
        const json::Value* kind = v->find("kind");
        // A server that refuses the watch answers with a bare Status rather than an event, so its
        // own reason and message are reported instead of a decoding error.
        if (kind && kind->is_string() && kind->as_string() == "Status") {
          failure = status_error(*v);
        } else {
          failure = Error(Code::kDataLoss, "watch: an event without type or object");
        }
        return false;
      }
      if (type->as_string() == "ERROR") {
        Error status = status_error(*object);
        // The new error repeats the code and text of the status and takes it along, while the
        // WatchErrorEvent payload marks it as reported by an event inside the stream.
        // is_watch_error_event looks for that mark; a bare Status line doesn't get it.
        failure = Error::formatted(status.code(), status.text(), {status})
                      .with_payload(std::make_shared<WatchErrorEvent>());
        return false;
      }
      auto u = kube::Unstructured::from_value(*object);
      if (!u) {
        failure = u.error();
        return false;
      }
      // Recorded before the handler runs, so the event on which a handler stops counts as seen.
      // Bookmarks carry little more than a version; they move last_rv forward and never reach the
      // handler.
      if (std::string rv = u->get_resource_version(); !rv.empty()) last_rv = rv;
      if (type->as_string() == "BOOKMARK") return true;
      if (!handler(WatchEvent{.type = type->as_string(), .object = std::move(*u)})) {
        stopped = true;
        return false;
      }
      return true;
    };
    http::Request req{.method = "GET", .url = host_ + *base + q.text,
                      .headers = {{"Accept", "application/json"}}};
    // Pieces of the body need not end where lines do, so the unfinished tail waits in `pending`
    // for the next piece. For example "{...}\n{..." yields one event at once and keeps the rest.
    req.on_body = [&](std::string_view piece) {
      pending.append(piece);
      std::size_t start = 0;
      while (true) {
        auto nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        if (!on_line(std::string_view(pending).substr(start, nl - start))) {
          pending.clear();
          return false;
        }
        start = nl + 1;
      }
      // Finished lines are removed once per piece, after the loop, because each line handed to
      // on_line is a view into this buffer.
      pending.erase(0, start);
      return true;
    };
    auto r = t_.round_trip(ctx, req);
    if (!r) {
      // Ending the stream from on_body can surface as a transport error; when the handler asked
      // for the stop, that is a normal end.
      if (stopped) return last_rv;
      return wrap(std::move(r).error(), "watching " + gvk.kind);
    }
    if (r->status != 200) {
      // A Status body that ended in a newline has already gone through on_line and left its error
      // in `failure`; one without a newline is still in `pending`.
      return std::unexpected(failure ? *failure : status_error(r->status, pending));
    }
    if (failure) return std::unexpected(*failure);
    if (stopped) return last_rv;
    // The stream may close without a final newline, so what remains is treated as one last event.
    if (!pending.empty() && !on_line(pending)) {
      if (failure) return std::unexpected(*failure);
      return last_rv;
    }
    return last_rv;
  }

  RESTMapper& rest_mapper() override { return mapper_; }
  Discovery& discovery() override { return *discovery_; }

 private:
  // An empty policy gives an empty body, which leaves the choice to the server's default for the
  // resource.
  static std::string delete_body(const DeleteOptions& o) {
    if (o.propagation_policy.empty()) return "";
    return R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":")" +
           o.propagation_policy + "\"}";
  }

  // The mapper supplies the plural resource name and the scope; group and version come from the
  // kind asked for. Deployment in apps/v1 with namespace "web" gives
  // "/apis/apps/v1/namespaces/web/deployments", while the core group, whose name is empty, lives
  // under "/api/v1". A namespace given for a cluster-scoped kind is ignored, and an empty one for
  // a namespaced kind addresses all namespaces.
  Result<std::string> collection_path(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                      const std::string& ns) {
    auto m = mapper_.mapping_for_gvk(ctx, gvk);
    if (!m) return std::unexpected(std::move(m).error());
    std::string p = gvk.group.empty() ? "/api/" + gvk.version
                                      : "/apis/" + gvk.group + "/" + gvk.version;
    if (m->namespaced && !ns.empty()) p += "/namespaces/" + http::escape(ns);
    return p + "/" + m->resource.resource;
  }

  Result<std::string> object_path(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                  const std::string& ns, const std::string& name,
                                  const std::string& sub) {
    // Without a name the path would fall back to the collection, and a DELETE meant for one object
    // could then reach all of them.
    if (name.empty()) return fail(Code::kInvalidArgument, "resource name may not be empty");
    auto base = collection_path(ctx, gvk, ns);
    if (!base) return base;
    std::string p = *base + "/" + http::escape(name);
    if (!sub.empty()) p += "/" + sub;
    return p;
  }

  // Shared by create and update, which differ only in method and path. Encoding can fail, and then
  // nothing is sent.
  Result<kube::Unstructured> write(const Ctx& ctx, const std::string& method,
                                   const std::string& path, const json::Value& body,
                                   const WriteOptions& options, const std::string& type) {
    Query q;
    q.add("fieldManager", options.field_manager);
    if (options.dry_run) q.add("dryRun", "All");
    auto text = json::encode(body);
    if (!text) return std::unexpected(std::move(text).error());
    auto r = send(ctx, method, path + q.text, *text, type);
    if (!r) return std::unexpected(std::move(r).error());
    return decode_object(*r);
  }

  // A transport failure is returned as it came, without a Status payload, whereas an answer
  // outside 200 to 299 becomes a status_error. Callers can therefore tell through find_status
  // whether the server answered at all.
  Result<http::Response> send(const Ctx& ctx, const std::string& method, const std::string& path,
                              std::string body, const std::string& type) {
    http::Request req{.method = method, .url = host_ + path,
                      .headers = {{"Accept", "application/json"}}, .body = std::move(body)};
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", type);
    auto r = t_.round_trip(ctx, req);
    if (!r) return std::unexpected(std::move(r).error());
    if (r->status < 200 || r->status > 299)
      return std::unexpected(status_error(r->status, r->body));
    return r;
  }

  // The order of these fields matters: members are initialised as declared, discovery_ is built
  // from t_ and host_, and mapper_ from *discovery_. Destruction runs the other way, so the mapper
  // goes first and an owned transport last.
  std::unique_ptr<http::Transport> owned_;
  http::Transport& t_;
  std::string host_;
  std::unique_ptr<Discovery> discovery_;
  RESTMapper mapper_;
};

}  // namespace

// Builds the chain from the inside out, each wrapper owning the one before it. A request thus
// meets authentication first, then the rate limiter, then the logger if there is one, and last the
// curl or borrowed transport. A transport given in the options must outlive the result, and the
// TLS, timeout, keep-alive and user agent settings passed to curl here are then not applied to it.
Result<std::unique_ptr<http::Transport>> new_transport(const RestConfig& config,
                                                       const ClientOptions& options) {
  std::unique_ptr<http::Transport> t;
  if (options.transport) {
    // A borrowed transport behind an owning link of the chain.
    struct Borrowed final : http::Transport {
      http::Transport& next;
      explicit Borrowed(http::Transport& n) : next(n) {}
      Result<http::Response> round_trip(const Ctx& ctx, const http::Request& r) override {
        return next.round_trip(ctx, r);
      }
    };
    t = std::make_unique<Borrowed>(*options.transport);
  } else {
    auto curl = http::new_curl_transport({.tls = config.tls,
                                          .connect_timeout = config.connect_timeout,
                                          .tls_handshake_timeout = config.tls_handshake_timeout,
                                          .keep_alive = config.keep_alive,
                                          .response_idle_timeout = config.response_idle_timeout,
                                          .user_agent = config.user_agent});
    if (!curl) return std::unexpected(std::move(curl).error());
    t = std::move(*curl);
  }
  if (options.logger) t = http::new_logging(std::move(t), options.logger);
  // Zero means "not set" and selects the default, not an unlimited rate.
  t = http::new_rate_limited(std::move(t),
                             {.qps = config.qps == 0 ? kDefaultQPS : config.qps,
                              .burst = config.burst == 0 ? kDefaultBurst : config.burst});
  return new_auth_transport(std::move(t), config, options);
}

Result<std::unique_ptr<Client>> new_client(const RestConfig& config, const ClientOptions& options) {
  auto t = new_transport(config, options);
  if (!t) return std::unexpected(std::move(t).error());
  // Taken before the pointer is moved into the client. Moving a unique_ptr leaves the transport
  // where it is, so the reference stays valid.
  http::Transport& ref = **t;
  DiscoveryWarning warn = options.warn;
  if (!warn) {
    warn = [](const std::string& line) { std::cerr << "Warning: " << line << std::endl; };
  }
  return std::unique_ptr<Client>(
      std::make_unique<RestClient>(std::move(*t), ref, config.host, std::move(warn)));
}

// Uses the transport directly, with no authentication, rate limiting or logging added, and doesn't
// own it: the caller must keep it alive as long as the client.
std::unique_ptr<Client> new_client_over(http::Transport& transport, std::string host) {
  return std::make_unique<RestClient>(nullptr, transport, std::move(host), DiscoveryWarning{});
}

bool is_watch_error_event(const Error& e) {
  return errors::find_payload<WatchErrorEvent>(e) != nullptr;
}

Result<bool> is_namespaced(const Ctx& ctx, Client& client, const kube::GroupVersionKind& gvk) {
  auto m = client.rest_mapper().mapping_for_gvk(ctx, gvk);
  if (!m) return std::unexpected(std::move(m).error());
  return m->namespaced;
}

Result<std::vector<std::string>> list_namespace_names(const Ctx& ctx, Client& client) {
  auto list = client.list(ctx, {"", "v1", "Namespace"}, {});
  if (!list) return std::unexpected(std::move(list).error());
  std::vector<std::string> out;
  for (const auto& ns : list->items) out.push_back(ns.get_name());
  return out;
}

}  // namespace velmora::kubeclient
