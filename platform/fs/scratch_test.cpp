/*
 * Checks on real files that scratch paths go when they should and that nothing else goes with
 * them. The first tests let Scratch objects leave their scope and look at what is left on disk;
 * the death tests signal a child process and look at the disk from the parent. The trees hold
 * links to an outside directory, so following a link during removal would show as a lost file.
 */
#include "platform/fs/scratch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fs/output.h"
#include "test/tempdir/tempdir.h"

namespace velmora::fs {
namespace {

namespace sfs = std::filesystem;
using ::velmora::test::TempDir;

// Makes the missing parents too, so a test can name a deep file in one call.
void put(const std::string& path, const std::string& data = "x") {
  sfs::create_directories(sfs::path(path).parent_path());
  std::ofstream(path) << data;
}

// A tree with a file, a nested directory and a link to something outside it.
void make_tree(const std::string& root, const std::string& outside) {
  put(root + "/a.txt");
  put(root + "/deep/er/b.txt");
  sfs::create_directory_symlink(outside, root + "/deep/out");
}

// Under `root`: "tree" and "kept", each linking to "outside", which holds a file that
// must survive, and "target" with one file of its own.
void make_scene(const std::string& root) {
  put(root + "/outside/precious.txt");
  make_tree(root + "/tree", root + "/outside");
  make_tree(root + "/kept", root + "/outside");
  put(root + "/target/old.txt");
}

TEST(Scratch, RemovesWhatItStandsForUnlessKept) {
  TempDir dir;
  const std::string outside = dir.path + "/outside";
  make_scene(dir.path);
  put(dir.path + "/file");
  // Made before new_entries_of looks, so it must survive; "new" and "new.txt" come after that call
  // and must go.
  sfs::create_directories(dir.path + "/target/.git");
  {
    Scratch tree = Scratch::whole(dir.path + "/tree");
    Scratch file = Scratch::whole(dir.path + "/file");
    Scratch kept = Scratch::whole(dir.path + "/kept");
    auto fresh = Scratch::new_entries_of(dir.path + "/target");
    ASSERT_TRUE(fresh) << fresh.error().text();
    make_tree(dir.path + "/target/new", outside);
    put(dir.path + "/target/new.txt");
    kept.keep();
    // The move hands over the entry, so only `moved` removes the tree and `tree` stands for
    // nothing.
    Scratch moved = std::move(tree);
    EXPECT_EQ(moved.path(), dir.path + "/tree");
    EXPECT_EQ(tree.path(), "");
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"kept", "outside", "target"}));
  EXPECT_TRUE(sfs::exists(outside + "/precious.txt"));
  EXPECT_TRUE(sfs::exists(dir.path + "/kept/deep/er/b.txt"));
  std::vector<std::string> left;
  for (const auto& e : sfs::directory_iterator(dir.path + "/target")) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".git", "old.txt"}));
}

TEST(Scratch, ScratchDirectoriesAreMadeUnderTmpdir) {
  TempDir dir;
  const char* saved = std::getenv("TMPDIR");
  // A copy, as setenv may overwrite what getenv pointed at.
  const std::string old = saved ? saved : "";
  ::setenv("TMPDIR", dir.path.c_str(), 1);
  std::string made;
  {
    auto scratch = make_scratch_dir("velmora-test-");
    // Put back before the first assertion: a failing ASSERT_TRUE returns at once and would leave
    // later tests with this TMPDIR.
    if (old.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old.c_str(), 1);
    }
    ASSERT_TRUE(scratch) << scratch.error().text();
    made = scratch->path();
    EXPECT_TRUE(made.starts_with(dir.path + "/velmora-test-")) << made;
    EXPECT_EQ(sfs::status(made).permissions(), sfs::perms::owner_all);
    put(made + "/inside/file");
  }
  EXPECT_FALSE(sfs::exists(made));
  // Or in a directory of the caller's.
  sfs::create_directory(dir.path + "/cache");
  {
    auto scratch = make_scratch_dir("velmora-chart-", dir.path + "/cache");
    ASSERT_TRUE(scratch) << scratch.error().text();
    made = scratch->path();
    EXPECT_TRUE(made.starts_with(dir.path + "/cache/velmora-chart-")) << made;
    EXPECT_EQ(sfs::status(made).permissions(), sfs::perms::owner_all);
  }
  EXPECT_FALSE(sfs::exists(made));
}

// The watch hears of each scratch directory as it is registered and as it goes
// or is kept, and of no other scratch path.
TEST(Scratch, TheWatchHearsOfScratchDirectoriesOnly) {
  TempDir dir;
  std::vector<std::string> heard;
  const ScratchWatch watch{.made = [&](const std::string& p) { heard.push_back("made " + p); },
                           .gone = [&](const std::string& p) { heard.push_back("gone " + p); }};
  watch_scratch_dirs(&watch);
  std::string removed, kept;
  {
    auto a = make_scratch_dir("velmora-a-", dir.path);
    auto b = make_scratch_dir("velmora-b-", dir.path);
    ASSERT_TRUE(a && b);
    removed = a->path();
    kept = b->path();
    // Keeping also ends the watch's interest, so "gone" for b is heard here, before the scope
    // ends.
    b->keep();
    // This path and the directories of make_dirs are registered without telling the watch, so
    // neither may appear in `heard`.
    Scratch file = Scratch::whole(dir.path + "/file");
    auto made = make_dirs(dir.path + "/x/y", 0755);
    ASSERT_TRUE(made) << made.error().text();
  }
  watch_scratch_dirs(nullptr);
  {
    auto unwatched = make_scratch_dir("velmora-c-", dir.path);
    ASSERT_TRUE(unwatched);
  }
  // b was kept first and a goes at the end of the scope, hence the order; the directory made after
  // the watch was taken away is missing.
  EXPECT_EQ(heard, (std::vector<std::string>{"made " + removed, "made " + kept, "gone " + kept,
                                             "gone " + removed}));
  EXPECT_FALSE(sfs::exists(removed));
  EXPECT_TRUE(sfs::exists(kept));
}

// The child registers scratch paths and an output file under way, then is signalled.
void interrupted(const std::string& root, int signo) {
  remove_scratch_on_signal();
  Scratch tree = Scratch::whole(root + "/tree");
  Scratch kept = Scratch::whole(root + "/kept");
  kept.keep();
  auto fresh = Scratch::new_entries_of(root + "/target");
  // Each exit code marks the step that failed. _Exit runs no destructors, so it cannot remove
  // scratch and hide a handler that did nothing.
  if (!fresh) std::_Exit(2);
  put(root + "/target/new.txt");
  auto out = OutputFile::create(root + "/out.txt", 0644);
  // One mebibyte is written and nothing more is done with the file, so the old out.txt must still
  // be there afterwards.
  if (!out || !out->write(std::string(1 << 20, 'n'))) std::_Exit(3);
  ::raise(signo);
  std::_Exit(4);  // not reached: the signal ends the process
}

TEST(ScratchDeathTest, AnInterruptRemovesLiveScratchThenEndsTheProcess) {
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    TempDir dir;
    const std::string outside = dir.path + "/outside";
    make_scene(dir.path);
    put(dir.path + "/out.txt", "old");
    // Runs in a child process, so the handlers it installs and the signal itself do not touch the
    // test process.
    EXPECT_EXIT(interrupted(dir.path, signo), ::testing::KilledBySignal(signo), "");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"kept", "out.txt", "outside", "target"}));
    EXPECT_TRUE(sfs::exists(outside + "/precious.txt"));
    EXPECT_TRUE(sfs::exists(dir.path + "/kept/a.txt"));
    EXPECT_TRUE(sfs::exists(dir.path + "/target/old.txt"));
    EXPECT_FALSE(sfs::exists(dir.path + "/target/new.txt"));
    std::ifstream in(dir.path + "/out.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  }
}

// remove_scratch_on_signal leaves a signal alone when its handler is not the default one, so raise
// does nothing here and the child reaches _Exit(0). The file found afterwards shows that no
// handler removed the tree.
TEST(ScratchDeathTest, AnIgnoredInterruptStaysIgnored) {
  TempDir dir;
  put(dir.path + "/tree/a.txt");
  EXPECT_EXIT(
      {
        ::signal(SIGINT, SIG_IGN);
        remove_scratch_on_signal();
        Scratch tree = Scratch::whole(dir.path + "/tree");
        ::raise(SIGINT);
        tree.keep();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(sfs::exists(dir.path + "/tree/a.txt"));
}

}  // namespace
}  // namespace velmora::fs
