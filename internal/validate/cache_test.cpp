/*
 * Tests the schema cache by storing, looking up, loading and flushing entries and then looking at
 * what lies on disk. The Cached fixture works on the operating system's filesystem under a
 * temporary directory, because load() reads its files from there and some cases need links and
 * FIFOs. A memory filesystem serves where writes have to fail or where the cache directory is "/"
 * or "/home". Expected paths and many error texts are compared literally, so a change of wording
 * or layout in the cache shows up here.
 */
#include "internal/validate/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/json/encode.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::validate {
namespace {

namespace sfs = std::filesystem;
using test::TempDir;

// The two documents differ in metadata.name, by which names() tells loaded objects apart. Both end
// in a newline, so the expected package.yaml is each text followed by the separator.
const std::string kCrdA = "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
                          "metadata:\n  name: as.example.org\n";
const std::string kCrdB = "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
                          "metadata:\n  name: bs.example.org\n";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names(const std::vector<kube::Unstructured>& objects) {
  std::vector<std::string> out;
  for (const auto& o : objects) out.push_back(o.get_name());
  return out;
}

// A memory filesystem whose writes can be made to fail.
class FaultyFileSystem final : public fs::FileSystem {
 public:
  // Affects the two write methods alone. Directories can still be made, renamed and removed, so
  // store() gets as far as its first file and can clean up after the failure.
  bool fail_writes = false;
  Result<std::string> read_file(const std::string& p) const override { return mem_->read_file(p); }
  Result<void> mkdir_all(const std::string& p, unsigned perm) override {
    return mem_->mkdir_all(p, perm);
  }
  Result<void> write_file_atomic(const std::string& p, std::string_view data,
                                 unsigned perm) override {
    if (fail_writes) return fail(Code::kUnavailable, "write " + p + ": no space left on device");
    return mem_->write_file_atomic(p, data, perm);
  }
  Result<void> write_file(const std::string& p, std::string_view data, unsigned perm) override {
    if (fail_writes) return fail(Code::kUnavailable, "write " + p + ": no space left on device");
    return mem_->write_file(p, data, perm);
  }
  Result<fs::FileInfo> lstat(const std::string& p) const override { return mem_->lstat(p); }
  Result<fs::FileInfo> stat(const std::string& p) const override { return mem_->stat(p); }
  Result<std::vector<std::string>> read_dir(const std::string& p) const override {
    return mem_->read_dir(p);
  }
  Result<unsigned> permissions(const std::string& p) const override {
    return mem_->permissions(p);
  }
  Result<void> remove_all(const std::string& p) override { return mem_->remove_all(p); }
  Result<void> rename(const std::string& a, const std::string& b) override {
    return mem_->rename(a, b);
  }

 private:
  std::unique_ptr<fs::FileSystem> mem_ = fs::new_memory_filesystem();
};

TEST(CachePath, EveryColonBecomesAnAtAndNothingLeavesTheCache) {
  const std::string digest = "sha256:" + std::string(64, 'e');
  struct Case {
    std::string image, want;
  };
  // The first case turns both the port's and the tag's colon into "@". The digest case ends up
  // with two as well, one from the reference itself and one from the colon after "sha256".
  const Case cases[] = {
      {"r.io:5000/org/name:v1.2.0", "/c/r.io@5000/org/name@v1.2.0"},
      {"r.io/org/name:v1", "/c/r.io/org/name@v1"},
      {"r.io/org/name@" + digest, "/c/r.io/org/name@sha256@" + std::string(64, 'e')},
      {"org/name:>=v1.0.0", "/c/org/name@>=v1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    auto got = get_cache_path("/c/", c.image);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // These references climb with "..", start with a slash or have an empty part; they have to be
  // refused as invalid, not cleaned into some path.
  for (std::string_view bad : {"../x:v1", "r.io/../../etc/x:v1", "r.io//x:v1", "/etc/x:v1"}) {
    SCOPED_TRACE(bad);
    auto got = get_cache_path("/c", bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
  }
}

// Members are initialised in declaration order: cache_ comes last because it borrows *os_ and
// takes its paths from tmp_ and home_. dir() itself is not created here, so a test starts without
// a cache. The home directory is a separate one, so that flush() does not refuse the cache for
// holding it.
class Cached : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.path + "/cache"; }
  std::unique_ptr<fs::FileSystem> os_ = fs::new_os_filesystem();
  TempDir tmp_{"velmora-vcache"};
  TempDir home_{"velmora-vhome"};
  LocalCache cache_{*os_, dir(), home_.path};
};

TEST_F(Cached, InitMakesTheDirectoryOnceAndLeavesAnExistingOne) {
  ASSERT_TRUE(cache_.init());
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // umask() gives the old mask only in exchange for a new one, so the old value is put back at
  // once. With a mask of 022 the expected mode is 0755.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
  std::ofstream(dir() + "/keep") << "x";
  ASSERT_TRUE(cache_.init());
  EXPECT_EQ(slurp(dir() + "/keep"), "x");
}

TEST_F(Cached, StoredEntriesExistLoadAndAreReplacedWhole) {
  const std::string image = "r.io:5000/org/name:v1.2.0";
  auto before = cache_.exists(image);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(*before, dir() + "/r.io@5000/org/name@v1.2.0");

  // The second document lacks its last newline, as a CRD file read whole may.
  ASSERT_TRUE(cache_.store({kCrdA, kCrdB.substr(0, kCrdB.size() - 1)}, image));
  EXPECT_EQ(*cache_.exists(image), "");
  // kCrdB appears here with its newline, since store() has put back the one cut off above.
  EXPECT_EQ(slurp(dir() + "/r.io@5000/org/name@v1.2.0/package.yaml"), kCrdA + "---\n" + kCrdB + "---\n");
  auto loaded = cache_.load(image);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(names(*loaded), (std::vector<std::string>{"as.example.org", "bs.example.org"}));

  // Storing again replaces the entry and leaves no temporaries beside it.
  ASSERT_TRUE(cache_.store({kCrdB}, image));
  EXPECT_EQ(names(*cache_.load(image)), std::vector<std::string>{"bs.example.org"});
  std::vector<std::string> beside;
  for (const auto& e : sfs::directory_iterator(dir() + "/r.io@5000/org")) {
    beside.push_back(e.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"name@v1.2.0"});
  EXPECT_EQ(sfs::directory_iterator(dir() + "/r.io@5000/org/name@v1.2.0")->path().filename(),
            "package.yaml");
}

TEST(LocalCacheStore, AFailedWriteLeavesNoEntryBehind) {
  FaultyFileSystem fs;
  LocalCache cache(fs, "/cache", "/home/u");
  ASSERT_TRUE(cache.init());
  const std::string image = "r.io/org/name:v1";
  ASSERT_TRUE(cache.store({kCrdA}, image));
  fs.fail_writes = true;
  // The older entry is in place, but the write fails in the temporary directory, before any rename
  // touches that entry.
  auto again = cache.store({kCrdB}, image);
  ASSERT_FALSE(again);
  const std::string text = again.error().text();
  // The random digits between "-new-" and the file name are not predictable, so the text is
  // compared from both ends.
  EXPECT_TRUE(text.starts_with("cannot write to file: write /cache/r.io/org/.name@v1-new-")) << text;
  EXPECT_TRUE(text.ends_with("/package.yaml: no space left on device")) << text;
  // The older entry stays whole, and a new one that failed never appears.
  EXPECT_EQ(*fs.read_file("/cache/r.io/org/name@v1/package.yaml"), kCrdA + "---\n");
  EXPECT_EQ(*fs.read_dir("/cache/r.io/org"), std::vector<std::string>{"name@v1"});
  auto fresh = cache.store({kCrdB}, "r.io/org/other:v1");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(*cache.exists("r.io/org/other:v1"), "/cache/r.io/org/other@v1");
  EXPECT_EQ(*fs.read_dir("/cache/r.io/org"), std::vector<std::string>{"name@v1"});
}

TEST_F(Cached, RangedConstraintsPickTheHighestCachedVersion) {
  for (std::string v : {"v1.0.0", "v1.2.0", "v2.0.0"}) {
    ASSERT_TRUE(cache_.store({"kind: K\nmetadata:\n  name: " + v + "\n"}, "r.io/org/name:" + v));
  }
  // Were names matched by prefix, v1.9.0 of "name-extra" would beat v1.2.0 of "name".
  ASSERT_TRUE(cache_.store({"kind: K\nmetadata:\n  name: extra\n"}, "r.io/org/name-extra:v1.9.0"));
  // A digest entry of the same name is no version and no candidate.
  ASSERT_TRUE(cache_.store({"kind: K\nmetadata:\n  name: digest\n"},
                           "r.io/org/name@sha256:" + std::string(64, 'a')));

  // v1.0.0 and v1.2.0 lie in the range and v2.0.0 is shut out by "<v2.0.0", so v1.2.0 is the
  // highest.
  const std::string ranged = "r.io/org/name:>=v1.0.0, <v2.0.0";
  auto found = cache_.find_latest_cached_version_for_constraint(ranged);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, dir() + "/r.io/org/name@v1.2.0");
  EXPECT_EQ(*cache_.exists(ranged), "");
  EXPECT_EQ(names(*cache_.load(ranged)), std::vector<std::string>{"v1.2.0"});

  // Nothing satisfies: the entry path holds the constraint, and loading gives nothing.
  const std::string none = "r.io/org/name:>=v3.0.0";
  EXPECT_EQ(*cache_.exists(none), dir() + "/r.io/org/name@>=v3.0.0");
  auto empty = cache_.load(none);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  // Nor does a repository never cached.
  EXPECT_EQ(*cache_.exists("r.io/other/name:^1.0"), dir() + "/r.io/other/name@^1.0");
  EXPECT_TRUE(cache_.load("r.io/other/name:^1.0")->empty());
}

TEST_F(Cached, MetadataIsKeptBesideTheSchemasAndNotLoadedAsOne) {
  const std::string meta = "apiVersion: meta.pkg.velmora.io/v1\nkind: Configuration\nmetadata:\n  name: c\n";
  ASSERT_TRUE(cache_.store({kCrdA}, "r.io/org/conf:v1.1.0", meta));
  ASSERT_TRUE(cache_.store({kCrdB}, "r.io/org/plain:v1"));
  // The metadata object is named "c" and would appear in this list if the loader read that file.
  EXPECT_EQ(names(*cache_.load("r.io/org/conf:v1.1.0")), std::vector<std::string>{"as.example.org"});
  struct Case {
    std::string image;
    std::optional<std::string> want;
  };
  // "^1.0" resolves to v1.1.0 and finds its metadata. "^2.0" matches no version, v9 names an entry
  // that does not exist, and "plain" was stored without metadata; these three give nothing instead
  // of an error.
  const Case cases[] = {
      {"r.io/org/conf:v1.1.0", meta},
      {"r.io/org/conf:^1.0", meta},
      {"r.io/org/conf:^2.0", std::nullopt},
      {"r.io/org/conf:v9", std::nullopt},
      {"r.io/org/plain:v1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    auto got = cache_.load_meta(c.image);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // Both files belong to the cache.
  ASSERT_TRUE(cache_.flush());
}

TEST_F(Cached, ADirectoryNamedLikeTheImageWithoutATagFailsARangedLookup) {
  ASSERT_TRUE(cache_.store({"kind: K\n"}, "r.io/org/name:v1.0.0"));
  // The untagged directory is made by hand. v1.0.0 satisfies "^1.0", yet the lookup fails, because
  // the search stops at such a directory before it chooses a version.
  sfs::create_directories(dir() + "/r.io/org/name");
  auto exists = cache_.exists("r.io/org/name:^1.0");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().text(),
            "failed to scan cache for constraint: the cache entry 'name' does not contain a tag");
  auto load = cache_.load("r.io/org/name:^1.0");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().text(),
            "failed to scan cache for entries that matches image r.io/org/name with the "
            "constraint ^1.0: the cache entry 'name' does not contain a tag");
  // "latest" fails as a constraint before the directory is listed, so the untagged directory does
  // not come into it.
  auto bad = cache_.find_latest_cached_version_for_constraint("r.io/org/name:latest");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "latest is not a valid constraint");
}

TEST_F(Cached, LoadingAnEntryThatIsNotThereSaysWhere) {
  // A concrete tag is not searched for, so the absent entry surfaces as an error from the loader,
  // not as the empty list an unmatched range gives.
  auto got = cache_.load("r.io/org/name:v9");
  ASSERT_FALSE(got);
  const std::string entry = dir() + "/r.io/org/name@v9";
  EXPECT_EQ(got.error().text(), "cannot create loader from " + entry +
                                    ": cannot stat input source: stat " + entry +
                                    ": no such file or directory");
  // With the directory in place the loader can be made, and the failure moves on to reading
  // package.yaml.
  sfs::create_directories(entry);
  std::ofstream(entry + "/package.yaml") << "metadata: {}\n";
  auto broken = cache_.load("r.io/org/name:v9");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("cannot load schemas from " + entry +
                                                ": cannot parse YAML manifest"))
      << broken.error().text();
}

TEST_F(Cached, FlushRemovesACacheAndNothingElse) {
  ASSERT_TRUE(cache_.store({kCrdA}, "127.0.0.1:5000/org/a:v1"));
  ASSERT_TRUE(cache_.store({kCrdA}, "r.io/b:v2"));
  // A temporary an interrupted store left behind is part of the cache too.
  sfs::create_directories(dir() + "/r.io/.c@v1-new-0123");
  std::ofstream(dir() + "/r.io/.c@v1-new-0123/package.yaml") << kCrdA;
  ASSERT_TRUE(cache_.flush());
  EXPECT_FALSE(sfs::exists(dir()));
  EXPECT_TRUE(cache_.flush());  // nothing there: no error

  // plant adds something foreign to a valid cache, and what is its path below the cache directory
  // followed by the reason for the refusal.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string what;
  };
  // "photos/package.yaml" has an allowed name but lies in a directory without "@". The link and
  // the FIFO lie in an entry under names that pass is_entry_file(), so their type alone gets them
  // refused.
  const Case cases[] = {
      {"a file beside the entries", [](const std::string& d) { std::ofstream(d + "/notes.txt") << "mine"; },
       "notes.txt is no cached schema file"},
      {"a file in a directory without @",
       [](const std::string& d) {
         sfs::create_directories(d + "/photos");
         std::ofstream(d + "/photos/package.yaml") << "x";
       },
       "photos/package.yaml is no cached schema file"},
      {"another file in an entry",
       [](const std::string& d) { std::ofstream(d + "/r.io/b@v2/thesis.tex") << "x"; },
       "r.io/b@v2/thesis.tex is no cached schema file"},
      {"a link",
       [&](const std::string& d) {
         sfs::create_symlink(home_.path, d + "/r.io/b@v2/package.yaml.link");
       },
       "r.io/b@v2/package.yaml.link is no cached schema file"},
      {"a FIFO",
       [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/r.io/b@v2/metadata").c_str(), 0600), 0); },
       "r.io/b@v2/metadata is no cached schema file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refused flush of the previous case leaves its cache behind, so it is cleared by other
    // means.
    sfs::remove_all(dir());
    ASSERT_TRUE(cache_.store({kCrdA}, "r.io/b:v2"));
    c.plant(dir());
    auto got = cache_.flush();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), Code::kFailedPrecondition);
    EXPECT_EQ(got.error().text(), "refusing to remove " + dir() + ": " + dir() + "/" + c.what);
    // The entry still being there shows that the refusal came before any removal.
    EXPECT_TRUE(sfs::exists(dir() + "/r.io/b@v2/package.yaml"));
  }
}

TEST_F(Cached, FlushOfALinkRemovesTheLinkOnly) {
  const std::string target = tmp_.path + "/real";
  sfs::create_directories(target);
  // This file would make flush() refuse a real directory; the flush succeeds because the contents
  // behind a link are not checked.
  std::ofstream(target + "/notes.txt") << "mine";
  sfs::create_symlink(target, dir());
  ASSERT_TRUE(cache_.flush());
  EXPECT_FALSE(sfs::is_symlink(dir()));
  EXPECT_EQ(slurp(target + "/notes.txt"), "mine");
}

TEST(LocalCacheFlush, RefusesTheRootTheHomeAndItsAncestorsAndFiles) {
  struct Case {
    std::string dir, want;
  };
  // The message quotes the directory as given, while the comparison uses its cleaned form, so
  // "/home/u/" and "/home/u/../u" both count as "/home/u". The file "/home/u/.profile" passes the
  // check of the location and is refused for being no directory.
  const Case cases[] = {
      {"/", "refusing to remove /: it is the root directory"},
      {"/home/u", "refusing to remove /home/u: it holds the home directory"},
      {"/home/u/", "refusing to remove /home/u/: it holds the home directory"},
      {"/home", "refusing to remove /home: it holds the home directory"},
      {"/home/u/../u", "refusing to remove /home/u/../u: it holds the home directory"},
      {"/home/u/.profile", "refusing to remove /home/u/.profile: it is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto mem = fs::new_memory_filesystem();
    ASSERT_TRUE(mem->mkdir_all("/home/u/.velmora/cache", 0755));
    ASSERT_TRUE(mem->write_file_atomic("/home/u/.profile", "x", 0644));
    LocalCache cache(*mem, c.dir, "/home/u");
    auto got = cache.flush();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(*mem->read_file("/home/u/.profile"), "x");
  }
  // The cache under the home directory goes.
  auto mem = fs::new_memory_filesystem();
  ASSERT_TRUE(mem->mkdir_all("/home/u/.velmora/cache/r.io/x@v1", 0755));
  ASSERT_TRUE(mem->write_file_atomic("/home/u/.velmora/cache/r.io/x@v1/package.yaml", "x", 0644));
  LocalCache cache(*mem, "/home/u/.velmora/cache", "/home/u");
  ASSERT_TRUE(cache.flush());
  // The cache directory goes and its parent stays, now empty.
  EXPECT_EQ(*mem->read_dir("/home/u/.velmora"), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::internal::validate
