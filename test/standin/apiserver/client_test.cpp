// Our client against the stand-in over TLS: authentication, paging, watches,
// writes, and the faults a client must turn into clear errors in time.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/fs/filesystem.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/status.h"
#include "test/standin/apiserver/server.h"

namespace velmora::standin {
namespace {

using namespace std::chrono_literals;
using kubeclient::Client;
using Clock = std::chrono::steady_clock;

const kube::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

struct Lines final : log::Sink {
  std::mutex mu;
  std::string all;
  void write(int, std::string_view message, const log::Fields&, const log::Fields& pairs) override {
    // Keeps each message's line whole when several threads log at once.
    std::lock_guard lock(mu);
    all += std::string(message);
    // Only string values are kept; a pair of another type shows as its key and an empty value.
    for (const auto& f : pairs) all += " " + f.key + "=" + (f.value.is_string() ? f.value.as_string() : "");
    all += "\n";
  }
};

class ClientOverTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test gets a server that knows one token to forbid. A failed ASSERT here also keeps the
    // test body from running.
    auto s = Server::start({.forbidden_tokens = {"forbidden-token"}});
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
  }

  // Takes the way a user's configuration takes: the server's kubeconfig is written to an in-memory
  // file and loaded from there, with the in-cluster fallback off.
  kubeclient::RestConfig config(Auth auth) {
    auto fs = fs::new_memory_filesystem();
    EXPECT_TRUE(fs->write_file_atomic("/kubeconfig", server_->kubeconfig(auth), 0600));
    auto cc = kubeclient::load_client_config(
        *fs, {.precedence = {"/kubeconfig"}, .in_cluster_fallback = false}, {});
    EXPECT_TRUE(cc) << cc.error().text();
    auto rest = cc->rest;
    // High limits keep client-side throttling out of the tests' timings and of the many paged
    // requests.
    rest.qps = 1000;
    rest.burst = 1000;
    return rest;
  }

  std::unique_ptr<Client> client(const kubeclient::RestConfig& rest,
                                 std::shared_ptr<log::Logger> logger = nullptr) {
    auto c = kubeclient::new_client(rest, {.logger = std::move(logger)});
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }

  // The name and namespace are pasted into the JSON unescaped, so they must hold no quotes or
  // backslashes.
  kube::Unstructured config_map(const std::string& name, const std::string& ns = "default") {
    return *kube::Unstructured::from_value(*json::parse(
        R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name +
        R"(","namespace":")" + ns + R"("},"data":{"a":"1"}})"));
  }

  std::unique_ptr<Server> server_;
};

TEST_F(ClientOverTLS, CertificateAndTokenUsersReadAndWrite) {
  for (Auth auth : {Auth::kCertificate, Auth::kToken}) {
    SCOPED_TRACE(auth == Auth::kCertificate ? "certificate" : "token");
    auto c = client(config(auth));
    // Both rounds share one server, so each needs its own name, or the second create would find
    // the first one's object.
    std::string name = auth == Auth::kCertificate ? "by-cert" : "by-token";
    auto made = c->create(Ctx{}.with_timeout(10s), config_map(name));
    ASSERT_TRUE(made) << made.error().text();
    auto got = c->get(Ctx{}.with_timeout(10s), kConfigMap, {"default", name});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->get_uid(), made->get_uid());

    auto dup = c->create(Ctx{}.with_timeout(10s), config_map(name));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().code(), Code::kAlreadyExists);
    EXPECT_TRUE(kubeclient::is_already_exists(dup.error()));

    // The copy keeps the resource version from the create. The patch moves the stored object on,
    // so an update sent with the old version must conflict.
    auto stale = *made;
    ASSERT_TRUE(c->patch(Ctx{}.with_timeout(10s), kConfigMap, {"default", name},
                         {.data = R"({"data":{"b":"2"}})"}));
    auto conflict = c->update(Ctx{}.with_timeout(10s), stale);
    ASSERT_FALSE(conflict);
    EXPECT_TRUE(kubeclient::is_conflict(conflict.error()));

    auto applied = c->apply(Ctx{}.with_timeout(10s), config_map(name),
                            {.field_manager = "velmora-cli", .force = true});
    ASSERT_TRUE(applied) << applied.error().text();
    // The applied object holds only a=1, while b=2 came from the patch. Its survival shows that
    // apply leaves alone the fields it does not mention.
    EXPECT_EQ(kube::nested_field(applied->value(), {"data", "b"})->as_string(), "2");
  }
  auto names = kubeclient::list_namespace_names(Ctx{}.with_timeout(10s), *client(config(Auth::kToken)));
  ASSERT_TRUE(names);
}

TEST_F(ClientOverTLS, RefusedCredentialsAreClassifiedAndNeverShown) {
  struct Case {
    std::string token;
    Code want;
  };
  // The first token is unknown to the server; the second is the one SetUp listed as forbidden.
  const Case cases[] = {{"wrong-secret-token", Code::kUnauthenticated},
                        {"forbidden-token", Code::kPermissionDenied}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    auto rest = config(Auth::kToken);
    // Only the token changes. Host and CA stay right, so the refusal comes from the credentials
    // and not from TLS.
    rest.bearer_token = c.token;
    auto sink = std::make_shared<Lines>();
    auto cl = client(rest, log::new_logr_logger({.sink = sink, .verbosity = 1}));
    auto r = cl->get(Ctx{}.with_timeout(10s), kConfigMap, {"default", "x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.want) << r.error().text();
    EXPECT_EQ(r.error().text().find(c.token), std::string::npos);
    // An empty log would pass the next check as well, so this one has to come with it.
    EXPECT_NE(sink->all.find("/api"), std::string::npos);  // requests were logged...
    EXPECT_EQ(sink->all.find(c.token), std::string::npos);  // ...without the credential
  }
}

TEST_F(ClientOverTLS, AServerWeDoNotTrustIsRefusedUnlessTheConfigSaysSkip) {
  auto other = Server::start();
  ASSERT_TRUE(other);
  auto rest = config(Auth::kToken);
  // With another server's CA but the right host and token, certificate verification is what fails.
  rest.tls.ca_pem = (*other)->certs().ca_cert;
  auto r = client(rest)->get(Ctx{}.with_timeout(10s), kConfigMap, {"default", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kUnavailable);
  // Other connection failures may share the code, so the text must name the TLS layer.
  EXPECT_NE(r.error().text().find("SSL"), std::string::npos) << r.error().text();

  rest.tls.ca_pem.clear();
  rest.tls.insecure_skip_verify = true;
  auto skipped = client(rest)->get(Ctx{}.with_timeout(10s), kConfigMap, {"default", "x"});
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().code(), Code::kNotFound);  // the server answered
}

TEST_F(ClientOverTLS, FiveThousandObjectsInPagesOverFewConnections) {
  ASSERT_TRUE(seed_config_maps(server_->store(), "bulk", 5000));
  auto c = client(config(Auth::kCertificate));
  // Counted after the certificate client is made, so the difference below covers the list alone.
  int before = server_->requests();
  auto list = c->list(Ctx{}.with_timeout(60s), kConfigMap, {.namespace_ = "bulk", .limit = 500});
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->items.size(), 5000u);
  // Zero-padded names sort in numeric order, so the first and last names show the pages were
  // joined in order.
  EXPECT_EQ(list->items.front().get_name(), "cm-00000");
  EXPECT_EQ(list->items.back().get_name(), "cm-04999");
  // 5000 objects at 500 a page make 10 pages. The exact count also shows that a full last page
  // brings no empty eleventh request.
  EXPECT_EQ(server_->requests() - before, 2 + 10);  // discovery, then ten pages
  EXPECT_LE(server_->connections(), 2);

  auto odd = c->list(Ctx{}.with_timeout(60s), kConfigMap,
                     {.namespace_ = "bulk", .label_selector = "app=odd", .limit = 700});
  ASSERT_TRUE(odd);
  // Half of the 5000 objects carry the label. Neither 2500 nor 5000 is a multiple of 700, so the
  // last page is a short one.
  EXPECT_EQ(odd->items.size(), 2500u);
}

TEST_F(ClientOverTLS, WatchesResumeAndABrokenStreamFails) {
  auto c = client(config(Auth::kToken));
  auto first = c->create(Ctx{}.with_timeout(10s), config_map("w1"));
  ASSERT_TRUE(first);
  // The pause gives the watch time to open, so that w2 arrives as a live change.
  std::jthread writer([&] {
    std::this_thread::sleep_for(200ms);
    (void)client(config(Auth::kToken))->create(Ctx{}.with_timeout(10s), config_map("w2"));
  });
  std::vector<std::string> seen;
  auto rv = c->watch(Ctx{}.with_timeout(10s), kConfigMap, {.namespace_ = "default"},
                     [&](const kubeclient::WatchEvent& e) {
                       seen.push_back(e.type + " " + e.object.get_name());
                       // Returning false ends the watch: true after the first event (1 < 2), false
                       // after the second.
                       return seen.size() < 2;
                     });
  ASSERT_TRUE(rv) << rv.error().text();
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED w1", "ADDED w2"}));
  writer.join();

  // From w1's version on, only w2 follows; the server ends the watch after a second.
  seen.clear();
  auto resumed = c->watch(Ctx{}.with_timeout(10s), kConfigMap,
                          {.namespace_ = "default", .resource_version = first->get_resource_version(),
                           .timeout_seconds = 1},
                          [&](const kubeclient::WatchEvent& e) {
                            seen.push_back(e.type + " " + e.object.get_name());
                            // This callback never asks to stop, so success means that a watch the
                            // server ends in good order is no error.
                            return true;
                          });
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED w2"}));

  // The same kind of watch, but cut off by the server: this end must be reported as a failure,
  // unlike the timed one above.
  server_->set_fault(Fault::kCloseMidWatch);
  auto start = Clock::now();
  auto broken = c->watch(Ctx{}.with_timeout(10s), kConfigMap, {.namespace_ = "default"},
                         [](const kubeclient::WatchEvent&) { return true; });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), Code::kUnavailable) << broken.error().text();
  // Well under the 10-second deadline, so the broken stream ended the call and not the timeout.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(ClientOverTLS, ServerFaultsBecomeClearErrorsInTime) {
  auto c = client(config(Auth::kToken));
  // Asking once before a fault is set makes the faults below hit the get itself and not the
  // discovery requests ahead of it.
  ASSERT_TRUE(c->get(Ctx{}.with_timeout(10s), kConfigMap, {"default", "x"}).error().code() ==
              Code::kNotFound);  // discovery is cached from here on

  server_->set_fault(Fault::kStatus500);
  auto failed = c->get(Ctx{}.with_timeout(10s), kConfigMap, {"default", "x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), Code::kInternal);
  // The whole text is compared, so the server's message must come through with nothing added.
  EXPECT_EQ(failed.error().text(), "Internal error occurred: injected");

  server_->set_fault(Fault::kHang);
  auto start = Clock::now();
  auto hung = c->get(Ctx{}.with_timeout(700ms), kConfigMap, {"default", "x"});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().code(), Code::kDeadlineExceeded) << hung.error().text();
  // The call's own limit is 0.7 seconds; the rest is slack for a slow machine.
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(ClientFaults, APeerThatIsNoTLSServerFailsAtOnce) {
  // A listener that accepts and closes at once: the handshake cannot complete.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::jthread closer([fd](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  kubeclient::RestConfig rest{.host = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
  auto c = kubeclient::new_client(rest);
  // Creating the client has to succeed even here; the failure belongs to the first request.
  ASSERT_TRUE(c);
  auto start = Clock::now();
  auto r = (*c)->list(Ctx{}.with_timeout(10s), kConfigMap, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kUnavailable) << r.error().text();
  EXPECT_LT(Clock::now() - start, 5s);
  // The order matters: once stop is requested, shutdown wakes the blocked accept and the loop sees
  // the request and ends. The jthread joins when the test returns.
  closer.request_stop();
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace
}  // namespace velmora::standin
