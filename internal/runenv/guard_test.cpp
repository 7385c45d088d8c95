#include "internal/runenv/guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/runenv/docker.h"
#include "internal/runenv/environment.h"
#include "internal/runenv/owner.h"
#include "platform/docker/fake.h"
#include "platform/fs/scratch.h"
#include "test/tempdir/env.h"
#include "test/tempdir/tempdir.h"

namespace velmora::runenv {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;

// A process group the test starts: a shell and a child of its, both holding
// the write end of a pipe whose read end the test keeps, so that the test sees
// when both are gone (without waiting on a process it cannot reap).
class Group {
 public:
  Group() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pgid_ = ::fork();
    if (pgid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 1);
      ::execl("/bin/sh", "sh", "-c", "sleep 600 & exec sleep 600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pgid_, pgid_);  // whichever runs first
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Group() {
    if (pgid_ > 0) {
      ::kill(-pgid_, SIGKILL);
      int status = 0;
      ::waitpid(pgid_, &status, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  int pgid() const { return pgid_; }
  // Whether every process of the group has gone, waiting up to `timeout`.
  bool gone(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      char c;
      if (::read(fd_, &c, 1) == 0) return true;
    }
    return false;
  }
  bool alive() const { return ::kill(-pgid_, 0) == 0; }

 private:
  int pgid_ = -1;
  int fd_ = -1;
};

// Runs the guard on the records `said`, as a run that then ended would have
// left them in the pipe.
int guard_on(const std::vector<std::string>& said) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  for (const std::string& record : said) {
    EXPECT_EQ(::write(fds[1], record.c_str(), record.size() + 1),
              static_cast<ssize_t>(record.size() + 1));
  }
  ::close(fds[1]);
  const int status = run_guard("r1", fds[0]);
  ::close(fds[0]);
  return status;
}

// A run killed outright says nothing more: the guard ends the process groups
// and removes the directories it was told of, and only those.
TEST(Guard, EndsTheGroupsAndRemovesThePathsOfARunThatDidNotSayDone) {
  test::TempDir dir("velmora-guard");
  const std::string scratch = dir.path + "/velmora-go-1", other = dir.path + "/other";
  sfs::create_directories(scratch + "/deep/er");
  std::ofstream(scratch + "/deep/file") << "x";
  sfs::create_directories(other);
  Group group, untold;
  ASSERT_TRUE(group.alive() && untold.alive());
  EXPECT_EQ(guard_on({"group " + std::to_string(group.pgid()), "path " + scratch}), 0);
  EXPECT_TRUE(group.gone(10s)) << "a process of the group is still running";
  EXPECT_FALSE(sfs::exists(scratch));
  EXPECT_TRUE(untold.alive());
  EXPECT_TRUE(sfs::exists(other));
}

// A run that cleaned up says so, and what it had left in its records is left
// alone; groups and paths taken back are not the guard's either.
TEST(Guard, LeavesWhatTheRunTookBackOrCleanedUp) {
  struct Case {
    std::string name;
    bool take_back;
    bool done;
  };
  const Case cases[] = {{"done", false, true}, {"taken back", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("velmora-guard");
    const std::string scratch = dir.path + "/velmora-go-1";
    sfs::create_directories(scratch);
    Group group;
    std::vector<std::string> said = {"group " + std::to_string(group.pgid()), "path " + scratch};
    if (c.take_back) {
      said.push_back("ungroup " + std::to_string(group.pgid()));
      said.push_back("unpath " + scratch);
    }
    if (c.done) said.push_back("done");
    EXPECT_EQ(guard_on(said), 0);
    EXPECT_TRUE(group.alive());
    EXPECT_TRUE(sfs::exists(scratch));
  }
}

// A stand-in for the tool's binary as the guard: it writes down its arguments
// and what the run told it, once the run's end closed the pipe.
class GuardedOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.path + "/guard";
    std::ofstream(program_) << "#!/bin/sh\n"
                            << "printf '%s\\n' \"$*\" > " << dir_.path << "/args\n"
                            << "cat > " << dir_.path << "/said.part\n"
                            << "mv " << dir_.path << "/said.part " << dir_.path << "/said\n";
    ::chmod(program_.c_str(), 0755);
  }
  OwnerOptions options() const { return {.run_id = "r1", .guard = program_}; }
  // What the guard was told, record by record, once it has ended; "(no
  // guard)" when none ran in time.
  std::vector<std::string> said() const {
    const std::string path = dir_.path + "/said";
    for (int i = 0; i < 1000 && !sfs::exists(path); ++i) std::this_thread::sleep_for(10ms);
    if (!sfs::exists(path)) return {"(no guard)"};
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> records;
    for (std::string r; std::getline(in, r, '\0');) records.push_back(r);
    return records;
  }
  std::string args() const {
    std::ifstream in(dir_.path + "/args");
    std::string line;
    std::getline(in, line);
    return line;
  }

  test::TempDir dir_{"velmora-guarded"};
  std::string program_;
};

// Nothing starts the guard before the run makes something it covers; then it
// hears of the scratch directories and the child process groups as they come
// and go, and, from a run that cleaned up, that it is done.
TEST_F(GuardedOwner, TheGuardStartsWithTheFirstThingItCovers) {
  std::string path;
  int child = 0;
  {
    Owner owner(options());
    Environment env(owner, {.docker = std::make_unique<docker::FakeDocker>()});
    // The clean-up list, a Docker client (of a daemon the guard does not
    // reach) and what it creates start nothing.
    owner.add("x", [](const Ctx&) -> Result<void> { return {}; });
    auto client = env.docker();
    ASSERT_TRUE(client);
    ASSERT_TRUE(
        (*client)->container_create(owner.ctx(), {.name = "gen", .config = {.image = "g"}}));
    EXPECT_FALSE(owner.guarded());

    auto scratch = fs::make_scratch_dir("velmora-go-", dir_.path);
    ASSERT_TRUE(scratch) << scratch.error().text();
    path = scratch->path();
    EXPECT_TRUE(owner.guarded());
    auto ran = env.runner().run(owner.ctx(), {.program = "sh", .args = {"-c", "echo $$"}});
    ASSERT_TRUE(ran) << ran.error().text();
    child = std::stoi(ran->out);
  }
  EXPECT_EQ(said(), (std::vector<std::string>{"path " + path, "group " + std::to_string(child),
                                              "ungroup " + std::to_string(child), "unpath " + path,
                                              "done"}));
  EXPECT_EQ(args(), std::string(kGuardArgument) + " r1");
}

// The guard hears of Docker at the first create of a client of the daemon it
// reaches, not before, and once.
TEST_F(GuardedOwner, DockerIsTheGuardsFromTheFirstCreate) {
  {
    Owner owner(options());
    docker::FakeDocker daemon;
    auto client = track_run(owner, daemon, true);
    ASSERT_TRUE(client->ping(owner.ctx()));
    ASSERT_TRUE(client->container_list(owner.ctx(), {}));
    EXPECT_FALSE(owner.guarded());
    ASSERT_TRUE(client->network_create(owner.ctx(), {.name = "net"}));
    EXPECT_TRUE(owner.guarded());
    ASSERT_TRUE(client->container_create(owner.ctx(), {.name = "gen", .config = {.image = "g"}}));
    owner.clean_up();
  }
  EXPECT_EQ(said(), (std::vector<std::string>{"docker", "done"}));
}

// Asking the environment for its own Docker client starts no guard: a command
// that never creates a container forks none.
TEST_F(GuardedOwner, TheEnvironmentsOwnDockerClientStartsNoGuardByItself) {
  test::ScopedEnv host("DOCKER_HOST", "unix://" + dir_.path + "/no-daemon.sock");
  {
    Owner owner(options());
    Environment env(owner);
    auto client = env.docker();
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_FALSE(owner.guarded());
  }
}

// A clean-up that could not remove everything does not say done: the guard
// tries again once the process has ended.
TEST_F(GuardedOwner, AFailedCleanUpLeavesTheRestToTheGuard) {
  std::string path;
  {
    Owner owner(options());
    owner.add("container gen",
              [](const Ctx&) -> Result<void> { return fail(Code::kUnavailable, "no daemon"); });
    auto scratch = fs::make_scratch_dir("velmora-go-", dir_.path);
    ASSERT_TRUE(scratch) << scratch.error().text();
    path = scratch->path();
    scratch->keep();
  }
  EXPECT_EQ(said(), (std::vector<std::string>{"path " + path, "unpath " + path}));
  sfs::remove_all(path);
}

}  // namespace
}  // namespace velmora::runenv
