// resource trace --watch in a real terminal: a detached tmux session of fixed
// size on a private server (its own socket and an empty configuration in the
// test's scratch directory), read back with capture-pane. The watch redraws on
// a change and ends on its keys, on the object's deletion, on a server error,
// on a watch stream that breaks and on a server that dies, and carries on
// through watches the server expires; every way out leaves the terminal's settings as
// they were and the cursor visible. Every wait is bounded; the tmux server and
// any stand-in process are ended by the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/velmora/trace/seeded_tree_for_test.h"
#include "platform/proc/proc.h"
#include "test/standin/apiserver/server.h"
#include "test/standin/kinds/kinds.h"
#include "test/tempdir/tempdir.h"

extern char** environ;

namespace velmora::cmd::trace {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The stand-in API server as a process of its own, so that it can die.
class StandinProcess {
 public:
  explicit StandinProcess(const std::string& dir) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string program = VELMORA_STANDIN;
    std::vector<std::string> words = {program, "--dir", dir, "--resource-tree", "5",
                                      "--namespace", "team"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // "ready PORT" once the kubeconfig files are written.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    EXPECT_TRUE(line.starts_with("ready ")) << line;
  }
  ~StandinProcess() { kill(); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(stdin_);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
};

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (proc::find_program("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    std::ofstream(dir() + "/tmux.conf") << "";
  }
  void TearDown() override {
    if (started_) run(tmux() + " kill-server");
  }

  const std::string& dir() const { return tmp_.path; }
  std::string tmux() const {
    return "tmux -S " + dir() + "/tmux.sock -f " + dir() + "/tmux.conf";
  }

  // An in-process stand-in with a five-object tree in "team", and a kubeconfig for it.
  void serve() {
    auto s = standin::Server::start();
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    ASSERT_TRUE(standin::kinds::seed_resource_tree(server_->store(), "team", 5));
    std::ofstream(dir() + "/kubeconfig") << server_->kubeconfig(standin::Auth::kToken, "team");
  }

  // Runs the watch in an 80x30 terminal, then prints its status and whether the
  // terminal's settings are what they were before.
  void start(const std::string& kubeconfig) {
    std::ofstream(dir() + "/run.sh")
        << "before=$(stty -g)\n"
        << "KUBECONFIG=" << kubeconfig << " HOME=" << dir()
        << " bash -c 'echo $$ > " << dir() << "/pid; exec " << VELMORA_BINARY
        << " resource trace --watch network tree'\n"
        << "echo \"status=$?\"\n"
        << "[ \"$before\" = \"$(stty -g)\" ] && echo tty=same || echo tty=changed\n"
        << "sleep 30\n";
    // A session of its own per run: its pane starts empty.
    session_ = "t" + std::to_string(++runs_);
    run(tmux() + " new-session -d -s " + session_ + " -x 80 -y 30 'bash " + dir() + "/run.sh'");
    started_ = true;
  }
  // The screen, lines that wrapped joined again.
  std::string capture() const { return run(tmux() + " capture-pane -p -J -t " + session_); }
  template <class Pred>
  std::optional<std::string> wait_for(Pred pred, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string screen = capture();
      if (pred(screen)) return screen;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  std::optional<std::string> wait_for_text(const std::string& text,
                                           std::chrono::milliseconds limit = 10s) const {
    return wait_for([&](const std::string& s) { return has(s, text); }, limit);
  }
  // The command ended with `status`, leaving the terminal as it found it.
  void expect_ended(int status) {
    auto done = wait_for_text("tty=", 10s);
    ASSERT_TRUE(done) << capture();
    EXPECT_TRUE(has(*done, "status=" + std::to_string(status) + "\ntty=same\n")) << *done;
    EXPECT_EQ(run(tmux() + " display-message -p -t " + session_ + " '#{cursor_flag}'"), "1\n");
  }
  pid_t velmora_pid() const {
    int pid = 0;
    std::ifstream(dir() + "/pid") >> pid;
    return pid;
  }

  void set_ready(const char* plural, const char* group, const char* version, const char* name,
                 const char* status, const char* reason = "Test") {
    auto r = server_->store().resource({group, version, plural});
    ASSERT_TRUE(r);
    auto patched = server_->store().patch(
        *r, "", name,
        {.type = kubeclient::PatchType::kMerge,
         .data = std::string(R"({"status":{"conditions":[{"type":"Synced","status":"True","reason":"ReconcileSuccess"},{"type":"Ready","status":")") +
                 status + R"(","reason":")" + reason + R"("}]}})"},
        "status");
    ASSERT_TRUE(patched) << patched.error().text();
  }

  test::TempDir tmp_{"velmora-watch"};
  std::unique_ptr<standin::Server> server_;
  bool started_ = false;
  int runs_ = 0;
  std::string session_;
};

TEST_F(Watch, RedrawsOnAChangeAndEndsOnEachQuitKey) {
  serve();
  for (const char* key : {"q", "Escape", "C-c"}) {
    SCOPED_TRACE(key);
    start(dir() + "/kubeconfig");
    auto first = wait_for_text("└─ Subnet/tree-0003   True     True    Available");
    ASSERT_TRUE(first) << capture();
    EXPECT_TRUE(first->starts_with(kSeededTree)) << *first;

    // A leaf changes (no event for the root: the ticker finds it), then the root.
    set_ready("subnets", "ec2.example.org", "v1beta1", "tree-0002", "False");
    auto leaf = wait_for_text("├─ Subnet/tree-0002   True     False   Test\n");
    ASSERT_TRUE(leaf) << capture();
    set_ready("xnetworks", "example.org", "v1alpha1", "tree-0000", "False");
    auto root = wait_for_text("└─ XNetwork/tree-0000    True     False   Test\n");
    ASSERT_TRUE(root) << capture();
    // Redrawn in place: one header on the screen, not one per draw.
    EXPECT_EQ(root->find("NAME"), root->rfind("NAME")) << *root;

    run(tmux() + " send-keys -t " + session_ + " " + key);
    expect_ended(0);
    set_ready("subnets", "ec2.example.org", "v1beta1", "tree-0002", "True", "Available");
    set_ready("xnetworks", "example.org", "v1alpha1", "tree-0000", "True", "Available");
  }
}

TEST_F(Watch, EndsWhenTheObjectIsDeleted) {
  serve();
  start(dir() + "/kubeconfig");
  ASSERT_TRUE(wait_for_text("Network/tree (team)")) << capture();
  auto networks = server_->store().resource({"example.org", "v1alpha1", "networks"});
  ASSERT_TRUE(server_->store().remove(*networks, "team", "tree"));
  expect_ended(0);
}

TEST_F(Watch, AServerErrorIsShownAndEndsTheWatch) {
  serve();
  start(dir() + "/kubeconfig");
  ASSERT_TRUE(wait_for_text("Network/tree (team)")) << capture();
  server_->set_fault(standin::Fault::kStatus500);
  auto shown = wait_for_text("error: cannot get requested resource: Internal error occurred: injected\n");
  ASSERT_TRUE(shown) << capture();
  expect_ended(0);
  EXPECT_FALSE(has(capture(), "Network/tree")) << "the error replaces the tree: " << capture();
}

TEST_F(Watch, AServerThatDiesEndsTheWatch) {
  StandinProcess standin(dir());
  start(dir() + "/kubeconfig-token");
  ASSERT_TRUE(wait_for_text("Network/tree (team)")) << capture();
  standin.kill();
  expect_ended(0);
  // The broken stream ends the watch quietly; only a refresh that came first
  // says why, whole (wider than the terminal): the refused connection and
  // libcurl's reason.
  const std::string screen = capture();
  if (has(screen, "error:")) {
    EXPECT_TRUE(std::regex_search(
        screen, std::regex("(^|\n)error: cannot get requested resource: GET "
                           "https://127\\.0\\.0\\.1:[0-9]+/[^ ]+: [^\n]+\n")))
        << screen;
  }
}

TEST_F(Watch, ABrokenWatchStreamEndsTheWatchQuietly) {
  serve();
  start(dir() + "/kubeconfig");
  ASSERT_TRUE(wait_for_text("Network/tree (team)")) << capture();
  // The root's next change is the watch's second event, which the server
  // breaks off halfway and drops the connection.
  server_->set_fault(standin::Fault::kCloseMidWatch);
  auto networks = server_->store().resource({"example.org", "v1alpha1", "networks"});
  ASSERT_TRUE(networks);
  ASSERT_TRUE(server_->store().patch(*networks, "team", "tree",
                                     {.type = kubeclient::PatchType::kMerge,
                                      .data = R"({"metadata":{"labels":{"touched":"yes"}}})"},
                                     ""));
  expect_ended(0);
  EXPECT_FALSE(has(capture(), "error:")) << capture();
}

TEST_F(Watch, AnExpiredWatchRefreshesAndCarriesOn) {
  serve();
  start(dir() + "/kubeconfig");
  ASSERT_TRUE(wait_for_text("Network/tree (team)")) << capture();
  // The open watch and every new one end with a 410 ERROR event once started.
  server_->expire_watches();
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(has(capture(), "error:")) << capture();
  EXPECT_FALSE(has(capture(), "status=")) << capture();
  set_ready("subnets", "ec2.example.org", "v1beta1", "tree-0002", "False");
  auto leaf = wait_for_text("├─ Subnet/tree-0002   True     False   Test\n");
  ASSERT_TRUE(leaf) << capture();
  run(tmux() + " send-keys -t " + session_ + " q");
  expect_ended(0);
  EXPECT_FALSE(has(capture(), "error:")) << capture();
}

TEST_F(Watch, TerminationRestoresTheTerminalAndExits130) {
  serve();
  start(dir() + "/kubeconfig");
  ASSERT_TRUE(wait_for_text("Network/tree (team)")) << capture();
  const pid_t pid = velmora_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  expect_ended(130);
}

}  // namespace
}  // namespace velmora::cmd::trace
