// The Docker operations against a daemon the test starts, with images made
// here (nothing is pulled from outside), pulls from a registry with basic
// authentication, and the docker CLI checking after every test that no
// container or network was left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "internal/containers/docker.h"
#include "platform/docker/saved_image.h"
#include "platform/http/curl.h"
#include "platform/io/base64.h"
#include "platform/oci/reference.h"
#include "platform/oci/remote/remote.h"
#include "platform/proc/proc.h"
#include "platform/tar/tar.h"
#include "test/images/images.h"
#include "test/peers/dockerd.h"
#include "test/peers/registry.h"
#include "test/tempdir/env.h"
#include "test/tempdir/tempdir.h"

#ifndef VELMORA_CREDENTIAL_HELPER_DIR
#error "the build names the directory of the test credential helper"
#endif

namespace velmora::internal::containers {
namespace {

using namespace std::chrono_literals;
namespace images = test::images;

// Each call starts a new deadline, so the time spent in earlier steps of a test does not count
// against later ones.
Ctx bounded(std::chrono::seconds s = 120s) { return Ctx{}.with_timeout(s); }

// Runs the credential helpers of the pulls: the test's own helper is a real
// program on PATH.
proc::Runner& helpers() {
  // Created on first use and shared by the tests from then on.
  static const std::unique_ptr<proc::Runner> runner = proc::new_os_runner();
  return *runner;
}

// A long-running command that ends at once when stopped (a shell as the
// container's first process ignores SIGTERM unless it traps it).
std::vector<std::string> serving(const std::string& command) {
  // The command runs in the background and the shell waits for it, because a shell runs a trap
  // only after its foreground command has ended. A signal interrupts wait, so the trap exits at
  // once.
  return {"sh", "-c", "trap 'exit 0' TERM; " + command + " & wait"};
}

using test::ScopedEnv;

using test::images::tar_of;

class Daemon : public ::testing::Test {
 protected:
  // Starts one daemon and builds one image for the whole suite. A failure here is kept as text,
  // and SetUp turns it into a failure of each test.
  static void SetUpTestSuite() {
    auto d = test::peers::Dockerd::start();
    if (!d) {
      failure_ = new std::string(d.error().text());
      return;
    }
    // Ownership passes to a raw static pointer, which TearDownTestSuite deletes.
    daemon_ = d->release();
    // The operations read the Docker environment: it names this daemon.
    daemon_->export_environment();
    // Has to follow export_environment, since the client is made without options and takes its
    // host from the environment.
    auto client = docker::new_client();
    if (!client) {
      failure_ = new std::string(client.error().text());
      return;
    }
    client_ = client->release();
    auto spec = images::busybox();
    // Adds the tools that the container scripts below call, such as httpd and wget for the network
    // test.
    spec.applets.insert(spec.applets.end(), {"httpd", "wget", "grep", "hostname"});
    // The image is built into the daemon, so runs of images::kBusybox find it there and need no
    // registry.
    auto built = images::build(bounded(), *client_, spec);
    if (!built) failure_ = new std::string(built.error().text());
  }
  static void TearDownTestSuite() {
    // The client goes before the daemon it talks to. The pointers are reset because a derived
    // suite uses the same statics again.
    delete client_;
    client_ = nullptr;
    delete daemon_;  // stops the daemon
    delete failure_;
    daemon_ = nullptr;
    failure_ = nullptr;
  }
  void SetUp() override {
    // The message is evaluated only when the assertion fails, so the null pointer is not
    // dereferenced on success.
    ASSERT_EQ(failure_, nullptr) << *failure_;
    // Takes the ids before the test, so TearDown can compare with this state instead of demanding
    // an empty daemon.
    before_ = {docker({"ps", "-aq"}), docker({"network", "ls", "-q"}),
               docker({"volume", "ls", "-q"})};
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp. In that case there is no
    // snapshot to compare with, and perhaps no daemon to ask.
    if (failure_) return;
    EXPECT_EQ(docker({"ps", "-aq"}), std::get<0>(before_)) << "a container was left behind";
    EXPECT_EQ(docker({"network", "ls", "-q"}), std::get<1>(before_)) << "a network was left behind";
    EXPECT_EQ(docker({"volume", "ls", "-q"}), std::get<2>(before_)) << "a volume was left behind";
  }

  // The docker CLI's answer, against this daemon.
  static std::string docker(std::vector<std::string> args) {
    auto run = proc::new_os_runner();
    // Passes DOCKER_HOST explicitly, so the CLI asks this daemon even while a test has changed
    // other Docker variables.
    auto out = run->run(
        bounded(60s),
        {.program = "docker", .args = std::move(args), .env = {{"DOCKER_HOST", daemon_->host()}}});
    EXPECT_TRUE(out) << out.error().text();
    // A failed CLI call has already failed the test through the check above; the empty string just
    // lets it go on.
    return out ? out->out : "";
  }
  const std::string& scratch() { return daemon_->dir(); }
  static docker::Client& client() { return *client_; }

  // Static because GoogleTest makes a new fixture object for each test. The Registry suite
  // inherits these same variables, which works because suites run one after another and each
  // resets them at its end.
  static inline test::peers::Dockerd* daemon_ = nullptr;
  static inline docker::Client* client_ = nullptr;
  static inline std::string* failure_ = nullptr;
  std::tuple<std::string, std::string, std::string> before_;  // containers, networks, volumes
};

TEST_F(Daemon, ChecksTheDaemonAndLooksUpByName) {
  ASSERT_TRUE(check(bounded(), client()));
  auto none = get_container_id_by_name(bounded(), client(), "velmora-nothing-here", true);
  // Two levels to test: the result says whether the daemon answered, and the optional inside says
  // whether the name exists. An unknown name is not an error.
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  auto no_net = get_network_id_by_name(bounded(), client(), "velmora-no-network");
  ASSERT_TRUE(no_net) << no_net.error().text();
  EXPECT_FALSE(*no_net);

  // The command outlasts the lookups below, and serving lets it end promptly when it is stopped.
  auto id = start_container(bounded(), client(), helpers(), "velmora-lookup", images::kBusybox,
                            {start_with_command(serving("sleep 60"))});
  ASSERT_TRUE(id) << id.error().text();
  auto running = get_container_by_name(bounded(), client(), "velmora-lookup", false);
  ASSERT_TRUE(running) << running.error().text();
  ASSERT_TRUE(*running);
  EXPECT_EQ((*running)->id, *id);
  // The daemon reports names with a leading slash, although the lookup was given the plain name.
  EXPECT_EQ((*running)->names, (std::vector<std::string>{"/velmora-lookup"}));
  auto by_id = get_container_id_by_name(bounded(), client(), "velmora-lookup", true);
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ(**by_id, *id);

  auto net = client().network_create(bounded(), {.name = "velmora-lookup-net"});
  ASSERT_TRUE(net) << net.error().text();
  auto found = get_network_id_by_name(bounded(), client(), "velmora-lookup-net");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, *net);
  // Removed within the test, because TearDown compares the list of networks too.
  EXPECT_TRUE(client().network_remove(bounded(), *net));

  ASSERT_TRUE(stop_container_by_id(bounded(), client(), *id));
  auto gone = get_container_id_by_name(bounded(), client(), "velmora-lookup", true);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone) << "stopping removes the container";
}

// Two archives go in, in the order given and before the start; the command,
// environment and working directory apply; the output tree comes back out.
TEST_F(Daemon, StartsWithFilesCopiedInAndCopiesTheResultOut) {
  // "/in//" and "/in/./" are two spellings of one directory. Because the second archive goes in
  // later, its "two" overwrites the first one, and the concatenation must read first, second.
  auto id = start_container(
      bounded(), client(), helpers(), "", images::kBusybox,
      {start_with_copy_files("/in//", tar_of({{"one", "first\n"}, {"two", "replaced\n"}})),
       start_with_copy_files("/in/./", tar_of({{"two", "second\n"}})),
       start_with_command({"sh", "-c",
                           "mkdir -p /data/output/a && cat /in/one /in/two > /data/output/a/b.yaml"
                           " && echo \"$GREETING\" > /data/output/env && pwd > /data/output/pwd"
                           " && ln -s /etc/hostname /data/output/link"}),
       start_with_env({"GREETING=hello"}), start_with_working_directory("/in")});
  ASSERT_TRUE(id) << id.error().text();
  // The container has to finish before its output is copied, or the tree could still be
  // incomplete.
  auto waited = wait_for_container_by_id(bounded(), client(), *id);
  EXPECT_TRUE(waited) << waited.error().text();

  auto fs = fs::new_memory_filesystem();
  auto copied = copy_from_container(bounded(), client(), *id, "/data/output", *fs);
  ASSERT_TRUE(copied) << copied.error().text();
  // The fallback "?" matches none of the expected contents, so a missing file fails the comparison
  // instead of being dereferenced.
  EXPECT_EQ(fs->read_file("a/b.yaml").value_or("?"), "first\nsecond\n");
  EXPECT_EQ(fs->read_file("env").value_or("?"), "hello\n");
  EXPECT_EQ(fs->read_file("pwd").value_or("?"), "/in\n");
  EXPECT_FALSE(fs->lstat("link")) << "links are skipped";

  auto archive = tar_from_container(bounded(), client(), *id, "/data/output/a");
  ASSERT_TRUE(archive) << archive.error().text();
  auto in = io::view_reader(*archive);
  tar::Reader tr(*in);
  std::vector<std::string> names;
  // The loop stops both at the end of the archive and at a read error; an archive cut short shows
  // up in the comparison of names below.
  for (auto h = tr.next(); h && *h; h = tr.next()) names.push_back((*h)->name);
  // Entries are named under the last element of the requested path, so /data/output/a gives a/ and
  // a/b.yaml.
  EXPECT_EQ(names, (std::vector<std::string>{"a/", "a/b.yaml"}));

  auto missing = copy_from_container(bounded(), client(), *id, "/data/none", *fs);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with(
      "failed to copy files from container: Error response from daemon: "))
      << missing.error().text();
  // The daemon's error class must survive the added text, so that callers can still recognise a
  // missing path.
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  auto missing_tar = tar_from_container(bounded(), client(), *id, "/data/none");
  ASSERT_FALSE(missing_tar);
  EXPECT_TRUE(missing_tar.error().text().starts_with("failed to copy files from container: "));

  // The container has already exited, but it exists until this call removes it, and TearDown
  // checks for that.
  ASSERT_TRUE(stop_container_by_id(bounded(), client(), *id));
}

// Containers reach each other by name on the networks they were started on.
TEST_F(Daemon, ContainersMeetOnNetworks) {
  auto first = client().network_create(bounded(), {.name = "velmora-meet-1"});
  auto second = client().network_create(bounded(), {.name = "velmora-meet-2"});
  // The networks go however the test ends.
  struct Networks {
    std::vector<std::string> ids;
    // A failed ASSERT returns from the test body, and the destructor still runs then. Errors are
    // ignored because this is a last resort.
    ~Networks() {
      for (const auto& id : ids) (void)client().network_remove(bounded(), id);
    }
  } networks;
  // Registers whichever networks were created before the check below, so one is removed even if
  // the other could not be made.
  for (const auto* n : {&first, &second})
    if (*n) networks.ids.push_back(**n);
  ASSERT_TRUE(first && second);
  // The archive is unpacked at the root and gives httpd its directory /www with the page to serve.
  auto server = start_container(
      bounded(), client(), helpers(), "velmora-web", images::kBusybox,
      {start_with_copy_files("/", tar_of({{"www/", ""}, {"www/index.html", "served\n"}})),
       start_with_command(serving("httpd -f -p 8080 -h /www")), start_with_network_id(*first),
       start_with_network_id(*second)});
  ASSERT_TRUE(server) << server.error().text();
  auto inspect = client().container_inspect(bounded(), *server);
  ASSERT_TRUE(inspect);
  // Both networks must be attached, not just the one the container was created with or the last
  // one connected.
  EXPECT_NE(std::find(inspect->networks.begin(), inspect->networks.end(), "velmora-meet-1"),
            inspect->networks.end());
  EXPECT_NE(std::find(inspect->networks.begin(), inspect->networks.end(), "velmora-meet-2"),
            inspect->networks.end());

  // Joins just the second network, so a reply proves that the server can be reached by name there.
  // httpd may not be listening yet, hence up to 50 tries with pauses of 0.2 s, about 10 s in all.
  // grep prints 1 for the single added hosts line, and the page follows.
  auto run = run_container(
      bounded(), client(), helpers(), images::kBusybox,
      {run_with_network_name("velmora-meet-2"), run_with_extra_hosts({"velmora-host:host-gateway"}),
       run_with_command({"sh", "-c",
                         "grep -c velmora-host /etc/hosts;"
                         " for i in $(seq 50); do wget -q -O - http://velmora-web:8080/ && exit;"
                         " sleep 0.2; done; exit 1"})});
  ASSERT_FALSE(run.error) << run.error->text() << "\n" << run.err;
  EXPECT_EQ(run.out, "1\nserved\n");

  // The server goes first, because Docker refuses to remove a network that still has a container
  // connected to it.
  ASSERT_TRUE(stop_container_by_id(bounded(), client(), *server));
  EXPECT_TRUE(client().network_remove(bounded(), *first));
  EXPECT_TRUE(client().network_remove(bounded(), *second));
  // The networks are already gone, so the destructor must not try them again.
  networks.ids.clear();
}

TEST_F(Daemon, WaitingQuotesTheLogsOfAFailedContainer) {
  struct Case {
    std::string script;
    std::string error;  // empty: succeeds
  };
  // The pause between the two echoes keeps their order in the log. They arrive on separate streams
  // and could otherwise be recorded the other way round.
  const Case cases[] = {
      {"echo fine", ""},
      {"echo out; sleep 0.1; echo err >&2; exit 2",
       "container exited with non-zero status: 2, logs: out\nerr\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto id = start_container(bounded(), client(), helpers(), "", images::kBusybox,
                              {start_with_command({"sh", "-c", c.script})});
    ASSERT_TRUE(id) << id.error().text();
    auto waited = wait_for_container_by_id(bounded(), client(), *id);
    if (c.error.empty()) {
      EXPECT_TRUE(waited) << waited.error().text();
    } else {
      ASSERT_FALSE(waited);
      EXPECT_EQ(waited.error().text(), c.error);
    }
    // An exited container stays until it is removed, and this removes it whether its script
    // succeeded or failed.
    EXPECT_TRUE(stop_container_by_id(bounded(), client(), *id));
  }
  auto unknown = wait_for_container_by_id(bounded(), client(), "velmora-no-container");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().text().starts_with("container unknown failure: "));
}

TEST_F(Daemon, RunsAContainerWithAndWithoutStandardInput) {
  struct Case {
    std::string_view name;
    std::vector<RunContainerOption> options;
    std::string out, err;
  };
  // No input and empty input must look the same to the script, since cat sees the end of input at
  // once in both. The last case sends the input back on one stream and "done" on the other, so
  // mixed-up streams would show. It also gives its options in the opposite order.
  const Case cases[] = {
      // Without input nothing is attached: cat ends at once.
      {"no input", {run_with_command({"sh", "-c", "cat; echo done"})}, "done\n", ""},
      {"empty input",
       {run_with_stdin(""), run_with_command({"sh", "-c", "cat; echo done"})},
       "done\n",
       ""},
      {"some input",
       {run_with_command({"sh", "-c", "cat; echo done >&2"}), run_with_stdin("to\nand fro\n")},
       "to\nand fro\n",
       "done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_container(bounded(), client(), helpers(), images::kBusybox, c.options);
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Daemon, ANonZeroExitGivesBothOutputsAndTheExitError) {
  auto r = run_container(bounded(), client(), helpers(), images::kBusybox,
                         {run_with_command({"sh", "-c", "echo partial; echo fatal >&2; exit 3"})});
  // The error does not replace the result: what the container wrote before it exited is still
  // checked below.
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "container exited with status 3");
  const ContainerExitError* exit = find_container_exit_error(*r.error);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_code, 3);
  // The exit error carries its own copy of standard error, so a caller that holds just the error
  // can still report it.
  EXPECT_EQ(exit->standard_error, "fatal\n");
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(r.err, "fatal\n");
}

// A container that floods an output past the bound is ended, and the capture
// held no more memory than the bound.
TEST_F(Daemon, ABoundedOutputHoldsNoMoreThanItsBound) {
  // The script writes 5,000,000 bytes, well past this bound. The bound is not a power of two: a
  // buffer doubling from 2,097,152 would jump to 4,194,304, which the capacity check would catch.
  const std::size_t max = 3'000'000;
  auto r = run_container(
      bounded(), client(), helpers(), images::kBusybox,
      {run_with_max_output(max), run_with_command({"sh", "-c", "head -c 5000000 /dev/zero"})});
  ASSERT_TRUE(r.error);
  EXPECT_NE(
      r.error->text().find("the container wrote more than 3000000 bytes to its standard output"),
      std::string::npos)
      << r.error->text();
  EXPECT_LE(r.out.size(), max);
  // Grown by doubling, it would have reached about twice the bound.
  EXPECT_LE(r.out.capacity(), max);
}

// With an error tail, a container that floods standard error is not ended for
// it, and what it wrote there last is kept.
TEST_F(Daemon, StandardErrorMayKeepOnlyItsTail) {
  // The 100-byte bound still applies to standard output, where "out" and its newline take 4 bytes.
  auto r = run_container(
      bounded(), client(), helpers(), images::kBusybox,
      {run_with_max_output(100), run_with_error_tail(1000),
       run_with_command(
           {"sh", "-c",
            "head -c 5000000 /dev/zero | tr '\\0' e >&2; printf last >&2; echo out; exit 3"})});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "container exited with status 3");
  EXPECT_EQ(r.out, "out\n");
  // Standard error receives 5,000,000 times "e" and then "last", 5,000,004 bytes in all. The final
  // 1000 are 996 times "e" plus "last", and the other 4,999,004 are counted as dropped.
  ASSERT_EQ(r.err.size(), 1000u);
  EXPECT_EQ(r.err, std::string(996, 'e') + "last");
  EXPECT_EQ(r.err_dropped, 5'000'004u - 1000u);
  const ContainerExitError* exit = find_container_exit_error(*r.error);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->standard_error, r.err);
}

// A container that writes 8 MiB before it reads its 8 MiB of input: feeding
// and reading go on together, so neither waits for the other.
TEST_F(Daemon, MuchOutputBeforeTheInputIsReadDoesNotStall) {
  // 8 << 20 is 8388608, the same number that the script passes to head.
  const std::size_t size = 8 << 20;
  std::string input(size, 'i');
  auto r = run_container(
      bounded(), client(), helpers(), images::kBusybox,
      {run_with_stdin(input), run_with_command({"sh", "-c", "head -c 8388608 /dev/zero; wc -c"})});
  ASSERT_FALSE(r.error) << r.error->text();
  // wc prints the seven digits of 8388608 and a newline, 8 bytes after the zeros.
  ASSERT_EQ(r.out.size(), size + 8);
  EXPECT_EQ(r.out.substr(size), "8388608\n");
  // The first byte that is not zero sits exactly where the count begins, so all the bytes before
  // it arrived as zeros.
  EXPECT_EQ(r.out.find_first_not_of('\0'), size);
}

// A run that outlives its deadline fails with the deadline and still takes its
// container away, although the caller's deadline has passed by then.
TEST_F(Daemon, ARunPastItsDeadlineFailsAndLeavesNothing) {
  const auto start = std::chrono::steady_clock::now();
  // Deliberately shorter than the 60 s sleep, so the deadline is what ends the run.
  auto r = run_container(Ctx{}.with_timeout(3s), client(), helpers(), images::kBusybox,
                         {run_with_command({"sh", "-c", "echo started; sleep 60"})});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), Code::kDeadlineExceeded) << r.error->text();
  EXPECT_TRUE(r.error->text().starts_with("failed to read container output: ")) << r.error->text();
  // Output captured before the deadline is returned along with the error.
  EXPECT_EQ(r.out, "started\n");
  // Half of the sleep: a run that waited for the container to finish by itself would exceed this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(Daemon, ImagesThatCannotBeHadSayWhy) {
  struct Case {
    std::string image;
    std::string prefix;
  };
  // The first two fail while the reference is read, before the daemon is asked to pull. The third
  // is well formed, so its failure is the daemon's own.
  const Case cases[] = {
      {"busybox:1",
       "cannot resolve registry for image \"busybox:1\": cannot parse image reference "
       "\"busybox:1\": invalid reference \"busybox:1\": the registry must be written out"},
      {"images.velmora.test/busybox",
       "cannot resolve registry for image "
       "\"images.velmora.test/busybox\": cannot parse image "
       "reference \"images.velmora.test/busybox\": "},
      {"127.0.0.1:9/velmora/absent:1",
       "failed to pull image \"127.0.0.1:9/velmora/absent:1\": Error response from daemon: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    auto r = run_container(bounded(), client(), helpers(), c.image, {run_with_command({"true"})});
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->text().starts_with(c.prefix)) << r.error->text();
    // Starting must report the same reason as running, so both are held to the same prefix.
    auto s = start_container(bounded(), client(), helpers(), "", c.image);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with(c.prefix)) << s.error().text();
  }

  // An image the daemon has needs no configuration: a broken one is not read.
  const std::string dir = scratch() + "/broken-config";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/config.json") << "{not json";
  const ScopedEnv config("DOCKER_CONFIG", dir);
  auto r = run_container(bounded(), client(), helpers(), images::kBusybox,
                         {run_with_command({"echo", "local"})});
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.out, "local\n");
  // The same broken configuration does matter now, because this image is not in the daemon. The
  // error names the configuration, so it arises before the pull.
  auto missing = run_container(bounded(), client(), helpers(), "127.0.0.1:9/velmora/absent:1");
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->text().starts_with("cannot load Docker registry auth config: "))
      << missing.error->text();
}

// Needs no daemon: it runs beside the others, not under the daemon's lock.
TEST(NoDaemon, FailsEveryOperationAtOnce) {
  const test::TempDir dir("vdk-none");
  const std::string socket = dir.path + "/absent.sock";
  // The Docker configuration a pull would read is the test's own, never the machine's.
  const ScopedEnv home("HOME", dir.path), config("DOCKER_CONFIG", dir.path + "/docker");
  // The socket path does not exist. Making the client still succeeds, so the missing daemon shows
  // at the first operation instead.
  auto made = docker::new_client({.config = {.host = "unix://" + socket}});
  ASSERT_TRUE(made) << made.error().text();
  docker::Client& absent = **made;
  auto checked = check(bounded(10s), absent);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().text().starts_with(
      "failed to ping docker daemon: cannot reach the Docker daemon at unix://" + socket))
      << checked.error().text();
  EXPECT_EQ(checked.error().code(), Code::kUnavailable);
  // A daemon that cannot be reached is an error here, not an empty answer that would read as "no
  // such container".
  auto listed = get_container_id_by_name(bounded(10s), absent, "x", true);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().text().starts_with("failed to list containers: "));
  // Obtaining the image comes before creating the container, so that is the step the error names.
  auto run = run_container(bounded(10s), absent, helpers(), images::kBusybox);
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(run.error->text().starts_with("failed to pull image ")) << run.error->text();

  // Here the host address itself cannot be used, so creating the client already fails, unlike with
  // the missing socket above.
  const ScopedEnv bad("DOCKER_HOST", "ssh://me@host");
  auto unusable = docker::new_client();
  ASSERT_FALSE(unusable);
  EXPECT_TRUE(unusable.error().text().starts_with("failed to create docker client: "))
      << unusable.error().text();
}

// Pulls authenticate with what the Docker configuration holds for the
// registry: an "auths" entry or a credential helper; a wrong password fails
// the pull, and nothing runs.
class Registry : public Daemon {
 protected:
  // Hides the base suite's function of the same name, so the daemon has to be started through an
  // explicit call.
  static void SetUpTestSuite() {
    Daemon::SetUpTestSuite();
    // The failure text is shared with the base class, so SetUp reports it for each test here and
    // no registry is started.
    if (failure_) return;
    auto r = test::peers::Registry::start({.tls = true});
    if (!r) {
      failure_ = new std::string(r.error().text());
      return;
    }
    registry_ = r->release();
  }
  static void TearDownTestSuite() {
    // The registry is stopped first; the base class then stops the daemon and clears the shared
    // failure text.
    delete registry_;
    registry_ = nullptr;
    Daemon::TearDownTestSuite();
  }

  // Pushes the test image to the registry under `tag` and returns its reference.
  std::string push(const std::string& tag) {
    // Takes the image out of the daemon through a tar file in the scratch directory; the tag in
    // its name keeps the pushes apart.
    auto image = docker::saved_image(bounded(), client(), images::kBusybox,
                                     scratch() + "/saved-" + tag + ".tar");
    // EXPECT instead of ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(image) << image.error().text();
    auto ref = oci::Reference::parse(registry_->host() + "/velmora/busybox:" + tag);
    auto transport = http::new_curl_transport({.tls = {.ca_pem = registry_->ca_pem()}});
    // The push authenticates with a fixed keychain, so it works whatever Docker configuration the
    // test then sets up for the pull.
    auto keys = oci::remote::static_keychain(
        {{registry_->host(),
          {.username = registry_->options().username, .password = registry_->options().password}}});
    // The transport and keychain are passed as plain pointers, so the two locals above must stay
    // alive during this call.
    auto written = oci::remote::write(bounded(), *ref, **image,
                                      {.transport = transport->get(),
                                       .keychain = keys.get(),
                                       .scheme = oci::remote::Scheme::kHttps});
    EXPECT_TRUE(written) << written.error().text();
    return ref->to_string();
  }

  // A Docker configuration directory holding `config`.
  std::string docker_config(const std::string& name, const std::string& config) {
    const std::string dir = scratch() + "/" + name;
    std::filesystem::create_directories(dir);
    // The temporary stream closes the file at the end of this statement, so the configuration is
    // complete when its directory is returned.
    std::ofstream(dir + "/config.json") << config;
    return dir;
  }

  // Builds an auths entry for the test registry whose value is the base64 of user:password. The
  // password is a parameter so that a test can supply a wrong one.
  std::string auths(const std::string& password) {
    return R"({"auths":{")" + registry_->host() + R"(":{"auth":")" +
           io::base64_encode(registry_->options().username + ":" + password) + R"("}}})";
  }

  static inline test::peers::Registry* registry_ = nullptr;
};

TEST_F(Registry, PullsWithTheCredentialsOfTheDockerConfiguration) {
  {
    SCOPED_TRACE("auths");
    // The pushed reference carries the registry's host, a name under which the daemon did not
    // build the image, so running it requires a pull.
    const std::string ref = push("auths");
    const ScopedEnv config("DOCKER_CONFIG",
                           docker_config("auths", auths(registry_->options().password)));
    auto r =
        run_container(bounded(), client(), helpers(), ref, {run_with_command({"echo", "pulled"})});
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.out, "pulled\n");
  }
  {
    SCOPED_TRACE("credential helper");
    const std::string ref = push("helper");
    const std::string store = scratch() + "/credentials";
    // Another registry comes first in the store, so the helper has to pick the line that matches
    // the registry it was asked about.
    std::ofstream(store) << "other.example u p\n"
                         << registry_->host() << " " << registry_->options().username << " "
                         << registry_->options().password << "\n";
    // Names this registry twice, with an auths entry and with a helper, so the pull has to choose
    // between the two sources.
    const ScopedEnv config(
        "DOCKER_CONFIG",
        docker_config("helper", R"({"auths":{")" + registry_->host() +
                                    R"(":{"auth":"d3Jvbmc6d3Jvbmc="}},"credHelpers":{")" +
                                    registry_->host() + R"(":"velmora-test"}})"));
    const ScopedEnv credentials("VELMORA_TEST_CREDENTIALS", store);
    // Puts the helper's directory in front and keeps the rest of PATH. The shared runner was
    // already created by the block above, so this relies on PATH being consulted when the helper
    // is run.
    const ScopedEnv path("PATH",
                         std::string(VELMORA_CREDENTIAL_HELPER_DIR) + ":" + std::getenv("PATH"));
    auto id =
        start_container(bounded(), client(), helpers(), "", ref, {start_with_command({"true"})});
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_TRUE(wait_for_container_by_id(bounded(), client(), *id));
    EXPECT_TRUE(stop_container_by_id(bounded(), client(), *id));
  }
}

TEST_F(Registry, AWrongPasswordFailsThePull) {
  const std::string ref = push("wrong");
  // The configuration is well formed and the user name is right; just the password differs from
  // what the registry expects.
  const ScopedEnv config("DOCKER_CONFIG", docker_config("wrong", auths("not-the-password")));
  auto r =
      run_container(bounded(), client(), helpers(), ref, {run_with_command({"echo", "pulled"})});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->text().starts_with("failed to pull image \"" + ref +
                                          "\": Error response from daemon: "))
      << r.error->text();
  // No output, so the echo did not run.
  EXPECT_EQ(r.out, "");
  auto s = start_container(bounded(), client(), helpers(), "", ref);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("failed to pull image \"" + ref + "\": "))
      << s.error().text();
}

// The operations reach a daemon over TCP with TLS when the environment says so.
TEST(TlsDaemon, RunsOverVerifiedTLS) {
  // A daemon of its own, held by this local variable rather than by the Daemon suite, whose
  // leftover checks therefore do not apply here.
  auto d = test::peers::Dockerd::start({.tls = true});
  ASSERT_TRUE(d) << d.error().text();
  // These variables have to be set before new_client, which is given no options and reads them.
  const ScopedEnv host("DOCKER_HOST", (*d)->tcp_host());
  const ScopedEnv certs("DOCKER_CERT_PATH", (*d)->cert_path());
  const ScopedEnv verify("DOCKER_TLS_VERIFY", "1");
  // A directory under the daemon's own, so the machine's Docker configuration is not consulted.
  const ScopedEnv config("DOCKER_CONFIG", (*d)->dir() + "/docker-config");
  auto client = docker::new_client();
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(check(bounded(), **client));
  // This daemon starts without the test image, so it is built here, over the same TLS connection
  // settings.
  ASSERT_TRUE(images::build(bounded(), **client, images::busybox()));
  // wc prints its count when its input ends, so the result shows that 1 MiB (1048576 bytes)
  // arrived and also that closing standard input gets through over TLS.
  auto r = run_container(bounded(), **client, helpers(), images::kBusybox,
                         {run_with_stdin(std::string(1 << 20, 'x')),
                          run_with_command({"sh", "-c", "wc -c; echo e >&2"})});
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.out, "1048576\n");
  EXPECT_EQ(r.err, "e\n");
  // Stands in for the fixture's leftover check: the daemon is new, so the list has to be empty
  // once the run is over.
  auto left = (*client)->container_list(bounded(), {.all = true});
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  // Overrides the earlier value with a directory that holds no certificates. With verification
  // requested, making the client must fail instead of going on without them.
  const ScopedEnv unverified("DOCKER_CERT_PATH", (*d)->dir() + "/nowhere");
  auto refused = docker::new_client();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("failed to create docker client: "))
      << refused.error().text();
}

}  // namespace
}  // namespace velmora::internal::containers
