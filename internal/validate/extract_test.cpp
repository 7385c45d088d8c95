/*
 * Tests the extraction against layers built in memory. files_layer packs small files with given
 * content, while plain_layer and gzip_layer stream a GeneratedTar, which makes up its bytes during
 * the read and so can pass the size limits cheaply. The Extraction fixture unpacks into a
 * subdirectory of its temporary directory, so that a file escaping by one level would be seen. The
 * PackageCrds fixture points TMPDIR at a directory of its own, so that a scratch directory left
 * behind would show up there.
 */
#include "internal/validate/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/fs/filesystem.h"
#include "platform/oci/digest.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/layer.h"
#include "platform/oci/media_type.h"
#include "platform/tar/tar.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::validate {
namespace {

namespace sfs = std::filesystem;
using oci::fixtures::Files;
using test::TempDir;

// One entry of a tar made as it is read, its content `size` copies of `fill`.
struct Entry {
  std::string name;
  // Counts for regular entries only; for other types the header says zero and no content follows.
  std::uint64_t size = 0;
  char type = tar::kTypeRegular;
  char fill = 'a';
  std::string linkname = {};
};

// A tar archive produced while it is read, so that entries of hundreds of
// megabytes cost no memory.
class GeneratedTar final : public io::Reader {
 public:
  explicit GeneratedTar(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  // Serves one source per call, in a fixed order: the bytes waiting in `pending_`, then the fill
  // of the current entry, and when both are used up it prepares the next header and loops. An
  // entry of 600 bytes comes out as a 512-byte header, 600 fill bytes and 424 zeros, the zeros
  // being sent together with the next header or the trailer.
  Result<std::size_t> read(std::span<char> buf) override {
    while (true) {
      if (at_ < pending_.size()) {
        const std::size_t n = std::min(buf.size(), pending_.size() - at_);
        std::memcpy(buf.data(), pending_.data() + at_, n);
        at_ += n;
        return n;
      }
      // Reached only when `pending_` is used up, which puts the header ahead of its content.
      if (left_ > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf.size()));
        std::memset(buf.data(), fill_, n);
        left_ -= n;
        return n;
      }
      // One past the last entry means that the trailer has gone out too, so this is the end of the
      // stream.
      if (next_ > entries_.size()) return 0;
      pending_.clear();
      at_ = 0;
      // The padding owed by the previous entry has to precede whatever comes next, be it a header
      // or the trailer.
      if (pad_ > 0) pending_.assign(pad_, '\0');
      pad_ = 0;
      // After the last entry come the two zero blocks that end a tar archive. Stepping `next_`
      // once more makes the following round report the end.
      if (next_ == entries_.size()) {
        pending_.append(2 * tar::kBlockSize, '\0');
        ++next_;
        continue;
      }
      const Entry& e = entries_[next_++];
      const bool has_data = e.type == tar::kTypeRegular;
      auto block = tar::ustar_header({.name = e.name,
                                      .mode = 0644,
                                      .size = has_data ? static_cast<std::int64_t>(e.size) : 0,
                                      .type = e.type,
                                      .linkname = e.linkname});
      if (!block) return std::unexpected(std::move(block).error());
      pending_.append(block->data(), block->size());
      left_ = has_data ? e.size : 0;
      fill_ = e.fill;
      // Fills the content up to a whole block. The outer remainder handles sizes that already fit:
      // 1024 gives 512 - 0 = 512, and 512 % 512 = 0, where the inner term alone would add a block
      // too many.
      pad_ = static_cast<std::size_t>((tar::kBlockSize - left_ % tar::kBlockSize) % tar::kBlockSize);
    }
  }

 private:
  std::vector<Entry> entries_;
  // Index of the entry to start next; equal to the number of entries while the trailer is due, and
  // one more once it is queued.
  std::size_t next_ = 0;
  std::string pending_;
  std::size_t at_ = 0;
  std::uint64_t left_ = 0;
  // Zero bytes owed after the current content; they are queued when the next header or the trailer
  // is built.
  std::size_t pad_ = 0;
  char fill_ = 'a';
};

// A layer whose blob is the generated tar itself.
oci::LayerPtr plain_layer(std::vector<Entry> entries) {
  // The opener holds its own copy of the entries and builds a new GeneratedTar on each call, so a
  // layer opened twice starts from the beginning both times.
  return oci::compressed_layer(
      [entries]() -> Result<std::unique_ptr<io::Reader>> {
        return std::make_unique<GeneratedTar>(entries);
      },
      std::string(oci::media_type::kOciUncompressedLayer), std::nullopt,
      std::pair{oci::sha256("unused"), std::int64_t(1)});
}

// A gzip layer of the generated tar, compressed as it is read.
oci::LayerPtr gzip_layer(std::vector<Entry> entries) {
  return oci::uncompressed_layer([entries]() -> Result<std::unique_ptr<io::Reader>> {
    return std::make_unique<GeneratedTar>(entries);
  });
}

oci::LayerPtr files_layer(const Files& files) {
  return oci::uncompressed_layer(oci::fixtures::tar_opener(files));
}

// Ends in a newline, as the CRD texts below do, because the tests compare extracted documents byte
// for byte.
const std::string kMeta =
    "apiVersion: meta.pkg.velmora.io/v1\nkind: Configuration\nmetadata:\n  name: c\n";
const std::string kLayerCrdA =
    "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
    "  name: as.example.org\n";
const std::string kLayerCrdB =
    "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
    "  name: bs.example.org\n";

TEST(PackageContent, TheMetadataComesFirstAndTheObjectsAfter) {
  struct Case {
    std::string name;
    Files files;
    std::string meta;
    std::vector<std::string> objects;
  };
  // The first two streams end in a separator with nothing behind it, and the expected objects show
  // that this must not add an empty document.
  const Case cases[] = {
      {"two CRDs", {{"package.yaml", "---\n" + kMeta + "---\n" + kLayerCrdA + "---\n" + kLayerCrdB + "---\n"}},
       kMeta, {kLayerCrdA, kLayerCrdB}},
      {"metadata only", {{"package.yaml", "---\n" + kMeta + "---\n"}}, kMeta, {}},
      // A stream that does not open with a separator keeps its metadata whole.
      {"no leading separator", {{"package.yaml", kMeta + "---\n" + kLayerCrdA}}, kMeta, {kLayerCrdA}},
      {"a dot-slash name and other files beside",
       {{"README", "hello\n"}, {"./package.yaml", "---\n" + kMeta + "---\n" + kLayerCrdA}}, kMeta,
       {kLayerCrdA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extract_package_content(*files_layer(c.files));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->meta, c.meta);
    EXPECT_EQ(got->objects, c.objects);
  }
}

TEST(PackageContent, RefusesWhatHoldsNoPackageOrTooMuch) {
  struct Case {
    std::string name;
    oci::LayerPtr layer;
    std::string want;
  };
  // The endless layer is refused at 200 MiB for package.yaml plus 1 MiB of slack: 209715200 +
  // 1048576 = 210763776 bytes. Its 300 MiB entry is never wanted, so the limit has to count
  // skipped bytes to catch it.
  const Case cases[] = {
      {"no package.yaml", files_layer({{"other.yaml", kMeta}}),
       "cannot read from layer: no package.yaml in the base layer"},
      {"package.yaml in a directory", files_layer({{"sub/package.yaml", kMeta}}),
       "cannot read from layer: no package.yaml in the base layer"},
      {"an empty package.yaml", files_layer({{"package.yaml", "---\n---\n"}}),
       "cannot read from layer: package.yaml holds no documents"},
      {"an endless layer after package.yaml",
       plain_layer({{"package.yaml", 40, tar::kTypeRegular, '#'}, {"bomb", 300ull << 20}}),
       "cannot read from layer: layer content is larger than 210763776 bytes"},
      {"no tar", oci::compressed_layer(io::view_opener("this is no gzip"),
                                       std::string(oci::media_type::kOciLayer)),
       "cannot get uncompressed layer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extract_package_content(*c.layer);
    ASSERT_FALSE(got);
    // Compared as a prefix, because the gzip case goes on with the decompressor's own message.
    EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text() << " / " << c.want;
  }
  // One byte over the limit. The size in the header is enough to refuse it, before any content is
  // read.
  auto oversized = extract_package_content(*plain_layer({{"package.yaml", (200ull << 20) + 1}}));
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().code(), Code::kFailedPrecondition);
  EXPECT_EQ(oversized.error().text(),
            "cannot read from layer: package.yaml is larger than 209715200 bytes");
  // A layer that ends inside package.yaml is cut short, not taken for a shorter stream.
  std::string whole = oci::fixtures::tar_of({{"package.yaml", "---\n" + kMeta + "---\n" + kLayerCrdA}});
  // Keeps the 512-byte header and ten bytes of content. The header still promises the full size,
  // so reading the entry runs out of data.
  whole.resize(tar::kBlockSize + 10);
  auto cut = extract_package_content(*oci::compressed_layer(
      [whole]() -> Result<std::unique_ptr<io::Reader>> { return io::string_reader(whole); },
      std::string(oci::media_type::kOciUncompressedLayer), std::nullopt,
      std::pair{oci::sha256("unused"), std::int64_t(1)}));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "cannot read from layer: unexpected EOF");
}

class Extraction : public ::testing::Test {
 protected:
  void SetUp() override {
    // A level below the temporary directory, so that "../escape" would land where files() looks.
    dir_ = tmp_.path + "/x";
    sfs::create_directories(dir_);
  }
  // The regular files below the extraction directory with their sizes.
  std::vector<std::pair<std::string, std::uintmax_t>> files() const {
    std::vector<std::pair<std::string, std::uintmax_t>> out;
    // Starts at the temporary directory, not at `dir_`, so expected names begin with "x/" and a
    // file written beside "x" would be listed as well.
    for (const auto& e : sfs::recursive_directory_iterator(tmp_.path)) {
      if (e.is_regular_file()) {
        out.emplace_back(e.path().string().substr(tmp_.path.size() + 1), e.file_size());
      }
    }
    // Directory iteration has no set order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir tmp_{"velmora-extract"};
  std::string dir_;
  // Starts with the default limits and keeps its totals over the calls of one test.
  ExtractBudget budget_;
};

TEST_F(Extraction, NoEntryLeavesTheDirectory) {
  struct Case {
    std::string name;
    std::string want;  // the refused path below the scratch directory
  };
  // With the extraction directory at T/x, the first two names clean to T/escape. The third climbs
  // three levels from T/x/crds and ends beside T, hence its "../escape".
  const Case cases[] = {{"../escape", "escape"}, {"a/../../escape", "escape"},
                        {"crds/../../../escape", "../escape"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The good entry comes first, so the test also shows that a refusal leaves earlier files in
    // place.
    auto got = extract_layer(*plain_layer({{"crds/ok.yaml", 3}, {c.name, 5}}), dir_, budget_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "invalid file path: " + fs::clean(tmp_.path + "/" + c.want));
    EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
  }
  // Only what came before the refused entry was written, all inside.
  EXPECT_EQ(files(), (std::vector<std::pair<std::string, std::uintmax_t>>{{"x/crds/ok.yaml", 3}}));
}

TEST_F(Extraction, AbsoluteNamesLandInsideAndLinksAreNeverMade) {
  // "link" points out of the extraction directory and "link/through.txt" follows it. Were the link
  // made, the file could not end up in a plain directory x/link, as expected below.
  auto got = extract_layer(
      *plain_layer({{"/abs/file.txt", 4},
                    {"link", 0, tar::kTypeSymlink, 'a', tmp_.path},
                    {"link/through.txt", 6},
                    {"hard", 0, tar::kTypeHardLink, 'a', "abs/file.txt"},
                    {"fifo", 0, '6'},
                    {"./", 0, tar::kTypeDirectory},
                    {"empty-dir", 0, tar::kTypeDirectory}}),
      dir_, budget_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(files(), (std::vector<std::pair<std::string, std::uintmax_t>>{
                         {"x/abs/file.txt", 4}, {"x/link/through.txt", 6}}));
  EXPECT_FALSE(sfs::is_symlink(dir_ + "/link"));
  EXPECT_FALSE(sfs::exists(dir_ + "/hard"));
  EXPECT_FALSE(sfs::exists(dir_ + "/fifo"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/empty-dir").c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The process's umask takes bits off the requested mode: under 022, 0750 stays 0750 and the
  // file's 0666 becomes 0644.
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);
  ASSERT_EQ(::stat((dir_ + "/abs/file.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Extraction, LongFilesAreCutAndTheEntriesAfterThemStillCome) {
  // The 300 MiB file is cut to 209715200 bytes. The tar reader must step over the other 100 MiB to
  // find the header of after.yaml, so a short file there would point to a lost position.
  auto got = extract_layer(*plain_layer({{"crds/big.yaml", 300ull << 20}, {"crds/after.yaml", 7}}),
                           dir_, budget_, is_crd_file);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(files(), (std::vector<std::pair<std::string, std::uintmax_t>>{
                         {"x/crds/after.yaml", 7}, {"x/crds/big.yaml", 209715200}}));
}

TEST_F(Extraction, TheBudgetBoundsWhatIsWrittenAndWhatIsInflated) {
  // The first file brings the total to 600, the second to 1200, which passes 1000. Neither is too
  // large alone, so the error naming b.yaml shows that the total spans files.
  budget_.limits.written = 1000;
  auto written = extract_layer(*plain_layer({{"crds/a.yaml", 600}, {"crds/b.yaml", 600}}), dir_,
                               budget_, is_crd_file);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), Code::kFailedPrecondition);
  EXPECT_EQ(written.error().text(), "cannot decompress file: " + dir_ +
                                        "/crds/b.yaml: extracted files are larger than 1000 bytes");

  // A small gzip stream that inflates to 64 MiB of zeros, in a file nobody asked for.
  ExtractBudget bomb{.limits = {.read = 16 << 20}};
  // The filter turns the file down, so nothing is written and the read limit alone stops the
  // inflating: 16 MiB is 16777216 bytes.
  auto inflated = extract_layer(*gzip_layer({{"usr/bin/blob", 64ull << 20, tar::kTypeRegular, '\0'}}),
                                dir_, bomb, is_crd_file);
  ASSERT_FALSE(inflated);
  EXPECT_EQ(inflated.error().code(), Code::kFailedPrecondition) << inflated.error().text();
  EXPECT_EQ(inflated.error().text(), "layer content is larger than 16777216 bytes");
  // The same inflated while it is written stops there too.
  ExtractBudget kept{.limits = {.read = 16 << 20}};
  auto written_bomb = extract_layer(
      *gzip_layer({{"crds/bomb.yaml", 64ull << 20, tar::kTypeRegular, '\0'}}), dir_, kept,
      is_crd_file);
  ASSERT_FALSE(written_bomb);
  // The failure arises inside write_entry, yet the text has no "cannot decompress file" in front,
  // because extract_layer puts the limit's error in its place.
  EXPECT_EQ(written_bomb.error().text(), "layer content is larger than 16777216 bytes");
  // A byte must pass the read counter before it can be written, so the written total cannot exceed
  // the read limit.
  EXPECT_LE(kept.written, std::uint64_t{16} << 20);
}

TEST(IsCrdFile, YamlFilesBelowACrdsDirectory) {
  struct Case {
    std::string_view path;
    bool want;
  };
  // "mycrds" must not pass for "crds", the extension is matched in lower case and in full, and a
  // path that merely ends in "crds" names no YAML file.
  const Case cases[] = {
      {"crds/a.yaml", true},   {"x/crds/y/a.yaml", true}, {"crds/b.yml", false},
      {"other/c.yaml", false}, {"crds.yaml", false},      {"mycrds/a.yaml", false},
      {"crds/A.YAML", false},  {"a/crds", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_crd_file(c.path), c.want);
  }
}

class PackageCrds : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied into a string, because the setenv that follows may invalidate the pointer from
    // getenv.
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path.c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set before is removed again, not left behind as an empty string, so
    // later tests in the process see the same environment.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TempDir tmp_{"velmora-crds"};
  std::optional<std::string> old_tmpdir_;
};

TEST_F(PackageCrds, LaterLayersWinAndOnlyCrdFilesCount) {
  // Both layers hold crds/a.yaml, and "first" must be gone from the result. The ".yml" file, the
  // one in "other" and the tool are left out, so two documents remain, crds/a.yaml ahead of
  // x/crds/d.yaml.
  auto got = extract_package_crds(
      {files_layer({{"crds/a.yaml", "first"},
                    {"crds/b.yml", kLayerCrdB},
                    {"other/c.yaml", kLayerCrdB},
                    {"x/crds/d.yaml", kLayerCrdB},
                    {"usr/bin/tool", "binary"}}),
       files_layer({{"crds/a.yaml", kLayerCrdA}})});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{kLayerCrdA, kLayerCrdB}));
  // The scratch directory is gone.
  EXPECT_EQ(tmp_.entries(), std::vector<std::string>{});
}

TEST_F(PackageCrds, AHostileLayerFailsTheImageAndLeavesNothing) {
  // The first layer unpacks without error, so the scratch directory holds a file when the second
  // one fails, and the cleanup has something to remove. The bad name would pass the CRD filter,
  // which leaves the path check to stop it.
  auto got = extract_package_crds({files_layer({{"crds/a.yaml", kLayerCrdA}}),
                                   files_layer({{"../../crds/evil.yaml", kLayerCrdB}})});
  ASSERT_FALSE(got);
  // Only the start is compared, since the refused path that follows depends on the temporary
  // directory.
  EXPECT_TRUE(got.error().text().starts_with("failed to extract layer: invalid file path: "))
      << got.error().text();
  EXPECT_EQ(tmp_.entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::internal::validate
