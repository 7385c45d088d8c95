// vpkg build run as a user runs it, its package file read back by skopeo and by
// a Docker daemon that the test starts on its own sockets (nothing is pulled).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/tarball/tarball.h"
#include "test/e2e/binary.h"
#include "test/peers/dockerd.h"
#include "test/tempdir/tempdir.h"

namespace {

namespace sfs = std::filesystem;

// The status is the exit code, or -1 when the shell did not exit normally; the output has stdout
// and stderr mixed.
struct Outcome {
  int status;
  std::string output;
};

// Runs a shell command and waits for it. The redirection binds to the last command of the string,
// so in a pipeline the stderr of earlier stages is not captured, and the status is that of the
// last stage.
Outcome sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The pipe is read to its end before pclose, since a child blocked on a full pipe would never
  // exit.
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Creates missing parent directories and replaces old content. The temporary stream is destroyed
// at the end of the statement, so the data is flushed before a later command reads the file.
void write(const sfs::path& p, const std::string& data) {
  sfs::create_directories(p.parent_path());
  std::ofstream(p) << data;
}

std::string read(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lists all entries of the directory whatever their extension, so a leftover temporary shows up in
// a comparison. Sorting is needed because directory iteration has no defined order.
std::vector<sfs::path> vpkgs(const sfs::path& dir) {
  std::vector<sfs::path> out;
  for (const auto& e : sfs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives a test its own temporary directory with a small provider package in `pkg`: metadata, two
// resource definitions and one example. Tests put their outputs beside the package, so a build
// does not read them as input.
class VpkgBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmora-vpkg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ / "pkg";
    write(root_ / "velmora.yaml",
          "apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: provider-test\n");
    write(root_ / "crds/a.yaml",
          "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
          "  name: things.example.org\n");
    write(root_ / "examples/thing.yaml", "apiVersion: example.org/v1\nkind: Thing\n");
    // Beside the examples root, sharing its text: a package file all the same.
    write(root_ / "examples-crds/b.yaml",
          "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
          "  name: others.example.org\n");
  }
  void TearDown() override { sfs::remove_all(tmp_); }

  // Runs in tmp_, so a relative `-o` lands there. The arguments are pasted into a shell command
  // unquoted, which lets a caller pass several options or an explicit empty string.
  Outcome build(const std::string& args) {
    return sh("cd " + tmp_.string() + " && " + VELMORA_BIN + " vpkg build -f " + root_.string() +
              " -e " + (root_ / "examples").string() + " " + args);
  }

  // `text` with {tmp} and {root} replaced by this test's directories.
  std::string fill(std::string text) const {
    for (const auto& [key, value] : {std::pair{std::string("{tmp}"), tmp_.string()},
                                     std::pair{std::string("{root}"), root_.string()}}) {
      // The search restarts at the front after a replacement, so it ends only because the
      // directory names do not contain the key themselves.
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  }

  sfs::path tmp_, root_;
};

TEST_F(VpkgBuild, WritesTheSameReadablePackageFileTwice) {
  const sfs::path out = tmp_ / "out";
  sfs::create_directories(out);
  auto first = build("-o " + (out / "a.vpkg").string());
  ASSERT_EQ(first.status, 0) << first.output;
  auto second = build("-o " + (out / "b.vpkg").string());
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(vpkgs(out), (std::vector<sfs::path>{out / "a.vpkg", out / "b.vpkg"}));  // no leftovers
  // Byte equality would fail if anything that varies between runs, such as the current time or the
  // output name, got into the file.
  EXPECT_EQ(read(out / "a.vpkg"), read(out / "b.vpkg"));

  auto image = velmora::oci::tarball::image(velmora::io::file_opener((out / "a.vpkg").string()));
  ASSERT_TRUE(image) << image.error().text();
  ASSERT_TRUE(velmora::oci::fixtures::check_image(**image));
  auto layers = (*image)->layers();
  // One layer for the package stream and one for the examples.
  ASSERT_EQ(layers->size(), 2u);

  // The examples root excludes by path component: examples-crds is package content.
  auto stream = sh("tar -xOf " + (out / "a.vpkg").string() + " " + (*layers)[0]->digest()->hex +
                   ".tar.gz | zcat | tar -xO package.yaml");
  // The output is package.yaml from the first layer: the outer tar prints the archive entry named
  // by the layer digest, zcat unpacks it, and the inner tar prints the one file.
  EXPECT_NE(stream.output.find("name: others.example.org\n"), std::string::npos) << stream.output;
  EXPECT_EQ(stream.output.find("kind: Thing"), std::string::npos) << stream.output;

  // Without -o the file is named after the package and the manifest digest.
  auto named = build("");
  ASSERT_EQ(named.status, 0) << named.output;
  // The digest comes from a.vpkg although the named file is another build, which works because the
  // same input gives the same image. The name has the form provider-test-, twelve hex digits,
  // .vpkg.
  const std::string want = "provider-test-" + velmora::oci::manifest_digest(**image)->hex.substr(0, 12) + ".vpkg";
  EXPECT_TRUE(sfs::exists(root_ / want)) << want;

  auto inspect = sh("skopeo inspect docker-archive:" + (out / "a.vpkg").string());
  ASSERT_EQ(inspect.status, 0) << inspect.output;
  // The image carries an entry for each layer, keyed by that layer's digest. The quotes in the key
  // make the search match the whole JSON string and not a part of a longer one.
  for (const auto& l : *layers) {
    const std::string key = "\"io.velmora.vpkg:" + (*l->digest()).to_string() + "\"";
    EXPECT_NE(inspect.output.find(key), std::string::npos) << inspect.output;
  }
}

// A runtime base in the OCI image layout, written by an independent tool.
TEST_F(VpkgBuild, EmbedsARuntimeBaseFromAnOciLayoutArchive) {
  // An ordinary package serves as the base here, because only its layers matter to the build on
  // top of it.
  const sfs::path base_root = tmp_ / "base";
  write(base_root / "velmora.yaml",
        "apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: base\n");
  auto base = sh(std::string(VELMORA_BIN) + " vpkg build -f " + base_root.string() + " -o " +
                 (tmp_ / "base.vpkg").string());
  ASSERT_EQ(base.status, 0) << base.output;
  // skopeo converts the Docker archive into an OCI layout archive, so the build has to read a
  // format other than the one it writes.
  auto copied = sh("skopeo copy -q docker-archive:" + (tmp_ / "base.vpkg").string() +
                   " oci-archive:" + (tmp_ / "base-oci.tar").string());
  ASSERT_EQ(copied.status, 0) << copied.output;
  auto built = build("--embed-runtime-image-tarball=" + (tmp_ / "base-oci.tar").string() + " -o " +
                     (tmp_ / "with-base.vpkg").string());
  ASSERT_EQ(built.status, 0) << built.output;

  auto base_image = velmora::oci::tarball::image(velmora::io::file_opener((tmp_ / "base.vpkg").string()));
  auto image = velmora::oci::tarball::image(velmora::io::file_opener((tmp_ / "with-base.vpkg").string()));
  ASSERT_TRUE(base_image && image);
  ASSERT_TRUE(velmora::oci::fixtures::check_image(**image));
  auto base_layers = *(*base_image)->layers();
  auto layers = *(*image)->layers();
  // The package adds its stream layer and its examples layer to whatever number the base has.
  ASSERT_EQ(layers.size(), base_layers.size() + 2);
  // Base layers must come first and in their old order. They are compared by diff ID, the digest
  // of the uncompressed content, which stays the same if the conversion compresses a layer
  // differently.
  for (std::size_t i = 0; i < base_layers.size(); ++i) {
    EXPECT_EQ(*layers[i]->diff_id(), *base_layers[i]->diff_id());
  }
  auto inspect = sh("skopeo inspect docker-archive:" + (tmp_ / "with-base.vpkg").string());
  EXPECT_EQ(inspect.status, 0) << inspect.output;
}

// Each case damages the input or passes bad options, then expects a failing status, a given
// message, and neither a package file nor a temporary left anywhere below tmp_.
TEST_F(VpkgBuild, ReportsBadInputAndLeavesNoFile) {
  struct Case {
    std::string_view name;
    std::function<void(const sfs::path&)> prepare;
    std::string args;
    std::string want;
  };
  // In the last case the tarball flag names a file that exists, so the existence check on it
  // passes and the clash of the two flags is what gets reported.
  const Case cases[] = {
      {"output in a missing directory", [](const sfs::path&) {}, "-o {tmp}/no/x.vpkg",
       "velmora: error: failed to create package file: open {tmp}/no/x.vpkg"},
      {"symlink loop", [](const sfs::path& r) { sfs::create_symlink("loop.yaml", r / "loop.yaml"); }, "",
       "velmora: error: failed to build package: failed to parse package: open {root}/loop.yaml: too many levels of symbolic links"},
      {"dangling link", [](const sfs::path& r) { sfs::create_symlink("gone", r / "gone.yaml"); }, "",
       "velmora: error: failed to build package: failed to parse package: open {root}/gone.yaml: no such file or directory"},
      {"no package metadata", [](const sfs::path& r) { sfs::remove(r / "velmora.yaml"); }, "",
       "velmora: error: failed to build package: not exactly one package meta type"},
      {"both runtime flags", [](const sfs::path&) {},
       "--embed-runtime-image=a/b:c --embed-runtime-image-tarball={root}/velmora.yaml",
       "can't be used together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps one case's links or removed metadata out of the next. It
    // must come before fill, which inserts the current tmp_ and root_.
    SetUp();
    c.prepare(root_);
    auto got = build(fill(c.args));
    EXPECT_NE(got.status, 0);
    EXPECT_NE(got.output.find(fill(c.want)), std::string::npos) << got.output;
    // The walk is recursive because cases without `-o` would write into root_, one level down.
    for (const auto& e : sfs::recursive_directory_iterator(tmp_)) {
      EXPECT_NE(e.path().extension(), ".vpkg") << e.path();
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
    // The fixture calls this once more after the test body, which is harmless: remove_all on a
    // path that is gone does nothing.
    TearDown();
  }
}

// The output path may name a link, a FIFO or a device: each is written as it is.
TEST_F(VpkgBuild, WritesWhatItFindsAtTheOutputPath) {
  // A build to a regular file supplies the expected bytes for the link and the FIFO below, which
  // relies on builds being reproducible.
  auto plain = build("-o " + (tmp_ / "plain.vpkg").string());
  ASSERT_EQ(plain.status, 0) << plain.output;
  const std::string want = read(tmp_ / "plain.vpkg");

  write(tmp_ / "real.vpkg", "old");
  sfs::create_symlink("real.vpkg", tmp_ / "link.vpkg");
  auto linked = build("-o link.vpkg");
  ASSERT_EQ(linked.status, 0) << linked.output;
  // Renaming a temporary over the link itself would turn it into a regular file. The link must
  // survive while real.vpkg behind it loses its old content.
  EXPECT_TRUE(sfs::is_symlink(tmp_ / "link.vpkg"));
  // Comparing inside EXPECT_TRUE keeps the binary content out of a failure message.
  EXPECT_TRUE(read(tmp_ / "real.vpkg") == want);

  // Opening a FIFO for writing blocks until a reader opens it, so the build has to run while the
  // helper reads; reading afterwards would hang.
  ASSERT_EQ(::mkfifo((tmp_ / "pipe").c_str(), 0600), 0);
  Outcome piped;
  const std::string got =
      velmora::test::read_fifo_during((tmp_ / "pipe").string(), [&] { piped = build("-o pipe"); });
  ASSERT_EQ(piped.status, 0) << piped.output;
  EXPECT_TRUE(got == want);
  EXPECT_TRUE(sfs::is_fifo(tmp_ / "pipe"));

  // Making a device node needs privileges, so this part is skipped when mknod fails.
  if (::mknod((tmp_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    auto nulled = build("-o null");
    ASSERT_EQ(nulled.status, 0) << nulled.output;
    EXPECT_TRUE(sfs::is_character_file(tmp_ / "null"));
  }
  for (const auto& e : sfs::directory_iterator(tmp_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }

  // The quotes are removed by the shell, so the program gets a real empty argument, which is
  // refused and not treated as if the flag were absent.
  auto empty = build("-o ''");
  EXPECT_EQ(empty.status, 80);
  EXPECT_NE(empty.output.find("velmora: error: --package-file: path must not be empty\n"),
            std::string::npos)
      << empty.output;
}

// Interrupted while the package is written, the build leaves the old file and no
// temporary beside it. The writer is stopped as soon as its temporary appears: while
// stopped with the temporary still there, the rename has not happened, so the signal
// is sent then and delivered as it resumes. A run that finished before it could be
// stopped proves nothing and is tried again.
TEST_F(VpkgBuild, AnInterruptLeavesNoTemporary) {
  // Forty thousand documents, named r0.example.org to r39999.example.org, make the stream large
  // and so lengthen the time in which the temporary exists and the stop can land.
  std::string crds;
  for (int i = 0; i < 40000; ++i) {
    crds += "---\napiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
            "metadata:\n  name: r" + std::to_string(i) + ".example.org\n";
  }
  write(root_ / "crds/big.yaml", crds);
  const sfs::path out = tmp_ / "out";
  sfs::create_directories(out);
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    bool landed = false;
    for (int attempt = 0; attempt < 10 && !landed; ++attempt) {
      // Restored on each attempt, since a run that finished before it was stopped has replaced the
      // file.
      write(out / "pkg.vpkg", "old");
      velmora::e2e::Binary bin;
      // The watch starts before the build does, so the temporary's creation cannot be missed.
      const velmora::test::EntryWatch watch(out.string());
      const auto o = bin.run(
          {"vpkg", "build", "-f", root_.string(), "-e", (root_ / "examples").string(), "-o",
           (out / "pkg.vpkg").string()},
          "", [&](int pid) {
            const std::string temp = watch.wait(".pkg.vpkg.tmp-", 60000);
            // An empty name means no temporary was seen. Returning here leaves landed false, so
            // the attempt is not judged.
            if (temp.empty() || ::kill(pid, SIGSTOP) != 0) return;
            siginfo_t info{};
            // kill returns before the process has really stopped, so the stop is awaited. WEXITED
            // keeps this from hanging if the process ended first, and WNOWAIT leaves its state to
            // be collected by bin.run.
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 ||
                info.si_code != CLD_STOPPED) {
              return;
            }
            // The process is stopped, so it cannot rename the file between this check and the
            // signal.
            landed = sfs::exists(out / temp);
            // SIGCONT follows even if the temporary is gone, as a process left stopped would never
            // finish.
            if (landed) ::kill(pid, signo);
            ::kill(pid, SIGCONT);
          });
      if (!landed) continue;
      // The shell convention for death by signal: 130 for SIGINT (2) and 143 for SIGTERM (15).
      EXPECT_EQ(o.status, 128 + signo) << o.err;
      // The full listing proves that the temporary is gone, and the next line that the old content
      // was not touched.
      EXPECT_EQ(vpkgs(out), std::vector<sfs::path>{out / "pkg.vpkg"});
      EXPECT_EQ(read(out / "pkg.vpkg"), "old");
    }
    EXPECT_TRUE(landed) << "the build never stopped while its temporary was there";
  }
}

// Checks the package file against a real daemon, then uses an image from that daemon as runtime
// base in two ways, as a saved tarball and by name.
TEST_F(VpkgBuild, DockerLoadsThePackageFileAndItsRuntimeBase) {
  auto started = velmora::test::peers::Dockerd::start();
  ASSERT_TRUE(started) << started.error().text();
  (*started)->export_environment();  // the docker client's configuration and home are its own
  // The address is given to each docker call with `-H`, so the commands reach the test's own
  // daemon.
  const std::string host = (*started)->host();
  auto docker = [&](const std::string& args) { return sh("docker -H " + host + " " + args); };
  auto plain = build("-o " + (tmp_ / "plain.vpkg").string());
  ASSERT_EQ(plain.status, 0) << plain.output;
  auto loaded = docker("load -i " + (tmp_ / "plain.vpkg").string());
  ASSERT_EQ(loaded.status, 0) << loaded.output;

  // A runtime image saved by this daemon becomes the package's base.
  auto imported = docker("import " + (tmp_ / "plain.vpkg").string() + " runtime:v1");
  // docker import treats the file as a plain root file system archive and makes an image with a
  // single layer. Its content does not matter, only that the daemon holds it as runtime:v1.
  ASSERT_EQ(imported.status, 0) << imported.output;
  ASSERT_EQ(docker("save -o " + (tmp_ / "runtime.tar").string() + " runtime:v1").status, 0);
  auto on_base = build("--embed-runtime-image-tarball=" + (tmp_ / "runtime.tar").string() + " -o " +
                       (tmp_ / "runtime.vpkg").string());
  ASSERT_EQ(on_base.status, 0) << on_base.output;
  auto image = velmora::oci::tarball::image(velmora::io::file_opener((tmp_ / "runtime.vpkg").string()));
  ASSERT_TRUE(image) << image.error().text();
  // One layer from the imported base plus the package's stream and examples layers: 1 + 2 = 3.
  EXPECT_EQ((*image)->layers()->size(), 3u);
  ASSERT_TRUE(velmora::oci::fixtures::check_image(**image));
  auto reloaded = docker("load -i " + (tmp_ / "runtime.vpkg").string());
  EXPECT_EQ(reloaded.status, 0) << reloaded.output;

  // The same base taken from the daemon's image store gives the same package.
  auto from_daemon =
      sh("cd " + tmp_.string() + " && DOCKER_HOST=" + host + " " + VELMORA_BIN + " vpkg build -f " +
         root_.string() + " -e " + (root_ / "examples").string() +
         " --embed-runtime-image=runtime:v1 -o " + (tmp_ / "daemon.vpkg").string());
  // The command is written out because build() has no place for DOCKER_HOST, which is set for this
  // one process so that it finds the test's daemon.
  ASSERT_EQ(from_daemon.status, 0) << from_daemon.output;
  EXPECT_EQ(read(tmp_ / "daemon.vpkg"), read(tmp_ / "runtime.vpkg"));
}

}  // namespace
