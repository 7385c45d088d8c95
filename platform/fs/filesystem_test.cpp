#include "platform/fs/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "test/tempdir/tempdir.h"

namespace velmora::fs {
namespace {


class FileSystemConformance : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (GetParam() == 0) {
      root_ = tmp_.emplace("velmora-fs").path;
      fs_ = new_os_filesystem();
    } else {
      root_ = "/mem";
      fs_ = new_memory_filesystem();
      ASSERT_TRUE(fs_->mkdir_all(root_, 0755));
    }
  }
  std::optional<test::TempDir> tmp_;
  std::string root_;
  std::unique_ptr<FileSystem> fs_;
};

TEST_P(FileSystemConformance, MissingFileIsNotFound) {
  auto r = fs_->read_file(root_ + "/nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kNotFound);
  EXPECT_TRUE(r.error().text().starts_with("open " + root_ + "/nope: ")) << r.error().text();
}

TEST_P(FileSystemConformance, WriteReadAndPermissions) {
  const std::string dir = root_ + "/a/b";
  ASSERT_TRUE(fs_->mkdir_all(dir, 0755));
  const std::string file = dir + "/c.yaml";
  ASSERT_TRUE(fs_->write_file_atomic(file, "one\n", 0600));
  EXPECT_EQ(*fs_->read_file(file), "one\n");
  EXPECT_EQ(*fs_->permissions(file), 0600u);
  EXPECT_EQ(*fs_->permissions(dir), 0755u);
  // An existing file keeps its permission bits when replaced.
  ASSERT_TRUE(fs_->write_file_atomic(file, "two\n", 0644));
  EXPECT_EQ(*fs_->read_file(file), "two\n");
  EXPECT_EQ(*fs_->permissions(file), 0600u);
}

TEST_P(FileSystemConformance, WriteIntoMissingDirectoryFailsAndLeavesNothing) {
  auto r = fs_->write_file_atomic(root_ + "/missing/x", "data", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kNotFound);
  EXPECT_FALSE(fs_->read_file(root_ + "/missing/x"));
}

TEST_P(FileSystemConformance, ListsSortedEntriesAndDescribesThem) {
  ASSERT_TRUE(fs_->mkdir_all(root_ + "/d/sub", 0755));
  ASSERT_TRUE(fs_->write_file_atomic(root_ + "/d/b.yaml", "bb", 0644));
  ASSERT_TRUE(fs_->write_file_atomic(root_ + "/d/a.yaml", "a", 0644));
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
  EXPECT_EQ(fs_->read_dir(root_ + "/d/a.yaml").error().code(), Code::kInvalidArgument);
}

TEST_P(FileSystemConformance, RelativePathsStartAtTheWorkingDirectory) {
  const auto old = std::filesystem::current_path();
  if (GetParam() == 0) std::filesystem::current_path(root_);
  ASSERT_TRUE(fs_->mkdir_all("d", 0755));
  ASSERT_TRUE(fs_->write_file_atomic("a.txt", "a", 0644));
  ASSERT_TRUE(fs_->write_file_atomic("d/b.txt", "b", 0644));
  auto top = fs_->read_dir(".");
  auto sub = fs_->read_dir("d");
  auto read = fs_->read_file("d/b.txt");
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
  EXPECT_TRUE(fs_->remove_all(root_ + "/t"));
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
  auto full = fs_->rename(root_ + "/other", root_ + "/empty");
  ASSERT_FALSE(full);
  EXPECT_EQ(*fs_->read_file(root_ + "/empty/sub/f"), "f");
  // A file replaces a file.
  ASSERT_TRUE(fs_->write_file_atomic(root_ + "/x", "new", 0644));
  ASSERT_TRUE(fs_->write_file_atomic(root_ + "/y", "old", 0644));
  ASSERT_TRUE(fs_->rename(root_ + "/x", root_ + "/y"));
  EXPECT_EQ(*fs_->read_file(root_ + "/y"), "new");
  auto missing = fs_->rename(root_ + "/x", root_ + "/z");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  EXPECT_TRUE(missing.error().text().starts_with("rename " + root_ + "/x " + root_ + "/z: "))
      << missing.error().text();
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
  ASSERT_TRUE(fs->write_file_atomic(root + "/link.yaml", "new", 0644));
  EXPECT_EQ(*fs->read_file(root + "/real.yaml"), "new");
  struct stat st{};
  ASSERT_EQ(::lstat((root + "/link.yaml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(dir.entries().size(), 2u);
}

TEST(Dir, AsGoFilepathDir) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/c", "a/b"}, {"c", "."}, {"/c", "/"}, {"/a//c", "/a"}, {"", "."}};
  for (const auto& [in, want] : cases) EXPECT_EQ(dir(in), want) << in;
}

TEST(Clean, AsGoFilepathClean) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {".", "."},         {"./package.yaml", "package.yaml"},
      {"a//b/./c/", "a/b/c"}, {"/../a", "/a"}, {"../../a", "../../a"},
      {"a/../..", ".."},   {"a/b/../../c", "c"}, {"/", "/"},
      {"//x", "/x"},       {"out.tar", "out.tar"}, {"dir/../out", "out"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(clean(in), want) << in;
}

}  // namespace
}  // namespace velmora::fs
