/*
 * Drives the Docker client through its public interface over a scripted transport, so no daemon is
 * needed. Environment maps go through the configuration reader and the endpoint parser first; the
 * remaining tests build a client on a fake that answers the version ping and then returns one
 * canned response. After the call they look at the result, at the recorded requests, or at both.
 * Since a client negotiates at its first request, the ping comes ahead of the request under test
 * unless a version is fixed, which is why checks usually take the last recorded request. The fake
 * is lent to the client and has to outlive it.
 */
#include "platform/docker/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/http/fake.h"
#include "platform/io/base64.h"
#include "platform/json/parse.h"
#include "test/tempdir/tempdir.h"

namespace velmora::docker {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Stands in for the process environment, so cases neither read nor change the real one. The map is
// captured by value because the returned function outlives the argument. An absent name gives
// nullopt, while a name set to "" gives an empty string, so the two stay distinct.
Getenv getenv_of(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Runs each environment through both stages: config_from_env picks the settings and parse_endpoint
// turns the host into a URL and a socket path. The failing cases must already fail in the first
// stage, so a bad DOCKER_HOST is reported before any client exists.
TEST(Config, FromTheEnvironment) {
  struct Case {
    std::string_view name;
    Env env;
    std::string base_url, unix_socket, api_version;
    std::optional<Code> code = {};
  };
  const Case cases[] = {
      {"nothing set", {}, "http://docker", "/var/run/docker.sock", ""},
      {"unix socket", {{"DOCKER_HOST", "unix:///tmp/d.sock"}}, "http://docker", "/tmp/d.sock", ""},
      {"tcp with port", {{"DOCKER_HOST", "tcp://127.0.0.1:2399"}}, "http://127.0.0.1:2399", "", ""},
      {"tcp without port",
       {{"DOCKER_HOST", "tcp://daemon.example"}},
       "http://daemon.example:2375",
       "",
       ""},
      {"tcp with base path", {{"DOCKER_HOST", "tcp://h:1/base/"}}, "http://h:1/base", "", ""},
      {"fixed version",
       {{"DOCKER_API_VERSION", "1.39"}},
       "http://docker",
       "/var/run/docker.sock",
       "1.39"},
      {"ssh is not spoken", {{"DOCKER_HOST", "ssh://me@h"}}, "", "", "", Code::kInvalidArgument},
      {"empty socket path", {{"DOCKER_HOST", "unix://"}}, "", "", "", Code::kInvalidArgument},
      {"bad port", {{"DOCKER_HOST", "tcp://h:99999"}}, "", "", "", Code::kInvalidArgument},
      {"port not a number", {{"DOCKER_HOST", "tcp://h:x1"}}, "", "", "", Code::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_from_env(getenv_of(c.env));
    // A case with a code stops here; its empty URL, socket and version are fillers that are never
    // compared.
    if (c.code) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().code(), *c.code);
      continue;
    }
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->api_version, c.api_version);
    // No case sets DOCKER_CERT_PATH or DOCKER_TLS_VERIFY, so TLS must stay off and the URLs plain
    // http.
    EXPECT_FALSE(config->tls);
    auto e = parse_endpoint(*config);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->base_url, c.base_url);
    EXPECT_EQ(e->unix_socket, c.unix_socket);
  }
}

// Gives each test a fresh temporary directory for certificate files, so a file one test leaves out
// cannot be supplied by another.
class CertDir : public ::testing::Test {
 protected:
  // The stream is a temporary that is flushed and closed at the end of the statement, so the text
  // is on disk before the configuration reader opens the file.
  void put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  test::TempDir tmp_{"velmora-docker-certs"};
  // Refers into tmp_, which therefore has to be declared first: members are initialized in
  // declaration order.
  const std::string& dir_ = tmp_.path;
};

// Separates two decisions: either variable turns TLS on, but only DOCKER_TLS_VERIFY turns
// verification on. A certificate path alone still loads all three files and leaves
// insecure_skip_verify true.
TEST_F(CertDir, TLSIsVerifiedExactlyWhenDockerTLSVerifyIsSet) {
  put("ca.pem", "CA");
  put("cert.pem", "CERT");
  put("key.pem", "KEY");
  struct Case {
    std::string_view name;
    Env env;
    bool skip_verify;
    std::string base_url;
  };
  const Case cases[] = {
      {"verify",
       {{"DOCKER_HOST", "tcp://h:2376"}, {"DOCKER_CERT_PATH", dir_}, {"DOCKER_TLS_VERIFY", "1"}},
       false,
       "https://h:2376"},
      {"cert path only",
       {{"DOCKER_HOST", "tcp://h"}, {"DOCKER_CERT_PATH", dir_}},
       true,
       "https://h:2376"},
      {"verify with certs under home",
       {{"DOCKER_HOST", "tcp://h:1"}, {"DOCKER_TLS_VERIFY", "1"}, {"HOME", ""}},
       false,
       "https://h:1"},
  };
  // Without DOCKER_CERT_PATH the files are looked up in .docker under HOME, so the same three are
  // copied there for the last case.
  std::filesystem::create_directory(dir_ + "/.docker");
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) {
    std::filesystem::copy_file(dir_ + "/" + f, dir_ + "/.docker/" + f);
  }
  // Takes each case by copy because the table is const and HOME is filled in below.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env.contains("HOME")) c.env["HOME"] = dir_;
    auto config = config_from_env(getenv_of(c.env));
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_TRUE(config->tls);
    EXPECT_EQ(config->tls_config.insecure_skip_verify, c.skip_verify);
    EXPECT_EQ(config->tls_config.ca_pem, "CA");
    EXPECT_EQ(config->tls_config.cert_pem, "CERT");
    EXPECT_EQ(config->tls_config.key_pem, "KEY");
    EXPECT_EQ(parse_endpoint(*config)->base_url, c.base_url);
  }
}

// The certificate and key are present, so the absent ca.pem is the one thing that can fail.
// Verification was asked for, so the missing file is an error (kNotFound) rather than a silent
// fall back to an unverified connection.
TEST_F(CertDir, VerifyingWithoutACertificateAuthorityFails) {
  put("cert.pem", "CERT");
  put("key.pem", "KEY");
  auto config = config_from_env(getenv_of(
      {{"DOCKER_HOST", "tcp://h:2376"}, {"DOCKER_CERT_PATH", dir_}, {"DOCKER_TLS_VERIFY", "1"}}));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().code(), Code::kNotFound);
}

http::Response answer(int status, std::string body, http::Headers headers = {}) {
  return {.status = status, .headers = std::move(headers), .body = std::move(body)};
}

// A daemon of API version `server` ("" leaves the ping header out) that
// answers every other request with `other`.
http::FakeTransport::Handler daemon(std::string server, http::Response other = answer(200, "{}")) {
  // Captures by value, since the handler is kept by the transport after this function has
  // returned.
  return [=](const http::Request& r) -> Result<http::Response> {
    if (r.url.ends_with("/_ping")) {
      http::Headers h;
      // With no header the client cannot learn the version from the ping and has to ask /version,
      // which the branch below answers.
      if (!server.empty()) h.emplace_back("Api-Version", server);
      return answer(200, "OK", h);
    }
    // Matches only the unversioned URL that negotiation uses. A version() call made after
    // negotiation goes to /v1.41/version and so falls through to `other`, which lets a test supply
    // its own version record.
    if (r.url == "http://docker/version") return answer(200, R"({"ApiVersion":"1.30"})");
    return other;
  };
}

// An empty `fixed` leaves the client to negotiate. The transport is borrowed, so `t` must outlive
// the client. A test that calls this twice gets two independent clients, each of which negotiates
// for itself.
std::unique_ptr<Client> client_over(http::Transport& t, std::string fixed = {}) {
  auto c =
      new_client({.config = {.host = "unix:///x.sock", .api_version = fixed}, .transport = &t});
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

// Two inspects are sent per case and the whole URL list is compared, so a second ping or a version
// that changes between the requests would show.
TEST(Negotiation, SettlesOnceOnTheLowerOfBothVersions) {
  struct Case {
    std::string_view name;
    std::string server, fixed;
    std::vector<std::string> urls;  // what the client sends for two inspects
  };
  // The client's own highest version is 1.41: a daemon at 1.40 pulls it down to 1.40, and one at
  // 1.45 leaves it at 1.41. A fixed version skips the ping altogether and is used as given, even
  // though this daemon would allow a higher one.
  const Case cases[] = {
      {"older daemon",
       "1.40",
       "",
       {"http://docker/_ping", "http://docker/v1.40/images/a/json",
        "http://docker/v1.40/images/a/json"}},
      {"newer daemon",
       "1.45",
       "",
       {"http://docker/_ping", "http://docker/v1.41/images/a/json",
        "http://docker/v1.41/images/a/json"}},
      {"ping without version",
       "",
       "",
       {"http://docker/_ping", "http://docker/version", "http://docker/v1.30/images/a/json",
        "http://docker/v1.30/images/a/json"}},
      {"fixed version",
       "1.45",
       "1.25",
       {"http://docker/v1.25/images/a/json", "http://docker/v1.25/images/a/json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::FakeTransport t(daemon(c.server));
    auto client = client_over(t, c.fixed);
    ASSERT_TRUE(client->image_inspect({}, "a"));
    ASSERT_TRUE(client->image_inspect({}, "a"));
    std::vector<std::string> urls;
    for (const auto& r : t.requests()) urls.push_back(r.url);
    EXPECT_EQ(urls, c.urls);
  }
}

// A failed negotiation must not be remembered: the same client has to succeed once the daemon is
// up, without being rebuilt.
TEST(Negotiation, AnUnreachableDaemonFailsTheRequestAndIsAskedAgainLater) {
  // Captured by reference in the handler, so flipping it later changes how the same transport
  // behaves.
  bool up = false;
  http::FakeTransport t([&](const http::Request& r) -> Result<http::Response> {
    if (!up) return fail(Code::kUnavailable, "connection refused");
    return daemon("1.41")(r);
  });
  auto client = client_over(t);
  auto first = client->container_start({}, "c");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), Code::kUnavailable);
  EXPECT_NE(first.error().text().find("unix:///x.sock"), std::string::npos) << first.error().text();
  up = true;
  EXPECT_TRUE(client->container_start({}, "c"));
}

// A daemon that takes requests and never answers them, until released.
class StuckTransport final : public http::Transport {
 public:
  // Waits for release() or the context's deadline, with 60 s as the limit when there is none, and
  // then fails either way. Waiting on the condition variable gives up mu_, so several requests can
  // be stuck here at once and each ends at its own deadline.
  Result<http::Response> round_trip(const Ctx& ctx, const http::Request&) override {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, ctx.deadline.value_or(std::chrono::steady_clock::now() + 60s),
                   [&] { return released_; });
    return fail(Code::kDeadlineExceeded, "Operation timed out");
  }
  // The flag is set under the mutex so that a waiter cannot miss it between testing it and going
  // to sleep. It stays set, so later requests return at once.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// The version negotiation of a request that waits on a stuck daemon holds no
// other request beyond that one's own deadline: a clean-up under a short one
// ends at it, while the first still waits.
TEST(Negotiation, AStuckNegotiationHoldsNoOtherRequest) {
  StuckTransport t;
  auto client = client_over(t);
  // Written by the first thread and read by the test thread, hence atomic.
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    (void)client->container_start(Ctx{}.with_timeout(30s), "c");
    first_done = true;
  });
  std::this_thread::sleep_for(50ms);  // the first is negotiating
  // The clean-up has 200 ms against the first request's 30 s. If it had to wait for the first
  // negotiation to finish, first_done would already be true when it returned.
  auto cleanup = client->container_remove(Ctx{}.with_timeout(200ms), "c", {.force = true});
  EXPECT_FALSE(first_done) << "the clean-up waited for the first request";
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(cleanup.error().code(), Code::kDeadlineExceeded);
  // Wakes the first request early; otherwise the join would last for the rest of its 30 s.
  t.release();
  first.join();
}

// A request that the caller's context ended fails with the context's error,
// not as an unreachable daemon.
TEST(Errors, AnEndedContextReportsItself) {
  http::FakeTransport t([&](const http::Request&) -> Result<http::Response> {
    return fail(Code::kDeadlineExceeded, "Operation timed out after 1000 milliseconds");
  });
  // Fixing the version leaves out the ping, so the failure met here is that of the request itself.
  auto client = client_over(t, "1.43");
  struct Case {
    const char* name;
    bool cancel;
    Code code;
    const char* text;
  };
  const Case cases[] = {{"deadline", false, Code::kDeadlineExceeded, "context deadline exceeded"},
                        {"interrupt", true, Code::kCancelled, "context canceled"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    // The deadline is already one second past, so the case does not depend on timing.
    Ctx ctx{.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1)};
    if (c.cancel) {
      // Replaces the whole context, dropping the expired deadline, so that the stop request is the
      // only reason it has ended.
      ctx = Ctx{.stop = stop.get_token()};
      stop.request_stop();
    }
    auto r = client->container_create(ctx, {.config = {.image = "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    // Exact equality shows that the transport's own wording about milliseconds is replaced, not
    // wrapped.
    EXPECT_EQ(r.error().text(), c.text);
  }
  // The transport fails in the same way, but this context has neither ended nor been stopped, so
  // the failure is now reported as an unreachable daemon.
  Ctx live;
  auto refused = client->container_start(live, "c");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("cannot reach the Docker daemon at"), std::string::npos)
      << refused.error().text();
}

TEST(Errors, ClassifiedByStatusWithTheDaemonsMessage) {
  struct Case {
    int status;
    std::string body;
    Code code;
    std::string text;
  };
  // The text comes from the JSON "message" when there is one. Otherwise the body itself is used,
  // as with "{}", without its final newline, as with "plain text\n"; an empty body leaves only the
  // status, giving "status 501".
  const Case cases[] = {
      {404, R"({"message":"No such image: a:1"})", Code::kNotFound,
       "Error response from daemon: No such image: a:1"},
      {409, R"({"message":"name in use"})", Code::kAlreadyExists,
       "Error response from daemon: name in use"},
      {400, R"({"message":"bad"})", Code::kInvalidArgument, "Error response from daemon: bad"},
      {401, "{}", Code::kUnauthenticated, "Error response from daemon: {}"},
      {403, R"({"message":"no"})", Code::kPermissionDenied, "Error response from daemon: no"},
      {500, "plain text\n", Code::kInternal, "Error response from daemon: plain text"},
      {501, "", Code::kUnimplemented, "Error response from daemon: status 501"},
      {503, R"({"message":"busy"})", Code::kUnavailable, "Error response from daemon: busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The ping still succeeds, so the error status belongs to the inspect and not to the
    // negotiation.
    http::FakeTransport t(daemon("1.41", answer(c.status, c.body)));
    auto client = client_over(t);
    auto r = client->image_inspect({}, "a:1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// The daemon answers 304 when a container is already started or already stopped. The wanted state
// holds, so both calls must treat it as success although it is not a 2xx status.
TEST(Errors, NotModifiedIsSuccess) {
  http::FakeTransport t(daemon("1.41", answer(304, "")));
  EXPECT_TRUE(client_over(t)->container_start({}, "c"));
  EXPECT_TRUE(client_over(t)->container_stop({}, "c"));
}

// The last request the fake saw, with its JSON body parsed.
struct Sent {
  std::string method, url, content_type;
  json::Value body;
};
// Needs at least one recorded request. Looking at the last one skips over the negotiation that
// came before it.
Sent last(const http::FakeTransport& t) {
  const http::Request r = t.requests().back();
  Sent s{.method = r.method,
         .url = r.url,
         .content_type = std::string(http::find_header(r.headers, "Content-Type"))};
  // A body that is not JSON becomes the string "unparsed: ..." and so shows up in a failed
  // comparison; an empty body leaves the default value.
  if (!r.body.empty()) s.body = json::parse(r.body).value_or(json::Value("unparsed: " + r.body));
  return s;
}

TEST(Requests, ContainerCreateSendsTheConfigurations) {
  http::FakeTransport t(daemon("1.41", answer(201, R"({"Id":"c1","Warnings":[]})")));
  auto client = client_over(t);
  // The fields are scattered over the request: the name goes into the query, while host_config and
  // endpoints become objects of their own inside the body, beside the members of config.
  ContainerCreate create{
      .name = "fn-1",
      .config = {.image = "fn:1",
                 .cmd = {"sh", "-c", "x"},
                 .env = {"A=1"},
                 .working_dir = "/w",
                 .exposed_ports = {"80/tcp"},
                 .attach_stdin = true,
                 .attach_stdout = true,
                 .attach_stderr = true,
                 .open_stdin = true,
                 .stdin_once = true},
      .host_config = HostConfig{.binds = {"/h:/c"},
                                .extra_hosts = {"host.docker.internal:host-gateway"},
                                .port_bindings = {{"80/tcp", "127.0.0.1", ""}}},
      .endpoints = {{"net-a", {}}},
  };
  auto id = client->container_create({}, create);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "c1");
  Sent s = last(t);
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.url, "http://docker/v1.41/containers/create?name=fn-1");
  EXPECT_EQ(s.content_type, "application/json");
  // Lists change shape on the way out: the exposed port "80/tcp" becomes a key with an empty
  // object, and the binding is filed under its container port as an array element. The empty host
  // port is sent as "", which leaves the choice of port to the daemon. "Tty" is sent as false
  // although it was never set.
  auto want = json::parse(R"({"Image":"fn:1","Cmd":["sh","-c","x"],"Env":["A=1"],"WorkingDir":"/w",
    "ExposedPorts":{"80/tcp":{}},"AttachStdin":true,"AttachStdout":true,"AttachStderr":true,
    "OpenStdin":true,"StdinOnce":true,"Tty":false,
    "HostConfig":{"Binds":["/h:/c"],"ExtraHosts":["host.docker.internal:host-gateway"],
      "PortBindings":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":""}]}},
    "NetworkingConfig":{"EndpointsConfig":{"net-a":{}}}})");
  EXPECT_EQ(s.body, *want);
}

// An absent host configuration and an empty endpoint list must produce no key at all, not null or
// an empty object. The unset name likewise leaves the URL without a query.
TEST(Requests, AnAbsentHostConfigIsLeftOut) {
  http::FakeTransport t(daemon("1.41", answer(201, R"({"Id":"c2"})")));
  ASSERT_TRUE(client_over(t)->container_create({}, {.config = {.image = "i"}}));
  Sent s = last(t);
  EXPECT_EQ(s.url, "http://docker/v1.41/containers/create");
  EXPECT_EQ(s.body.find("HostConfig"), nullptr);
  EXPECT_EQ(s.body.find("NetworkingConfig"), nullptr);
}

TEST(Requests, PathsAndQueries) {
  // The list calls need a JSON array to parse; the other calls in the table succeed with this body
  // as well, so one daemon serves every case.
  http::FakeTransport t(daemon("1.41", answer(200, "[]")));
  auto c = client_over(t);
  std::string sink;
  io::StringWriter w(sink);
  struct Case {
    std::string_view name;
    std::function<Result<void>()> call;
    std::string method, url, content_type;
  };
  // Drops the value of a result and keeps its error, so that calls with different result types fit
  // the table's single function type.
  auto ok = [](auto r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"list by name",
       [&] {
         // Filters travel as percent-encoded JSON that maps each name to a set of values:
         // {"name":{"reg":true}}.
         return ok(c->container_list({}, {.all = true, .filters = {{"name", {"reg"}}}}));
       },
       "GET",
       "http://docker/v1.41/containers/"
       "json?all=1&filters=%7B%22name%22%3A%7B%22reg%22%3Atrue%7D%7D"},
      {"networks by name",
       [&] {
         return ok(c->network_list({}, {{"name", {"n"}}}));
       },
       "GET", "http://docker/v1.41/networks?filters=%7B%22name%22%3A%7B%22n%22%3Atrue%7D%7D"},
      {"remove with volumes",
       [&] { return c->container_remove({}, "c", {.force = true, .volumes = true}); }, "DELETE",
       "http://docker/v1.41/containers/c?force=1&v=1"},
      {"stop with grace", [&] { return c->container_stop({}, "c", 5); }, "POST",
       "http://docker/v1.41/containers/c/stop?t=5"},
      {"copy in",
       [&] { return c->copy_to_container({}, "c", "/a b", *io::view_reader("TAR"), {}); }, "PUT",
       "http://docker/v1.41/containers/c/archive?path=%2Fa%20b&noOverwriteDirNonDir=true",
       "application/x-tar"},
      {"copy out", [&] { return c->copy_from_container({}, "c", "/out", w); }, "GET",
       "http://docker/v1.41/containers/c/archive?path=%2Fout"},
      {"logs", [&] { return c->container_logs({}, "c", {}, w); }, "GET",
       "http://docker/v1.41/containers/c/logs?stdout=1&stderr=1&follow=0&timestamps=0&tail=all"},
      {"save two",
       [&] {
         // Several images repeat the `names` parameter, one per reference, with ":" and "@"
         // escaped.
         return c->image_save({}, {"a:1", "b@sha256:0"}, w);
       },
       "GET", "http://docker/v1.41/images/get?names=a%3A1&names=b%40sha256%3A0"},
      {"pull", [&] { return c->image_pull({}, "r.example/a:1", "QVVUSA==", w); }, "POST",
       "http://docker/v1.41/images/create?fromImage=r.example%2Fa%3A1"},
      {"network remove", [&] { return c->network_remove({}, "n1"); }, "DELETE",
       "http://docker/v1.41/networks/n1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = k.call();
    ASSERT_TRUE(r) << r.error().text();
    Sent s = last(t);
    EXPECT_EQ(s.method, k.method);
    EXPECT_EQ(s.url, k.url);
    // Cases that list no content type expect an empty one, so a request without a body must not
    // announce a type.
    EXPECT_EQ(s.content_type, k.content_type);
  }
  // The last case was a network removal, so the credentials of the pull before it must not have
  // stuck to the client.
  EXPECT_EQ(http::find_header(t.requests().back().headers, "X-Registry-Auth"), "");
  ASSERT_TRUE(c->image_pull({}, "a:1", "QVVUSA==", w));
  // The credentials are passed through as given; the caller has already encoded them.
  EXPECT_EQ(http::find_header(t.requests().back().headers, "X-Registry-Auth"), "QVVUSA==");
}

TEST(Requests, WaitNamesItsConditionAndReadsTheStatus) {
  // The answer carries an error and a status code together. The wait itself has worked, so the
  // call succeeds and hands both over in its result.
  http::FakeTransport t(
      daemon("1.41", answer(200, R"({"Error":{"Message":"gone"},"StatusCode":137})")));
  auto c = client_over(t);
  const std::pair<WaitCondition, std::string> cases[] = {
      {WaitCondition::kNotRunning, "not-running"},
      {WaitCondition::kNextExit, "next-exit"},
      {WaitCondition::kRemoved, "removed"},
  };
  for (const auto& [cond, name] : cases) {
    SCOPED_TRACE(name);
    auto w = c->container_wait({}, "c", cond);
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(w->status_code, 137);
    EXPECT_EQ(w->error, "gone");
    EXPECT_EQ(last(t).url, "http://docker/v1.41/containers/c/wait?condition=" + name);
  }
}

// The archive goes out as it is read, in chunked coding, and a reader that
// fails is the copy's failure rather than something of the daemon's.
TEST(Requests, CopyInSendsTheArchiveAsItIsRead) {
  // Hands out one piece per read, so the archive arrives in several short reads. A piece must fit
  // in the caller's buffer, because the copy does not split it.
  struct Pieces final : io::Reader {
    std::vector<std::string> pieces;
    std::size_t next = 0;
    std::optional<Error> then;  // after the pieces: this failure, or the end
    Result<std::size_t> read(std::span<char> buf) override {
      // Once the pieces are used up, every further read gives the stored failure or 0, which marks
      // the end of the archive.
      if (next == pieces.size()) {
        if (then) return std::unexpected(*then);
        return 0;
      }
      const std::string& p = pieces[next++];
      std::copy_n(p.data(), p.size(), buf.data());
      return p.size();
    }
  };
  http::FakeTransport t(daemon("1.41"));
  auto c = client_over(t);
  Pieces whole;
  whole.pieces = {"first ", "second ", "third"};
  ASSERT_TRUE(c->copy_to_container({}, "c", "/in", whole, {}));
  EXPECT_EQ(t.requests().back().body, "first second third");
  // A size of -1 says that the length was not known when the request was sent, so the archive was
  // not gathered first to measure it.
  EXPECT_EQ(t.requests().back().body_size, -1);

  Pieces broken;
  broken.pieces = {"first "};
  broken.then = Error(Code::kDataLoss, "the archive broke off");
  auto failed = c->copy_to_container({}, "c", "/in", broken, {});
  ASSERT_FALSE(failed);
  // The reader's error must come back word for word, with no daemon or connection text around it.
  EXPECT_EQ(failed.error().text(), "the archive broke off");
}

TEST(Images, LoadAndImportReadTheProgressAnswer) {
  struct Case {
    std::string_view name;
    std::string body;
    std::optional<std::string> id;  // nullopt: fails
  };
  // Every answer has status 200, so the outcome rests on the body alone. An error object fails the
  // import, and so does a stream that ends without an image ID: "working" is a status but not an
  // ID.
  const Case cases[] = {
      {"imported", "{\"status\":\"sha256:abc\"}\r\n", "sha256:abc"},
      {"error in stream",
       "{\"errorDetail\":{\"message\":\"bad tar\"},\"error\":\"bad tar\"}\n",
       {}},
      {"no image named", "{\"status\":\"working\"}\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::FakeTransport t(daemon("1.41", answer(200, c.body)));
    auto id = client_over(t)->image_import(
        {}, "TAR", {.repo = "base", .tag = "1", .changes = {"CMD [\"sh\"]"}});
    // The request is checked in the failing cases too, since it has gone out before the answer is
    // read. "fromSrc=-" tells the daemon to take the archive from the request body.
    EXPECT_EQ(
        last(t).url,
        "http://docker/v1.41/images/create?fromSrc=-&repo=base&tag=1&changes=CMD%20%5B%22sh%22%5D");
    EXPECT_EQ(t.requests().back().body, "TAR");
    if (c.id) {
      ASSERT_TRUE(id) << id.error().text();
      EXPECT_EQ(*id, *c.id);
    } else {
      EXPECT_FALSE(id);
    }
  }
  // Each JSON object ends in a real newline, while the escaped one inside "stream" belongs to the
  // text; the returned lines must come without it.
  http::FakeTransport t(daemon("1.41", answer(200,
                                              "{\"stream\":\"Loaded image: a:1\\n\"}\n"
                                              "{\"stream\":\"Loaded image: b:2\\n\"}\n")));
  auto lines = client_over(t)->image_load({}, "ARCHIVE");
  ASSERT_TRUE(lines) << lines.error().text();
  EXPECT_EQ(*lines, (std::vector<std::string>{"Loaded image: a:1", "Loaded image: b:2"}));
  EXPECT_EQ(last(t).url, "http://docker/v1.41/images/load?quiet=1");
  // The status is 200 here as well, so only reading the body can reveal the failed load.
  http::FakeTransport bad(daemon("1.41", answer(200, "{\"error\":\"unexpected EOF\"}\n")));
  auto failed = client_over(bad)->image_load({}, "ARCHIVE");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("unexpected EOF"), std::string::npos);
}

// Counts what reaches it, to see that the stream is passed on, not gathered.
struct CountingWriter final : io::Writer {
  std::size_t bytes = 0, writes = 0;
  Result<void> write(std::string_view d) override {
    bytes += d.size();
    ++writes;
    return {};
  }
};

// Covers both sides of the hold-back at the start of a stream: a good answer flows on in pieces,
// while a refusal turns into an error and its JSON never ends up in the caller's archive.
TEST(Streams, ASuccessIsPassedOnAndAnErrorNeverReachesTheWriter) {
  std::string archive;
  for (int i = 0; i < 4000; ++i)
    archive += std::string(99, 'a' + i % 26) + "\n";  // 400 kB, in lines
  http::FakeTransport t(daemon("1.41", answer(200, archive)));
  CountingWriter w;
  ASSERT_TRUE(client_over(t)->image_save({}, {"a"}, w));
  EXPECT_EQ(w.bytes, archive.size());
  // 400,000 bytes in more than 100 writes means under 4,000 bytes per write on average, so the
  // archive was not delivered as one block.
  EXPECT_GT(w.writes, 100u);

  http::FakeTransport missing(
      daemon("1.41", answer(404, R"({"message":"reference does not exist"})")));
  CountingWriter none;
  auto r = client_over(missing)->image_save({}, {"a"}, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kNotFound);
  EXPECT_EQ(r.error().text(), "Error response from daemon: reference does not exist");
  EXPECT_EQ(none.bytes, 0u);
}

TEST(Answers, InspectsAreReadIntoRecords) {
  const std::string container = R"({"Id":"c1","Name":"/web","Image":"sha256:i",
    "State":{"Status":"running","Running":true,"ExitCode":0},
    "NetworkSettings":{"Ports":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"49153"}],"81/tcp":null},
      "Networks":{"bridge":{},"net-a":{}}}})";
  http::FakeTransport t(daemon("1.41", answer(200, container)));
  auto c = client_over(t)->container_inspect({}, "web");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->id, "c1");
  EXPECT_EQ(c->name, "/web");
  EXPECT_TRUE(c->state.running);
  EXPECT_EQ(c->state.status, "running");
  // "81/tcp" is null because it is exposed but not published, so it yields no binding and only the
  // one for "80/tcp" remains.
  EXPECT_EQ(c->ports, (std::vector<PortBinding>{{"80/tcp", "127.0.0.1", "49153"}}));
  // The names are the keys of the "Networks" object; the empty objects under them are enough for a
  // network to be listed.
  EXPECT_EQ(c->networks, (std::vector<std::string>{"bridge", "net-a"}));
  // The whole answer stays available in `raw`, for members that have no field of their own.
  EXPECT_NE(c->raw.find("NetworkSettings"), nullptr);

  http::FakeTransport v(daemon("1.41", answer(200, R"({"Version":"20.10","ApiVersion":"1.41",
    "MinAPIVersion":"1.12","Os":"linux","Arch":"arm64"})")));
  auto version = client_over(v)->version({});
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_EQ(version->arch, "arm64");
  EXPECT_EQ(version->min_api_version, "1.12");
  EXPECT_EQ(last(v).url, "http://docker/v1.41/version");
}

TEST(Answers, SystemInformationIsRead) {
  // The raw string needs the delimiter j because its text contains a parenthesis followed by a
  // quote, after "bookworm", which would end a plain one.
  http::FakeTransport t(daemon("1.41", answer(200, R"j({"Architecture":"aarch64","OSType":"linux",
    "OperatingSystem":"Debian GNU/Linux 12 (bookworm)","ServerVersion":"20.10.24","NCPU":8})j")));
  auto info = client_over(t)->info({});
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->architecture, "aarch64");
  EXPECT_EQ(info->os_type, "linux");
  EXPECT_EQ(info->operating_system, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info->server_version, "20.10.24");
  EXPECT_EQ(last(t).url, "http://docker/v1.41/info");
}

// A stream that breaks after the daemon began its answer is marked so; one the
// daemon never answered, or refused, is not.
TEST(Streams, ABreakAfterTheAnswerBeganIsMarkedInterrupted) {
  struct Case {
    std::string_view name;
    std::string sent;  // body bytes before the break; empty: none
    bool broken;
    bool interrupted;
  };
  const Case cases[] = {
      {"broken midway", "{\"status\":\"Pulling fs layer\"}\n", true, true},
      {"never answered", "", true, false},
      {"whole", "{\"status\":\"Downloaded\"}\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::FakeTransport t([&](const http::Request& r) -> Result<http::Response> {
      // The ping must succeed, so that the break hits the pull and not the negotiation before it.
      if (r.url.ends_with("/_ping")) return answer(200, "OK", {{"Api-Version", "1.41"}});
      // Delivers the bytes straight to the client's body callback and only then fails, which is
      // how a connection lost midway looks. With nothing sent, the same failure means that no
      // answer ever began.
      if (!c.sent.empty()) r.on_body(c.sent);
      if (c.broken) return fail(Code::kDeadlineExceeded, "context deadline exceeded");
      return answer(200, "");
    });
    std::string progress;
    io::StringWriter w(progress);
    auto r = client_over(t)->image_pull({}, "r.example/a:1", "", w);
    if (!c.broken) {
      ASSERT_TRUE(r) << r.error().text();
      // Progress text reaches the writer byte for byte, including its newline.
      EXPECT_EQ(progress, c.sent);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kDeadlineExceeded);  // the cause's code survives
    EXPECT_EQ(errors::find_payload<StreamInterrupted>(r.error()) != nullptr, c.interrupted)
        << r.error().text();
  }
}

// The registry-authentication value: base64 of the JSON of the members that
// are not empty, in a fixed order.
TEST(Auth, EncodesTheMembersThatAreSet) {
  struct Case {
    std::string_view name;
    AuthConfig auth;
    std::string json;
  };
  const Case cases[] = {
      {"nothing", {}, "{}"},
      {"server only", {.server_address = "r.example"}, R"({"serveraddress":"r.example"})"},
      {"basic",
       {.username = "u", .password = "p<&>", .server_address = "127.0.0.1:5000"},
       R"({"username":"u","password":"p\u003c\u0026\u003e","serveraddress":"127.0.0.1:5000"})"},
      {"every member",
       {.username = "u",
        .password = "p",
        .auth = "dTpw",
        .server_address = "s",
        .identity_token = "i",
        .registry_token = "t"},
       R"({"username":"u","password":"p","auth":"dTpw","serveraddress":"s","identitytoken":"i","registrytoken":"t"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string encoded = encode_auth_config(c.auth);
    auto decoded = io::base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, c.json);
    // A length divisible by four shows that the padding is there: the two bytes "{}" encode to
    // "e30=", not "e30".
    EXPECT_EQ(encoded.size() % 4, 0u);
  }
}

}  // namespace
}  // namespace velmora::docker
