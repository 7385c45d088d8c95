/*
 * Exercises the container operations without a Docker daemon. Options are applied to plain
 * configuration structs whose fields are then read back. Starts and pulls run against a fake
 * client and a fake process runner, and the requests, commands and credentials these recorded are
 * compared with what was expected. The extraction tests feed tar bytes, built in memory or
 * generated while being read, to extract_archive and then look at what the destination filesystem
 * holds. Tests that depend on DOCKER_CONFIG, HOME or PATH point them at scratch directories for
 * their own duration, so results do not vary with the machine's configuration.
 */
#include "internal/containers/docker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "internal/containers/archive.h"
#include "internal/containers/auth.h"
#include "platform/docker/fake.h"
#include "platform/io/base64.h"
#include "platform/proc/fake.h"
#include "platform/tar/tar.h"
#include "test/tempdir/env.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::containers {
namespace {

using test::ScopedEnv;

// An option is a function that edits a configuration in place, so each one sees what the earlier
// ones left. The command and working directory are replaced, while hosts, networks, environment
// entries, copied files and binds add up.
TEST(Options, ApplyInOrderOverridingFieldsAndAccumulatingLists) {
  RunContainerConfig run;
  // The braced list needs one common element type, so this loop also relies on all these factories
  // returning the same option type.
  for (const auto& option : {run_with_command({"a"}), run_with_extra_hosts({"h:1.2.3.4"}),
                             run_with_command({"b", "c"}), run_with_extra_hosts({"g:host-gateway"}),
                             run_with_network_name("n1"), run_with_network_name("n2")}) {
    option(run);
  }
  // The command is replaced as a whole: {"a"} followed by {"b", "c"} leaves b and c, not a, b and
  // c.
  EXPECT_EQ(run.container_config.cmd, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(run.host_config.extra_hosts, (std::vector<std::string>{"h:1.2.3.4", "g:host-gateway"}));
  ASSERT_TRUE(run.network_config);
  // Networks are keyed by name, so two different names give two entries.
  EXPECT_EQ(run.network_config->size(), 2u);
  EXPECT_TRUE(run.network_config->contains("n1") && run.network_config->contains("n2"));
  // Checked before run_with_stdin is applied: without that option there is no input at all, which
  // differs from the empty input below.
  EXPECT_FALSE(run.stdin_data);
  EXPECT_FALSE(run.container_config.attach_stdin);

  // Empty input is still input: standard input is attached and closed at once.
  run_with_stdin("")(run);
  // The optional is what separates "no input" from "empty input"; a test for an empty string could
  // not tell them apart.
  ASSERT_TRUE(run.stdin_data);
  EXPECT_EQ(*run.stdin_data, "");
  EXPECT_TRUE(run.container_config.attach_stdin && run.container_config.open_stdin &&
              run.container_config.stdin_once);

  // The image is set up front to show that none of the options disturbs it.
  StartContainerConfig start{.container_config = {.image = "r.example/i:1"}};
  // Applied on its own first, so that the host configuration can be seen to stay unset until the
  // bind mount below asks for one.
  start_with_env({"A=1"})(start);
  EXPECT_FALSE(start.host_config) << "only a bind mount needs a host configuration";
  // Continues with the same configuration, so A=1 from above must still lead the environment list.
  // Of the two working directories, /w and then /v, the later one wins.
  for (const auto& option : {start_with_command({"x"}), start_with_env({"B=2", "C=3"}),
                             start_with_working_directory("/w"), start_with_copy_files("/in", "T1"),
                             start_with_copy_files("/in2", "T2"), start_with_network_id("net-1"),
                             start_with_bind_mount("/host/data", "/registry-data"),
                             start_with_network_id("net-2"), start_with_working_directory("/v")}) {
    option(start);
  }
  EXPECT_EQ(start.container_config.image, "r.example/i:1");
  EXPECT_EQ(start.container_config.cmd, (std::vector<std::string>{"x"}));
  EXPECT_EQ(start.container_config.env, (std::vector<std::string>{"A=1", "B=2", "C=3"}));
  EXPECT_EQ(start.container_config.working_dir, "/v");
  // The order of the copies matters as well as their number, since a later archive may replace
  // files of an earlier one.
  ASSERT_EQ(start.copy_files.size(), 2u);
  EXPECT_EQ(start.copy_files[1].to, "/in2");
  EXPECT_EQ(*start.copy_files[1].tarball, "T2");
  EXPECT_EQ(start.networks, (std::vector<std::string>{"net-1", "net-2"}));
  ASSERT_TRUE(start.host_config);
  // Host path and container path are joined with a colon into a single bind string.
  EXPECT_EQ(start.host_config->binds, (std::vector<std::string>{"/host/data:/registry-data"}));
}

TEST(StartContainerOptions, ATarballIsSharedByEveryConfigurationItIsAppliedTo) {
  // The tarball is 1 MiB (1 << 20 = 1048576 bytes), a size at which a copy for each configuration
  // would be a real cost.
  const StartContainerOption copy = start_with_copy_files("/in", std::string(1 << 20, 'x'));
  // Copies the option twice, so sharing has to survive copying the function object as well as
  // applying it repeatedly.
  const std::vector<StartContainerOption> copies{copy, copy};
  StartContainerConfig a, b;
  for (const auto& option : copies) option(a);
  copy(b);
  ASSERT_EQ(a.copy_files.size(), 2u);
  ASSERT_EQ(b.copy_files.size(), 1u);
  // Compares the tarball members without dereferencing them, within one configuration and then
  // across two. The bytes themselves are checked separately at the end.
  EXPECT_EQ(a.copy_files[0].tarball, a.copy_files[1].tarball);
  EXPECT_EQ(a.copy_files[0].tarball, b.copy_files[0].tarball);
  EXPECT_EQ(*b.copy_files[0].tarball, std::string(1 << 20, 'x'));
}

// An archive whose first read gives a block of it and whose next one fails.
struct BrokenArchive final : io::Reader {
  bool given = false;
  Result<std::size_t> read(std::span<char> buf) override {
    // The second read fails instead of reporting an end of data, which is how a broken connection
    // differs from a finished archive.
    if (given) return fail(Code::kDataLoss, "the archive broke off");
    given = true;
    // The template argument is spelled out because 512 is an int and std::min needs both arguments
    // to have one type. 512 bytes are one tar block, or fewer if the buffer is smaller.
    const std::size_t n = std::min<std::size_t>(buf.size(), 512);
    std::fill_n(buf.data(), n, '\0');
    return n;
  }
};

// Whatever fails after the container was created takes the container away
// again, and the error names the step.
TEST(StartContainer, AStepThatFailsRemovesItsContainer) {
  struct Case {
    std::string_view name;
    std::string failing;  // the request the daemon refuses
    std::vector<StartContainerOption> options;
    std::string message;
  };
  // No request starts with "nothing", so in the two cases that use it the daemon refuses nothing
  // and the error comes from the archive itself, either when it is opened or while it is read.
  const Case cases[] = {
      {"copy into a file",
       "copy_to_container",
       {start_with_copy_files("/bin/busybox/x", "archive")},
       "failed to copy files to container path /bin/busybox/x: Error response from daemon: "
       "refused"},
      {"an archive that cannot be opened",
       "nothing",
       {start_with_copy_stream("/in",
                               []() -> Result<std::unique_ptr<io::Reader>> {
                                 // Fails before there is any reader, so the expected message
                                 // carries this text directly after the container path.
                                 return fail(Code::kNotFound, "no archive");
                               })},
       "failed to copy files to container path /in: no archive"},
      {"an archive that breaks off",
       "nothing",
       {start_with_copy_stream("/in",
                               []() -> Result<std::unique_ptr<io::Reader>> {
                                 // Opening succeeds here, so the failure arises only once the
                                 // archive is being sent.
                                 return std::make_unique<BrokenArchive>();
                               })},
       "failed to copy files to container path /in: the archive broke off"},
      {"no such command",
       "container_start",
       {start_with_command({"/velmora-nothing"})},
       "failed to start container: Error response from daemon: refused"},
      {"no such network",
       "network_connect",
       {start_with_network_id("velmora-one"), start_with_network_id("velmora-no-network")},
       "failed to connect container to network \"velmora-no-network\": Error response from daemon: "
       "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own daemon, so the containers and requests inspected below belong to that
    // case alone.
    docker::FakeDocker daemon;
    daemon.before = [&](const std::string& request, const Ctx&) -> std::optional<Error> {
      // Matches by prefix, since a request's text goes on after the operation's name. The
      // velmora-one exception lets the first network connection through, so that the second one
      // fails and the message must name velmora-no-network.
      if (request.starts_with(c.failing) && !request.ends_with("velmora-one")) {
        return Error(Code::kInvalidArgument, "Error response from daemon: refused");
      }
      // No error from the hook lets the request go ahead in the fake.
      return std::nullopt;
    };
    proc::FakeRunner helpers;
    auto id = start_container(Ctx{}, daemon, helpers, "velmora-doomed",
                              "images.velmora.test/busybox:1", c.options);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), c.message);
    EXPECT_TRUE(daemon.containers().empty()) << "the container is removed";
    // The removal has to be the last request made, which shows that nothing more is tried on the
    // container after the failed step. The prefix leaves the rest of its id open.
    const auto requests = daemon.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().starts_with("container_remove c")) << requests.back();
  }
}

TEST(ContainerExitError, IsFoundThroughWrapsWithBothFields) {
  const Error e = container_exit_error(3, "fatal\n");
  EXPECT_EQ(e.text(), "container exited with status 3");
  // Two layers of wrapping, so a search that looked just one level down would fail.
  const Error wrapped = Error::wrap(Error::wrap(e, "running the engine"), "cannot render");
  const ContainerExitError* found = find_container_exit_error(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->exit_code, 3);
  EXPECT_EQ(found->standard_error, "fatal\n");
  // The container ended with 3, yet the status derived for this process is 1.
  EXPECT_EQ(exit_status(wrapped), 1) << "a container's status is not the process's";
  // An error with the same text but no exit data attached is not found, so the lookup does not go
  // by the message.
  EXPECT_EQ(find_container_exit_error(Error(Code::kUnknown, "container exited with status 3")),
            nullptr);
}

// What a pull of each reference authenticates with, from a Docker
// configuration in a scratch directory (never the machine's own).
TEST(RegistryAuth, TakesTheImagesRegistryCredentialsOrSaysWhyNot) {
  const test::TempDir dir("vdk-auth");
  const std::string config = dir.path + "/config.json";
  const ScopedEnv docker_config("DOCKER_CONFIG", dir.path);
  // Points HOME at a directory the test does not create, so a lookup there would find no
  // configuration either.
  const ScopedEnv home("HOME", dir.path + "/home");
  // Holds two registries: one under its host and port, the other under Docker Hub's index URL.
  // Each auth value is the base64 of user:password.
  const std::string good = R"({"auths":{"127.0.0.1:5000":{"auth":")" +
                           io::base64_encode("velmora:pa55") + R"("},
    "https://index.docker.io/v1/":{"auth":")" +
                           io::base64_encode("hub:token") + R"("}}})";
  struct Case {
    std::string_view name;
    std::optional<std::string> file;  // config.json; nullopt: none
    std::string image;
    std::string want;  // the decoded JSON, or the error text
    bool ok = true;
  };
  // A registry without stored credentials is not an error: the answer then holds just the server
  // address. The Docker Hub case looks up docker.io, finds the credentials under the index URL,
  // and still reports docker.io as the address. A reference that lacks its registry or its tag
  // fails even though the configuration is good.
  const Case cases[] = {
      {"stored credentials", good, "127.0.0.1:5000/tools/busybox:1",
       R"({"username":"velmora","password":"pa55","serveraddress":"127.0.0.1:5000"})"},
      {"by digest", good, "127.0.0.1:5000/tools/busybox@sha256:" + std::string(64, 'a'),
       R"({"username":"velmora","password":"pa55","serveraddress":"127.0.0.1:5000"})"},
      {"the hub's index key", good, "docker.io/library/busybox:1",
       R"({"username":"hub","password":"token","serveraddress":"docker.io"})"},
      {"no credentials stored", good, "r.example/a:1", R"({"serveraddress":"r.example"})"},
      {"no configuration at all", std::nullopt, "r.example/a:1",
       R"({"serveraddress":"r.example"})"},
      {"no registry", good, "busybox:1",
       "cannot resolve registry for image \"busybox:1\": cannot parse image reference "
       "\"busybox:1\": invalid reference \"busybox:1\": the registry must be written out",
       false},
      {"no tag", good, "r.example/a",
       "cannot resolve registry for image \"r.example/a\": cannot parse image reference "
       "\"r.example/a\": invalid reference \"r.example/a\": a tag or digest must be written out",
       false},
      {"configuration not JSON", "{nope", "r.example/a:1",
       "cannot load Docker registry auth config: " + config + " is not a JSON object", false},
      {"auth not base64", R"({"auths":{"r.example":{"auth":"***"}}})", "r.example/a:1",
       "cannot get auth config for registry \"r.example\": " + config +
           ": the \"auth\" entry for r.example is not base64 of user:password",
       false},
  };
  proc::FakeRunner helpers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case. When there is none, as in the first round, remove
    // returns false and does not throw.
    std::filesystem::remove(config);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read below.
    if (c.file) std::ofstream(config) << *c.file;
    auto got = default_registry_auth({}, helpers, c.image);
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // The answer is base64 around a JSON object, so it is decoded first and then compared as exact
    // text, field order included.
    auto decoded = io::base64_decode(*got);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.want);
  }

  EXPECT_TRUE(helpers.commands().empty()) << "no configuration here names a helper";

  // A helper the configuration names but that cannot be run.
  std::ofstream(config) << R"({"credHelpers":{"r.example":"velmora-absent"}})";
  // PATH holds just the scratch directory, where no such helper exists, so the outcome does not
  // depend on what the machine has installed. The real runner is used to get a genuine failure to
  // start a program.
  const ScopedEnv path("PATH", dir.path);
  auto os = proc::new_os_runner();
  auto helper = default_registry_auth({}, *os, "r.example/a:1");
  ASSERT_FALSE(helper);
  EXPECT_TRUE(
      helper.error().text().starts_with("cannot get auth config for registry \"r.example\": "
                                        "running docker-credential-velmora-absent"))
      << helper.error().text();
  // Same configuration and same missing helper: credHelpers applies per registry, so s.example is
  // answered without running anything.
  auto other = default_registry_auth({}, *os, "s.example/a:1");
  EXPECT_TRUE(other) << "another registry does not ask the helper";
}

// A configuration whose credsStore names a helper: the pull of a missing image
// by either operation asks the helper through the runner it was given, and
// sends the helper's credentials to the daemon.
TEST(RegistryAuth, PullsAskTheCredentialStoreThroughTheGivenRunner) {
  const test::TempDir dir("vdk-auth-store");
  const ScopedEnv docker_config("DOCKER_CONFIG", dir.path);
  const ScopedEnv home("HOME", dir.path + "/home");
  std::ofstream(dir.path + "/config.json") << R"({"credsStore":"velmora-store"})";
  struct Case {
    std::string_view name;
    // Brings both operations to one shape. run_container carries its error inside its result,
    // while start_container returns either an id or an error.
    std::function<std::optional<Error>(docker::Client&, proc::Runner&)> pull;
  };
  const Case cases[] = {
      {"run_container",
       [](docker::Client& d, proc::Runner& r) {
         return run_container(Ctx{}, d, r, "r.example/tools/a:1", {run_with_command({"true"})})
             .error;
       }},
      {"start_container",
       [](docker::Client& d, proc::Runner& r) -> std::optional<Error> {
         auto id = start_container(Ctx{}, d, r, "", "r.example/tools/a:1");
         if (!id) return id.error();
         return std::nullopt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    docker::FakeDocker daemon;
    daemon.before = [](const std::string& request, const Ctx&) -> std::optional<Error> {
      // Reporting the image as not found is what forces the pull; other requests go through.
      if (request.starts_with("image_inspect")) return Error(Code::kNotFound, "No such image");
      return std::nullopt;
    };
    proc::FakeRunner helpers;
    // Answers in the credential helper protocol's JSON. Username and Secret must come out below as
    // username and password.
    helpers.answer = [](const Ctx&, const proc::Command&) -> Result<proc::Output> {
      return proc::Output{.out =
                              R"({"ServerURL":"r.example","Username":"robot","Secret":"s3cret"})"};
    };
    // What follows the pull (the fake has no attachments) does not matter here.
    (void)c.pull(daemon, helpers);
    const auto commands = helpers.commands();
    // Exactly one helper run for one pull.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].program, "docker-credential-velmora-store");
    EXPECT_EQ(commands[0].args, (std::vector<std::string>{"get"}));
    // The registry travels on the helper's standard input, while the argument list holds just the
    // verb "get".
    EXPECT_EQ(commands[0].input, std::optional<std::string>("r.example"));
    const auto auths = daemon.pull_auths();
    ASSERT_EQ(auths.size(), 1u);
    auto decoded = io::base64_decode(auths[0]);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, R"({"username":"robot","password":"s3cret","serveraddress":"r.example"})");
  }
}

using Entries = std::vector<tar::Header>;

// Builds a tar archive in memory in which each regular file has the same content; other entry
// types get a header and no body.
std::string archive_of(const Entries& entries, const std::string& content = "data") {
  std::string out;
  io::StringWriter sink(out);
  tar::Writer w(sink);
  // Takes each header by value, because the size is filled in on the copy and the caller's list is
  // const.
  for (tar::Header h : entries) {
    // The header comes before the data in a tar stream, so the size must be set before
    // write_header.
    if (h.type == tar::kTypeRegular) h.size = static_cast<std::int64_t>(content.size());
    EXPECT_TRUE(w.write_header(h));
    if (h.type == tar::kTypeRegular) {
      EXPECT_TRUE(w.write(content));
    }
  }
  // Has to come before the string is returned, because closing completes the archive.
  EXPECT_TRUE(w.close());
  return out;
}

tar::Header dir_entry(std::string name) {
  return {.name = std::move(name), .mode = 0755, .type = tar::kTypeDirectory};
}
// Leaves type and mode at the header's defaults; archive_of gives such an entry a body.
tar::Header file_entry(std::string name) { return {.name = std::move(name)}; }

// The unpacking rules on archives as the daemon names their entries: under
// the last element of the source path.
TEST(ExtractArchive, UnpacksUnderTheSourceAndRefusesWhatLeavesIt) {
  struct Case {
    std::string_view name;
    std::string source;
    Entries entries;
    std::vector<std::string> want;  // the paths in the filesystem afterwards
    std::string error;              // the whole error text, or empty
  };
  // With source /data/output the prefix is "output", so output/a/b.yaml lands at a/b.yaml, and the
  // entry output/ is the root itself and adds no path. A name without the prefix keeps its own
  // path. The refusal is judged after the prefix is cut: output/../x becomes ../x. What was
  // unpacked before a refusal stays, as "first" shows. Parent directories are not made up:
  // output/d/f without an entry for output/d/ fails.
  const Case cases[] = {
      {"directory tree",
       "/data/output",
       {dir_entry("output/"), dir_entry("output/a/"), file_entry("output/a/b.yaml")},
       {"a", "a/b.yaml"}},
      {"trailing slashes", "/data/output//", {dir_entry("output/"), file_entry("output/c")}, {"c"}},
      {"outside the prefix", "/data/output", {file_entry("x.yaml")}, {"x.yaml"}},
      {"a single file", "/data/file.txt", {file_entry("file.txt")}, {"file.txt"}},
      {"empty source", "", {dir_entry("./"), file_entry("./f")}, {"f"}},
      {"links skipped",
       "/data/output",
       {dir_entry("output/"),
        {.name = "output/s", .type = tar::kTypeSymlink, .linkname = "/etc/passwd"},
        {.name = "output/h", .type = tar::kTypeHardLink, .linkname = "output/f"},
        {.name = "output/fifo", .type = '6'},
        file_entry("output/f")},
       {"f"}},
      {"climbing out",
       "/data/output",
       {file_entry("output/first"), file_entry("output/../x")},
       {"first"},
       "file ../x lives outside path /data/output - refusing to copy"},
      {"absolute name",
       "/data/output",
       {file_entry("/etc/passwd")},
       {},
       "file /etc/passwd lives outside path /data/output - refusing to copy"},
      {"file without its directory",
       "/data/output",
       {file_entry("output/d/f")},
       {},
       "open d/f: file does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = fs::new_memory_filesystem();
    // Kept in a named variable so that the bytes outlive the reader made over them.
    const std::string archive = archive_of(c.entries);
    auto in = io::view_reader(archive);
    auto r = extract_archive(*in, c.source, *fs);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    std::vector<std::string> got;
    // Besides the expected paths, this probes names that must be absent, such as the skipped links
    // and the climbing ones. Hits are collected in this order, so each case lists its paths in the
    // same order.
    for (const char* p : {"a", "a/b.yaml", "c", "x.yaml", "file.txt", "f", "first", "s", "h",
                          "fifo", "d", "d/f", "../x", "/etc/passwd"}) {
      // lstat looks at the entry itself, so a link created by mistake would show even if its
      // target does not exist.
      if (fs->lstat(p)) got.push_back(p);
    }
    EXPECT_EQ(got, c.want);
    if (auto f = fs->read_file("a/b.yaml")) {
      EXPECT_EQ(*f, "data");
    }
  }
}

TEST(ExtractArchive, ABrokenStreamSaysSoAndKeepsWhatCameBefore) {
  const std::string whole =
      archive_of({file_entry("out/a"), file_entry("out/b")}, std::string(700, 'z'));
  // Each file takes a 512-byte header plus 700 bytes padded to 1024. The cut at 2148 bytes
  // therefore keeps all of out/a, the header of out/b and 100 of its 700 bytes.
  const std::string cut = whole.substr(0, 512 + 1024 + 512 + 100);  // inside out/b
  auto fs = fs::new_memory_filesystem();
  auto in = io::view_reader(cut);
  auto r = extract_archive(*in, "/out", *fs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed while reading tarball: ")) << r.error().text();
  EXPECT_TRUE(fs->read_file("a"));
  EXPECT_FALSE(fs->lstat("b")) << "no half-written file";

  // Two blocks' worth of bytes that do not form a valid header, so the failure comes at the first
  // entry instead of inside a body.
  auto garbage = io::string_reader(std::string(1024, 'g'));
  auto g = extract_archive(*garbage, "/out", *fs);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().text().starts_with("failed while reading tarball: ")) << g.error().text();
}

// A link already in the destination is never written through, so an archive
// cannot reach outside the tree by way of it.
TEST(ExtractArchive, NeverWritesThroughALinkInTheDestination) {
  const test::TempDir dir("vdk-links");
  const test::TempDir elsewhere("vdk-elsewhere");
  ASSERT_EQ(::symlink(elsewhere.path.c_str(), (dir.path + "/out").c_str()), 0);
  // The target does not exist. Writing through this link would create it, which the check on the
  // other directory at the end would notice.
  ASSERT_EQ(::symlink((elsewhere.path + "/victim").c_str(), (dir.path + "/file").c_str()), 0);
  auto fs = fs::new_os_filesystem();
  struct Case {
    std::string entry;
    std::string refused;
  };
  // Covers a file below a linked directory, a file whose own name is a link, and a directory entry
  // that falls on a link. Each refusal names the path after the src prefix is cut.
  const Case cases[] = {{"src/out/x", "out/x"}, {"src/file", "file"}, {"src/out/", "out"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string archive =
        archive_of({c.entry.ends_with('/') ? dir_entry(c.entry) : file_entry(c.entry)});
    auto in = io::view_reader(archive);
    // The OS filesystem resolves relative paths from the working directory.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    auto r = extract_archive(*in, "/src", *fs);
    // Restored before any assertion, because the working directory belongs to the whole process
    // and a failed ASSERT leaves the test at once.
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "file " + c.refused + " lives outside path /src - refusing to copy");
  }
  EXPECT_EQ(elsewhere.entries(), std::vector<std::string>{});
}

// An archive stream made on the fly: one entry of `size` zero bytes, so that
// the 1 GiB bound is tried without holding the archive.
class ZeroEntry final : public io::Reader {
 public:
  // Just the header is built here; body and padding are kept as counts, and read produces their
  // bytes on demand.
  ZeroEntry(std::string name, std::int64_t size) {
    auto h = tar::ustar_header({.name = std::move(name), .size = size});
    if (h) head_.assign(h->data(), h->size());
    body_ = static_cast<std::uint64_t>(size);
    // The outer remainder keeps a body that already ends on a block boundary from gaining a whole
    // extra block. For 1 GiB the padding is 0, giving 1024; for one byte more it is 511, giving
    // 1535.
    pad_ = (512 - body_ % 512) % 512 + 1024;  // padding, then the end of the archive
  }
  Result<std::size_t> read(std::span<char> buf) override {
    // The stream goes through header, body and padding in turn, and a single read stays within one
    // of them. The header may take several reads if the buffer is small.
    if (!head_.empty()) {
      const std::size_t n = std::min(buf.size(), head_.size());
      std::memcpy(buf.data(), head_.data(), n);
      head_.erase(0, n);
      return n;
    }
    // A reference, so the subtraction below reduces the count that was chosen. Once both counts
    // are zero, n is 0, which marks the end of the stream.
    std::uint64_t& left = body_ ? body_ : pad_;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
    std::memset(buf.data(), 0, n);
    left -= n;
    return n;
  }

 private:
  std::string head_;
  std::uint64_t body_ = 0, pad_ = 0;
};

// Keeps only the size and the zero-ness of what is written, so that a file of
// 1 GiB costs neither a second GiB of memory nor a GiB of disk.
class SizeOnlyFileSystem final : public fs::FileSystem {
 public:
  Result<std::string> read_file(const std::string& path) const override {
    return fail(Code::kNotFound, "open " + path + ": not kept");
  }
  Result<void> mkdir_all(const std::string&, unsigned) override { return {}; }
  Result<void> write_file_atomic(const std::string& path, std::string_view data,
                                 unsigned) override {
    // Finding no byte other than zero means the data is all zeros; this holds for empty data too.
    written[path] = {data.size(), data.find_first_not_of('\0') == std::string_view::npos};
    return {};
  }
  Result<void> write_file(const std::string& path, std::string_view data, unsigned perm) override {
    // Both ways of writing are recorded alike, so the test does not depend on which one the
    // extraction uses.
    return write_file_atomic(path, data, perm);
  }
  Result<fs::FileInfo> lstat(const std::string& path) const override {
    // Reports each path as absent, so the extraction sees an empty destination without links.
    return fail(Code::kNotFound, "lstat " + path + ": no such file or directory");
  }
  Result<fs::FileInfo> stat(const std::string& path) const override { return lstat(path); }
  Result<std::vector<std::string>> read_dir(const std::string&) const override {
    return std::vector<std::string>{};
  }
  Result<unsigned> permissions(const std::string& path) const override {
    return fail(Code::kNotFound, "stat " + path + ": not kept");
  }
  std::map<std::string, std::pair<std::size_t, bool>> written;  // size, all zero
};

TEST(ExtractArchive, CopiesAFileOfExactly1GiBAndRefusesOneByteMore) {
  SizeOnlyFileSystem fs;
  // The message uses the name from the archive, out/big, whereas a successful copy is stored under
  // the stripped name, big.
  ZeroEntry over("out/big", kMaxCopiedFileSize + 1);
  auto refused = extract_archive(over, "/out", fs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "file out/big is over 1GiB - refusing to copy");
  // The refusal must come before any write, not after a truncated one.
  EXPECT_TRUE(fs.written.empty());

  ZeroEntry exact("out/big", kMaxCopiedFileSize);
  auto copied = extract_archive(exact, "/out", fs);
  ASSERT_TRUE(copied) << copied.error().text();
  ASSERT_EQ(fs.written.size(), 1u);
  // If "big" were missing, operator[] would insert a zero size and false, and the comparison would
  // fail.
  EXPECT_EQ(fs.written["big"], std::make_pair(static_cast<std::size_t>(kMaxCopiedFileSize), true));
}

}  // namespace
}  // namespace velmora::internal::containers
