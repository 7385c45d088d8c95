/*
 * Checks the tree walk, tar packing, copying, folder search, symlink creation and output-file
 * rules against in-memory trees and temporary host directories. Memory trees serve where only
 * paths and content matter; the HostTree fixture serves where links, timestamps, FIFOs or sockets
 * need a host filesystem. Packing tests build a tree, pack it, then parse the bytes back into
 * entries and compare names, headers and content in archive order. The new-output tests mostly put
 * a hooked memory filesystem under the view, so that another writer or a failed write can be
 * staged at an exact step, and compare a full listing afterwards. Expected error texts are mostly
 * written out whole, so a change of wording in the implementation must be matched here.
 */
#include "internal/filesystem/filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "platform/io/io.h"
#include "platform/tar/tar.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::filesystem {
namespace {

namespace sfs = std::filesystem;

// Pairs a header with its content, because the tar reader moves on from an entry and its bytes
// have to be taken before the next header is asked for.
struct Entry {
  tar::Header header;
  std::string content;
};

// Parses the archive until the reader gives a null header, which marks the end. A broken archive
// records a test failure and returns the entries read so far, so callers may see a shorter list as
// well.
std::vector<Entry> entries_of(std::string_view archive) {
  auto in = io::view_reader(archive);
  tar::Reader r(*in);
  std::vector<Entry> out;
  while (true) {
    auto h = r.next();
    EXPECT_TRUE(h) << h.error().text();
    if (!h || !*h) return out;
    // The cap is 1 << 24 bytes (16 MiB) an entry, far above the largest file packed here, 70000
    // bytes.
    auto content = io::read_all(r, 1 << 24);
    EXPECT_TRUE(content);
    out.push_back({**h, content ? *content : ""});
  }
}

// Keeps archive order and duplicates, so comparing with a list checks the order of packing as well
// as the set of names.
std::vector<std::string> names_of(std::string_view archive) {
  std::vector<std::string> names;
  for (const Entry& e : entries_of(archive)) names.push_back(e.header.name);
  return names;
}

// A memory filesystem holding `files` (paths ending in "/" are directories).
std::unique_ptr<fs::FileSystem> memory_tree(const std::vector<std::string>& files) {
  auto fs = fs::new_memory_filesystem();
  for (const std::string& f : files) {
    if (f.ends_with("/")) {
      // The trailing slash only marks a directory and is cut off before the call: "d/" makes "d".
      EXPECT_TRUE(fs->mkdir_all(f.substr(0, f.size() - 1), 0755));
    } else {
      // Parents come first, so "a/b.txt" also creates "a"; this is why the expected lists below
      // contain directories that the file lists never name.
      EXPECT_TRUE(fs->mkdir_all(fs::dir(f), 0755));
      // The content repeats the path, so a copy found elsewhere tells which file it came from.
      EXPECT_TRUE(fs->write_file(f, "content of " + f, 0644));
    }
  }
  return fs;
}

// Writes a host file together with its parent directories. A failed ASSERT leaves only this
// helper, not the calling test, which goes on with the failure recorded.
void write_host(const std::string& path, std::string_view data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto fs = fs::new_os_filesystem();
  ASSERT_TRUE(fs->write_file(path, data, mode));
  // Creating a file applies the process's creation mask to the mode; the explicit chmod makes the
  // permission bits exact whatever the mask is.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The root of the walk, ".", gets no entry of its own: the prefix entry stands for it, so an empty
// filesystem still packs to one entry.
TEST(FSToTar, PacksTheTreeUnderThePrefix) {
  struct Case {
    std::string_view name;
    std::vector<std::string> files;
    std::string prefix;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"an empty filesystem gives the prefix alone", {}, "/src", {"/src"}},
      {"the leading slash stays in every name", {"a/b.txt"}, "/src", {"/src", "/src/a", "/src/a/b.txt"}},
      {"a relative prefix", {"a/b.txt", "c"}, "src", {"src", "src/a", "src/a/b.txt", "src/c"}},
      {"an empty directory is an entry", {"d/", "z"}, "/p", {"/p", "/p/d", "/p/z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = memory_tree(c.files);
    auto archive = fs_to_tar(*fs, c.prefix);
    ASSERT_TRUE(archive) << archive.error().text();
    EXPECT_EQ(names_of(*archive), c.want);
  }
}

// Covers the header fields with and without owner overrides. Entry 0 is the prefix, 1 is "bin" and
// 2 is "bin/run", as parents come before children.
TEST(FSToTar, WritesModesSizesOwnersAndContent) {
  auto fs = fs::new_memory_filesystem();
  ASSERT_TRUE(fs->mkdir_all("bin", 0750));
  ASSERT_TRUE(fs->write_file("bin/run", "#!/bin/sh\n", 0755));
  auto archive = fs_to_tar(*fs, "/src", {.uid_override = 2000, .gid_override = 2001});
  ASSERT_TRUE(archive) << archive.error().text();
  const auto entries = entries_of(*archive);
  ASSERT_EQ(entries.size(), 3u);
  const tar::Header& prefix = entries[0].header;
  EXPECT_EQ(prefix.type, tar::kTypeDirectory);
  EXPECT_EQ(prefix.mode, 0777);
  EXPECT_EQ(prefix.mtime, 0);
  const tar::Header& dir = entries[1].header;
  EXPECT_EQ(dir.type, tar::kTypeDirectory);
  EXPECT_EQ(dir.mode, 0750);
  const tar::Header& file = entries[2].header;
  EXPECT_EQ(file.type, tar::kTypeRegular);
  EXPECT_EQ(file.mode, 0755);
  EXPECT_EQ(file.size, 10);
  EXPECT_EQ(entries[2].content, "#!/bin/sh\n");
  // The file was written moments ago, so its time is compared with the clock within 5 seconds; an
  // exact match could fail when the second changes in between.
  EXPECT_NEAR(static_cast<double>(file.mtime), static_cast<double>(std::time(nullptr)), 5);
  // The loop includes entry 0, so the overrides must reach the prefix entry too and not just the
  // entries taken from the filesystem.
  for (const Entry& e : entries) {
    EXPECT_EQ(e.header.uid, 2000) << e.header.name;
    EXPECT_EQ(e.header.gid, 2001) << e.header.name;
  }
  auto plain = fs_to_tar(*fs, "/src");
  ASSERT_TRUE(plain);
  for (const Entry& e : entries_of(*plain)) EXPECT_EQ(e.header.uid, 0) << e.header.name;
}

// Excludes compare text, not path components, so "app/.venv" also drops "app/.venvrc". The cases
// with an excluded file guard the walk's skip rule: answering skip_dir() for a file would end its
// directory's listing, and "d/c" after "d/b", or "b" after "a" in the root, would be lost.
TEST(FSToTar, ExcludesByPlainTextPrefix) {
  struct Case {
    std::string_view name;
    std::vector<std::string> files;
    std::vector<std::string> excludes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a directory with its subtree, and a file that only shares the text",
       {"app/.venv/lib/x.py", "app/.venvrc", "app/main.py"},
       {"app/.venv"},
       {"/src", "/src/app", "/src/app/main.py"}},
      {"an excluded file is left out alone", {"d/a", "d/b", "d/c", "e"}, {"d/b"},
       {"/src", "/src/d", "/src/d/a", "/src/d/c", "/src/e"}},
      {"an excluded file under the root too", {".venvrc", "a", "b"}, {".venv", "a"},
       {"/src", "/src/b"}},
      {"several prefixes", {"x/1", "y/2", "z/3"}, {"x", "z"}, {"/src", "/src/y", "/src/y/2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = memory_tree(c.files);
    auto archive = fs_to_tar(*fs, "/src", {.excludes = c.excludes});
    ASSERT_TRUE(archive) << archive.error().text();
    EXPECT_EQ(names_of(*archive), c.want);
  }
}

// Reads `from` to its end `piece` bytes at a time.
Result<std::string> read_in_pieces(io::Reader& from, std::size_t piece) {
  std::string out, buf(piece, '\0');
  for (;;) {
    // The reader may fill less than the buffer, so only the first *n bytes are appended; a count
    // of 0 is the end of the stream. On failure the bytes gathered so far are dropped and only the
    // error is returned.
    auto n = from.read(buf);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// The stream is the same archive, read in pieces of any size, one file at a time.
TEST(FSTarReader, GivesTheBytesOfTheWholeArchive) {
  // The tree mixes nested files, an empty directory and a path whose 120-character directory
  // exceeds the 100-byte name field of a tar header, so the stream also has to carry long names.
  auto fs = memory_tree({"a/b.txt", "a/c/", "z", std::string(120, 'l') + "/long"});
  // 70000 bytes are 136 blocks of 512 and 368 bytes more, so 144 bytes of padding follow the
  // content, and the file spans many reads at the smaller piece sizes.
  ASSERT_TRUE(fs->write_file("big", std::string(70000, 'x'), 0600));
  auto whole = fs_to_tar(*fs, "/src");
  ASSERT_TRUE(whole) << whole.error().text();
  // The sizes sit around tar's 512-byte block: 1 stops at every byte, 511 drifts across the block
  // borders, 512 stays on them, and 1 << 20 is larger than the whole archive.
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{511}, std::size_t{512}, std::size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    auto stream = fs_tar_reader(*fs, "/src");
    ASSERT_TRUE(stream) << stream.error().text();
    auto read = read_in_pieces(**stream, piece);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, *whole);
    // The buffer is the first byte of the string already compared, borrowed as scratch space. A
    // read past the end has to give 0 again rather than fail or start over.
    auto after = (*stream)->read(std::span<char>(&(*read)[0], 1));
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 0u) << "the end stays the end";
  }
}

// A file gone since the walk fails the read that reaches it, and every read after it.
TEST(FSTarReader, AFileLostSinceTheWalkFailsTheRead) {
  auto fs = memory_tree({"a", "b"});
  auto stream = fs_tar_reader(*fs, "/src");
  ASSERT_TRUE(stream) << stream.error().text();
  // The removal must come after fs_tar_reader(), which walks the tree when called: "b" is then
  // already on the list of entries, but its content is only looked for when the stream gets there.
  ASSERT_TRUE(fs->remove_all("b"));
  auto read = read_in_pieces(**stream, 4096);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().text().starts_with("failed to populate tar archive: "))
      << read.error().text();
  char byte;
  // The failure has to stick. If a later read went on or reported an end, a caller that reads
  // again could take a truncated archive for a whole one.
  EXPECT_FALSE((*stream)->read(std::span<char>(&byte, 1)));
}

// Gives each test its own temporary directory on the host; googletest builds a new fixture object
// for every TEST_F, so trees do not leak from one test to another.
class HostTree : public ::testing::Test {
 protected:
  std::string at(std::string_view rel) const { return dir_.path + "/" + std::string(rel); }
  // `place` is relative to the temporary directory, but `target` is stored as given and resolved
  // from the link's own directory: "../../shared" at "project/fn/shared" leads to "shared" beside
  // "project". The target need not exist, which is how dangling links are made.
  void link(std::string_view target, std::string_view place) {
    ASSERT_EQ(::symlink(std::string(target).c_str(), at(place).c_str()), 0);
  }
  test::TempDir dir_{"velmora-filesystem"};
};

// Packs one tree twice, without and with a base path. It holds a link to a directory, one to a
// file, a dangling one, and a further link inside the linked directory.
TEST_F(HostTree, LinksAreFollowedOnlyWithABasePath) {
  write_host(at("project/fn/main.go"), "package main\n");
  write_host(at("shared/lib.go"), "package lib\n");
  // Empty directories below a linked directory give no entry, since only files and links are taken
  // from there; neither "empty" nor "deeper" may appear in the names.
  ASSERT_TRUE(std::filesystem::create_directories(at("shared/empty/deeper")));
  write_host(at("shared/sub/util.go"), "package sub\n", 0600);
  write_host(at("outside.txt"), "outside\n");
  link("../../shared", "project/fn/shared");
  link("../../outside.txt", "project/fn/notes.txt");
  link("missing", "project/fn/dangling");
  link("lib.go", "shared/alias.go");
  fs::BasePathFileSystem project(at("project/fn"));

  auto refused = fs_to_tar(project, "/src");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "failed to populate tar archive: cannot follow symlinks unless base path is configured");

  auto archive = fs_to_tar(project, "/src", {.symlink_base_path = at("project/fn")});
  ASSERT_TRUE(archive) << archive.error().text();
  std::map<std::string, Entry> by_name;
  // The map sorts by name, so this test does not check archive order. emplace() keeps the first of
  // two equal names, so a duplicate entry would not show here either.
  for (Entry& e : entries_of(*archive)) by_name.emplace(e.header.name, std::move(e));
  std::vector<std::string> names;
  for (const auto& [name, e] : by_name) names.push_back(name);
  // The dangling link is gone; the linked directory gives its files only,
  // the nested link stays a link; the linked file lands under the link's name.
  EXPECT_EQ(names, (std::vector<std::string>{"/src", "/src/main.go", "/src/notes.txt",
                                             "/src/shared/alias.go", "/src/shared/lib.go",
                                             "/src/shared/sub/util.go"}));
  EXPECT_EQ(by_name["/src/notes.txt"].content, "outside\n");
  // The size must be that of the file behind the link, 8 bytes for "outside\n"; the link's own
  // size would be the length of its target text.
  EXPECT_EQ(by_name["/src/notes.txt"].header.size, 8);
  EXPECT_EQ(by_name["/src/shared/sub/util.go"].content, "package sub\n");
  EXPECT_EQ(by_name["/src/shared/sub/util.go"].header.mode, 0600);
  const tar::Header& alias = by_name["/src/shared/alias.go"].header;
  EXPECT_EQ(alias.type, tar::kTypeSymlink);
  EXPECT_EQ(alias.linkname, "lib.go");
  // A link entry carries its target in the header and no content, so its size has to be 0;
  // otherwise a reader would take the bytes that follow for its data.
  EXPECT_EQ(alias.size, 0);
  EXPECT_EQ(by_name["/src/shared/alias.go"].content, "");
  // No override is set, so the owner must come from the host file. It is looked up with stat()
  // because the ids depend on who runs the test.
  struct stat st{};
  ASSERT_EQ(::stat(at("shared/lib.go").c_str(), &st), 0);
  EXPECT_EQ(by_name["/src/shared/lib.go"].header.uid, st.st_uid);
  EXPECT_EQ(by_name["/src/shared/lib.go"].header.gid, st.st_gid);
}

// "project/fn/model" points outside the packed directory but inside "project", the allowed root,
// so it is packed; later links that resolve outside "project" make the whole packing fail.
TEST_F(HostTree, ARootConfinesFollowedLinksAndAFixedTimeReplacesTheFiles) {
  write_host(at("project/fn/main.k"), "a = 1\n");
  write_host(at("project/schemas/kcl/models.k"), "schema M:\n");
  write_host(at("home/secret"), "token\n");
  link("../schemas/kcl", "project/fn/model");
  fs::BasePathFileSystem fn(at("project/fn"));
  // With mtime_override 0, every entry, including files reached through the link, must carry time
  // 0 in place of its own time.
  const FSToTarOptions inside{.symlink_base_path = at("project/fn"),
                              .mtime_override = 0,
                              .symlink_root = at("project")};
  auto archive = fs_to_tar(fn, "/src", inside);
  ASSERT_TRUE(archive) << archive.error().text();
  EXPECT_EQ(names_of(*archive),
            (std::vector<std::string>{"/src", "/src/main.k", "/src/model/models.k"}));
  for (const Entry& e : entries_of(*archive)) EXPECT_EQ(e.header.mtime, 0) << e.header.name;

  // A link that leaves the root, directly or through a chain of links, is
  // refused rather than packed; one through the root's own parent as well.
  link("../../home/secret", "project/fn/stolen");
  auto refused = fs_to_tar(fn, "/src", inside);
  ASSERT_FALSE(refused);
  // The code is checked beside the text because the "failed to populate tar archive" wrapping must
  // keep the cause's code for callers that branch on it.
  EXPECT_EQ(refused.error().code(), Code::kPermissionDenied);
  EXPECT_EQ(refused.error().text(), "failed to populate tar archive: symbolic link stolen points "
                                    "outside " + at("project"));
  // The first link has to go before the next check, which only asks for a failure: left in place,
  // "stolen" would make that check pass by itself.
  ASSERT_EQ(::unlink(at("project/fn/stolen").c_str()), 0);
  // "project-other" begins with the text "project", so a plain string comparison with the root
  // would accept it; the containment check has to respect component borders.
  link("../../project-other", "project/fn/sibling");
  // The target must exist before packing, since a dangling link is left out without an error and
  // the packing would succeed.
  ASSERT_TRUE(std::filesystem::create_directories(at("project-other")));
  write_host(at("project-other/x"), "x");
  EXPECT_FALSE(fs_to_tar(fn, "/src", inside)) << "a sibling sharing the root's name as prefix";
}

TEST_F(HostTree, TimesRoundToTheNearestSecond) {
  write_host(at("t/early"), "e");
  write_host(at("t/late"), "l");
  // Element 0 is the access time, left alone by UTIME_OMIT; element 1 is the modification time.
  // The two files lie on either side of the half second: 499999999 ns rounds down to 1700000000,
  // 500000000 ns rounds up to 1700000001.
  const struct timespec early[2] = {{0, UTIME_OMIT}, {1700000000, 499999999}};
  const struct timespec late[2] = {{0, UTIME_OMIT}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("t/early").c_str(), early, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, at("t/late").c_str(), late, 0), 0);
  fs::BasePathFileSystem tree(at("t"));
  auto archive = fs_to_tar(tree, "/");
  ASSERT_TRUE(archive) << archive.error().text();
  const auto entries = entries_of(*archive);
  ASSERT_EQ(entries.size(), 3u);
  // Joining the prefix "/" with "early" gives a single slash, not "//early".
  EXPECT_EQ(entries[1].header.name, "/early");
  EXPECT_EQ(entries[1].header.mtime, 1700000000);
  EXPECT_EQ(entries[2].header.mtime, 1700000001);
}

// Each special file sits in a directory of its own because packing ends at the first failure; in
// one tree only one of the two modes would be reported.
TEST_F(HostTree, SpecialFilesAreRefusedByTheirMode) {
  ASSERT_TRUE(std::filesystem::create_directories(at("fifo")));
  ASSERT_EQ(::mkfifo(at("fifo/pipe").c_str(), 0644), 0);
  ASSERT_TRUE(std::filesystem::create_directories(at("sock")));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = at("sock/s");
  // The path must be strictly shorter than sun_path, which leaves at least one byte of the zeroed
  // address as the terminating NUL. A very long temporary directory would stop the test here.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  // bind() creates the socket file, which stays on disk after the descriptor is closed, so there
  // is still something to pack.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // The mode bind() gives the file depends on the creation mask; setting 0755 makes the expected
  // "Srwxr-xr-x" hold everywhere.
  ASSERT_EQ(::chmod(sock.c_str(), 0755), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"fifo", "failed to populate tar archive: unhandled file mode prw-r--r--"},
      {"sock", "failed to populate tar archive: unhandled file mode Srwxr-xr-x"}};
  for (const auto& [tree, want] : cases) {
    fs::BasePathFileSystem fs(at(tree));
    auto archive = fs_to_tar(fs, "/src");
    ASSERT_FALSE(archive) << tree;
    EXPECT_EQ(archive.error().text(), want);
  }
}

// The roots "." and "" give the same list, and children appear as "a", not "./a". The C++ literal
// "a\\b" holds one backslash, which is read as a slash.
TEST(Walk, GivesSlashedPathsFromTheRoot) {
  auto fs = memory_tree({"a/b/c.txt", "a/d", "e"});
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {".", {".", "a", "a/b", "a/b/c.txt", "a/d", "e"}},
      {"", {".", "a", "a/b", "a/b/c.txt", "a/d", "e"}},
      {"a\\b", {"a/b", "a/b/c.txt"}},
  };
  for (const auto& [root, want] : cases) {
    std::vector<std::string> seen;
    // Both returns spell out Result<void>, because a lambda without a declared return type needs
    // the same type from each of them.
    auto r = walk(*fs, root, [&](const std::string& path, const fs::FileInfo*, const Error* err) {
      if (err) return Result<void>(std::unexpected(*err));
      seen.push_back(path);
      return Result<void>();
    });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(seen, want) << root;
  }
}

// Following the root changes what is described, not what it is called: the entries are reported as
// "/root/f", under the link's name, and never as "/real/f".
TEST_F(HostTree, WalkFollowsALinkedRootButNoLinkBelowIt) {
  write_host(at("real/f"), "f");
  link("real", "root");
  link("f", "real/g");
  auto fs = fs::new_os_filesystem();
  std::vector<std::string> seen;
  auto r = walk(*fs, at("root"), [&](const std::string& path, const fs::FileInfo* info,
                                     const Error* err) -> Result<void> {
    if (err) return std::unexpected(*err);
    // The temporary directory is cut off the path, and "@" marks entries described as links.
    // "/root" has no mark since it is described through its link, while "g" keeps one.
    seen.push_back(path.substr(dir_.path.size()) + (info->is_symlink ? "@" : ""));
    return {};
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(seen, (std::vector<std::string>{"/root", "/root/f", "/root/g@"}));
  std::vector<std::string> missing;
  // For a missing root the callback is called once, with a null info and the failure. The error it
  // returns becomes the result of the walk, so callbacks must look at `err` before touching
  // `info`.
  auto gone = walk(*fs, at("none"), [&](const std::string& path, const fs::FileInfo* info,
                                        const Error* err) -> Result<void> {
    EXPECT_EQ(info, nullptr);
    missing.push_back(path);
    return std::unexpected(*err);
  });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), Code::kNotFound);
  EXPECT_EQ(missing, std::vector<std::string>{at("none")});
}

TEST(CopyFileIfExists, CopiesOrDoesNothing) {
  auto fs = memory_tree({"a.txt", "d/"});
  ASSERT_TRUE(copy_file_if_exists(*fs, "a.txt", "b.txt"));
  EXPECT_EQ(*fs->read_file("b.txt"), "content of a.txt");
  ASSERT_TRUE(copy_file_if_exists(*fs, "missing.txt", "c.txt"));
  EXPECT_EQ(fs->lstat("c.txt").error().code(), Code::kNotFound);
  // The message tells which step failed: a missing parent directory or a directory at the
  // destination stops its creation, while a directory as the source passes the existence check and
  // fails only when it is read.
  const std::pair<std::pair<std::string, std::string>, std::string> failures[] = {
      {{"a.txt", "none/b.txt"},
       "failed to create destination file none/b.txt: open none/b.txt: file does not exist"},
      {{"a.txt", "d"}, "failed to create destination file d: open d: is a directory"},
      {{"d", "e"}, "failed to copy file from d to e: read d: is a directory"},
  };
  for (const auto& [paths, want] : failures) {
    auto r = copy_file_if_exists(*fs, paths.first, paths.second);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), want);
  }
}

// Runs both tree copies over a source with links in it; regular files must arrive and the links
// must leave no trace at the destination.
TEST_F(HostTree, CopiesNeverFollowLinksOutOfTheTree) {
  write_host(at("repo/crds/a.yaml"), "a");
  write_host(at("repo/deep/er/b.yaml"), "b");
  write_host(at("secret"), "secret");
  link("../secret", "repo/crds/stolen.yaml");
  // This link points to the parent of "repo", which contains "repo" again; a copy that followed it
  // would run in a circle and take in everything beside the tree.
  link("..", "repo/up");
  fs::BasePathFileSystem repo(at("repo"));
  auto memory = fs::new_memory_filesystem();
  // A file that exists only in the destination must survive with its content, which shows that the
  // copy merges into the destination and does not mirror the source.
  ASSERT_TRUE(memory->write_file("old.yaml", "kept", 0600));
  ASSERT_TRUE(copy_files_between_fs(repo, *memory));
  EXPECT_EQ(*memory->read_file("crds/a.yaml"), "a");
  EXPECT_EQ(*memory->read_file("deep/er/b.yaml"), "b");
  EXPECT_EQ(*memory->permissions("deep/er/b.yaml"), 0644u);
  EXPECT_EQ(*memory->permissions("deep/er"), 0755u);
  EXPECT_EQ(*memory->read_file("old.yaml"), "kept");
  EXPECT_EQ(memory->lstat("crds/stolen.yaml").error().code(), Code::kNotFound);
  EXPECT_EQ(memory->lstat("up").error().code(), Code::kNotFound);

  // The destination is in the same filesystem but not below "crds", so the copy is allowed, and
  // its missing parents "copy" and "copy/of" are made on the way.
  ASSERT_TRUE(copy_folder(repo, "crds", "copy/of/crds"));
  EXPECT_EQ(*repo.read_file("copy/of/crds/a.yaml"), "a");
  EXPECT_EQ(repo.lstat("copy/of/crds/stolen.yaml").error().code(), Code::kNotFound);
}

TEST(CopyFolder, CopiesTheTreeAndRefusesToCopyIntoItself) {
  auto fs = memory_tree({"tpl/a", "tpl/sub/b", "tpl/empty/"});
  ASSERT_TRUE(copy_folder(*fs, "tpl", "out/fn"));
  EXPECT_EQ(*fs->read_file("out/fn/a"), "content of tpl/a");
  EXPECT_EQ(*fs->read_file("out/fn/sub/b"), "content of tpl/sub/b");
  // copy_folder() creates a directory when it visits it, not when a file needs it, so empty
  // directories are copied too.
  EXPECT_TRUE(fs->lstat("out/fn/empty")->is_dir);
  auto into = copy_folder(*fs, "tpl", "tpl/sub/again");
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().text(), "failed to copy folder tpl into tpl/sub/again inside it");
  // The refusal has to come before anything is written; not even the destination directory may be
  // left inside the source.
  EXPECT_EQ(fs->lstat("tpl/sub/again").error().code(), Code::kNotFound);
  // Unlike copy_file_if_exists(), a missing source is an error here.
  auto missing = copy_folder(*fs, "none", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
}

TEST(FindNestedFoldersWithPattern, ListsFoldersThatHoldAMatchOnce) {
  // "kcl/x.k/" is a directory whose name matches "*.k" and must not count; "kcl/a" holds two
  // matches but is listed once; "kcl/only" holds nothing but a directory, so just its child
  // "kcl/only/sub" is listed.
  auto fs = memory_tree({"kcl/a/a.k", "kcl/a/b.k", "kcl/only/sub/c.k", "kcl/x.k/", "kcl/n/readme",
                         "kcl/z.k"});
  struct Case {
    std::string root, pattern;
    std::vector<std::string> want;
  };
  // With the root "kcl/" the slash is kept on the root itself, while paths below it are joined and
  // cleaned to "kcl/a". The malformed pattern "[" gives an empty list, not an error.
  const Case cases[] = {
      {"kcl", "*.k", {"kcl", "kcl/a", "kcl/only/sub"}},
      {"kcl/", "*.k", {"kcl/", "kcl/a", "kcl/only/sub"}},
      {"kcl", "readme", {"kcl/n"}},
      {"kcl", "[", {}},
      {"kcl/only", "*.k", {"kcl/only/sub"}},
  };
  for (const Case& c : cases) {
    auto got = find_nested_folders_with_pattern(*fs, c.root, c.pattern);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.root << " " << c.pattern;
  }
  EXPECT_EQ(find_nested_folders_with_pattern(*fs, "none", "*").error().code(), Code::kNotFound);
}

TEST_F(HostTree, CreateSymlinkLinksRelativelyAndReplacesWhatIsThere) {
  ASSERT_TRUE(std::filesystem::create_directories(at("project/functions/fn")));
  ASSERT_TRUE(std::filesystem::create_directories(at("project/schemas/kcl")));
  fs::BasePathFileSystem functions(at("project/functions/fn"));
  fs::BasePathFileSystem schemas(at("project/schemas"));
  // readlink() returns the stored text without following it and adds no NUL, so the string is
  // built from the returned length.
  const auto read_link = [&](const std::string& place) {
    char buf[4096];
    const ssize_t n = ::readlink(at(place).c_str(), buf, sizeof buf);
    return n < 0 ? std::string("(no link)") : std::string(buf, static_cast<std::size_t>(n));
  };
  ASSERT_TRUE(create_symlink(functions, "model", schemas, "kcl"));
  // The relative path starts at the directory that holds the link: two steps up from
  // "project/functions/fn" reach "project", then "schemas/kcl" leads down.
  EXPECT_EQ(read_link("project/functions/fn/model"), "../../schemas/kcl");
  // is_directory() follows the link, which shows that the relative path resolves and is not merely
  // the expected text.
  EXPECT_TRUE(std::filesystem::is_directory(at("project/functions/fn/model")));
  // Again over the link, then over a file and an empty directory.
  ASSERT_TRUE(create_symlink(functions, "model", schemas, "."));
  EXPECT_EQ(read_link("project/functions/fn/model"), "../../schemas");
  write_host(at("project/functions/fn/file"), "x");
  ASSERT_TRUE(create_symlink(functions, "file", schemas, "kcl"));
  EXPECT_EQ(read_link("project/functions/fn/file"), "../../schemas/kcl");
  // "full" contains "x", so the removal of what is at the link's place must fail: it takes an
  // empty directory but never a tree with content.
  ASSERT_TRUE(std::filesystem::create_directories(at("project/functions/fn/full/x")));
  auto full = create_symlink(functions, "full", schemas, "kcl");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "failed to remove existing symlink or file at " +
                                     at("project/functions/fn/full") + ": remove " +
                                     at("project/functions/fn/full") + ": directory not empty");
  // Three steps up from "project/functions/fn" leave that view's base, so the path is refused
  // before a link is made; the last check of the test looks for one at "outside".
  auto escape = create_symlink(functions, "../../../outside", schemas, "kcl");
  ASSERT_FALSE(escape);
  EXPECT_TRUE(escape.error().text().starts_with(
      "failed to get real path for targetPath: ../../../outside: realpath ../../../outside: "))
      << escape.error().text();
  auto source_escape = create_symlink(functions, "m", schemas, "../../etc");
  ASSERT_FALSE(source_escape);
  EXPECT_TRUE(source_escape.error().text().starts_with(
      "failed to get real path for sourcePath: ../../etc"));
  EXPECT_FALSE(std::filesystem::exists(at("outside")));
}

// Both errors carry kPermissionDenied, so only the wording about the privilege may bring in the
// hint; an ordinary permission failure must stay without advice that would not help.
TEST(SymlinkFailure, AddsTheHintOnlyForTheMissingPrivilege) {
  const Error privilege(Code::kPermissionDenied,
                        "symlink ../s fn/m: A required privilege is not held by the client.");
  EXPECT_EQ(symlink_failure("../s", "fn/m", privilege).text(),
            "failed to create symlink from ../s to fn/m: symlink ../s fn/m: A required "
            "privilege is not held by the client.\n\n"
            "On Windows, creating symlinks requires either:\n"
            "  1. Running as Administrator, or\n"
            "  2. Enabling Developer Mode (Settings > Update & Security > For developers > "
            "Developer Mode)");
  const Error other(Code::kPermissionDenied, "symlink ../s fn/m: permission denied");
  const Error plain = symlink_failure("../s", "fn/m", other);
  EXPECT_EQ(plain.text(), "failed to create symlink from ../s to fn/m: symlink ../s fn/m: "
                          "permission denied");
  // The original error stays reachable as the cause, so the wrapping loses neither its text nor
  // its identity for callers that inspect it.
  ASSERT_NE(plain.cause(), nullptr);
  EXPECT_EQ(plain.cause()->text(), other.text());
}

}  // namespace
}  // namespace velmora::internal::filesystem

namespace velmora::internal::filesystem {
namespace {

TEST(ObjectFilePath, TakesOnlyObjectNamesAndStaysInItsDirectory) {
  // The validation text is shared by the cases that break the name's syntax; the overlong name
  // reports its length instead.
  const std::string rule =
      "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
      "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex "
      "used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
  struct Case {
    std::string dir, name, suffix;
    bool ok;
    std::string want;  // the path, or the error
  };
  // 254 characters is one more than the limit of 253. The name with a NUL is built with an
  // explicit length of 3, as the literal would otherwise end at "x". In the last case the name is
  // valid and the suffix escapes: "a/../../b" cleans to "../b", the path the message shows.
  const Case cases[] = {
      {"/out", "xdbs.example.org", ".yaml", true, "/out/xdbs.example.org.yaml"},
      {"", "xdbs", "/definition.yaml", true, "xdbs/definition.yaml"},
      {".", "a-1.b", ".yaml", true, "a-1.b.yaml"},
      {"out", "..", ".yaml", false, "invalid file name \"..\" from an object name: " + rule},
      {"out", "../../x.example.org", ".yaml", false,
       "invalid file name \"../../x.example.org\" from an object name: " + rule},
      {"out", std::string("x\0y", 3), ".yaml", false,
       "invalid file name \"x\\x00y\" from an object name: " + rule},
      {"out", "a..b", "", false, "invalid file name \"a..b\" from an object name: " + rule},
      {"out", "-a", "", false, "invalid file name \"-a\" from an object name: " + rule},
      {"out", "", ".yaml", false, "invalid file name \"\" from an object name: " + rule},
      {"out", std::string(254, 'a'), "", false,
       "invalid file name \"" + std::string(254, 'a') +
           "\" from an object name: must be no more than 253 characters"},
      {"out", "a", "/../../b", false, "refusing to write \"../b\" outside \"out\""},
  };
  for (const Case& c : cases) {
    // The trace is cut to 40 characters so that the 254-character name does not flood the output.
    SCOPED_TRACE(c.name.substr(0, 40));
    auto got = object_file_path(c.dir, c.name, c.suffix);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().text());
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
    if (!c.ok) {
      EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
    }
  }
}

// Memory that lets a test act as another writer: `meddle` runs before each mkdir_all and
// create_file, with the path, and a create_file can be made to fail.
class Meddled final : public fs::FileSystem {
 public:
  // The hook is handed the inner memory filesystem, so what it writes does not pass through this
  // class and cannot trigger the hook again. The default does nothing.
  std::function<void(fs::FileSystem& under, const std::string& op, const std::string& path)>
      meddle = [](fs::FileSystem&, const std::string&, const std::string&) {};
  // While set, every create_file() fails with this error and writes nothing; it stays in force
  // until a test clears it.
  std::optional<Error> create_failure;
  fs::FileSystem& under() { return *memory_; }

  Result<std::string> read_file(const std::string& p) const override {
    return memory_->read_file(p);
  }
  Result<void> mkdir_all(const std::string& p, unsigned perm) override {
    meddle(*memory_, "mkdir", p);
    return memory_->mkdir_all(p, perm);
  }
  Result<void> write_file_atomic(const std::string& p, std::string_view d, unsigned perm) override {
    return memory_->write_file_atomic(p, d, perm);
  }
  Result<void> write_file(const std::string& p, std::string_view d, unsigned perm) override {
    return memory_->write_file(p, d, perm);
  }
  // The hook runs before the forced failure is looked at, so one call can both let another writer
  // act and then fail, which the clean-up test relies on.
  Result<void> create_file(const std::string& p, std::string_view d, unsigned perm) override {
    meddle(*memory_, "create", p);
    if (create_failure) return std::unexpected(*create_failure);
    return memory_->create_file(p, d, perm);
  }
  Result<fs::FileInfo> lstat(const std::string& p) const override { return memory_->lstat(p); }
  Result<fs::FileInfo> stat(const std::string& p) const override { return memory_->stat(p); }
  Result<std::vector<std::string>> read_dir(const std::string& p) const override {
    return memory_->read_dir(p);
  }
  Result<unsigned> permissions(const std::string& p) const override {
    return memory_->permissions(p);
  }
  Result<void> remove_dir(const std::string& p) override { return memory_->remove_dir(p); }

 private:
  std::unique_ptr<fs::FileSystem> memory_ = fs::new_memory_filesystem();
};

// Flattens the whole filesystem into text for one comparison: directories end in "/", files show
// as "path=content", and the root is left out. Anything left behind or missing therefore shows up,
// not just the path a test thought of.
std::vector<std::string> listing(const fs::FileSystem& fsys) {
  std::vector<std::string> out;
  auto ok = fs::walk_tree(
      fsys, "/",
      [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
        if (err) return std::unexpected(*err);
        if (path == "/") return {};
        out.push_back(info->is_dir ? path + "/" : path + "=" + *fsys.read_file(path));
        return {};
      });
  EXPECT_TRUE(ok) << ok.error().text();
  return out;
}

// The parents "a" and "a/b" do not exist at first: the check must accept such a path and the write
// must make them. Once the file is there, the same check refuses it.
TEST(NewOutput, IsWrittenInTheDirectoriesItNeeds) {
  Meddled under;
  ASSERT_TRUE(under.mkdir_all("/p/apis", 0755));
  fs::BasePathFileSystem apis(under, "/p/apis");
  ASSERT_TRUE(check_new_output(apis, "a/b/out.yaml"));
  ASSERT_TRUE(write_new_output(apis, "a/b/out.yaml", "x\n"));
  EXPECT_EQ(listing(under), (std::vector<std::string>{"/p/", "/p/apis/", "/p/apis/a/",
                                                      "/p/apis/a/b/", "/p/apis/a/b/out.yaml=x\n"}));
  EXPECT_EQ(*under.permissions("/p/apis/a/b/out.yaml"), 0644u);
  EXPECT_EQ(*under.permissions("/p/apis/a"), 0755u);
  auto again = check_new_output(apis, "a/b/out.yaml");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), Code::kAlreadyExists);
  EXPECT_EQ(again.error().text(), output_exists("a/b/out.yaml").text());
  // The text is also compared with a literal, since the comparison with output_exists() alone
  // would still pass if its wording changed.
  EXPECT_EQ(again.error().text(),
            "file \"a/b/out.yaml\" already exists, use --path to specify a different output path "
            "or delete the existing file");
}

// What another writer puts at the path between the check and the write stays, and so do
// the directories this write made, which now hold it.
TEST(NewOutput, NeverReplacesWhatAnotherWriterPutsThereMeanwhile) {
  Meddled under;
  ASSERT_TRUE(under.mkdir_all("/p/apis", 0755));
  fs::BasePathFileSystem apis(under, "/p/apis");
  // Acting on "create" places the other file after the path was checked and the directories were
  // made, just before the write's own creation; only a creation that refuses an existing file can
  // notice it.
  under.meddle = [](fs::FileSystem& memory, const std::string& op, const std::string& path) {
    if (op == "create") {
      ASSERT_TRUE(memory.write_file(path, "theirs\n", 0600));
    }
  };
  auto r = write_new_output(apis, "a/out.yaml", "mine\n", "failed to write the thing");
  ASSERT_FALSE(r);
  // Although a write_failure text is given, this failure must come back as plain output_exists()
  // without that text in front.
  EXPECT_EQ(r.error().code(), Code::kAlreadyExists);
  EXPECT_EQ(r.error().text(), output_exists("a/out.yaml").text());
  EXPECT_EQ(listing(under), (std::vector<std::string>{"/p/", "/p/apis/", "/p/apis/a/",
                                                      "/p/apis/a/out.yaml=theirs\n"}));
}

TEST(NewOutput, AFailedWriteTakesAwayTheDirectoriesItMade) {
  Meddled under;
  ASSERT_TRUE(under.mkdir_all("/p/apis/kept", 0755));
  fs::BasePathFileSystem apis(under, "/p/apis");
  // The error text is fixed and not built from the path, so the later write to "kept/a/out.yaml"
  // still reports ".../kept/a/b/out.yaml".
  under.create_failure =
      Error(Code::kUnknown, "write /p/apis/kept/a/b/out.yaml: no space left on device");
  auto r = write_new_output(apis, "kept/a/b/out.yaml", "x", "failed to write the thing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to write the thing: write /p/apis/kept/a/b/out.yaml: no space left on device");
  // "a" and "a/b" were made by the failed write and are gone again; "kept" is empty too but was
  // there before, so it must stay.
  EXPECT_EQ(listing(under), (std::vector<std::string>{"/p/", "/p/apis/", "/p/apis/kept/"}));
  // Without a context the failure is as it was.
  auto plain = write_new_output(apis, "kept/a/out.yaml", "x");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "write /p/apis/kept/a/b/out.yaml: no space left on device");
  // A directory that another writer filled meanwhile stays, with what it holds.
  under.meddle = [](fs::FileSystem& memory, const std::string& op, const std::string&) {
    // At this moment "kept/a" and "kept/a/b" have just been made; the foreign file goes into "a"
    // and leaves "b" empty.
    if (op == "create") {
      ASSERT_TRUE(memory.write_file("/p/apis/kept/a/theirs", "t", 0644));
    }
  };
  ASSERT_FALSE(write_new_output(apis, "kept/a/b/out.yaml", "x"));
  // The clean-up takes "b", which is empty, and stops at "a", which now holds a file of someone
  // else.
  EXPECT_EQ(listing(under),
            (std::vector<std::string>{"/p/", "/p/apis/", "/p/apis/kept/", "/p/apis/kept/a/",
                                      "/p/apis/kept/a/theirs=t"}));
  // Directories that cannot be made are said so, and nothing of them stays.
  under.meddle = [](fs::FileSystem&, const std::string&, const std::string&) {};
  // A regular file stands where the path needs a directory, so "file/x" cannot be made. The forced
  // create failure is still set, but the expected text shows that the operation ends at the
  // directories, before any creation.
  ASSERT_TRUE(under.write_file("/p/apis/file", "f", 0644));
  auto dirs = write_new_output(apis, "file/x/out.yaml", "x");
  ASSERT_FALSE(dirs);
  EXPECT_TRUE(dirs.error().text().starts_with(
      "failed to create directories for the specified output path: "))
      << dirs.error().text();
}

TEST(NewOutput, RefusesPathsWhoseLinksLeadOutOfTheBase) {
  const velmora::test::TempDir dir("velmora-output");
  // The temporary directory may itself lie behind a link; its canonical form is needed because the
  // expected messages contain resolved paths.
  const sfs::path root = sfs::canonical(dir.path);
  sfs::create_directories(root / "project/apis");
  sfs::create_directories(root / "elsewhere");
  sfs::create_directory_symlink(root / "elsewhere", root / "project/apis/out");
  fs::BasePathFileSystem project((root / "project").string());
  // A view of a view: the link leaves "project", the outer base, so the message names that base
  // and gives the path relative to it, as "apis/out/x.yaml".
  fs::BasePathFileSystem apis(project, "apis");
  for (const std::string path : {"out/x.yaml", "out/new/x.yaml"}) {
    SCOPED_TRACE(path);
    // Both operations are run before the loop body starts and must give the same refusal, so a
    // caller that writes without checking first is held back as well.
    for (const auto& r : {check_new_output(apis, path), write_new_output(apis, path, "x")}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), Code::kPermissionDenied);
      // substr(4) drops "out/", the part the link replaces: "out/new/x.yaml" is reported as
      // ".../elsewhere/new/x.yaml", although "new" does not exist.
      EXPECT_EQ(r.error().text(), "refusing to write \"" + path + "\": realpath apis/" + path +
                                      ": leads out of the base directory " +
                                      (root / "project").string() + " to " +
                                      (root / "elsewhere").string() + "/" + path.substr(4));
    }
  }
  // Not even the directory "new" may have been made beyond the link, so the refusal has to come
  // before any directory is created.
  EXPECT_TRUE(sfs::is_empty(root / "elsewhere"));
}

}  // namespace
}  // namespace velmora::internal::filesystem
