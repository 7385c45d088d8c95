/*
 * Checks the filesystem layer by making real calls and comparing contents, modes, error codes and
 * often the exact error text. The conformance tests run once over the host's files and once over
 * the in-memory store, which holds both to the same behaviour. What needs the host, such as
 * symbolic links, FIFOs and the umask, has tests of its own, and the path helpers are checked
 * through tables of inputs and wanted answers. Base-path views are stacked on other filesystems to
 * see that names and links leading out are refused. A wrapper with one failing write shows that a
 * batch of files is undone as a whole.
 */
#include "platform/fs/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <tuple>
#include <functional>
#include <optional>
#include <thread>

#include "platform/fs/base_path.h"
#include "test/tempdir/tempdir.h"

namespace velmora::fs {
namespace {


// Parameter 0 selects the host's filesystem and the other value the in-memory one. GoogleTest
// builds a new fixture object for each test, so no test sees files another one left behind in
// root_.
class FileSystemConformance : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (GetParam() == 0) {
      // emplace returns the new TempDir, so its path can be read in the same expression. The
      // object itself stays in the fixture, because it has to outlive SetUp.
      root_ = tmp_.emplace("velmora-fs").path;
      fs_ = new_os_filesystem();
    } else {
      root_ = "/mem";
      fs_ = new_memory_filesystem();
      // Writers do not create missing parents, so root_ must exist before a test writes straight
      // below it. A fatal failure here keeps the test body from running.
      ASSERT_TRUE(fs_->mkdir_all(root_, 0755));
    }
  }
  // Stays empty in the memory run. It is declared before fs_, and members are destroyed in reverse
  // order, so the filesystem goes before the directory it worked in.
  std::optional<test::TempDir> tmp_;
  std::string root_;
  std::unique_ptr<FileSystem> fs_;
};

TEST_P(FileSystemConformance, MissingFileIsNotFound) {
  auto r = fs_->read_file(root_ + "/nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kNotFound);
  // The text starts with the operation and the path as it was passed in. The reason after the
  // colon is left open here, and the full text is printed if the prefix differs.
  EXPECT_TRUE(r.error().text().starts_with("open " + root_ + "/nope: ")) << r.error().text();
}

TEST_P(FileSystemConformance, WriteReadAndPermissions) {
  const std::string dir = root_ + "/a/b";
  ASSERT_TRUE(fs_->mkdir_all(dir, 0755));
  const std::string file = dir + "/c.yaml";
  ASSERT_TRUE(fs_->write_file_atomic(file, "one\n", 0600));
  EXPECT_EQ(*fs_->read_file(file), "one\n");
  EXPECT_EQ(*fs_->permissions(file), 0600u);
  // A umask of 022 clears write bits for group and others, which 0755 does not have, so the mode
  // comes through whole.
  EXPECT_EQ(*fs_->permissions(dir), 0755u);
  // An existing file keeps its permission bits when replaced.
  ASSERT_TRUE(fs_->write_file_atomic(file, "two\n", 0644));
  EXPECT_EQ(*fs_->read_file(file), "two\n");
  EXPECT_EQ(*fs_->permissions(file), 0600u);
}

// Whole files of every size around the reads' edges, empty ones included.
TEST_P(FileSystemConformance, ReadsFilesOfAnySizeWhole) {
  // The sizes sit at and beside powers of two: 4095 is one short of 4096, and 65536 is followed by
  // 65537. The last, 300000, is more than four blocks of 65536 bytes, which make 262144.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{65536},
                        std::size_t{65537}, std::size_t{300000}}) {
    std::string data(n, '\0');
    // The pattern repeats every 23 bytes, which does not divide a power of two, so a block that is
    // lost or read twice shows up. Byte 65536 is 'a' + 9 = 'j', for example, where byte 0 is 'a'.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + i % 23);
    const std::string file = root_ + "/f" + std::to_string(n);
    ASSERT_TRUE(fs_->write_file_atomic(file, data, 0644));
    auto got = fs_->read_file(file);
    ASSERT_TRUE(got) << got.error().text();
    // Comparing inside EXPECT_TRUE makes a failure print the two sizes instead of up to 300000
    // bytes of text.
    EXPECT_TRUE(*got == data) << n << " bytes, got " << got->size();
  }
}

TEST_P(FileSystemConformance, WriteIntoMissingDirectoryFailsAndLeavesNothing) {
  // The parent directory is a precondition of the write: it is reported as kNotFound and not
  // created on the way.
  auto r = fs_->write_file_atomic(root_ + "/missing/x", "data", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kNotFound);
  EXPECT_FALSE(fs_->read_file(root_ + "/missing/x"));
}

TEST_P(FileSystemConformance, ListsSortedEntriesAndDescribesThem) {
  ASSERT_TRUE(fs_->mkdir_all(root_ + "/d/sub", 0755));
  ASSERT_TRUE(fs_->write_file_atomic(root_ + "/d/b.yaml", "bb", 0644));
  // Written after b.yaml but expected before it, so a listing in order of creation would fail the
  // check.
  ASSERT_TRUE(fs_->write_file_atomic(root_ + "/d/a.yaml", "a", 0644));
  // Lies one level further down and must not appear in the listing of d, which holds direct
  // children only.
  ASSERT_TRUE(fs_->write_file_atomic(root_ + "/d/sub/deep", "x", 0644));
  auto names = fs_->read_dir(root_ + "/d");
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"a.yaml", "b.yaml", "sub"}));
  auto file = fs_->lstat(root_ + "/d/b.yaml");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, "b.yaml");
  EXPECT_EQ(file->size, 2);
  EXPECT_FALSE(file->is_dir);
  EXPECT_TRUE(fs_->lstat(root_ + "/d/sub")->is_dir);
  EXPECT_EQ(fs_->lstat(root_ + "/d/none").error().code(), Code::kNotFound);
  EXPECT_EQ(fs_->read_dir(root_ + "/none").error().code(), Code::kNotFound);
  // The path exists but is a file, so the answer differs from the kNotFound given for a missing
  // directory.
  EXPECT_EQ(fs_->read_dir(root_ + "/d/a.yaml").error().code(), Code::kInvalidArgument);
}

TEST_P(FileSystemConformance, RelativePathsStartAtTheWorkingDirectory) {
  const auto old = std::filesystem::current_path();
  // The host run moves into its empty temporary root, so "." lists just what this test makes. The
  // memory run stays where it is; the wanted listing has no "mem" in it, so "." is not the same
  // place as "/" there.
  if (GetParam() == 0) std::filesystem::current_path(root_);
  ASSERT_TRUE(fs_->mkdir_all("d", 0755));
  ASSERT_TRUE(fs_->write_file_atomic("a.txt", "a", 0644));
  ASSERT_TRUE(fs_->write_file_atomic("d/b.txt", "b", 0644));
  auto top = fs_->read_dir(".");
  auto sub = fs_->read_dir("d");
  auto read = fs_->read_file("d/b.txt");
  // The three reads ran in the changed directory, and their results are checked after it is put
  // back. A failing ASSERT below therefore cannot return with later tests left in the wrong
  // directory.
  std::filesystem::current_path(old);
  ASSERT_TRUE(top) << top.error().text();
  EXPECT_EQ(*top, (std::vector<std::string>{"a.txt", "d"}));
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(*sub, std::vector<std::string>{"b.txt"});
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "b");
}

TEST_P(FileSystemConformance, RemovesTreesAndMissingPathsAlike) {
  ASSERT_TRUE(fs_->mkdir_all(root_ + "/t/a/b", 0755));
  ASSERT_TRUE(fs_->write_file_atomic(root_ + "/t/a/b/f", "f", 0644));
  ASSERT_TRUE(fs_->write_file_atomic(root_ + "/t/g", "g", 0644));
  ASSERT_TRUE(fs_->write_file_atomic(root_ + "/t2", "beside", 0644));
  ASSERT_TRUE(fs_->remove_all(root_ + "/t"));
  EXPECT_EQ(fs_->lstat(root_ + "/t").error().code(), Code::kNotFound);
  EXPECT_EQ(fs_->lstat(root_ + "/t/a/b/f").error().code(), Code::kNotFound);
  // A sibling whose name begins with the removed one's stays.
  EXPECT_EQ(*fs_->read_file(root_ + "/t2"), "beside");
  // Removing what is already gone succeeds, so remove_all may be repeated. remove_dir differs and
  // reports kNotFound for a missing path.
  EXPECT_TRUE(fs_->remove_all(root_ + "/t"));
  // A plain file is taken as well, not just a directory.
  ASSERT_TRUE(fs_->remove_all(root_ + "/t2"));
  EXPECT_EQ(fs_->lstat(root_ + "/t2").error().code(), Code::kNotFound);
}

TEST_P(FileSystemConformance, RenamesFilesAndTreesAsRenameDoes) {
  ASSERT_TRUE(fs_->mkdir_all(root_ + "/from/sub", 0755));
  ASSERT_TRUE(fs_->write_file_atomic(root_ + "/from/sub/f", "f", 0644));
  ASSERT_TRUE(fs_->mkdir_all(root_ + "/empty", 0755));
  // A directory replaces an empty one, and takes what it holds along.
  ASSERT_TRUE(fs_->rename(root_ + "/from", root_ + "/empty"));
  EXPECT_EQ(*fs_->read_file(root_ + "/empty/sub/f"), "f");
  EXPECT_EQ(fs_->lstat(root_ + "/from").error().code(), Code::kNotFound);
  // A directory that holds something is not replaced.
  ASSERT_TRUE(fs_->mkdir_all(root_ + "/other", 0755));
  // The source is empty here and the target is not; what counts is the target. The read that
  // follows shows that the refused rename left its contents alone.
  auto full = fs_->rename(root_ + "/other", root_ + "/empty");
  ASSERT_FALSE(full);
  EXPECT_EQ(*fs_->read_file(root_ + "/empty/sub/f"), "f");
  // A file replaces a file.
  ASSERT_TRUE(fs_->write_file_atomic(root_ + "/x", "new", 0644));
  ASSERT_TRUE(fs_->write_file_atomic(root_ + "/y", "old", 0644));
  ASSERT_TRUE(fs_->rename(root_ + "/x", root_ + "/y"));
  EXPECT_EQ(*fs_->read_file(root_ + "/y"), "new");
  // The rename above moved x away, so this source no longer exists.
  auto missing = fs_->rename(root_ + "/x", root_ + "/z");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  // Both paths appear in the text, source first, since either could be the cause.
  EXPECT_TRUE(missing.error().text().starts_with("rename " + root_ + "/x " + root_ + "/z: "))
      << missing.error().text();
}

TEST_P(FileSystemConformance, DescribesTypesPermissionsAndTimes) {
  // Two seconds of slack, because file times can come from a coarser clock than system_clock and
  // mtime_sec holds whole seconds.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  ASSERT_TRUE(fs_->mkdir_all(root_ + "/d", 0750));
  ASSERT_TRUE(fs_->write_file(root_ + "/d/f", "12345", 0640));
  // For paths that are not symbolic links, lstat and stat must agree, so the same checks run
  // through a pointer to each member function.
  for (auto describe : {&FileSystem::lstat, &FileSystem::stat}) {
    auto file = ((*fs_).*describe)(root_ + "/d/f");
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_TRUE(file->is_regular());
    // Masked to the owner's bits, so a umask that takes bits from the group does not matter: 0640
    // & 0700 is 0600.
    EXPECT_EQ(file->permissions() & 0700, 0600u);
    EXPECT_EQ(file->size, 5);
    EXPECT_GE(file->mtime_sec, std::chrono::system_clock::to_time_t(before));
    // The nanoseconds are the part within the second, so they stay below one billion.
    EXPECT_LT(file->mtime_nsec, 1000000000);
    auto d = ((*fs_).*describe)(root_ + "/d");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->type(), kTypeDir);
    EXPECT_TRUE(d->is_dir);
  }
  EXPECT_EQ(fs_->stat(root_ + "/d/none").error().code(), Code::kNotFound);
}

TEST_P(FileSystemConformance, WriteFileTruncatesInPlaceAndKeepsPermissions) {
  const std::string file = root_ + "/f";
  ASSERT_TRUE(fs_->write_file(file, "a long first text", 0600));
  // The new text has 5 bytes and the old one 17. Without truncation the file would read "shortg
  // first text".
  ASSERT_TRUE(fs_->write_file(file, "short", 0644));
  EXPECT_EQ(*fs_->read_file(file), "short");
  // The permissions argument counts when the file is created; the 0644 of the second write is
  // ignored.
  EXPECT_EQ(*fs_->permissions(file), 0600u);
  EXPECT_EQ(fs_->write_file(root_ + "/missing/f", "x", 0644).error().code(), Code::kNotFound);
}

TEST_P(FileSystemConformance, CreatesFilesOnlyWhereNothingIs) {
  const std::string file = root_ + "/new.yaml";
  ASSERT_TRUE(fs_->create_file(file, "first\n", 0600));
  EXPECT_EQ(*fs_->read_file(file), "first\n");
  EXPECT_EQ(*fs_->permissions(file), 0600u);
  // Text and mode both differ from the first call, so a file replaced in spite of the error would
  // be noticed.
  auto again = fs_->create_file(file, "second\n", 0644);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), Code::kAlreadyExists);
  EXPECT_EQ(again.error().text(), "create " + file + ": file exists");
  EXPECT_EQ(*fs_->read_file(file), "first\n");
  ASSERT_TRUE(fs_->mkdir_all(root_ + "/d", 0755));
  // A directory in the way gets the same code as a file, and the next check shows it is still a
  // directory.
  EXPECT_EQ(fs_->create_file(root_ + "/d", "x", 0644).error().code(), Code::kAlreadyExists);
  EXPECT_TRUE(fs_->lstat(root_ + "/d")->is_dir);
  // A missing directory is the writer's to make.
  EXPECT_EQ(fs_->create_file(root_ + "/none/f", "x", 0644).error().code(), Code::kNotFound);
  // The whole listing is compared, so it also shows that the failed attempts left no stray files
  // behind.
  EXPECT_EQ(*fs_->read_dir(root_), (std::vector<std::string>{"d", "new.yaml"}));
}

TEST_P(FileSystemConformance, RemovesADirectoryOnlyWhileItIsEmpty) {
  ASSERT_TRUE(fs_->mkdir_all(root_ + "/full/empty", 0755));
  ASSERT_TRUE(fs_->write_file(root_ + "/full/f", "f", 0644));
  // Unlike remove_all, this refuses a directory with anything in it, and the error has its own
  // code so that a caller can tell it from a missing path.
  auto full = fs_->remove_dir(root_ + "/full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), Code::kFailedPrecondition);
  EXPECT_EQ(full.error().text(), "remove " + root_ + "/full: directory not empty");
  EXPECT_EQ(fs_->remove_dir(root_ + "/none").error().code(), Code::kNotFound);
  ASSERT_TRUE(fs_->remove_dir(root_ + "/full/empty"));
  EXPECT_EQ(*fs_->read_dir(root_ + "/full"), std::vector<std::string>{"f"});
}

TEST_P(FileSystemConformance, MadeDirectoriesGoAgainUnlessKept) {
  ASSERT_TRUE(fs_->mkdir_all(root_ + "/there", 0755));
  {
    // The returned object owns the directories it made: when it is destroyed at the end of the
    // block, it removes them again. The braces in this test set how long each one lives.
    auto made = make_missing_dirs(*fs_, root_ + "/there/a/b/c", 0750);
    ASSERT_TRUE(made) << made.error().text();
    // The list runs from the top down and leaves out "there", which existed before the call.
    EXPECT_EQ(made->paths(), (std::vector<std::string>{root_ + "/there/a", root_ + "/there/a/b",
                                                       root_ + "/there/a/b/c"}));
    EXPECT_TRUE(fs_->stat(root_ + "/there/a/b/c")->is_dir);
    EXPECT_EQ(*fs_->permissions(root_ + "/there/a/b/c"), 0750u);
  }
  // The object is gone, and a, b and c with it. The directory that was there first stays.
  EXPECT_EQ(*fs_->read_dir(root_ + "/there"), std::vector<std::string>{});
  {
    // What another writer put in one of them stays, and the directories that hold it.
    auto made = make_missing_dirs(*fs_, root_ + "/there/a/b/c", 0755);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(fs_->write_file(root_ + "/there/a/theirs", "t", 0644));
  }
  // b and c were empty and went; a stays because it holds a file the object did not make.
  EXPECT_EQ(*fs_->read_dir(root_ + "/there/a"), std::vector<std::string>{"theirs"});
  {
    auto made = make_missing_dirs(*fs_, root_ + "/there/k/l", 0755);
    ASSERT_TRUE(made) << made.error().text();
    // keep() gives up the ownership: the list becomes empty, so the end of the block has nothing
    // to remove.
    made->keep();
    EXPECT_EQ(made->paths(), std::vector<std::string>{});
  }
  EXPECT_TRUE(fs_->stat(root_ + "/there/k/l")->is_dir);
  {
    // Nothing made where everything is there.
    auto made = make_missing_dirs(*fs_, root_ + "/there/k", 0755);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->paths(), std::vector<std::string>{});
  }
  // The object of the last block named k but had not made it, so its end removes neither k nor
  // what is below.
  EXPECT_TRUE(fs_->stat(root_ + "/there/k/l")->is_dir);
  // A failure removes what it made first: a file stands where a directory must go.
  ASSERT_TRUE(fs_->write_file(root_ + "/there/file", "f", 0644));
  auto blocked = make_missing_dirs(*fs_, root_ + "/there/file/x", 0755);
  EXPECT_FALSE(blocked);
  // a is left from the block with the foreign file and k from the one that called keep(); the
  // blocked call added nothing.
  EXPECT_EQ(*fs_->read_dir(root_ + "/there"), (std::vector<std::string>{"a", "file", "k"}));
}

INSTANTIATE_TEST_SUITE_P(Both, FileSystemConformance, ::testing::Values(0, 1),
                         [](const auto& p) { return p.param == 0 ? "Os" : "Memory"; });

TEST(OsFileSystem, RemoveAllTakesLinksAwayWithoutFollowingThem) {
  const test::TempDir dir("velmora-fs");
  const std::string& root = dir.path;
  auto fs = new_os_filesystem();
  ASSERT_TRUE(fs->mkdir_all(root + "/kept", 0755));
  ASSERT_TRUE(fs->write_file_atomic(root + "/kept/f", "f", 0644));
  ASSERT_TRUE(fs->mkdir_all(root + "/gone", 0755));
  // The link points at a directory with a file in it, so following it during the removal would
  // delete kept/f.
  ASSERT_EQ(::symlink((root + "/kept").c_str(), (root + "/gone/link").c_str()), 0);
  ASSERT_TRUE(fs->remove_all(root + "/gone"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"kept"});
  EXPECT_EQ(*fs->read_file(root + "/kept/f"), "f");
}

TEST(OsFileSystem, WritesThroughSymbolicLinksAndLeavesNoTemporaryFiles) {
  const test::TempDir dir("velmora-fs");
  const std::string& root = dir.path;
  auto fs = new_os_filesystem();
  ASSERT_TRUE(fs->write_file_atomic(root + "/real.yaml", "old", 0600));
  ASSERT_EQ(::symlink((root + "/real.yaml").c_str(), (root + "/link.yaml").c_str()), 0);
  // The new text must land in the link's target. A plain rename over link.yaml would turn the link
  // into a regular file and leave real.yaml with the old text.
  ASSERT_TRUE(fs->write_file_atomic(root + "/link.yaml", "new", 0644));
  EXPECT_EQ(*fs->read_file(root + "/real.yaml"), "new");
  struct stat st{};
  // Asks the system directly, so the check on the link does not depend on the filesystem object
  // under test.
  ASSERT_EQ(::lstat((root + "/link.yaml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The two entries are real.yaml and link.yaml; a temporary file left behind would make three.
  EXPECT_EQ(dir.entries().size(), 2u);
}

TEST(OsFileSystem, PlainWritesHonourTheFileCreationMask) {
  const test::TempDir dir("velmora-fs");
  auto fs = new_os_filesystem();
  // The mask takes write from the group and everything from others, so 0666 becomes 0640. It
  // belongs to the whole process and is put back before the first ASSERT, which could return
  // early.
  const mode_t old = ::umask(027);
  auto written = fs->write_file(dir.path + "/f", "x", 0666);
  ::umask(old);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*fs->permissions(dir.path + "/f"), 0640u);
}

TEST(OsFileSystem, StatFollowsLinksWhereLstatDescribesThem) {
  const test::TempDir dir("velmora-fs");
  auto fs = new_os_filesystem();
  ASSERT_TRUE(fs->mkdir_all(dir.path + "/real", 0755));
  // A relative target counts from the directory that holds the link, so this leads to
  // dir.path/real.
  ASSERT_EQ(::symlink("real", (dir.path + "/link").c_str()), 0);
  // Opening a FIFO for reading waits for a writer, so describing one must work without opening it.
  ASSERT_EQ(::mkfifo((dir.path + "/fifo").c_str(), 0600), 0);
  auto l = fs->lstat(dir.path + "/link");
  auto s = fs->stat(dir.path + "/link");
  ASSERT_TRUE(l && s);
  EXPECT_TRUE(l->is_symlink);
  EXPECT_EQ(l->type(), kTypeSymlink);
  EXPECT_TRUE(s->is_dir);
  // stat takes the type from the link's target but the name from the path it was asked about.
  EXPECT_EQ(s->name, "link");
  EXPECT_EQ(s->uid, ::getuid());
  EXPECT_EQ(fs->lstat(dir.path + "/fifo")->type(), kTypeFifo);
  EXPECT_EQ(mode_string(fs->lstat(dir.path + "/fifo")->mode), "prw-------");
}

// A small tree in memory, listed by the walk in its visiting order.
class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_->mkdir_all("t/a/deep", 0755));
    ASSERT_TRUE(fs_->mkdir_all("t/b", 0755));
    for (const char* f : {"t/a/1", "t/a/2", "t/a/deep/x", "t/b/3", "t/c", "t/d"}) {
      ASSERT_TRUE(fs_->write_file(f, f, 0644));
    }
  }
  // The paths visited when the callback answers `answer` for `at` (skip_dir),
  // and the walk's own answer.
  std::pair<std::vector<std::string>, std::string> run(const std::string& root,
                                                       const std::string& at = "") {
    std::vector<std::string> seen;
    auto r = walk_tree(*fs_, root, [&](const std::string& path, const FileInfo* info,
                                  const Error* err) -> Result<void> {
      // On an error the callback hands it back, which makes it the walk's own answer. This has to
      // come before info is used, since the next line reads info->is_dir.
      if (err) return std::unexpected(*err);
      // The slash marks directories, so the wanted lists check kinds along with the order.
      seen.push_back(path + (info->is_dir ? "/" : ""));
      // The path is recorded first, so the entry that answers with a skip still appears in the
      // list.
      if (path == at) return std::unexpected(skip_dir());
      return {};
    });
    return {seen, r ? "" : r.error().text()};
  }
  std::unique_ptr<FileSystem> fs_ = new_memory_filesystem();
};

TEST_F(Walk, VisitsParentsFirstInByteOrderAndHonoursSkips) {
  struct Case {
    std::string_view name;
    std::string root, skip_at;
    std::vector<std::string> want;
    std::string want_error;
  };
  // A skip at the directory t/a drops its contents and goes on with t/b. At the file t/a/1 it
  // drops the rest of t/a, which is 2 and deep. At t/c the directory cut short is the root itself,
  // so t/d is lost and the skip comes back as the walk's error. Digits sort before letters in byte
  // order, hence 1, 2, deep. The root t/./b is reported as given, while its child comes out
  // cleaned as t/b/3.
  const Case cases[] = {
      {"whole tree", "t", "",
       {"t/", "t/a/", "t/a/1", "t/a/2", "t/a/deep/", "t/a/deep/x", "t/b/", "t/b/3", "t/c", "t/d"}},
      {"a skipped directory loses its subtree only", "t", "t/a",
       {"t/", "t/a/", "t/b/", "t/b/3", "t/c", "t/d"}},
      {"a skipped file ends its directory's listing", "t", "t/a/1",
       {"t/", "t/a/", "t/a/1", "t/b/", "t/b/3", "t/c", "t/d"}},
      {"a skip from a file under the root ends the walk with it", "t", "t/c",
       {"t/", "t/a/", "t/a/1", "t/a/2", "t/a/deep/", "t/a/deep/x", "t/b/", "t/b/3", "t/c"},
       "skip this directory"},
      {"a root given unclean keeps its spelling", "t/./b", "", {"t/./b/", "t/b/3"}},
      {"a missing root goes to the callback", "none", "", {},
       "lstat none: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [seen, error] = run(c.root, c.skip_at);
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(error, c.want_error);
  }
}

TEST(SkipDir, OnlyTheAnswerItselfCounts) {
  EXPECT_TRUE(is_skip_dir(skip_dir()));
  EXPECT_EQ(skip_dir().text(), "skip this directory");
  // Adding context to the answer makes it an ordinary error, so a callback has to return
  // skip_dir() unwrapped.
  EXPECT_FALSE(is_skip_dir(Error::wrap(skip_dir(), "walking")));
  // The same text in another error does not count either; recognition does not go by the message.
  EXPECT_FALSE(is_skip_dir(Error(Code::kCancelled, "skip this directory")));
}

TEST(Join, AsGoPathJoin) {
  // The joined path is cleaned, so "/src/" with "../x" becomes "/x". A second part that starts
  // with a slash still goes below the first, as "a" with "/b" gives "a/b", and an empty part adds
  // no separator.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/src", "a/b.txt", "/src/a/b.txt"}, {"/src", ".", "/src"}, {"", "a", "a"},
      {"a", "", "a"},  {"", "", ""},  {"/src/", "../x", "/x"}, {"a", "/b", "a/b"},
      {"", ".", "."}};
  for (const auto& [a, b, want] : cases) EXPECT_EQ(join(a, b), want) << a << " + " << b;
}

TEST(Rel, AsGoFilepathRel) {
  struct Case {
    // An empty want marks a pair that must fail. It cannot be confused with a real answer, because
    // equal paths give ".".
    std::string base, target, want;
  };
  // From /a/b/c to /a/x, two steps lead up to the shared /a and then down to x: "../../x". From
  // a/b to ../c takes two steps out of a/b and a third for the target's own "..". Both sides are
  // cleaned first, so /a/b/../c counts as /a/c. There is no answer between an absolute and a
  // relative path, nor from ".." to a, since the name of the directory being left is unknown.
  const Case cases[] = {
      {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b", "/a/b", "."},    {"/a/b/c", "/a/x", "../../x"},
      {"/a", "/b/c", "../b/c"},    {"a/b", "a", ".."},       {".", "a/b", "a/b"},
      {"a", ".", ".."},            {"/", "/x", "x"},         {"/a/./b/", "/a/b/../c", "../c"},
      {"/a", "b", ""},             {"..", "a", ""},          {"a/b", "../c", "../../../c"},
  };
  for (const Case& c : cases) {
    auto got = rel(c.base, c.target);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.base << " " << c.target;
      // The message quotes both paths as they were passed, target first.
      EXPECT_EQ(got.error().text(), "Rel: can't make " + c.target + " relative to " + c.base);
    } else {
      ASSERT_TRUE(got) << c.base << " " << c.target;
      EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    }
  }
}

TEST(Match, AsGoFilepathMatch) {
  struct Case {
    std::string pattern, name;
    int want;  // 1 match, 0 no match, -1 malformed pattern
  };
  const Case cases[] = {
      {"*.k", "a.k", 1},       {"*.k", "a.kk", 0},       {"*.k", "dir/a.k", 0},
      {"a*", "abc", 1},        {"a*/b", "abc/b", 1},     {"a*b*c*d*e*/f", "axbxcxdxe/f", 1},
      {"a*b?c*x", "abxbbxdbxebxczzx", 1}, {"a*b?c*x", "abxbbxdbxebxczzy", 0},
      {"ab[c]", "abc", 1},     {"ab[b-d]", "abc", 1},    {"ab[e-g]", "abc", 0},
      {"ab[^c]", "abc", 0},    {"ab[^e-g]", "abc", 1},   {"a\\*b", "a*b", 1},
      {"a\\*b", "ab", 0},      {"a?b", "a☺b", 1},        {"a[^a]b", "a☺b", 1},
      {"a???b", "a☺b", 0},     {"[a-ζ]*", "α", 1},       {"*[a-ζ]", "A", 0},
      {"a?b", "a/b", 0},       {"a*b", "a/b", 0},        {"[\\]a]", "]", 1},
      {"[\\-]", "-", 1},       {"[x\\-]", "z", 0},       {"[", "a", -1},
      {"[^", "a", -1},         {"[^bc", "a", -1},        {"a[", "a", -1},
      {"a[", "ab", -1},        {"a[", "x", -1},          {"a/b[", "x", -1},
      {"*x", "xxx", 1},        {"[]a]", "]", -1},        {"[-]", "-", -1},
      {"[x-]", "x", -1},       {"[-x]", "x", -1},        {"\\", "a", -1},
      {"[a-b-c]", "a", -1},    {"*", "", 1},             {"", "", 1},
      {"", "a", 0},
  };
  for (const Case& c : cases) {
    auto got = match(c.pattern, c.name);
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.pattern << " " << c.name;
      EXPECT_EQ(got.error().text(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(got) << c.pattern << " " << c.name;
      EXPECT_EQ(*got, c.want == 1) << c.pattern << " " << c.name;
    }
  }
}

TEST(ModeString, AsGoFileMode) {
  // Type letters come first, then nine permission characters; a dash stands in front only when
  // there is no letter. Setuid, setgid and sticky are letters in front too and do not replace an x
  // as ls does, so 04755 gives "urwxr-xr-x" and a sticky directory starts with "dt". A character
  // device has two letters, "Dc".
  const std::pair<std::uint32_t, std::string> cases[] = {
      {kTypeRegular | 0644, "-rw-r--r--"},  {kTypeDir | 0755, "drwxr-xr-x"},
      {kTypeSymlink | 0777, "Lrwxrwxrwx"},  {kTypeFifo | 0644, "prw-r--r--"},
      {kTypeSocket | 0755, "Srwxr-xr-x"},   {kTypeCharDevice | 0666, "Dcrw-rw-rw-"},
      {kTypeBlockDevice | 0660, "Drw-rw----"}, {kTypeRegular | 04755, "urwxr-xr-x"},
      {kTypeDir | 01777, "dtrwxrwxrwx"},    {kTypeRegular | 02700, "grwx------"}};
  for (const auto& [mode, want] : cases) EXPECT_EQ(mode_string(mode), want);
}

TEST(BasePathFileSystem, MapsEveryPathBelowTheBaseAndRefusesEscapes) {
  auto memory = new_memory_filesystem();
  ASSERT_TRUE(memory->mkdir_all("/srv/project/apis", 0755));
  // Sits beside the project, one level above the base, as the target for the names that try to
  // climb out.
  ASSERT_TRUE(memory->write_file("/srv/secret", "s", 0600));
  // The trailing slash is dropped, as the error texts below show with /srv/project.
  BasePathFileSystem base(*memory, "/srv/project/");
  // A leading slash means the base and not the root of the filesystem below, and ".." is fine as
  // long as the path does not climb above the base: "a/.." is the base itself.
  const std::pair<std::string, std::string> inside[] = {
      {"apis/x.yaml", "/srv/project/apis/x.yaml"}, {"/apis", "/srv/project/apis"},
      {"", "/srv/project"}, {".", "/srv/project"}, {"/", "/srv/project"},
      {"a/../b", "/srv/project/b"}, {"a/..", "/srv/project"}};
  for (const auto& [name, want] : inside) EXPECT_EQ(*base.real_path(name), want) << name;
  // In "apis/../../secret" the first ".." cancels apis and the second climbs out. "/../secret"
  // must be refused as well, although clean() would turn it into "/secret", so the escape has to
  // be noticed before the name is cleaned as an absolute path.
  for (const std::string name : {"..", "../secret", "apis/../../secret", "/../secret"}) {
    auto p = base.real_path(name);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().code(), Code::kPermissionDenied);
    EXPECT_EQ(p.error().text(),
              "realpath " + name + ": path leaves the base directory /srv/project");
    EXPECT_EQ(base.read_file(name).error().code(), Code::kPermissionDenied);
    EXPECT_EQ(base.write_file(name, "x", 0644).error().code(), Code::kPermissionDenied);
    EXPECT_EQ(base.remove_all(name).error().code(), Code::kPermissionDenied);
    EXPECT_EQ(base.rename(name, "stolen").error().code(), Code::kPermissionDenied);
  }
  // The base may be named and listed but not removed through its own view.
  EXPECT_EQ(base.remove_all("/").error().code(), Code::kPermissionDenied);
  // Confirms in the store below that none of the refused writes, removals and renames reached the
  // file.
  EXPECT_EQ(*memory->read_file("/srv/secret"), "s");
  ASSERT_TRUE(base.write_file("/apis/x.yaml", "x", 0644));
  EXPECT_EQ(*memory->read_file("/srv/project/apis/x.yaml"), "x");
  EXPECT_EQ(*base.read_dir("apis"), std::vector<std::string>{"x.yaml"});
  // Both names are mapped, and the relative and the rooted spelling may be mixed in one call.
  ASSERT_TRUE(base.rename("apis/x.yaml", "/y.yaml"));
  EXPECT_EQ(*memory->read_file("/srv/project/y.yaml"), "x");
  ASSERT_TRUE(base.remove_all("apis"));
  EXPECT_EQ(memory->lstat("/srv/project/apis").error().code(), Code::kNotFound);
}

TEST(BasePathFileSystem, OverTheHostDirectory) {
  const test::TempDir dir("velmora-fs");
  // Without a filesystem argument the view works on the host's files, which the listing at the end
  // confirms.
  BasePathFileSystem base(dir.path);
  ASSERT_TRUE(base.mkdir_all("a", 0755));
  ASSERT_TRUE(base.write_file_atomic("/a/f", "f", 0644));
  EXPECT_EQ(*base.read_file("a/f"), "f");
  EXPECT_TRUE(base.stat(".")->is_dir);
  EXPECT_EQ(*base.real_path("a/f"), dir.path + "/a/f");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"a"});
}

// Links of the part that exists are followed, as the system follows them, relative ones
// from the directory that holds them; the missing rest is appended as it is.
TEST(OsFileSystem, ResolvesTheLinksOfAPathAsTheSystemFollowsThem) {
  const test::TempDir dir("velmora-fs");
  // The temporary directory's own path may run through a link, as /tmp does on macOS. Resolved
  // answers would then not begin with root, so its links are taken out first.
  const std::string root = std::filesystem::canonical(dir.path).string();
  auto fs = new_os_filesystem();
  ASSERT_TRUE(fs->mkdir_all(root + "/real/sub", 0755));
  ASSERT_TRUE(fs->mkdir_all(root + "/elsewhere", 0755));
  ASSERT_EQ(::symlink("real", (root + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (root + "/real/out").c_str()), 0);
  // From real/sub the two ".." lead to root, then rel leads to real and out to elsewhere: one link
  // that passes through two more.
  ASSERT_EQ(::symlink("../../rel/out", (root + "/real/sub/chain").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere/yet", (root + "/real/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (root + "/loop").c_str()), 0);
  // In rel/out/../sub the ".." applies after the link is followed: rel/out is elsewhere, its
  // parent is root, and the answer is root/sub. Cleaning the text first would give rel/sub and so
  // real/sub, a different place. A dangling link is followed too, and its missing target is kept
  // as the answer.
  const std::pair<std::string, std::string> cases[] = {
      {root + "/real/sub", root + "/real/sub"},
      {root + "/rel/sub/f.yaml", root + "/real/sub/f.yaml"},
      {root + "/rel/out/new/f.yaml", root + "/elsewhere/new/f.yaml"},
      {root + "/real/sub/chain/f", root + "/elsewhere/f"},
      {root + "/rel/out/../sub", root + "/sub"},
      {root + "/real/dangling", root + "/real/nowhere/yet"},
      {root + "/real/dangling/f", root + "/real/nowhere/yet/f"},
      {root + "//real/./sub/", root + "/real/sub"},
      {"/", "/"},
  };
  for (const auto& [path, want] : cases) {
    auto got = fs->resolve_links(path);
    ASSERT_TRUE(got) << path << ": " << got.error().text();
    EXPECT_EQ(*got, want) << path;
  }
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(root);
  // A relative path is resolved from the working directory and comes back absolute.
  auto relative = fs->resolve_links("rel/out/f");
  std::filesystem::current_path(old);
  ASSERT_TRUE(relative) << relative.error().text();
  EXPECT_EQ(*relative, root + "/elsewhere/f");
  auto loop = fs->resolve_links(root + "/loop/f");
  ASSERT_FALSE(loop);
  // A loop is an error and not a missing rest to be appended, and the message names the whole path
  // that was asked for.
  EXPECT_EQ(loop.error().text(), "realpath " + root + "/loop/f: too many levels of symbolic links");
}

TEST(BasePathFileSystem, SaysWhereLinksLeadAndRefusesThoseThatLeadOut) {
  const test::TempDir dir("velmora-fs");
  const std::string root = std::filesystem::canonical(dir.path).string();
  auto os = new_os_filesystem();
  ASSERT_TRUE(os->mkdir_all(root + "/project/apis/kept", 0755));
  ASSERT_TRUE(os->mkdir_all(root + "/project/other", 0755));
  ASSERT_TRUE(os->mkdir_all(root + "/outside", 0755));
  ASSERT_EQ(::symlink("kept", (root + "/project/apis/inner").c_str()), 0);
  // Leads above the project, so a path through it can end outside or come back in.
  ASSERT_EQ(::symlink(root.c_str(), (root + "/project/apis/up").c_str()), 0);
  ASSERT_EQ(::symlink("../other", (root + "/project/apis/sideways").c_str()), 0);
  // From project/apis this leads to root/outside/none, which does not exist. It must be refused
  // all the same, since a later write could create it.
  ASSERT_EQ(::symlink("../../outside/none", (root + "/project/apis/dangling").c_str()), 0);
  BasePathFileSystem project(*os, root + "/project");
  // Views can be stacked: this one sits on the project's view, so "apis" is a path in the
  // project's terms and not the host's.
  BasePathFileSystem apis(project, "apis");
  // The answer is relative to the view it was asked of, so it can be passed back to the same view.
  EXPECT_EQ(*apis.resolve_links("inner/new/f.yaml"), "kept/new/f.yaml");
  // The link leaves both views, but the path returns to apis/kept. What counts is where the path
  // ends, not where it passes through.
  EXPECT_EQ(*apis.resolve_links("up/project/apis/kept"), "kept");
  EXPECT_EQ(*apis.resolve_links(""), ".");
  EXPECT_EQ(*apis.resolve_links("/missing/f"), "missing/f");
  // Inside the project, but out of the view of its APIs.
  EXPECT_EQ(*project.resolve_links("apis/sideways/f"), "other/f");
  // Out of the APIs, refused by their view; out of the project, by the project's.
  const std::pair<std::string, std::string> out[] = {
      {"sideways/f",
       "realpath sideways/f: leads out of the base directory apis to " + root + "/project/other/f"},
      {"up/outside/f", "realpath apis/up/outside/f: leads out of the base directory " + root +
                           "/project to " + root + "/outside/f"},
      {"dangling", "realpath apis/dangling: leads out of the base directory " + root +
                       "/project to " + root + "/outside/none"},
      {"dangling/f", "realpath apis/dangling/f: leads out of the base directory " + root +
                         "/project to " + root + "/outside/none/f"},
  };
  // The text tells which view refused. For sideways/f the project agrees and apis refuses, so the
  // path is named as apis was given it. For up/outside/f the project refuses first and names the
  // path as it received it, with apis in front.
  for (const auto& [path, text] : out) {
    auto got = apis.resolve_links(path);
    // The streamed part is evaluated only if the assertion fails, which is when got holds a value
    // to print.
    ASSERT_FALSE(got) << path << " resolved to " << *got;
    EXPECT_EQ(got.error().code(), Code::kPermissionDenied);
    EXPECT_EQ(got.error().text(), text);
  }
  // This name climbs out by its own "..", without a link, and gets a different wording from the
  // cases above.
  EXPECT_EQ(apis.resolve_links("../secret").error().text(),
            "realpath ../secret: path leaves the base directory apis");
  // A view whose own base leads out of the view it is of is refused there.
  ASSERT_EQ(::symlink("../outside", (root + "/project/linked").c_str()), 0);
  BasePathFileSystem linked(project, "linked");
  auto got = linked.resolve_links("f");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "realpath linked/f: leads out of the base directory " + root +
                                    "/project to " + root + "/outside/f");
}

TEST(Dir, AsGoFilepathDir) {
  // The answer is cleaned, so "/a//c" gives "/a". A name without a slash lies in ".".
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/c", "a/b"}, {"c", "."}, {"/c", "/"}, {"/a//c", "/a"}, {"", "."}};
  for (const auto& [in, want] : cases) EXPECT_EQ(dir(in), want) << in;
}

TEST(Clean, AsGoFilepathClean) {
  // A ".." at the root is dropped, so "/../a" is "/a", but leading ones of a relative path have to
  // stay. In "a/../.." the first cancels a and the second remains.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {".", "."},         {"./package.yaml", "package.yaml"},
      {"a//b/./c/", "a/b/c"}, {"/../a", "/a"}, {"../../a", "../../a"},
      {"a/../..", ".."},   {"a/b/../../c", "c"}, {"/", "/"},
      {"//x", "/x"},       {"out.tar", "out.tar"}, {"dir/../out", "out"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(clean(in), want) << in;
}

}  // namespace
}  // namespace velmora::fs

namespace velmora::fs {
namespace {

// A filesystem whose write_file_atomic fails for one path, as a full disk would
// fail it, and passes everything else to memory.
class FailingWrites final : public FileSystem {
 public:
  explicit FailingWrites(std::string failing) : failing_(std::move(failing)) {}
  // Gives the test the store itself, so it can prepare files without passing through the failing
  // write.
  FileSystem& memory() { return *memory_; }
  Result<std::string> read_file(const std::string& p) const override { return memory_->read_file(p); }
  Result<void> mkdir_all(const std::string& p, unsigned perm) override {
    return memory_->mkdir_all(p, perm);
  }
  Result<void> write_file_atomic(const std::string& p, std::string_view data,
                                 unsigned perm) override {
    // The path is compared as plain text, so it must be spelled just as the caller spells it. The
    // failure comes before memory is touched, and the old file remains.
    if (p == failing_) return fail(Code::kUnknown, "write " + p + ": no space left on device");
    return memory_->write_file_atomic(p, data, perm);
  }
  // Passed on for the failing path as well; the fault is limited to atomic writes.
  Result<void> write_file(const std::string& p, std::string_view data, unsigned perm) override {
    return memory_->write_file(p, data, perm);
  }
  Result<FileInfo> lstat(const std::string& p) const override { return memory_->lstat(p); }
  Result<FileInfo> stat(const std::string& p) const override { return memory_->stat(p); }
  Result<std::vector<std::string>> read_dir(const std::string& p) const override {
    return memory_->read_dir(p);
  }
  Result<unsigned> permissions(const std::string& p) const override {
    return memory_->permissions(p);
  }
  // rename, create_file, remove_dir and resolve_links are not overridden here, so calls to them
  // get FileSystem's own versions and not the store's.
  Result<void> remove_all(const std::string& p) override { return memory_->remove_all(p); }

 private:
  // Every wrapper has a store of its own, so the rows of the table below start from nothing.
  std::unique_ptr<FileSystem> memory_ = new_memory_filesystem();
  std::string failing_;
};

TEST(WriteFilesAtomic, AllOrNone) {
  struct Case {
    const char* name;
    std::string failing;
    std::vector<std::string> want_entries;
    std::string want_a, want_c, want_error;
  };
  // When d/c fails, two files are already written: a existed and gets its old text back, while b
  // is new and is removed. That leaves a as the one entry.
  const Case cases[] = {
      {"all written", "", {"a", "b", "c"}, "new a", "new c", ""},
      {"the last fails: the others are put back", "d/c", {"a"}, "old a", "",
       "cannot write d/c: write d/c: no space left on device"},
      {"the first fails: nothing was written", "d/a", {"a"}, "old a", "",
       "cannot write d/a: write d/a: no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingWrites fs(c.failing);
    ASSERT_TRUE(fs.memory().mkdir_all("d", 0755));
    // The mode differs from the 0644 given to the batch, so the last check of the loop shows that
    // it survives both the replacement and the undoing.
    ASSERT_TRUE(fs.memory().write_file("d/a", "old a", 0600));
    // The callback supplies the words placed before the underlying error, which itself begins with
    // "write d/c: ". That is why the wanted text names the path twice.
    const auto r = write_files_atomic(
        fs, {{"d/a", "new a"}, {"d/b", "new b"}, {"d/c", "new c"}}, 0644,
        [](const std::string& path) { return "cannot write " + path; });
    EXPECT_EQ(r ? "" : r.error().text(), c.want_error);
    // The "?" stands in for a failed read and equals none of the wanted values, so an error here
    // fails the comparison instead of ending the test.
    EXPECT_EQ(fs.read_dir("d").value_or(std::vector<std::string>{"?"}), c.want_entries);
    EXPECT_EQ(fs.read_file("d/a").value_or("?"), c.want_a);
    EXPECT_EQ(fs.read_file("d/c").value_or(""), c.want_c);
    EXPECT_EQ(fs.permissions("d/a").value_or(0), 0600u);
  }
}

TEST(FirstMissingDir, TheTopmostDirectoryAMkdirWouldMake) {
  auto fs = new_memory_filesystem();
  ASSERT_TRUE(fs->mkdir_all("a/b", 0755));
  EXPECT_EQ(first_missing_dir(*fs, "a/b"), "");
  // Both c and d are missing; the answer is the upper one, below which a mkdir_all would create
  // everything.
  EXPECT_EQ(first_missing_dir(*fs, "a/b/c/d"), "a/b/c");
  EXPECT_EQ(first_missing_dir(*fs, "x/y"), "x");
}

// A file that says no size (a FIFO here) is read to its end all the same.
TEST(OsFileSystem, ReadsAFileThatSaysNoSizeToItsEnd) {
  test::TempDir tmp("velmora-fs");
  const std::string fifo = tmp.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // More than the 65536 bytes a Linux pipe holds by default, so the data cannot all be buffered
  // and the two sides have to run at the same time.
  std::string data(200000, 'x');
  for (std::size_t i = 0; i < data.size(); i += 7) data[i] = '\n';
  // Opening a FIFO for writing waits until someone opens it for reading, so the writer needs its
  // own thread while read_file opens the other end.
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (std::size_t at = 0; at < data.size();) {
      // At most 1000 bytes go in at a time, and write may take fewer, so the position moves on by
      // what it returned.
      const ssize_t n = ::write(fd, data.data() + at, std::min<std::size_t>(1000, data.size() - at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  // Returns once the writer has closed its end, which is how a FIFO signals the end of the data.
  auto got = new_os_filesystem()->read_file(fifo);
  // Joined before the ASSERT, which may return early: destroying a std::thread that is still
  // joinable ends the whole program.
  writer.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == data) << got->size();
}

}  // namespace
}  // namespace velmora::fs
