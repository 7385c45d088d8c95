/*
 * Checks the output writer against a real filesystem, in temporary directories. A typical test
 * sets up one kind of target, writes to it whole or in pieces, then looks at the bytes, the
 * permission bits, the kind of file and the directory's entries, where a leftover temporary would
 * show. The larger payload exceeds the writer's buffer, so bytes move before commit() as well as
 * during it. The pipe and the socket are read by a second thread, joined before the assertions on
 * the result. The umask and the immutable attributes outlast a failed assertion, so they are put
 * back before the results are checked.
 */
#include "platform/fs/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "test/tempdir/tempdir.h"

namespace velmora::fs {
namespace {

using ::velmora::test::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is closed by its own block before chmod() sets exactly `mode`, which the umask does
// not touch.
void put(const std::string& path, const std::string& data, mode_t mode = 0644) {
  { std::ofstream(path, std::ios::binary) << data; }
  ::chmod(path.c_str(), mode);
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// More than the writer gathers before it writes, in awkward pieces.
std::string big() {
  std::string s;
  // 5000 runs of 37 bytes make 185000, more than twice the 65536 the writer gathers, and the
  // letter changes with each run, so lost or swapped bytes show.
  for (int i = 0; i < 5000; ++i) s += std::string(37, static_cast<char>('a' + i % 26));
  return s;
}

Result<void> write_in_pieces(const std::string& path, const std::string& data, unsigned perm) {
  auto out = OutputFile::create(path, perm);
  if (!out) return std::unexpected(std::move(out).error());
  // 65 pieces of 1000 bytes fit the buffer; the 66th would make 66000, so the 65000 are flushed
  // first. The last piece may be shorter, and empty data goes straight to commit().
  for (std::size_t at = 0; at < data.size(); at += 1000) {
    if (auto r = out->write(std::string_view(data).substr(at, 1000)); !r) return r;
  }
  return out->commit();
}

// Sets or clears the immutable attribute; false where the filesystem has none.
bool set_immutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The flags are read first so that the others survive the change; if reading fails, `ok` keeps
  // the second ioctl from running.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST(OutputFile, ReplacesARegularFileAtOnceKeepingItsMode) {
  TempDir dir;
  const std::string path = dir.path + "/out.bin";
  put(path, "old", 0640);
  const ino_t before = stat_of(path).st_ino;
  auto out = OutputFile::create(path, 0600);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->write(big()));
  // The bytes are already in the temporary, for one piece of 185000 bypasses the buffer, yet the
  // old file still reads whole until commit().
  EXPECT_EQ(slurp(path), "old");
  ASSERT_TRUE(out->commit());
  EXPECT_EQ(slurp(path), big());
  // The old file's 0640 wins over the 0600 passed to create().
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0640u);
  EXPECT_NE(stat_of(path).st_ino, before);  // renamed into place, not rewritten
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
  EXPECT_FALSE(out->write("x"));
  EXPECT_FALSE(out->commit());

  // 0666 less 027 is 0640. The umask belongs to the whole process, so it is restored before an
  // assertion can return.
  const mode_t saved = ::umask(027);
  const auto made = write_output_file(dir.path + "/new.bin", "n", 0666);
  ::umask(saved);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(stat_of(dir.path + "/new.bin").st_mode & 07777, 0640u);
}

TEST(OutputFile, AbandonedLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir.path + "/out.bin";
  put(path, "old");
  {
    // The block ends without commit(), after bytes have reached the temporary, and the destructor
    // has to clear it away.
    auto out = OutputFile::create(path, 0644);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->write(big()));
  }
  EXPECT_EQ(slurp(path), "old");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
}

TEST(OutputFile, WritesTheTargetOfSymbolicLinks) {
  struct Case {
    const char* name;
    // Made as listed; the first is the path written through, and "{dir}" stands for the test's
    // directory, known only at run time.
    std::vector<std::pair<std::string, std::string>> links;  // link, what it holds
    std::string target;                                      // relative to the directory
    bool target_exists = true;
  };
  const Case cases[] = {
      {"absolute", {{"out", "{dir}/real"}}, "real"},
      {"relative", {{"out", "real"}}, "real"},
      {"relative from a subdirectory", {{"sub/out", "../real"}}, "real"},
      {"a chain", {{"out", "mid"}, {"mid", "sub/real"}}, "sub/real"},
      {"dangling: the target is made", {{"out", "fresh"}}, "fresh", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir.path + "/sub");
    if (c.target_exists) put(dir.path + "/" + c.target, "old", 0600);
    for (const auto& [link, to] : c.links) {
      std::string text = to;
      if (text.starts_with("{dir}")) text = dir.path + text.substr(5);
      ASSERT_EQ(::symlink(text.c_str(), (dir.path + "/" + link).c_str()), 0);
    }
    const auto wrote = write_output_file(dir.path + "/" + c.links.front().first, "new", 0644);
    ASSERT_TRUE(wrote) << wrote.error().text();
    EXPECT_EQ(slurp(dir.path + "/" + c.target), "new");
    for (const auto& [link, to] : c.links) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir.path + "/" + link)) << link;
    }
    if (c.target_exists) {
      EXPECT_EQ(stat_of(dir.path + "/" + c.target).st_mode & 07777, 0600u);
    }
  }
}

TEST(OutputFile, WritesAFifoAsItIs) {
  TempDir dir;
  const std::string path = dir.path + "/fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Result<void> wrote;
  // Opening a FIFO for writing waits for a reader, so the write has to run while the helper reads.
  const std::string got =
      test::read_fifo_during(path, [&] { wrote = write_in_pieces(path, big(), 0644); });
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_EQ(got, big());
  EXPECT_TRUE(S_ISFIFO(stat_of(path).st_mode));
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0600u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"fifo"});
}

// A descriptor's link in /proc/self/fd names a pipe as "pipe:[inode]", which is
// no path: the pipe is written through the link itself.
TEST(OutputFile, WritesAPipeBehindADescriptorLink) {
  struct Case {
    const char* name;
    bool via_own_link;  // through a link in the test's directory to the descriptor's link
  };
  const Case cases[] = {{"the descriptor's link", false}, {"a link to it", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::string path = "/proc/self/fd/" + std::to_string(ends[1]);
    if (c.via_own_link) {
      const std::string link = dir.path + "/out";
      ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
      path = link;
    }
    std::string got;
    // Reads beside the writer: big() is more than a pipe holds by default, so without a reader the
    // write would block for good.
    std::thread reader([&] {
      char buf[4096];
      for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    });
    const auto wrote = write_in_pieces(path, big(), 0644);
    ::close(ends[1]);
    // read() returns 0 only once every write end is closed, both the one commit() closed and
    // ends[1]; without that close the join would hang.
    reader.join();
    ::close(ends[0]);
    ASSERT_TRUE(wrote) << wrote.error().text();
    EXPECT_EQ(got, big());
    EXPECT_EQ(dir.entries(), c.via_own_link ? std::vector<std::string>{"out"}
                                            : std::vector<std::string>{});
  }
}

TEST(OutputFile, WritesACharacterDeviceAsItIs) {
  TempDir dir;
  const std::string null = dir.path + "/null";
  const std::string full = dir.path + "/full";
  // Linux numbers the null device 1,3 and the full one, which answers a write with ENOSPC, 1,7.
  if (::mknod(null.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0 ||
      ::mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "making device nodes needs privilege";
  }
  const auto wrote = write_in_pieces(null, big(), 0644);
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_TRUE(S_ISCHR(stat_of(null).st_mode));
  EXPECT_EQ(stat_of(null).st_mode & 07777, 0600u);

  // A device that refuses the bytes is a failure, and stays the device it was.
  const auto refused = write_output_file(full, "x", 0644);
  ASSERT_FALSE(refused);
  // The single byte was only gathered by write(); the refusal comes from the flush in commit(),
  // hence "write" in the text.
  EXPECT_EQ(refused.error().text(), "write " + full + ": no space left on device");
  EXPECT_TRUE(S_ISCHR(stat_of(full).st_mode));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"full", "null"}));
}

TEST(OutputFile, WritesASocketAsItIs) {
  TempDir dir;
  const std::string path = dir.path + "/sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::string got;
  std::thread server([&] {
    // Bounded, so that a writer that never connects fails the test rather than hangs it.
    pollfd ready{.fd = listener, .events = POLLIN};
    if (::poll(&ready, 1, 10000) != 1) return;
    const int conn = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(conn);
  });
  const auto wrote = write_in_pieces(path, big(), 0644);
  // Joined before the next ASSERT, which could return past a joinable thread and so terminate the
  // program.
  server.join();
  ::close(listener);
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_EQ(got, big());
  EXPECT_TRUE(S_ISSOCK(stat_of(path).st_mode));
}

TEST(OutputFile, WritesInPlaceWhereTheDirectoryRefusesATemporary) {
  TempDir dir;
  const std::string locked = dir.path + "/locked";
  std::filesystem::create_directory(locked);
  const std::string path = locked + "/out.bin";
  const std::string fixed = locked + "/fixed.bin";
  // Longer than "new", so a missing truncation would leave a tail behind.
  put(path, "old contents, longer than the new", 0640);
  put(fixed, "kept");
  // Root passes permission checks; an immutable directory refuses it new entries too.
  const bool root = ::geteuid() == 0;
  if (root) {
    // Tried on the file first: if the attribute is not to be had, the test is skipped with nothing
    // to undo.
    if (!set_immutable(fixed, true)) GTEST_SKIP() << "no immutable attribute here";
    ASSERT_TRUE(set_immutable(locked, true));
  } else {
    ::chmod(fixed.c_str(), 0444);
    ::chmod(locked.c_str(), 0555);
  }
  const ino_t before = stat_of(path).st_ino;
  const auto wrote = write_in_pieces(path, "new", 0600);
  // Here both ways fail: the directory takes no temporary and the file itself refuses to be opened
  // for writing.
  const auto refused = write_output_file(fixed, "new", 0600);
  // Undone before the assertions, or an early return would leave entries that the directory's
  // cleanup could not remove.
  if (root) {
    set_immutable(locked, false);
    set_immutable(fixed, false);
  }
  ::chmod(locked.c_str(), 0755);
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_EQ(slurp(path), "new");
  // The same inode shows the file was rewritten, not replaced by a rename.
  EXPECT_EQ(stat_of(path).st_ino, before);
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0640u);
  // Neither the directory nor the file takes it: the file is left as it was.
  ASSERT_FALSE(refused);
  EXPECT_EQ(slurp(fixed), "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(locked), {}), 2);
}

TEST(OutputFile, RefusesWhatItCannotWrite) {
  TempDir dir;
  std::filesystem::create_directory(dir.path + "/sub");
  put(dir.path + "/sub/inside", "x");
  struct Case {
    std::string path;
    Code code;
    std::string text;
  };
  // The path in a missing directory gets through the link and stat steps, which accept ENOENT, and
  // fails when the temporary is opened there; the message still says "open" and the given path.
  const Case cases[] = {
      {"", Code::kInvalidArgument, "open: empty output path"},
      {dir.path + "/sub", Code::kInvalidArgument, "open " + dir.path + "/sub: is a directory"},
      {dir.path + "/missing/out", Code::kNotFound,
       "open " + dir.path + "/missing/out: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = write_output_file(c.path, "data", 0644);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"sub"});
  EXPECT_EQ(slurp(dir.path + "/sub/inside"), "x");
}

TEST(OutputFile, TakesTheLongestFileName) {
  TempDir dir;
  // 255 bytes is the longest name, and the temporary adds to it: cut to 200 it takes 1 + 200 + 5 =
  // 206 bytes before the random suffix, where the whole name would take 261.
  const std::string path = dir.path + "/" + std::string(255, 'n');
  const auto wrote = write_output_file(path, "data", 0644);
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_EQ(slurp(path), "data");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{std::string(255, 'n')});
}

TEST(NewFile, IsWrittenWholeWithTheModeLessTheMaskAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.path + "/new.yaml";
  const mode_t old = ::umask(027);
  const auto wrote = write_new_file(path, big(), 0666);
  ::umask(old);
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_EQ(slurp(path), big());
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0640u);
  // Two names share the inode between link() and the temporary's removal; a count of 1 shows the
  // second name is gone.
  EXPECT_EQ(stat_of(path).st_nlink, 1u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"new.yaml"});
}

// Whatever is at the path stays as it is: a file, a directory, a link, one that leads
// nowhere too, whose target is not made.
TEST(NewFile, NeverReplacesWhatIsThere) {
  TempDir dir;
  put(dir.path + "/file", "mine", 0600);
  std::filesystem::create_directory(dir.path + "/dir");
  ASSERT_EQ(::symlink("file", (dir.path + "/link").c_str()), 0);
  // link() does not follow a link at the new name, so even one that leads nowhere counts as taken.
  ASSERT_EQ(::symlink("nowhere", (dir.path + "/dangling").c_str()), 0);
  for (const std::string name : {"file", "dir", "link", "dangling"}) {
    SCOPED_TRACE(name);
    const auto r = write_new_file(dir.path + "/" + name, "theirs", 0644);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kAlreadyExists);
    EXPECT_EQ(r.error().text(), "create " + dir.path + "/" + name + ": file exists");
  }
  EXPECT_EQ(slurp(dir.path + "/file"), "mine");
  EXPECT_EQ(stat_of(dir.path + "/file").st_mode & 07777, 0600u);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dangling", "dir", "file", "link"}));
}

// Writers that race for one path: one wins and its bytes are there whole; every other
// one is told the file exists.
TEST(NewFile, OfWritersRacingForOnePathOneWins) {
  TempDir dir;
  const std::string path = dir.path + "/raced.yaml";
  constexpr int kWriters = 8;
  std::vector<std::string> data;
  // Each writer's data starts with its own number, so the bytes found at the end tell whose they
  // are.
  for (int i = 0; i < kWriters; ++i) data.push_back(std::to_string(i) + big());
  std::vector<Result<void>> results(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // `i` is copied because the loop moves on, and each thread touches only its own slot of
    // `results`, so no lock is needed.
    writers.emplace_back([&, i] { results[i] = write_new_file(path, data[i], 0644); });
  }
  for (std::thread& t : writers) t.join();
  int won = -1;
  for (int i = 0; i < kWriters; ++i) {
    if (results[i]) {
      EXPECT_EQ(won, -1) << "writers " << won << " and " << i << " both wrote";
      won = i;
    } else {
      EXPECT_EQ(results[i].error().code(), Code::kAlreadyExists) << results[i].error().text();
    }
  }
  ASSERT_NE(won, -1);
  EXPECT_EQ(slurp(path), data[won]);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"raced.yaml"});
}

TEST(NewFile, RefusesWhatItCannotWrite) {
  TempDir dir;
  const auto empty = write_new_file("", "x", 0644);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "create: empty output path");
  // The temporary is made beside the target, so a missing directory already fails there, and the
  // text says "create" rather than "open".
  const auto missing = write_new_file(dir.path + "/missing/out", "x", 0644);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  EXPECT_EQ(missing.error().text(),
            "create " + dir.path + "/missing/out: no such file or directory");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::fs
