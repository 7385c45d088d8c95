/*
 * Exercises the disk cache on real files, and the cache that keeps nothing. Each disk test works
 * in its own TempDir, so it starts without entries and can compare the whole directory listing.
 * Beside storing and getting, the tests read and damage the files directly, because the gzip
 * format, the file mode and leftover files cannot be seen through the cache's own methods.
 * read_entry and kBound serve the usual round trip, and Failing supplies a stream that breaks off.
 */
#include "pkg/vpkg/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/io/io.h"
#include "platform/tar/gzip.h"
#include "test/tempdir/tempdir.h"

namespace velmora::vpkg {
namespace {

using ::velmora::test::TempDir;

// Reads the stored file past the cache, so a test sees the compressed bytes, header included.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted because directory_iterator promises no order. All names are listed, so a temporary file
// left behind makes a comparison fail.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The binding of the entries these tests store.
const EntryBinding kBound{.source = "r.io/org/p", .digest = "sha256:" + std::string(64, 'a')};

// A failure of get and a failure of the later read come back in the same way, so the caller cannot
// tell which step failed. The read is limited to 1 << 24 bytes, which is 16 MiB.
Result<std::string> read_entry(PackageCache& cache, const std::string& id,
                               const EntryBinding& binding = kBound) {
  auto rc = cache.get(id, binding);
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
    // A read of 0 bytes means the end of the inner stream. Turning it into an error lets the
    // consumer take all the good bytes first and then never see a normal end.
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
  // The mask is fixed so that the mode can be checked exactly: 0666 with the bits of 022 cleared
  // is 0644. It belongs to the whole process, so it is put back after the store.
  const mode_t old = ::umask(022);
  auto in = io::string_reader(stream);
  ASSERT_TRUE(cache.store("provider-x-4f9a1c2e7b3d", kBound, *in));
  ::umask(old);

  const std::string file = dir.path + "/provider-x-4f9a1c2e7b3d.gz";
  EXPECT_EQ(cache.path("provider-x-4f9a1c2e7b3d"), file);
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"provider-x-4f9a1c2e7b3d.gz"});
  const std::string bytes = file_bytes(file);
  ASSERT_GE(bytes.size(), 10u);
  // A gzip member begins with the bytes 0x1f 0x8b, and its XFL byte is at offset 8.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
  EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 4) << "XFL of the fastest level";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "0666 less the mask";

  EXPECT_TRUE(cache.has("provider-x-4f9a1c2e7b3d"));
  EXPECT_EQ(*read_entry(cache, "provider-x-4f9a1c2e7b3d"), stream);

  // An empty stream still makes an entry: reading it succeeds with no bytes, unlike an id that was
  // never stored.
  auto empty = io::string_reader("");
  ASSERT_TRUE(cache.store("empty", kBound, *empty));
  EXPECT_EQ(*read_entry(cache, "empty"), "");

  auto again = io::string_reader("replaced");
  ASSERT_TRUE(cache.store("provider-x-4f9a1c2e7b3d", kBound, *again));
  EXPECT_EQ(*read_entry(cache, "provider-x-4f9a1c2e7b3d"), "replaced");

  ASSERT_TRUE(cache.remove("provider-x-4f9a1c2e7b3d"));
  EXPECT_FALSE(cache.has("provider-x-4f9a1c2e7b3d"));
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"empty.gz"});
}

// One id may be shared by packages whose sources fold to one label and whose
// digests begin alike: an entry serves only the source and digest it was
// stored for, and stays a plain gzip of its bytes.
TEST(FsPackageCache, AnEntryServesOnlyWhatItWasStoredFor) {
  TempDir dir;
  FsPackageCache cache(dir.path);
  // The five digits and 59 more make the 64 hex digits of a SHA-256, so the digest below that
  // shares the prefix is just as well formed.
  const EntryBinding verified{.source = "r.io/c/x",
                              .digest = "sha256:abcde" + std::string(59, '1')};
  auto in = io::string_reader("the verified package");
  ASSERT_TRUE(cache.store("r-io-c-x-sha256-abcde", verified, *in));
  EXPECT_EQ(*read_entry(cache, "r-io-c-x-sha256-abcde", verified), "the verified package");

  struct Case {
    const char* name;
    EntryBinding asked;
    std::string want;
  };
  // Each case changes one half of the binding and keeps the other, which shows that both the
  // source and the digest are compared. The expected text names the stored binding first and the
  // one asked for second.
  const Case cases[] = {
      {"another digest of the same five digits",
       {.source = "r.io/c/x", .digest = "sha256:abcde" + std::string(59, '2')},
       "cache entry r-io-c-x-sha256-abcde holds r.io/c/x@" + verified.digest + ", not r.io/c/x@" +
           "sha256:abcde" + std::string(59, '2')},
      {"another source of the same label",
       {.source = "r.io/c-x", .digest = verified.digest},
       "cache entry r-io-c-x-sha256-abcde holds r.io/c/x@" + verified.digest + ", not r.io/c-x@" +
           verified.digest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cache.get("r-io-c-x-sha256-abcde", c.asked);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), Code::kNotFound);
    EXPECT_EQ(got.error().text(), c.want);
  }

  // The file is a gzip of the entry's bytes alone, which gzip reads as ever.
  const std::string file = dir.path + "/r-io-c-x-sha256-abcde.gz";
  // This reader is not asked for the extra field. The gzip format lets a reader skip it, so only
  // the content comes out.
  auto plain = tar::new_gzip_reader(*io::open_file(file));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*io::read_all(**plain, 1 << 20), "the verified package");

  // An entry written without a binding (by an older tool) serves nothing.
  {
    auto out = io::create_output_file(dir.path + "/unbound.gz", 0644);
    ASSERT_TRUE(out);
    auto gz = tar::new_gzip_writer(**out, tar::kBestSpeed);
    ASSERT_TRUE(gz->write("old bytes") && gz->close() && (*out)->close());
  }
  // has looks only at the file, so it is true for an entry that get refuses.
  EXPECT_TRUE(cache.has("unbound"));
  auto unbound = cache.get("unbound", verified);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().text(), "cache entry unbound is bound to no package");

  // Storing for the other package replaces the entry and its binding.
  const EntryBinding other{.source = "r.io/c-x", .digest = verified.digest};
  auto replaced = io::string_reader("the other package");
  ASSERT_TRUE(cache.store("r-io-c-x-sha256-abcde", other, *replaced));
  EXPECT_EQ(*read_entry(cache, "r-io-c-x-sha256-abcde", other), "the other package");
  // An id holds one entry at a time, so the first package is now a miss under the same id.
  EXPECT_FALSE(cache.get("r-io-c-x-sha256-abcde", verified));
}

TEST(FsPackageCache, MissingDamagedAndOddEntries) {
  TempDir dir;
  FsPackageCache cache(dir.path);

  EXPECT_FALSE(cache.has("never"));
  auto missing = cache.get("never", kBound);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  EXPECT_TRUE(cache.remove("never"));

  // This fails at the gzip header inside get, before there is a binding to compare.
  std::ofstream(dir.path + "/plain.gz") << "not gzip at all";
  auto plain = cache.get("plain", kBound);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "gzip: invalid header");

  auto whole = io::string_reader(std::string(20000, 'y'));
  ASSERT_TRUE(cache.store("cut", kBound, *whole));
  const std::string bytes = file_bytes(dir.path + "/cut.gz");
  // Only the first half of the file is kept. The test goes through read_entry, so it holds whether
  // the cut is met while opening or while reading.
  std::ofstream(dir.path + "/cut.gz", std::ios::binary | std::ios::trunc)
      << bytes.substr(0, bytes.size() / 2);
  auto cut = read_entry(cache, "cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code(), Code::kDataLoss);

  // The directory has the exact name of an entry file, so has must look at the file type and not
  // just at whether stat succeeds.
  std::filesystem::create_directory(dir.path + "/adir.gz");
  EXPECT_FALSE(cache.has("adir"));
  EXPECT_FALSE(cache.get("adir", kBound));
}

TEST(FsPackageCache, AStreamThatFailsLeavesTheOldEntryAndNoPartialFile) {
  TempDir dir;
  FsPackageCache cache(dir.path);
  auto first = io::string_reader("first");
  ASSERT_TRUE(cache.store("p", kBound, *first));

  // The good bytes go through the compressor before the error comes, so the store fails with its
  // output file already open. The old entry must survive this, since it is replaced only when that
  // file is closed.
  Failing broken(std::string(100000, 'b'));
  auto s = cache.store("p", kBound, broken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "connection reset");
  EXPECT_EQ(*read_entry(cache, "p"), "first");
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"p.gz"});

  // The same failure for an id without an older entry must leave nothing under that id.
  Failing never(std::string(10, 'n'));
  ASSERT_FALSE(cache.store("q", kBound, never));
  EXPECT_FALSE(cache.has("q"));
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"p.gz"});
}

TEST(FsPackageCache, ADirectoryThatCannotBeWrittenFailsTheStore) {
  {
    TempDir dir;
    // The cache does not create its directory, so storing into a missing one fails with kNotFound.
    FsPackageCache cache(dir.path + "/gone");
    auto in = io::string_reader("x");
    auto s = cache.store("p", kBound, *in);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), Code::kNotFound);
  }
  if (::geteuid() != 0) {  // root writes into read-only directories
    TempDir dir;
    // Read and execute without write: the directory can be listed and entered, but no file can be
    // created in it.
    std::filesystem::permissions(
        dir.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    FsPackageCache cache(dir.path);
    auto in = io::string_reader("x");
    auto s = cache.store("p", kBound, *in);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), Code::kPermissionDenied);
  }
}

TEST(NopCache, KeepsNothing) {
  auto cache = new_nop_cache();
  // A store that read this stream to its end would meet the error, so its success shows that the
  // stream was left alone.
  Failing unread("never read");
  EXPECT_TRUE(cache->store("p", kBound, unread)) << "does not read the stream";
  EXPECT_FALSE(cache->has("p"));
  auto got = cache->get("p", kBound);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "cannot get content from a NopCache");
  EXPECT_TRUE(cache->remove("p"));
}

}  // namespace
}  // namespace velmora::vpkg
