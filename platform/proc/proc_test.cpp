#include "platform/proc/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "test/tempdir/tempdir.h"

namespace velmora::proc {
namespace {

using namespace std::chrono_literals;

TEST(Runner, EndingsAndTheStatusPassedOn) {
  struct Case {
    std::string script;
    std::string text;  // empty: succeeds
    int status = 0;
    int signal = 0;  // the signal the child died of, as its output says
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3", 3},
      {"exit 255", "exit status 255", 255},
      {"exit 130", "exit status 130", 130},
      {"kill -TERM $$", "signal: terminated", 143, SIGTERM},
      {"kill -KILL $$", "signal: killed", 137, SIGKILL},
      {"kill -INT $$", "signal: interrupt", 130, SIGINT},
  };
  auto runner = new_os_runner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = runner->run({}, {.program = "sh", .args = {"-c", c.script}});
    if (c.text.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(errors::exit_status(Error::wrap(r.error(), "running init.sh")), c.status);
    const auto* output = errors::find_payload<ChildOutput>(r.error());
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->signal, c.signal);
  }
}

TEST(Runner, FeedsInputAndCapturesBothStreams) {
  auto runner = new_os_runner();
  std::string big(1 << 20, 'x');  // larger than a pipe's buffer, both ways
  auto r = runner->run({}, {.program = "sh",
                            .args = {"-c", "cat; echo done >&2"},
                            .input = big,
                            .env = {{"LC_ALL", "C"}}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, big);
  EXPECT_EQ(r->err, "done\n");

  // A failing child's output stays reachable from its error.
  auto failed = runner->run({}, {.program = "sh", .args = {"-c", "echo partial; echo why >&2; exit 4"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 4");
  const auto* output = errors::find_payload<ChildOutput>(failed.error());
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->out, "partial\n");
  EXPECT_EQ(output->err, "why\n");
}

// The child reads what is left of the caller's standard input: here a pipe
// put in place of this process's own for the test.
TEST(Runner, InheritsTheCallersInput) {
  int saved = ::dup(0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "left for the child\n", 19), 19);
  ::close(p[1]);
  ::dup2(p[0], 0);
  ::close(p[0]);
  auto runner = new_os_runner();
  auto r = runner->run({}, {.program = "cat", .inherit_input = true});
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "left for the child\n");
}

TEST(Runner, EnvironmentDirectoryAndMissingPrograms) {
  auto runner = new_os_runner();
  auto r = runner->run({}, {.program = "sh", .args = {"-c", "echo $VELMORA_X; pwd"}, .dir = "/",
                            .env = {{"VELMORA_X", "set"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "set\n/\n");
  auto missing = runner->run({}, {.program = "velmora-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  EXPECT_EQ(missing.error().text(),
            "exec: \"velmora-no-such-program\": executable file not found in $PATH");
}

TEST(Runner, DeadlineKillsAHungChild) {
  auto runner = new_os_runner();
  Ctx ctx = Ctx{}.with_timeout(200ms);
  auto r = runner->run(ctx, {.program = "sleep", .args = {"30"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kDeadlineExceeded);
}

// Inherited variables go by name or by prefix; variables the command sets are
// set even when a prefix would leave them out, and the rest are inherited.
TEST(Runner, LeavesOutInheritedVariables) {
  ::setenv("VELMORA_PROC_TEST_A", "a", 1);
  ::setenv("VELMORA_PROC_TEST_B", "b", 1);
  ::setenv("PROC_TEST_NAMED", "n", 1);
  ::setenv("PROC_TEST_NAMED_LONGER", "kept", 1);
  auto runner = new_os_runner();
  auto r = runner->run({}, {.program = "sh",
                            .args = {"-c", "env | grep PROC_TEST | sort"},
                            .unset = {"VELMORA_PROC_TEST_*", "PROC_TEST_NAMED"},
                            .env = {{"VELMORA_PROC_TEST_B", "set again"}}});
  ::unsetenv("VELMORA_PROC_TEST_A");
  ::unsetenv("VELMORA_PROC_TEST_B");
  ::unsetenv("PROC_TEST_NAMED");
  ::unsetenv("PROC_TEST_NAMED_LONGER");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "PROC_TEST_NAMED_LONGER=kept\nVELMORA_PROC_TEST_B=set again\n");
}

TEST(Runner, AFailedOrKilledChildKeepsWhatItWrote) {
  auto runner = new_os_runner();
  auto failed = runner->run(Ctx{}, {.program = "sh",
                                    .args = {"-c", "cat; echo partial >&2; exit 3"},
                                    .input = "response bytes"});
  ASSERT_FALSE(failed);
  const auto* kept = errors::find_payload<ChildOutput>(
      Error::wrap(failed.error(), "running the engine"));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->out, "response bytes");
  EXPECT_EQ(kept->err, "partial\n");
  EXPECT_EQ(errors::exit_status(failed.error()), 3);

  auto killed = runner->run(Ctx{}.with_timeout(300ms),
                            {.program = "sh", .args = {"-c", "echo started >&2; exec sleep 30"}});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().code(), Code::kDeadlineExceeded);
  const auto* before_kill = errors::find_payload<ChildOutput>(killed.error());
  ASSERT_NE(before_kill, nullptr);
  EXPECT_EQ(before_kill->err, "started\n");
}

// A helper in a group of its own leaves nothing running: the deadline ends its
// children with it, and children that outlive it (holding its output open) end when
// it does, so its answer comes at once.
TEST(Runner, AHelperGroupEndsWithTheHelper) {
  const test::TempDir dir("velmora-proc");
  const std::string pid_file = dir.path + "/child";
  struct Case {
    const char* name;
    std::string script;
    std::optional<Code> code;  // nullopt: the answer is "token"
  };
  const Case cases[] = {
      {"hung with a child", "sleep 30 & echo $! > " + pid_file + "; wait", Code::kDeadlineExceeded},
      {"answers and leaves a child", "sleep 30 & echo $! > " + pid_file + "; echo token", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = new_os_runner();
    const Ctx ctx = Ctx{}.with_timeout(c.code ? 500ms : 20s);
    auto r = runner->run(ctx, {.program = "sh", .args = {"-c", c.script}, .own_group = true});
    std::ifstream in(pid_file);
    int child = 0;
    ASSERT_TRUE(in >> child);
    EXPECT_TRUE(test::end_process(child)) << "the helper's child " << child << " still ran";
    if (c.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), *c.code);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->out, "token\n");
    }
  }
}

// Standard output can go to an existing file, and a caller can act on the running
// child through its process id: the run waits for that to end.
TEST(Runner, OutputToAFileAndActingOnTheRunningChild) {
  const test::TempDir dir("velmora-proc");
  const std::string file = dir.path + "/out";
  std::ofstream(file) << "old contents longer than the new\n";
  auto runner = new_os_runner();
  auto r = runner->run({}, {.program = "sh",
                            .args = {"-c", "echo new; echo err >&2"},
                            .out_file = file});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "err\n");
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "new");

  int seen = 0;
  bool returned = false;
  auto end_it = [&](int pid) {
    seen = pid;
    // Once it is sleep, it has written its line.
    const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    for (int i = 0; i < 200; ++i) {
      std::ifstream f(comm);
      std::string name;
      std::getline(f, name);
      if (name == "sleep") break;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGTERM);
    returned = true;
  };
  r = runner->run(Ctx{}.with_timeout(20s),
                  {.program = "sh", .args = {"-c", "echo started; exec sleep 30"}, .during = end_it});
  ASSERT_FALSE(r);
  EXPECT_NE(seen, 0);
  EXPECT_TRUE(returned);
  EXPECT_EQ(errors::exit_status(r.error()), 128 + SIGTERM);
  const auto* written = errors::find_payload<ChildOutput>(r.error());
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->out, "started\n");
}

// Every child is in a group of its own: what it leaves behind ends with it, also
// when the caller did not ask for a helper's group.
TEST(Runner, EveryChildsGroupEndsWithIt) {
  const test::TempDir dir("velmora-proc");
  const std::string pid_file = dir.path + "/child";
  auto runner = new_os_runner();
  struct Case {
    const char* name;
    std::string script;
    bool times_out;
  };
  const Case cases[] = {
      {"deadline", "sleep 30 & echo $! > " + pid_file + "; wait", true},
      {"exits and leaves one", "sleep 30 >&- 2>&- & echo $! > " + pid_file, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner->run(Ctx{}.with_timeout(c.times_out ? 500ms : 20s),
                         {.program = "sh", .args = {"-c", c.script}});
    EXPECT_EQ(r.has_value(), !c.times_out);
    std::ifstream in(pid_file);
    int child = 0;
    ASSERT_TRUE(in >> child);
    EXPECT_TRUE(test::end_process(child)) << "the child's child " << child << " still ran";
  }
}

// A child dies with the process that started it, even one killed outright.
TEST(Runner, AChildDiesWithItsParent) {
  const test::TempDir dir("velmora-proc");
  const std::string pid_file = dir.path + "/child";
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    auto runner = new_os_runner();
    (void)runner->run(Ctx{}.with_timeout(30s),
                      {.program = "sh", .args = {"-c", "echo $$ > " + pid_file + ".tmp; mv " + pid_file +
                                                           ".tmp " + pid_file + "; exec sleep 30"}});
    ::_exit(0);
  }
  int child = 0;
  for (int i = 0; i < 200 && child == 0; ++i) {
    std::ifstream in(pid_file);
    if (!(in >> child)) std::this_thread::sleep_for(20ms);
  }
  ::kill(parent, SIGKILL);
  int status = 0;
  ::waitpid(parent, &status, 0);
  ASSERT_NE(child, 0);
  EXPECT_TRUE(test::end_process(child)) << "the child " << child << " outlived its parent";
}

// A child that writes more than the bound allows is ended, and the run says so.
TEST(Runner, BoundedOutputEndsAChildThatWritesTooMuch) {
  auto runner = new_os_runner();
  auto r = runner->run(Ctx{}.with_timeout(20s),
                       {.program = "sh", .args = {"-c", "exec yes"}, .max_output = 1 << 20});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kDataLoss);
  EXPECT_EQ(r.error().text(), "the program wrote more than 1048576 bytes to its standard output");
  const auto* written = errors::find_payload<ChildOutput>(r.error());
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->out.size(), 1u << 20);

  auto small = runner->run(Ctx{}.with_timeout(20s),
                           {.program = "sh", .args = {"-c", "echo fits"}, .max_output = 5});
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(small->out, "fits\n");
}

// A runner told of groups hears of each child's group before the program
// runs, and again once the group was ended; a child that reads the caller's
// input leads none.
TEST(Runner, AWatchHearsOfEachGroupBeforeItsProgramRuns) {
  test::TempDir dir("velmora-proc-groups");
  const std::string marker = dir.path + "/ran";
  std::vector<std::string> heard;
  auto runner = new_os_runner(
      {.group_started =
           [&](int pgid) {
             // A program let go at once would have run by now.
             std::this_thread::sleep_for(200ms);
             heard.push_back("started " + std::to_string(pgid) +
                             (std::filesystem::exists(marker) ? " after the program" : "") +
                             (::getpgid(pgid) == pgid ? "" : " not leading a group"));
           },
       .group_ended = [&](int pgid) { heard.push_back("ended " + std::to_string(pgid)); }});
  auto r = runner->run(Ctx{}.with_timeout(20s),
                       {.program = "sh", .args = {"-c", "touch " + marker + "; echo $$"}});
  ASSERT_TRUE(r) << r.error().text();
  const int pid = std::stoi(r->out);
  EXPECT_EQ(heard, (std::vector<std::string>{"started " + std::to_string(pid),
                                             "ended " + std::to_string(pid)}));
  heard.clear();
  auto inherits = runner->run(Ctx{}.with_timeout(20s),
                              {.program = "sh", .args = {"-c", "exit 0"}, .inherit_input = true});
  ASSERT_TRUE(inherits) << inherits.error().text();
  EXPECT_EQ(heard, std::vector<std::string>{});
}

// A capture under a bound takes no more memory than the bound, whichever
// stream the child floods.
TEST(Runner, ABoundedCaptureHoldsNoMoreThanItsBound) {
  struct Case {
    std::string script;
    std::size_t max;
    std::string stream;
  };
  const Case cases[] = {
      {"exec yes", 1 << 20, "standard output"},
      {"exec yes", 3'000'000, "standard output"},
      {"exec yes >&2", 3'000'000, "standard error"},
  };
  auto runner = new_os_runner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + " " + std::to_string(c.max));
    auto r = runner->run(Ctx{}.with_timeout(20s),
                         {.program = "sh", .args = {"-c", c.script}, .max_output = c.max});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "the program wrote more than " + std::to_string(c.max) + " bytes to its " + c.stream);
    const auto* written = errors::find_payload<ChildOutput>(r.error());
    ASSERT_NE(written, nullptr);
    const std::string& held = c.stream == "standard output" ? written->out : written->err;
    EXPECT_EQ(held.size(), c.max);
    // Grown by doubling, it would have reached about twice the bound.
    EXPECT_LE(held.capacity(), c.max);
  }
}

// Standard error may keep only its last bytes: a child that floods it is not
// ended for that, and what it wrote last is there, on success and on failure.
TEST(Runner, StandardErrorMayKeepOnlyItsTail) {
  struct Case {
    std::string script;
    bool ok;
  };
  const Case cases[] = {
      {"yes e | head -c 5000000 >&2; printf last >&2; echo out", true},
      {"yes e | head -c 5000000 >&2; printf last >&2; echo out; exit 3", false},
  };
  auto runner = new_os_runner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = runner->run(
        Ctx{}.with_timeout(20s),
        {.program = "sh", .args = {"-c", c.script}, .max_output = 100, .err_tail = 1000});
    const Output* output = r ? &*r : nullptr;
    Output failed;
    if (!r) {
      EXPECT_EQ(r.error().text(), "exit status 3");
      const auto* written = errors::find_payload<ChildOutput>(r.error());
      ASSERT_NE(written, nullptr);
      failed = {.out = written->out, .err = written->err, .err_dropped = written->err_dropped};
      output = &failed;
    }
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(output->out, "out\n");
    ASSERT_EQ(output->err.size(), 1000u);
    EXPECT_TRUE(output->err.ends_with("e\ne\nlast")) << output->err.substr(990);
    EXPECT_EQ(output->err_dropped, 5'000'004u - 1000u);
  }
}

}  // namespace
}  // namespace velmora::proc
