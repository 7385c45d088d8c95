// The client against a real daemon that the test starts; every image is built
// here from the machine's busybox, nothing is pulled.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/docker/client.h"
#include "platform/docker/saved_image.h"
#include "platform/docker/stream.h"
#include "platform/http/curl.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/tarball/tarball.h"
#include "platform/tar/tar.h"
#include "test/images/images.h"
#include "test/peers/dockerd.h"
#include "test/tempdir/tempdir.h"

namespace velmora::docker {
namespace {

using namespace std::chrono_literals;

// Puts a deadline on a request so that a daemon that hangs fails the test instead of blocking the
// run.
Ctx bounded(std::chrono::seconds s = 60s) { return Ctx{}.with_timeout(s); }

// Shares one daemon, one client and one imported image among the tests of the suite, because
// starting a daemon for each would be slow. A setup error is kept in failure_, and SetUp then
// fails each test with its text. Containers made through create() are removed after the test that
// made them, so the tests do not see each other's.
class Daemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = test::peers::Dockerd::start();
    // Returning early leaves the later pointers null. TearDownTestSuite can still run, since
    // deleting a null pointer does nothing.
    if (!d) {
      failure_ = new std::string(d.error().text());
      return;
    }
    // Ownership passes to the static raw pointer, which TearDownTestSuite deletes.
    daemon_ = d->release();
    auto c = new_client({.config = {.host = daemon_->host()}});
    if (!c) {
      failure_ = new std::string(c.error().text());
      return;
    }
    client_ = c->release();
    auto rootfs = test::images::rootfs({.applets = {"sh", "cat", "echo", "sleep", "httpd", "ls"}});
    if (!rootfs) {
      failure_ = new std::string(rootfs.error().text());
      return;
    }
    // The tests need just the image, not its id. The CMD set here is looked for later in the saved
    // image's configuration.
    auto id = client_->image_import(
        bounded(), std::move(*rootfs),
        {.repo = "velmora-test/busybox", .tag = "1", .changes = {"CMD [\"sh\"]"}});
    if (!id) failure_ = new std::string(id.error().text());
  }
  static void TearDownTestSuite() {
    // The client goes first, while the daemon it talks to is still there.
    delete client_;
    delete daemon_;  // stops the daemon
    delete failure_;
    // Cleared so that a repeated run in the same process starts afresh: a leftover failure_ would
    // fail each test in SetUp.
    client_ = nullptr;
    daemon_ = nullptr;
    failure_ = nullptr;
  }
  // The message is evaluated when the assertion fails, which means failure_ is set, so the
  // dereference does not meet a null pointer.
  void SetUp() override { ASSERT_EQ(failure_, nullptr) << *failure_; }

  Client& client() { return *client_; }
  const std::string& scratch() { return daemon_->dir(); }

  // Creates a container of the test image running `cmd`, removed at the end of the test.
  std::string create(ContainerCreate c) {
    // Replaces whatever image the caller gave.
    c.config.image = kImage;
    auto id = client().container_create(bounded(), c);
    EXPECT_TRUE(id) << id.error().text();
    // A failed expectation does not end the calling test, so the empty id tells the caller, which
    // checks for it before going on.
    if (!id) return "";
    cleanup_.push_back(*id);
    return *id;
  }
  void TearDown() override {
    for (const auto& id : cleanup_) {
      // Forced because a test may leave its container running. This also runs after a failed
      // assertion or SetUp; in the latter case cleanup_ is empty and the null client is not
      // touched.
      auto r = client().container_remove(bounded(), id, {.force = true, .volumes = true});
      EXPECT_TRUE(r) << r.error().text();
    }
  }

  static constexpr const char* kImage = "velmora-test/busybox:1";
  static inline test::peers::Dockerd* daemon_ = nullptr;
  static inline Client* client_ = nullptr;
  static inline std::string* failure_ = nullptr;
  std::vector<std::string> cleanup_;
};

TEST_F(Daemon, NegotiatesItsVersionAndDescribesItself) {
  auto version = client().api_version(bounded());
  ASSERT_TRUE(version) << version.error().text();
  auto v = client().version(bounded());
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*version, v->api_version);  // this daemon speaks 1.41, our newest
  EXPECT_EQ(v->os, "linux");
  EXPECT_FALSE(v->arch.empty());
  auto ping = client().ping(bounded());
  ASSERT_TRUE(ping) << ping.error().text();
  // The version from the ping is the daemon's highest, which equals the negotiated one because
  // this daemon goes no higher than the client.
  EXPECT_EQ(ping->api_version, v->api_version);
  auto info = client().info(bounded());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->os_type, "linux");
  EXPECT_FALSE(info->architecture.empty());
  EXPECT_EQ(info->server_version, v->version);
}

TEST_F(Daemon, ImagesAreInspectedExportedAndReadBack) {
  auto inspect = client().image_inspect(bounded(), kImage);
  ASSERT_TRUE(inspect) << inspect.error().text();
  EXPECT_TRUE(inspect->id.starts_with("sha256:"));
  EXPECT_EQ(inspect->repo_tags, (std::vector<std::string>{kImage}));
  EXPECT_EQ(inspect->os, "linux");
  EXPECT_GT(inspect->size, 1000);

  // What the daemon saves reads as an image whose parts all agree.
  const std::string saved = scratch() + "/saved.tar";
  // Exports the image through the daemon into a file in its scratch directory and opens that file
  // as an image, so the checks below read what the daemon wrote.
  auto image = saved_image(bounded(), client(), kImage, saved);
  ASSERT_TRUE(image) << image.error().text();
  auto checked = oci::fixtures::check_image(**image);
  EXPECT_TRUE(checked) << checked.error().text();
  auto config = (*image)->raw_config();
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("\"sh\""), std::string::npos);  // the CMD the import set
  auto layers = (*image)->layers();
  ASSERT_TRUE(layers);
  // An import turns one root filesystem archive into exactly one layer.
  EXPECT_EQ(layers->size(), 1u);

  // Written again under a new tag by our own archive writer, it loads back.
  std::string archive;
  io::StringWriter w(archive);
  auto tag = oci::Reference::parse("velmora-test/copy:2");
  ASSERT_TRUE(tag) << tag.error().text();
  ASSERT_TRUE(oci::tarball::write({{.image = *image, .tags = {*tag}}}, w));
  auto loaded = client().image_load(bounded(), std::move(archive));
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The daemon's own message, without a line end. It names the new tag, which shows that the tag
  // written into the archive was read back.
  EXPECT_EQ(*loaded, (std::vector<std::string>{"Loaded image: velmora-test/copy:2"}));
  auto copy = client().image_inspect(bounded(), "velmora-test/copy:2");
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(copy->id, inspect->id);  // the same configuration, so the same image
}

TEST_F(Daemon, ErrorsAreClassified) {
  auto missing = client().image_inspect(bounded(), "velmora-test/none:1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  EXPECT_TRUE(missing.error().text().starts_with("Error response from daemon: "))
      << missing.error().text();

  std::string sink;
  io::StringWriter w(sink);
  auto save_missing = client().image_save(bounded(), {"velmora-test/none:1"}, w);
  ASSERT_FALSE(save_missing);
  EXPECT_EQ(save_missing.error().code(), Code::kNotFound);
  // The error must come back as an error and must not end up in the output, where a caller would
  // take it for archive bytes.
  EXPECT_EQ(sink, "");

  // Not started: a container holds its name from its creation on, which is all the conflict below
  // needs.
  const std::string id = create({.name = "velmora-twice", .config = {.cmd = {"true"}}});
  ASSERT_FALSE(id.empty());
  // Goes to the client directly, because the create() helper expects success and would fail the
  // test.
  auto again =
      client().container_create(bounded(), {.name = "velmora-twice", .config = {.image = kImage}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), Code::kAlreadyExists);

  auto bad_load = client().image_load(bounded(), "not an archive");
  EXPECT_FALSE(bad_load);
}

TEST_F(Daemon, ContainersRunAndTheirLogsSplitIntoStreams) {
  const std::string id =
      create({.config = {.cmd = {"sh", "-c", "echo out; echo err >&2; echo more; exit 3"}}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(client().container_start(bounded(), id));
  // Also answers when the container has already ended, so it does not matter that this short
  // script may finish before the wait begins.
  auto wait = client().container_wait(bounded(), id, WaitCondition::kNotRunning);
  ASSERT_TRUE(wait) << wait.error().text();
  EXPECT_EQ(wait->status_code, 3);
  EXPECT_EQ(wait->error, "");
  auto inspect = client().container_inspect(bounded(), id);
  ASSERT_TRUE(inspect) << inspect.error().text();
  EXPECT_EQ(inspect->state.status, "exited");
  EXPECT_EQ(inspect->state.exit_code, 3);

  std::string raw;
  io::StringWriter w(raw);
  // Without a terminal the daemon sends both outputs in one body, cut into frames that name their
  // stream. The Demuxer then sorts them into `out` and `err`.
  ASSERT_TRUE(client().container_logs(bounded(), id, {}, w));
  std::string out, err;
  io::StringWriter o(out), e(err);
  Demuxer d(o, e);
  ASSERT_TRUE(d.feed(raw));
  ASSERT_TRUE(d.finish());
  // Checks the order within a stream. The order between the two streams is not checked, because
  // the daemon reads them from separate pipes.
  EXPECT_EQ(out, "out\nmore\n");
  EXPECT_EQ(err, "err\n");

  auto listed = client().container_list(bounded(), {.all = true, .filters = {{"id", {id}}}});
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].state, "exited");
  // Leaves out `all`, so the daemon lists running containers and the exited one must be missing.
  auto running = client().container_list(bounded(), {.filters = {{"id", {id}}}});
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->empty());
}

TEST_F(Daemon, AnAttachmentFeedsStandardInputAndReadsBothOutputs) {
  // cat ends when its input ends, so "done" on standard error shows that the end of input reached
  // the container. With stdin_once the daemon closes the container's input when the attached
  // client has finished.
  const std::string id = create({.config = {.cmd = {"sh", "-c", "cat; echo done >&2"},
                                            .attach_stdin = true,
                                            .attach_stdout = true,
                                            .attach_stderr = true,
                                            .open_stdin = true,
                                            .stdin_once = true}});
  ASSERT_FALSE(id.empty());
  // Attached before the start, so no output is written before there is somebody to read it.
  auto a = client().container_attach(bounded(), id, {.in = true});
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(client().container_start(bounded(), id));
  // These 100010 bytes are more than the 65536 a Linux pipe holds by default, and cat sends them
  // straight back, so the exchange has to read while it writes or risk a stall. The last line has
  // no newline, to show that nothing is added or held back.
  const std::string input = std::string(100000, 'i') + "\nlast line";
  std::string out, err;
  io::StringWriter o(out), e(err);
  auto read = (*a)->exchange(bounded(), input, o, e);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(out, input);
  EXPECT_EQ(err, "done\n");
  auto wait = client().container_wait(bounded(), id, WaitCondition::kNotRunning);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->status_code, 0);
}

using test::images::tar_of;

// Files copied in are served on a port published on 127.0.0.1 and copied out
// again; the container runs on a network of its own.
TEST_F(Daemon, FilesGoInAndOutAndAPublishedPortAnswers) {
  // The process id keeps the names of test runs on the same machine apart.
  const std::string name = "velmora-net-" + std::to_string(::getpid());
  auto net = client().network_create(bounded(), {.name = name});
  ASSERT_TRUE(net) << net.error().text();
  auto dup = client().network_create(bounded(), {.name = name});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), Code::kAlreadyExists);
  auto found = client().network_list(bounded(), {{"name", {name}}});
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, *net);
  EXPECT_EQ((*found)[0].driver, "bridge");

  // The empty last field of the binding leaves the choice of the host port to the daemon; the test
  // reads it back from the inspection.
  const std::string id = create({
      .config = {.cmd = {"httpd", "-f", "-p", "8080", "-h", "/www"}, .exposed_ports = {"8080/tcp"}},
      .host_config = HostConfig{.port_bindings = {{"8080/tcp", "127.0.0.1", ""}}},
  });
  ASSERT_FALSE(id.empty());
  // Connecting works on a container that is created but not started. It stays on its default
  // network as well, so the later check searches the list of networks for this one.
  ASSERT_TRUE(client().network_connect(bounded(), *net, id, {.aliases = {"web"}}));
  const std::string site = tar_of({{"www/", ""}, {"www/index.html", "hello from the container\n"}});
  // Copied in before the start because httpd needs its directory /www when it comes up. Unpacked
  // at "/", the archive's "www/" becomes that directory.
  auto copied = client().copy_to_container(bounded(), id, "/", *io::view_reader(site), {});
  ASSERT_TRUE(copied) << copied.error().text();
  ASSERT_TRUE(client().container_start(bounded(), id));

  auto inspect = client().container_inspect(bounded(), id);
  ASSERT_TRUE(inspect) << inspect.error().text();
  EXPECT_NE(std::find(inspect->networks.begin(), inspect->networks.end(), name),
            inspect->networks.end());
  ASSERT_EQ(inspect->ports.size(), 1u);
  EXPECT_EQ(inspect->ports[0].host_ip, "127.0.0.1");
  ASSERT_FALSE(inspect->ports[0].host_port.empty());

  auto http = http::new_curl_transport({});
  ASSERT_TRUE(http);
  const std::string url = "http://127.0.0.1:" + inspect->ports[0].host_port + "/index.html";
  // Holds an error from the outset, so that the assertion after the loop has something to report
  // even if no request was made.
  Result<http::Response> page = fail(Code::kUnavailable, "not asked");
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until;) {
    // The start returns when the process has been launched, not when httpd listens, so the page is
    // asked for every 100 ms for up to 20 seconds. A refused connection or another status just
    // leads to the next try.
    page = (*http)->round_trip(bounded(5s), {.url = url});
    if (page && page->status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "hello from the container\n");

  std::string archive;
  io::StringWriter w(archive);
  ASSERT_TRUE(client().copy_from_container(bounded(), id, "/www", w));
  auto reader = io::view_reader(archive);
  tar::Reader tr(*reader);
  std::vector<std::string> names;
  std::string content;
  for (;;) {
    auto h = tr.next();
    ASSERT_TRUE(h) << h.error().text();
    // An empty header marks the end of the archive, as opposed to an error, which the assertion
    // before it catches.
    if (!*h) break;
    names.push_back((*h)->name);
    if ((*h)->name == "www/index.html") {
      // Reads the current entry, with a limit of 1 MiB, and must do so before the next call of
      // next() moves on.
      auto all = io::read_all(tr, 1 << 20);
      ASSERT_TRUE(all);
      content = *all;
    }
  }
  // The daemon names the entries from the last part of the requested path, so they start with
  // "www/" and not with "/www/".
  EXPECT_EQ(names, (std::vector<std::string>{"www/", "www/index.html"}));
  EXPECT_EQ(content, "hello from the container\n");

  auto missing = client().copy_from_container(bounded(), id, "/nothing", w);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);

  ASSERT_TRUE(client().container_stop(bounded(), id, 1));
  ASSERT_TRUE(client().container_remove(bounded(), id, {.force = true}));
  // The container is already removed; if its id stayed in the list, TearDown would ask again, get
  // an error and fail the test.
  cleanup_.clear();
  // Comes after the container's removal, because a daemon refuses to remove a network that still
  // has a running container on it.
  ASSERT_TRUE(client().network_remove(bounded(), *net));
  auto gone = client().network_list(bounded(), {{"name", {name}}});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
}

// A daemon reached over TCP with TLS, configured from the Docker environment:
// requests and an attachment both go over verified TLS with a client
// certificate, and a client without one is turned away.
TEST(TlsDaemon, RequestsAndAttachmentsGoOverTLS) {
  auto d = test::peers::Dockerd::start({.tls = true});
  ASSERT_TRUE(d) << d.error().text();
  const std::map<std::string, std::string> env = {{"DOCKER_HOST", (*d)->tcp_host()},
                                                  {"DOCKER_CERT_PATH", (*d)->cert_path()},
                                                  {"DOCKER_TLS_VERIFY", "1"}};
  // Looks the names up in the map above instead of the process environment, so the test does not
  // depend on the machine's settings. DOCKER_API_VERSION is absent and reads as empty, which
  // leaves the version to negotiation.
  auto config = config_from_env([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_TRUE(config->tls);
  EXPECT_FALSE(config->tls_config.insecure_skip_verify);
  auto c = new_client({.config = *config});
  ASSERT_TRUE(c) << c.error().text();
  Client& client = **c;
  auto ping = client.ping(bounded());
  ASSERT_TRUE(ping) << ping.error().text();

  auto rootfs = test::images::rootfs({.applets = {"sh", "cat", "wc"}});
  ASSERT_TRUE(rootfs) << rootfs.error().text();
  ASSERT_TRUE(client.image_import(bounded(), std::move(*rootfs),
                                  {.repo = "velmora-test/busybox", .tag = "tls"}));
  // This test has no fixture to clean up after it, so it removes the container itself at the end
  // of the exchange.
  auto id = client.container_create(bounded(), {.config = {.image = "velmora-test/busybox:tls",
                                                           .cmd = {"sh", "-c", "wc -c; echo e >&2"},
                                                           .attach_stdin = true,
                                                           .attach_stdout = true,
                                                           .attach_stderr = true,
                                                           .open_stdin = true,
                                                           .stdin_once = true}});
  ASSERT_TRUE(id) << id.error().text();
  auto a = client.container_attach(bounded(), *id, {.in = true});
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(client.container_start(bounded(), *id));
  std::string out, err;
  io::StringWriter o(out), e(err);
  // Sends 1 << 20 = 1048576 bytes without a newline, and wc -c prints their number once its input
  // ends. A lost byte would change the count, and an input that is not closed would run into the
  // timeout.
  auto exchanged = (*a)->exchange(bounded(), std::string(1 << 20, 'x'), o, e);
  ASSERT_TRUE(exchanged) << exchanged.error().text();
  EXPECT_EQ(out, "1048576\n");
  EXPECT_EQ(err, "e\n");
  EXPECT_TRUE(client.container_remove(bounded(), *id, {.force = true}));

  Config no_client_cert = *config;
  // Keeps the CA certificate, so this client can still verify the server; what it lacks is a
  // certificate of its own to show the daemon.
  no_client_cert.tls_config.cert_pem.clear();
  no_client_cert.tls_config.key_pem.clear();
  auto stranger = new_client({.config = no_client_cert});
  ASSERT_TRUE(stranger);
  // The refusal shows at the first request: creating the client succeeds even with these settings.
  auto refused = (*stranger)->ping(bounded(10s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::kUnavailable) << refused.error().text();
}

// No daemon is needed for these: a socket nobody listens on, and one that
// accepts but never answers.
TEST(NoDaemon, AnAbsentOrSilentDaemonFailsWithinTheTimeout) {
  const test::TempDir dir("vdk-none");
  const std::string absent = dir.path + "/absent.sock";
  const std::string silent = dir.path + "/silent.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", silent.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // accept is not called. The kernel completes connections into the backlog of 8, so a client
  // connects, sends its request and then waits for an answer until its deadline.
  ASSERT_EQ(::listen(listener, 8), 0);

  struct Case {
    std::string socket;
    Code code;
    std::string text;  // in the error
    bool unreachable;  // whether the error says the daemon cannot be reached
  };
  // The absent socket fails on connecting, and its error must name the address. The silent one was
  // reached, so its error must speak of the deadline and not claim that the daemon is unreachable.
  const Case cases[] = {{absent, Code::kUnavailable, "cannot reach the Docker daemon at unix://" + absent, true},
                        {silent, Code::kDeadlineExceeded, "context deadline exceeded", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    auto client = new_client({.config = {.host = "unix://" + c.socket}});
    ASSERT_TRUE(client) << client.error().text();
    const auto start = std::chrono::steady_clock::now();
    // No version is fixed, so the first request also has to negotiate one, and the single second
    // has to cover that too. The limit of 3 seconds below leaves room for a slow machine.
    auto r = (*client)->image_inspect(Ctx{}.with_timeout(1s), "a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().text();
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find("cannot reach") != std::string::npos, c.unreachable) << r.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // An attachment is checked separately from a plain request: it too must fail instead of
    // hanging, for both sockets.
    auto a = (*client)->container_attach(Ctx{}.with_timeout(1s), "c", {});
    EXPECT_FALSE(a);
  }
  ::close(listener);
}

}  // namespace
}  // namespace velmora::docker
