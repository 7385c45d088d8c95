// vpkg init run as a user runs it, against template repositories that the test
// makes and serves with git daemon and git http-backend on 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "cmd/velmora/help/golden.h"
#include "test/e2e/binary.h"
#include "test/peers/gitrepo.h"
#include "test/tempdir/tempdir.h"

namespace {

namespace sfs = std::filesystem;
using velmora::e2e::Binary;
using velmora::e2e::Outcome;
using velmora::test::peers::GitRepo;
using velmora::test::peers::GitServer;
using velmora::test::peers::GitSuiteServer;

// Creates missing parents, so writing `NOTES.txt/inner.txt` makes NOTES.txt a directory.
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

// Lists the whole tree with paths relative to `dir` and a slash after each directory. A missing
// directory sets the error code and yields an empty list, so an empty result does not tell an
// absent directory from an empty one.
std::vector<std::string> listing(const sfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(dir, ec);
       it != sfs::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().lexically_relative(dir).string() + (it->is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Leaves a trace for each thing the tests check: standard output, standard error, both arguments
// in args.txt inside the target, and one line read from the input that the prompt left over.
// INIT_EXIT sets the exit status, 0 by default.
constexpr const char* kScript = R"(#!/bin/sh
echo "init.sh ran for $1"
echo "init.sh to stderr" >&2
printf '%s\n%s\n' "$1" "$2" > "$2/args.txt"
if read line; then echo "init.sh read: $line"; fi
exit ${INIT_EXIT:-0}
)";

// Has no final line break, so the break after the notes in the expected output comes from the
// command.
constexpr const char* kNotes = "Read me first.\nThen build.";

// The repositories and their server are built once and shared by the whole suite, while each test
// has its own Binary. Targets lie under one common root, so each test has to use directory names
// of its own.
class VpkgInit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    git_ = new GitSuiteServer("velmora-init", [](const sfs::path& root, const sfs::path& srv) {
      const GitRepo work((root / "work").string());
      write(sfs::path(work.dir()) / "README.md", "# plain\n");
      work.commit_all("plain");
      work.git({"tag", "v1"});
      // Keeps a branch at the first commit, which holds just README.md; the test of templates
      // without notes or script and the two odd NOTES.txt branches start from it.
      work.git({"branch", "plain"});
      write(sfs::path(work.dir()) / "NOTES.txt", kNotes);
      write(sfs::path(work.dir()) / "init.sh", kScript);
      // Git records the execute bit, so the clone has to bring it into the target.
      sfs::permissions(sfs::path(work.dir()) / "init.sh", sfs::perms::owner_exec,
                       sfs::perm_options::add);
      write(sfs::path(work.dir()) / "apis/definition.yaml", "kind: Definition\n");
      work.commit_all("template");
      // Starts from `plain`, where no NOTES.txt file exists yet, so the name is free to become a
      // directory.
      work.git({"checkout", "-q", "-b", "notes-dir", "plain"});
      write(sfs::path(work.dir()) / "NOTES.txt/inner.txt", "no\n");
      work.commit_all("notes-dir");
      work.git({"checkout", "-q", "-b", "notes-outside", "plain"});
      // Once copied into `targets/notes-outside`, the link points to `targets/secret.txt`, which
      // the notes test creates.
      sfs::create_symlink("../secret.txt", sfs::path(work.dir()) / "NOTES.txt");
      work.commit_all("notes-outside");
      // The bare clone takes its HEAD from the branch checked out here. Without this step, an init
      // without a ref name would get `notes-outside` instead of `main`.
      work.git({"checkout", "-q", "main"});
      work.clone_bare((srv / "tmpl.git").string());

      // A tree no clone should write: an entry that climbs out, beside ordinary files.
      const GitRepo bad = GitRepo::init_bare((srv / "hostile.git").string());
      const std::string blob = bad.git({"hash-object", "-w", "--stdin"}, "pwned\n");
      // The trees are written as raw objects, because a working directory cannot hold an entry
      // named `..` of its own. The outer tree combines that entry with an ordinary NOTES.txt.
      const std::string inner = bad.git({"mktree"}, "100644 blob " + blob + "\tpwned\n");
      const std::string tree = bad.git(
          {"mktree"}, "100644 blob " + blob + "\tNOTES.txt\n040000 tree " + inner + "\t..\n");
      bad.git({"update-ref", "refs/heads/main", bad.git({"commit-tree", tree, "-m", "hostile"})});

      // A tree that fails part way: no file system takes a name of 300 bytes.
      const GitRepo cut = GitRepo::init_bare((srv / "cut.git").string());
      const std::string note = cut.git({"hash-object", "-w", "--stdin"}, "notes\n");
      // The overlong name sorts after NOTES.txt and a.txt, so the tree also has ordinary files
      // that can be written.
      const std::string cut_tree = cut.git(
          {"mktree"}, "100644 blob " + note + "\tNOTES.txt\n100644 blob " + note +
                          "\ta.txt\n100644 blob " + note + "\t" + std::string(300, 'x') + "\n");
      cut.git({"update-ref", "refs/heads/main", cut.git({"commit-tree", cut_tree, "-m", "cut"})});
    });
    root_ = &git_->root();
    server_ = git_->server();
  }
  static void TearDownTestSuite() { delete git_; }
  void SetUp() override { git_->check(); }

  static std::string url() { return server_->git_url("tmpl.git"); }
  // Resolves a branch or tag to its commit; the `^{commit}` suffix would also follow an annotated
  // tag to the commit behind it.
  static std::string commit(const std::string& ref) {
    return velmora::test::peers::git_or_fail(
        {"-C", (git_->repos() / "tmpl.git").string(), "rev-parse", ref + "^{commit}"});
  }
  static sfs::path dir(const std::string& name) { return *root_ / "targets" / name; }
  // Builds the expected success line. The URL is passed separately because the one shown differs
  // from the one given when it holds a password, and `head` is `HEAD` rather than a branch name
  // when a tag was cloned.
  static std::string initialized(const std::string& name, const sfs::path& d,
                                 const std::string& shown_url, const std::string& ref,
                                 const std::string& head) {
    return "Initialized package \"" + name + "\" in directory \"" + d.string() + "\" from " +
           shown_url + "/tree/" + commit(ref) + " (" + head + ")\n";
  }

  // Without `input` the command gets an empty standard input, so a prompt reached by mistake fails
  // instead of waiting.
  Outcome init(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all = {"vpkg", "init"};
    all.insert(all.end(), args.begin(), args.end());
    return bin_.run(all, input);
  }

  static inline GitSuiteServer* git_ = nullptr;
  static inline const sfs::path* root_ = nullptr;
  static inline GitServer* server_ = nullptr;
  Binary bin_;
};

const std::string kQuestion = "Do you want to run it? [y]es/[n]o/[v]iew: ";

// Needs no repository, so it runs outside the fixture and does not start the git servers.
TEST(VpkgInitHelp, MatchesTheGoldenPage) {
  const Outcome o = Binary().run({"vpkg", "init", "--help"});
  ASSERT_EQ(o.status, 0) << o.err;
  velmora::cmd::help::testing::expect_golden("init_help.txt", o.out);
}

TEST_F(VpkgInit, CopiesTheTemplateShowsItsNotesAndAsks) {
  // Both `fresh` and `below` are missing at first, so the command has to create two levels, and
  // the mode check at the end covers both.
  const sfs::path d = dir("fresh/below");
  const Outcome o = init({"my-pkg", url(), "-d", d.string()}, "n\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, initialized("my-pkg", d, url(), "main", "main") + "\n" + kNotes + "\n" +
                       "\nFound init.sh script!\n" + kQuestion);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(listing(d), (std::vector<std::string>{"NOTES.txt", "README.md", "apis/",
                                                  "apis/definition.yaml", "init.sh"}));
  EXPECT_EQ(read(d / "apis/definition.yaml"), "kind: Definition\n");
  EXPECT_NE(sfs::status(d / "init.sh").permissions() & sfs::perms::owner_exec, sfs::perms::none);
  // The directories the command made, parents included, are 0750 less the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 the expected mode is 0750, as that mask takes away only write bits that
  // 0750 does not grant to group or others.
  for (const sfs::path& made : {d, d.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask) << made;
  }
}

TEST_F(VpkgInit, RunsTheScriptWithItsArgumentsAndTheRestOfTheInput) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string input;
    std::string between;  // what comes between the notes and the script's output
  };
  // Viewing prints the script between two line breaks and then asks again, so two views give two
  // copies and three questions.
  const std::string script = std::string("\n") + kScript + "\n";
  const Case cases[] = {
      {"yes", {}, "yes\nfrom the user\n", "\nFound init.sh script!\n" + kQuestion},
      {"view then y",
       {},
       "v\nview\ny\nfrom the user\n",
       "\nFound init.sh script!\n" + kQuestion + script + kQuestion + script + kQuestion},
      {"without asking", {"--run-init-script"}, "from the user\n", ""},
      {"short flag", {"-r"}, "from the user\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The offset in the array gives each case a fresh directory: the third one uses `run-2` and
    // the package name `pkg-2`.
    const sfs::path d = dir("run-" + std::to_string(&c - cases));
    std::vector<std::string> args = {"pkg-" + std::to_string(&c - cases), url(), "-d", d.string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The prompt may consume only its own line. For `yes`, the line `from the user` has to remain
    // for the script; a prompt that read ahead would swallow it, and the line `init.sh read:`
    // would be missing.
    const Outcome o = init(args, c.input);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, initialized(args[0], d, url(), "main", "main") + "\n" + kNotes + "\n" +
                         c.between + "init.sh ran for " + args[0] +
                         "\ninit.sh read: from the user\n");
    EXPECT_EQ(o.err, "init.sh to stderr\n");
    // The script receives the package name first and the target directory second.
    EXPECT_EQ(read(d / "args.txt"), args[0] + "\n" + d.string() + "\n");
  }
}

TEST_F(VpkgInit, AnswersThatRunNothing) {
  struct Case {
    std::string input;
    int status;
    std::string err;  // after "velmora: error: "; the path of the script is {script}
  };
  // A single word other than a known answer declines quietly, which includes the capital `Y`, and
  // blanks around the word are ignored. An empty line, two words or the end of the input count as
  // a failed read and end with status 1.
  const Case cases[] = {
      {"n\n", 0, ""},
      {"Y\n", 0, ""},
      {"nope\n", 0, ""},
      {"  no  \n", 0, ""},
      {"\n", 1,
       "failed to handle init.sh: failed to handle init script {script}: failed to prompt user: "
       "failed to read from stdin"},
      {"y y\n", 1,
       "failed to handle init.sh: failed to handle init script {script}: failed to prompt user: "
       "failed to read from stdin"},
      {"", 1,
       "failed to handle init.sh: failed to handle init script {script}: failed to prompt user: "
       "failed to read from stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const sfs::path d = dir("answer-" + std::to_string(&c - cases));
    const Outcome o = init({"pkg", url(), "-d", d.string()}, c.input);
    EXPECT_EQ(o.status, c.status);
    std::string want = c.err;
    if (!want.empty()) {
      // The path is known only per case, so it is filled in here; 8 is the length of `{script}`.
      // The loop ends because the inserted path does not contain the marker.
      for (auto at = want.find("{script}"); at != std::string::npos; at = want.find("{script}")) {
        want.replace(at, 8, (d / "init.sh").string());
      }
      want = "velmora: error: " + want + "\n";
    }
    EXPECT_EQ(o.err, want);
    EXPECT_TRUE(o.out.ends_with(kQuestion)) << o.out;
    // The script writes args.txt when it runs, so a missing file proves that it did not.
    EXPECT_FALSE(sfs::exists(d / "args.txt"));
  }
}

TEST_F(VpkgInit, AFailingScriptPassesItsStatusOn) {
  const sfs::path d = dir("fails");
  bin_.setenv("INIT_EXIT", "2");
  const Outcome o = init({"pkg", url(), "-d", d.string()}, "y\n");
  EXPECT_EQ(o.status, 2);
  const std::string script = (d / "init.sh").string();
  // After a prompt the message has an extra part, `failed to handle init script`. With -r, tested
  // below, the same failure is reported without it.
  EXPECT_EQ(o.err,
            "init.sh to stderr\nvelmora: error: failed to handle init.sh: failed to handle "
            "init script " +
                script + ": failed to run init script " + script + ": exit status 2\n");
  bin_.setenv("INIT_EXIT", "7");
  const sfs::path d2 = dir("fails-r");
  const Outcome r = init({"pkg", url(), "-d", d2.string(), "-r"});
  EXPECT_EQ(r.status, 7);
  const std::string script2 = (d2 / "init.sh").string();
  EXPECT_EQ(r.err,
            "init.sh to stderr\nvelmora: error: failed to handle init.sh: failed to run "
            "init script " +
                script2 + ": exit status 7\n");
}

TEST_F(VpkgInit, BranchesTagsAndTemplatesWithoutNotesOrScript) {
  struct Case {
    std::string ref;
    // Cloning a tag leaves no branch checked out, so the success line names `HEAD` there.
    std::string head;
  } const cases[] = {{"plain", "plain"}, {"v1", "HEAD"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    const sfs::path d = dir("ref-" + c.ref);
    const Outcome o = init({"pkg", url(), "-d", d.string(), "--ref-name", c.ref});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, initialized("pkg", d, url(), c.ref, c.head));
    // The listing also shows that the clone's own `.git` directory is not copied into the target.
    EXPECT_EQ(listing(d), std::vector<std::string>{"README.md"});
  }
  const Outcome missing = init({"pkg", url(), "-d", dir("ref-missing").string(), "-b", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "velmora: error: failed to clone repository from \"" + url() +
                             "\": no branch or tag named \"nope\" in the repository\n");
}

TEST_F(VpkgInit, TheTargetDirectory) {
  const sfs::path file = dir("a-file");
  write(file, "keep\n");
  const sfs::path only_git = dir("only-git");
  // A target holding nothing but a `.git` directory still counts as empty. The third run below
  // relies on this and checks that the directory is kept unchanged.
  sfs::create_directories(only_git / ".git");
  write(only_git / ".git/config", "mine\n");
  const sfs::path git_file = dir("git-file");
  // Here `.git` is a file and stands beside another one; the refusal has to name both.
  write(git_file / ".git", "gitdir: elsewhere\n");
  write(git_file / "README.md", "mine\n");

  Outcome o = init({"pkg", url(), "-d", file.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "velmora: error: path " + file.string() + " is not a directory\n");
  EXPECT_EQ(read(file), "keep\n");

  o = init({"pkg", url(), "-d", git_file.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "velmora: error: directory " + git_file.string() +
                       " is not empty, contains existing files/directories: .git, README.md\n");
  EXPECT_EQ(listing(git_file), (std::vector<std::string>{".git", "README.md"}));

  o = init({"pkg", url(), "-d", only_git.string(), "-b", "plain"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(listing(only_git), (std::vector<std::string>{".git/", ".git/config", "README.md"}));
  EXPECT_EQ(read(only_git / ".git/config"), "mine\n");
}

TEST_F(VpkgInit, NotesThatAreNoFileOrLeaveTheDirectory) {
  // The target of the link has to exist, so that the refusal is due to where it lies and not to a
  // dangling link.
  write(*root_ / "targets/secret.txt", "not for templates\n");
  struct Case {
    std::string ref;
    std::string err;  // the text after the report's prefix; {d} is the directory
  } const cases[] = {
      {"notes-dir", "failed to handle NOTES.txt: {d}/NOTES.txt is not a file"},
      {"notes-outside", "failed to handle NOTES.txt: {d}/NOTES.txt links outside {d}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    const sfs::path d = dir(c.ref);
    const Outcome o = init({"pkg", url(), "-d", d.string(), "-b", c.ref});
    EXPECT_EQ(o.status, 1);
    std::string want = c.err;
    for (auto at = want.find("{d}"); at != std::string::npos; at = want.find("{d}")) {
      want.replace(at, 3, d.string());
    }
    EXPECT_EQ(o.err, "velmora: error: " + want + "\n");
    // The success line comes before the notes are handled, so it is printed even though the
    // command then fails with status 1.
    EXPECT_EQ(o.out, initialized("pkg", d, url(), c.ref, c.ref));
    // The content of the file outside must not reach the output.
    EXPECT_EQ(o.out.find("not for templates"), std::string::npos);
  }
}

// A server that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below.
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t len = sizeof addr;
    // Listening without ever calling accept is enough: the kernel completes the connection from
    // its queue, so a client connects, sends its request and waits for a reply that does not come.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }  // the kernel drops the connections it queued
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/t.git"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Stopped part way, by a failure or a signal, init leaves neither its scratch clone
// nor a half-filled target: a directory it made goes, one it found empty is empty again.
TEST_F(VpkgInit, StoppedPartWayLeavesNothingBehind) {
  const velmora::test::TempDir tmp("velmora-init-tmp");
  // A private temporary directory makes a scratch clone left behind visible, without files of
  // other processes in between.
  bin_.setenv("TMPDIR", tmp.path);
  const sfs::path made = dir("made");
  const sfs::path empty = dir("found-empty");
  auto prepare_empty = [&] {
    sfs::remove_all(empty);
    // The `.git` directory does not stop init, and as the user's own it has to survive the
    // cleanup.
    sfs::create_directories(empty / ".git");
  };
  const std::string cut = server_->git_url("cut.git");
  for (const sfs::path& d : {made, empty}) {
    SCOPED_TRACE(d.filename());
    prepare_empty();
    // The first target is `made/below`, so the parent created on the way has to go as well; the
    // second is the existing directory itself.
    const Outcome o = init({"pkg", cut, "-d", (d / (d == made ? "below" : "")).string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with("velmora: error: failed to clone repository from \"" + cut +
                                  "\": "))
        << o.err;
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  }
  EXPECT_FALSE(sfs::exists(made));
  EXPECT_EQ(listing(empty), std::vector<std::string>{".git/"});

  SilentServer silent;
  for (const int signo : {SIGINT, SIGTERM}) {
    for (const sfs::path& d : {made, empty}) {
      SCOPED_TRACE(std::to_string(signo) + " " + d.filename().string());
      prepare_empty();
      // The watch is set up before the command starts, so that the scratch directory cannot appear
      // unnoticed.
      const velmora::test::EntryWatch watch(tmp.path);
      const Outcome o = bin_.run({"vpkg", "init", "pkg", silent.url(), "-d", (d / "").string()},
                                 "", [&](int pid) {
                                   // The signal is sent only once the scratch clone exists, since
                                   // an earlier one would leave nothing to clean up. If the wait
                                   // ends without a match, no signal is sent.
                                   if (!watch.wait("velmora-git-", 20000).empty()) ::kill(pid, signo);
                                 });
      // The usual shell form of death by signal: 130 for SIGINT, which is 2, and 143 for SIGTERM,
      // which is 15.
      EXPECT_EQ(o.status, 128 + signo) << o.err;
      EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
      if (d == made) {
        EXPECT_FALSE(sfs::exists(made));
      } else {
        EXPECT_EQ(listing(empty), std::vector<std::string>{".git/"});
      }
    }
  }
}

TEST_F(VpkgInit, RepositoriesThatCannotBeCloned) {
  const std::string http = server_->http_url("tmpl.git");
  const std::string with_password = "http://alice:s3cret@" + http.substr(7);
  const std::string wrong_password = "http://alice:wrong-pw@" + http.substr(7);
  struct Case {
    std::string name;
    std::string url;
    std::string err;
  } const cases[] = {
      {"no such repository", server_->git_url("absent.git"),
       "failed to clone repository from \"" + server_->git_url("absent.git") +
           "\": remote error: access denied or repository not exported: /absent.git"},
      {"credentials needed", http,
       "failed to clone repository from \"" + http +
           "\": the server asks for credentials and none were given"},
      {"wrong credentials", wrong_password,
       "failed to clone repository from \"http://alice:xxxxx@" + http.substr(7) +
           "\": authentication failed"},
      {"a name that is none of the templates", "provider-starter-typo",
       "failed to clone repository from \"provider-starter-typo\": "},
      {"an entry that leaves the directory", server_->git_url("hostile.git"),
       "failed to clone repository from \"" + server_->git_url("hostile.git") +
           "\": refusing the entry \"..\": it leaves the directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sfs::path d = dir("clone-" + std::to_string(&c - cases));
    const Outcome o = init({"pkg", c.url, "-d", d.string()});
    EXPECT_EQ(o.status, 1);
    // Only the start is compared, because some messages go on: for the mistyped template name the
    // text after the colon is left open.
    EXPECT_TRUE(o.err.starts_with("velmora: error: " + c.err)) << o.err;
    EXPECT_EQ(o.out, "");
    // The password is shown as `xxxxx` in messages, and its real text may not appear anywhere else
    // in them.
    EXPECT_EQ(o.err.find("wrong-pw"), std::string::npos);
    // Holds for a directory that was removed and for one left empty, since listing returns nothing
    // in both cases.
    EXPECT_EQ(listing(d), std::vector<std::string>{});
  }
  // The case with the `..` entry uses `targets/clone-4`, so a file written through that entry
  // would land here.
  EXPECT_FALSE(sfs::exists(*root_ / "targets/pwned"));

  const sfs::path d = dir("with-credentials");
  const Outcome o = init({"pkg", with_password, "-d", d.string(), "-b", "plain"});
  ASSERT_EQ(o.status, 0) << o.err;
  // A successful clone has to hide the password too, this time in the line on standard output.
  EXPECT_EQ(o.out, initialized("pkg", d, "http://alice:xxxxx@" + http.substr(7), "plain", "plain"));
  EXPECT_EQ(o.out.find("s3cret"), std::string::npos);
}

}  // namespace
