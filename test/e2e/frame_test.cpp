// The command frame as a user meets it: the real binary, its streams and its
// exit statuses, the debug logger's lines and the configuration file on disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "test/e2e/binary.h"
#include "test/e2e/full_disk.h"
#include "test/tempdir/tempdir.h"

namespace velmora::e2e {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Frame, ExitStatusesAndStreams) {
  Binary bin;
  struct Case {
    std::vector<std::string> args;
    int status;
    bool out_empty;
    std::string err;
  };
  const Case cases[] = {
      {{"--help"}, 0, false, ""},
      {{"version", "--bogus"}, 80, false, "velmora: error: unknown flag --bogus\n"},
      {{"config", "set", "features.enableAlpha"}, 80, false, "velmora: error: expected \"<value>\"\n"},
      {{"--config"}, 1, true, "velmora: flag --config requires a value\n"},
      {{"project", "init", "My_Project"}, 1, true,
       "velmora: error: 'My_Project' is not a valid project name. DNS-1035 constraints: a "
       "DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
       "alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or "
       "'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = bin.run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out.empty(), c.out_empty) << o.out;
  }
}

// Output that cannot be written is a failure of the command, whichever path wrote it.
TEST(Frame, LostStandardOutputIsAFailure) {
  Binary bin;
  const std::string full = bin.home() + "/full";
  if (mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "making device nodes needs privilege";
  }
  bin.stdout_to(full);
  bin.setenv("SHELL", "/bin/bash");
  struct Case {
    std::vector<std::string> args;
    std::string comp_line;
    std::string err;
  };
  const Case cases[] = {
      {{"completions"}, "", "velmora: error: write error on standard output\n"},
      {{}, "velmora vp",
       "velmora: error: error running command completion: write error on standard output\n"},
      {{"--help"}, "", "velmora: error: writing help: the output is closed\n"},
      {{"config", "view"}, "",
       "velmora: error: cannot write config: write error on standard output\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comp_line.empty() ? c.args.front() : c.comp_line);
    bin.setenv("COMP_LINE", c.comp_line);
    const Outcome o = bin.run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
  }
}

// Runs the binary in `bin`'s home with standard output a pipe whose reader is
// gone, standard error to the file `err`; returns how it ended (waitpid's status).
int run_with_closed_output(const Binary& bin, const std::vector<std::string>& args,
                           const std::string& comp_line, const std::string& err) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[0]);
  std::vector<std::string> words = {VELMORA_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> env = {"HOME=" + bin.home(),
                                  "XDG_CONFIG_HOME=" + bin.home() + "/.config",
                                  "PATH=/usr/bin:/bin", "SHELL=/bin/bash"};
  if (!comp_line.empty()) env.push_back("COMP_LINE=" + comp_line);
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (e < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(bin.home().c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A reader that went away (`velmora ... | head -1`) ends the run quietly with 141, as a
// program killed by SIGPIPE, whichever path wrote the output; a full disk stays an
// error (LostStandardOutputIsAFailure).
TEST(Frame, AClosedPipeEndsTheRunQuietlyWith141) {
  Binary bin;
  const std::string err = bin.home() + "/err";
  struct Case {
    std::vector<std::string> args;
    std::string comp_line;
  };
  const Case cases[] = {
      {{"completions"}, ""},
      {{}, "velmora vp"},
      {{"--help"}, ""},
      {{"config", "view"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comp_line.empty() ? c.args.front() : c.comp_line);
    const int status = run_with_closed_output(bin, c.args, c.comp_line, err);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 141);
    EXPECT_EQ(slurp(err), "");
  }
}

// Values the command line refuses are usage errors, before anything runs.
TEST(Frame, FlagValuesOutsideTheirKind) {
  Binary bin;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"vpkg", "batch", "--concurrency", "-1", "--build-only"},
       "velmora: error: --concurrency: expected a valid 32 bit uint but got \"-1\"\n"},
      {{"vpkg", "batch", "--push-retry=-1"},
       "velmora: error: --push-retry: expected a valid 32 bit uint but got \"-1\"\n"},
      {{"vpkg", "batch", "--push-retry=x"},
       "velmora: error: --push-retry: expected a valid 32 bit uint but got \"x\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Outcome o = bin.run(c.args);
    EXPECT_EQ(o.status, 80);
    EXPECT_EQ(o.err, c.err);
  }
}

// A list's default shows as its comma-separated text, in help and in the reference.
TEST(Frame, ListDefaultsShowUnquoted) {
  Binary bin;
  const Outcome help = bin.run({"vpkg", "batch", "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("\n      --platform=linux_amd64,linux_arm64,...\n"), std::string::npos)
      << help.out;
  ASSERT_EQ(bin.run({"generate-docs", "-o", bin.home() + "/ref.md"}).status, 0);
  EXPECT_NE(slurp(bin.home() + "/ref.md")
                .find("\n|  | `--platform=linux_amd64,linux_arm64,...` | The platforms to build"),
            std::string::npos);
}

// A group whose commands gating hides all still says what it expects.
TEST(Gating, AGroupWithEveryCommandHiddenNamesThem) {
  Binary bin;
  const Outcome alpha = bin.run({"operation"});
  EXPECT_EQ(alpha.status, 80);
  EXPECT_EQ(alpha.err, "velmora: error: expected one of \"render\"\n");
  ASSERT_EQ(bin.run({"config", "set", "features.disableBeta", "true"}).status, 0);
  const Outcome beta = bin.run({"resource"});
  EXPECT_EQ(beta.status, 80);
  EXPECT_EQ(beta.err, "velmora: error: expected one of \"trace\", \"validate\"\n");
}

// A path that must exist and does not is reported one way, under the flag's long name,
// however the flag was written.
TEST(Frame, MissingPathsAreReportedUnderTheLongName) {
  Binary bin;
  const std::string missing = bin.home() + "/missing";
  struct Case {
    std::vector<std::string> args;
    std::string flag;
  };
  const Case cases[] = {
      {{"vpkg", "build", "-f", "missing"}, "--package-root"},
      {{"vpkg", "build", "--package-root=missing"}, "--package-root"},
      {{"vpkg", "build", "--embed-runtime-image-tarball", "missing"}, "--embed-runtime-image-tarball"},
      {{"vpkg", "push", "-f", "missing", "registry.test/x/y:v1"}, "--package-files"},
      {{"vpkg", "push", "--package-files=missing", "registry.test/x/y:v1"}, "--package-files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    const Outcome o = bin.run(c.args);
    EXPECT_EQ(o.status, 80);
    EXPECT_EQ(o.err, "velmora: error: " + c.flag + ": path \"" + missing + "\" does not exist\n");
  }
}

TEST(Frame, VerboseLogsOnStandardErrorInAnyForm) {
  Binary bin;
  for (const std::string form : {"--verbose", "--verbose=false", "--verbose=true"}) {
    SCOPED_TRACE(form);
    Outcome o = bin.run({"config", "view", form});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "version: 1\n");
  }
}

TEST(Config, ViewAndSetOnDisk) {
  Binary bin;
  const std::string dir = bin.home() + "/.config/velmora";
  const std::string file = dir + "/config.yaml";
  Outcome view = bin.run({"config", "view"});
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.out, "version: 1\n");

  Outcome set = bin.run({"config", "set", "features.enableAlpha", "true"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(slurp(file), "features:\n  enableAlpha: true\nversion: 1\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir), 0755u);

  ASSERT_EQ(bin.run({"config", "set", "features.disableBeta", "T"}).status, 0);
  ASSERT_EQ(bin.run({"config", "set", "features.enableAlpha", "FALSE"}).status, 0);
  EXPECT_EQ(slurp(file), "features:\n  disableBeta: true\nversion: 1\n");
  ASSERT_EQ(bin.run({"config", "set", "features.disableBeta", "0"}).status, 0);
  EXPECT_EQ(slurp(file), "version: 1\n");
}

TEST(Config, SetErrorsLeaveTheFileAlone) {
  Binary bin;
  const std::string file = bin.home() + "/.config/velmora/config.yaml";
  ASSERT_EQ(bin.run({"config", "set", "features.enableAlpha", "true"}).status, 0);
  const std::string before = slurp(file);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"config", "set", "features.enableAlpha", "yes"},
       "velmora: error: invalid bool value \"yes\" for key features.enableAlpha: "
       "strconv.ParseBool: parsing \"yes\": invalid syntax\n"},
      {{"config", "set", "features.alpha", "true"},
       "velmora: error: unknown config key \"features.alpha\" (supported: features.disableBeta, "
       "features.enableAlpha)\n"},
  };
  for (const Case& c : cases) {
    Outcome o = bin.run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(slurp(file), before);
  }
}

TEST(Config, FailedWriteKeepsTheOldFile) {
  Binary bin;
  const std::string dir = bin.home() + "/.config/velmora";
  ASSERT_EQ(bin.run({"config", "set", "features.enableAlpha", "true"}).status, 0);
  // A file-size limit makes the write fail part way, for root as for anyone; the
  // child inherits the limit and the ignored signal.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tiny = saved;
  tiny.rlim_cur = 16;
  signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &tiny);
  Outcome o = bin.run({"config", "set", "features.disableBeta", "true"});
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "velmora: error: cannot write config file " + dir +
                       "/config.yaml: write " + dir + "/config.yaml: file too large\n");
  EXPECT_EQ(slurp(dir + "/config.yaml"), "features:\n  enableAlpha: true\nversion: 1\n");
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);  // no temporary file left behind
}

// A write that finds the disk full leaves no configuration directory it made, and the
// same command goes through once there is room.
TEST(Config, AFullDiskLeavesTheTargetAsFoundForTheRetry) {
  test::TempDir scratch;
  if (!private_disks_work(scratch.path)) GTEST_SKIP() << "no private tmpfs mounts here";
  struct Case {
    const char* name;
    std::string setup;
    std::string found;  // what the disk holds before, and after the failure
  };
  const Case cases[] = {
      {"new directories", "", ""},
      {"a directory that was there", "mkdir -p cfg && echo kept > cfg/other",
       "./cfg/\n./cfg/other: kept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir disk;
    Binary bin;
    bin.run_through(on_full_disk(disk.path, c.setup, 0, true));
    const std::string file = disk.path + "/cfg/velmora/config.yaml";
    const Outcome o = bin.run({"config", "set", "--config", file, "features.enableAlpha", "true"});
    const std::string retried = std::string("./cfg/\n") +
                                (c.found.empty() ? "" : "./cfg/other: kept\n") +
                                "./cfg/velmora/\n./cfg/velmora/config.yaml: features:\n"
                                "  enableAlpha: true\nversion: 1\n";
    EXPECT_EQ(o.out, "status 1\n" + c.found + "status 0\n" + retried) << o.err;
    EXPECT_NE(o.err.find("velmora: error: cannot write config file " + file + ": "),
              std::string::npos)
        << o.err;
  }
}

TEST(Config, SymbolicLinkIsWrittenThrough) {
  Binary bin;
  const std::string dir = bin.home() + "/.config/velmora";
  std::filesystem::create_directories(dir);
  const std::string real = bin.home() + "/real.yaml";
  { std::ofstream(real) << "version: 1\n"; }
  chmod(real.c_str(), 0640);
  ASSERT_EQ(symlink(real.c_str(), (dir + "/config.yaml").c_str()), 0);
  ASSERT_EQ(bin.run({"config", "set", "features.enableAlpha", "true"}).status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/config.yaml"));
  EXPECT_EQ(slurp(real), "features:\n  enableAlpha: true\nversion: 1\n");
  EXPECT_EQ(mode_of(real), 0640u);
}

// The output path may name a link, a FIFO or a device: each is written as it is,
// and a device that refuses the page is a failure.
TEST(GenerateDocs, WritesWhatItFindsAtTheOutputPath) {
  Binary bin;
  const std::string dir = bin.home() + "/out";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(bin.run({"generate-docs", "-o", dir + "/plain.md"}).status, 0);
  const std::string page = slurp(dir + "/plain.md");
  ASSERT_FALSE(page.empty());

  ASSERT_EQ(symlink("made.md", (dir + "/link.md").c_str()), 0);  // dangling: made through it
  ASSERT_EQ(bin.run({"generate-docs", "-o", dir + "/link.md"}).status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link.md"));
  EXPECT_EQ(slurp(dir + "/made.md"), page);

  ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
  Outcome piped;
  const std::string got = test::read_fifo_during(
      dir + "/pipe", [&] { piped = bin.run({"generate-docs", "-o", dir + "/pipe"}); });
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(got, page);
  EXPECT_TRUE(std::filesystem::is_fifo(dir + "/pipe"));

  if (mknod((dir + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
      mknod((dir + "/full").c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0) {
    EXPECT_EQ(bin.run({"generate-docs", "-o", dir + "/null"}).status, 0);
    const Outcome full = bin.run({"generate-docs", "-o", dir + "/full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "velmora: error: write " + dir + "/full: no space left on device\n");
    EXPECT_TRUE(std::filesystem::is_character_file(dir + "/null"));
    EXPECT_TRUE(std::filesystem::is_character_file(dir + "/full"));
    EXPECT_EQ(mode_of(dir + "/full"), 0600u);
  }
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }

  const Outcome empty = bin.run({"generate-docs", "-o", ""});
  EXPECT_EQ(empty.status, 80);
  EXPECT_EQ(empty.err, "velmora: error: --output-file: path must not be empty\n");
}

TEST(Config, LoadFailuresStopStartUp) {
  Binary bin;
  const std::string dir = bin.home() + "/.config/velmora";
  std::filesystem::create_directories(dir);
  struct Case {
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {"", "velmora: unsupported config version 0\n"},
      {"version: 2\n", "velmora: unsupported config version 2\n"},
      {"version: one\n",
       "velmora: cannot parse config file " + dir +
           "/config.yaml: error unmarshaling JSON: while decoding JSON: json: cannot unmarshal "
           "string into Go struct field Config.version of type int\n"},
      {"features: [\n", ""},  // checked below: a YAML error with its position
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    { std::ofstream(dir + "/config.yaml") << c.text; }
    Outcome o = bin.run({"--help"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, c.err);
    } else {
      EXPECT_TRUE(o.err.starts_with("velmora: cannot parse config file " + dir +
                                    "/config.yaml: error converting YAML to JSON: yaml: line "))
          << o.err;
    }
  }
  { std::ofstream(dir + "/config.yaml") << "Version: 1\nextra: {a: 1}\nFEATURES:\n  enablealpha: true\n"; }
  Outcome o = bin.run({"config", "view"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "features:\n  enableAlpha: true\nversion: 1\n");
}

TEST(Config, NoPathAtAll) {
  Binary bin;
  bin.setenv("HOME", "");
  bin.setenv("XDG_CONFIG_HOME", "");
  Outcome view = bin.run({"config", "view"});
  EXPECT_EQ(view.status, 0) << view.err;
  EXPECT_EQ(view.out, "version: 1\n");
  Outcome set = bin.run({"config", "set", "features.enableAlpha", "true"});
  EXPECT_EQ(set.status, 1);
  EXPECT_EQ(set.err,
            "velmora: error: cannot determine config file path; pass --config or set "
            "VELMORA_CONFIG\n");
}

TEST(Reference, NamesTheBuildsVersion) {
  Binary bin;
  const std::string path = bin.home() + "/reference.md";
  Outcome o = bin.run({"generate-docs", "-o", path});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string page = slurp(path);
  EXPECT_NE(page.find("\nThis documentation is for the `velmora` CLI `" VELMORA_VERSION "`.\n"),
            std::string::npos)
      << page.substr(0, 800);
}

TEST(Gating, AlphaCommandsRunEvenWhenHidden) {
  Binary bin;
  // Hidden, the command still parses its line: here it misses its argument.
  Outcome hidden = bin.run({"operation", "render"});
  EXPECT_EQ(hidden.status, 80);
  EXPECT_EQ(hidden.err, "velmora: error: expected \"<operation>\"\n");
  Outcome help = bin.run({"--help"});
  EXPECT_EQ(help.out.find("operation"), std::string::npos);
  ASSERT_EQ(bin.run({"config", "set", "features.enableAlpha", "true"}).status, 0);
  help = bin.run({"--help"});
  EXPECT_NE(help.out.find("[ALPHA] Work with Velmora Operations."), std::string::npos);
}

// The binary carries its own allocator, tuned to back the heap with huge pages;
// without it every large read runs two to three times slower on a machine
// whose page faults are dear. The allocator's statistics, asked for through
// its environment variable, name the settings in force once it is set up: by
// a command that needs more memory than the start's own heap holds (here one
// that reads 6 MB); a command that only starts and prints never sets it up,
// so it has none to print.
TEST(Heap, TheBinarysAllocatorUsesHugePagesForWhatOutgrowsTheStart) {
  Binary bin;
  bin.setenv("MALLOC_CONF", "stats_print:true");
  const std::string large = "apiVersion: v1\nkind: ConfigMap\ndata:\n  blob: " +
                            std::string(6'000'000, 'x') + "\n";
  Outcome o = bin.run({"composition", "convert", "composition-environment"}, large);
  EXPECT_NE(o.err.find("opt.thp: \"always\"\n"), std::string::npos) << o.err.substr(0, 2000);
  EXPECT_NE(o.err.find("opt.metadata_thp: \"auto\"\n"), std::string::npos);
  EXPECT_NE(o.err.find("opt.narenas: 2\n"), std::string::npos);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"vpkg", "build", "--help"}, {"vpkg", "--bogus"},
        {"config", "view"}}) {
    Outcome small = bin.run(args);
    EXPECT_EQ(small.err.find("opt.thp"), std::string::npos) << small.err.substr(0, 2000);
    EXPECT_FALSE(small.out.empty());
  }
}

}  // namespace
}  // namespace velmora::e2e
