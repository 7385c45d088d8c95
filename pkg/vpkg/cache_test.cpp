#include "pkg/vpkg/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/io/io.h"
#include "test/tempdir/tempdir.h"

namespace velmora::vpkg {
namespace {

using ::velmora::test::TempDir;

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> read_entry(PackageCache& cache, const std::string& id) {
  auto rc = cache.get(id);
  if (!rc) return std::unexpected(std::move(rc).error());
  auto got = io::read_all(**rc, 1 << 24);
  (void)(*rc)->close();
  return got;
}

// A stream that fails after `good` bytes, as a fetch cut short does.
class Failing final : public io::Reader {
 public:
  explicit Failing(std::string good) : in_(io::string_reader(std::move(good))) {}
  Result<std::size_t> read(std::span<char> buf) override {
    auto n = in_->read(buf);
    if (n && *n == 0) return fail(Code::kDataLoss, "connection reset");
    return n;
  }

 private:
  std::unique_ptr<io::Reader> in_;
};

TEST(FsPackageCache, StoresOneGzipMemberPerEntryAndReadsItBack) {
  TempDir dir;
  FsPackageCache cache(dir.path);
  const std::string stream = "---\napiVersion: meta.pkg.velmora.io/v1\nkind: Configuration\n";
  const mode_t old = ::umask(022);
  auto in = io::string_reader(stream);
  ASSERT_TRUE(cache.store("provider-x-4f9a1c2e7b3d", *in));
  ::umask(old);

  const std::string file = dir.path + "/provider-x-4f9a1c2e7b3d.gz";
  EXPECT_EQ(cache.path("provider-x-4f9a1c2e7b3d"), file);
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"provider-x-4f9a1c2e7b3d.gz"});
  const std::string bytes = file_bytes(file);
  ASSERT_GE(bytes.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
  EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 4) << "XFL of the fastest level";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "0666 less the mask";

  EXPECT_TRUE(cache.has("provider-x-4f9a1c2e7b3d"));
  EXPECT_EQ(*read_entry(cache, "provider-x-4f9a1c2e7b3d"), stream);

  auto empty = io::string_reader("");
  ASSERT_TRUE(cache.store("empty", *empty));
  EXPECT_EQ(*read_entry(cache, "empty"), "");

  auto again = io::string_reader("replaced");
  ASSERT_TRUE(cache.store("provider-x-4f9a1c2e7b3d", *again));
  EXPECT_EQ(*read_entry(cache, "provider-x-4f9a1c2e7b3d"), "replaced");

  ASSERT_TRUE(cache.remove("provider-x-4f9a1c2e7b3d"));
  EXPECT_FALSE(cache.has("provider-x-4f9a1c2e7b3d"));
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"empty.gz"});
}

TEST(FsPackageCache, MissingDamagedAndOddEntries) {
  TempDir dir;
  FsPackageCache cache(dir.path);

  EXPECT_FALSE(cache.has("never"));
  auto missing = cache.get("never");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  EXPECT_TRUE(cache.remove("never"));

  std::ofstream(dir.path + "/plain.gz") << "not gzip at all";
  auto plain = cache.get("plain");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "gzip: invalid header");

  auto whole = io::string_reader(std::string(20000, 'y'));
  ASSERT_TRUE(cache.store("cut", *whole));
  const std::string bytes = file_bytes(dir.path + "/cut.gz");
  std::ofstream(dir.path + "/cut.gz", std::ios::binary | std::ios::trunc)
      << bytes.substr(0, bytes.size() / 2);
  auto cut = read_entry(cache, "cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code(), Code::kDataLoss);

  std::filesystem::create_directory(dir.path + "/adir.gz");
  EXPECT_FALSE(cache.has("adir"));
  EXPECT_FALSE(cache.get("adir"));
}

TEST(FsPackageCache, AStreamThatFailsLeavesTheOldEntryAndNoPartialFile) {
  TempDir dir;
  FsPackageCache cache(dir.path);
  auto first = io::string_reader("first");
  ASSERT_TRUE(cache.store("p", *first));

  Failing broken(std::string(100000, 'b'));
  auto s = cache.store("p", broken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "connection reset");
  EXPECT_EQ(*read_entry(cache, "p"), "first");
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"p.gz"});

  Failing never(std::string(10, 'n'));
  ASSERT_FALSE(cache.store("q", never));
  EXPECT_FALSE(cache.has("q"));
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"p.gz"});
}

TEST(FsPackageCache, ADirectoryThatCannotBeWrittenFailsTheStore) {
  {
    TempDir dir;
    FsPackageCache cache(dir.path + "/gone");
    auto in = io::string_reader("x");
    auto s = cache.store("p", *in);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), Code::kNotFound);
  }
  if (::geteuid() != 0) {  // root writes into read-only directories
    TempDir dir;
    std::filesystem::permissions(
        dir.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    FsPackageCache cache(dir.path);
    auto in = io::string_reader("x");
    auto s = cache.store("p", *in);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), Code::kPermissionDenied);
  }
}

TEST(NopCache, KeepsNothing) {
  auto cache = new_nop_cache();
  Failing unread("never read");
  EXPECT_TRUE(cache->store("p", unread)) << "does not read the stream";
  EXPECT_FALSE(cache->has("p"));
  auto got = cache->get("p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "cannot get content from a NopCache");
  EXPECT_TRUE(cache->remove("p"));
}

}  // namespace
}  // namespace velmora::vpkg
