/*
 * Checks the order, the limits and the separation by registry and blob of the lists of blob
 * locations, in memory and on disk. The disk tests each work in a temporary directory: they add
 * lines or write a record by hand, then read it back. They also cover digests that must not become
 * a path and a last line that was cut short.
 */
#include "platform/oci/remote/locations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test/tempdir/tempdir.h"

namespace velmora::oci::remote {
namespace {

using ::velmora::test::TempDir;

// Different letters give different digests, enough to tell two blobs apart.
Digest digest_of(char c) { return sha256(std::string(1, c)); }

TEST(BlobLocations, KeepsTheLatestRepositoriesOfEachRegistryAndBlob) {
  BlobLocations known;
  const Digest a = digest_of('a');
  const Digest b = digest_of('b');
  // At r5 the limit of four pushes r1 out, leaving r5 r4 r3 r2. The second r3 then moves to the
  // front, which gives r3 r5 r4 r2.
  for (const char* repo : {"r1", "r2", "r3", "r4", "r5", "r3"}) known.remember("reg:5000", repo, a);
  known.remember("other:5000", "elsewhere", a);
  known.remember("reg:5000", "only-b", b);
  EXPECT_EQ(known.repositories("reg:5000", a), (std::vector<std::string>{"r3", "r5", "r4", "r2"}));
  EXPECT_EQ(known.repositories("other:5000", a), std::vector<std::string>{"elsewhere"});
  EXPECT_EQ(known.repositories("reg:5000", b), std::vector<std::string>{"only-b"});
  EXPECT_TRUE(known.repositories("none:1", a).empty());
  // This list runs across blobs: only-b was noted last, for another digest, and so stands before
  // r3 and r5.
  EXPECT_EQ(known.recent_repositories("reg:5000", 3), (std::vector<std::string>{"only-b", "r3", "r5"}));
}

TEST(BlobRecord, LaterProcessesReadWhatEarlierOnesAdded) {
  TempDir dir;
  const std::string record = dir.path + "/record";  // made by the first write
  const Digest a = digest_of('a');
  // The directory does not exist yet, and reading must take that as an empty record.
  EXPECT_TRUE(read_blob_record(record, "reg:5000", a).empty());
  add_to_blob_record(record, "reg:5000", "team/one", a);
  add_to_blob_record(record, "other:443", "team/one", a);
  add_to_blob_record(record, "reg:5000", "team/two", a);
  // Repeats the first line when it is no longer in front, so the file is rewritten with team/one
  // moved up and not listed twice.
  add_to_blob_record(record, "reg:5000", "team/one", a);
  EXPECT_EQ(read_blob_record(record, "reg:5000", a),
            (std::vector<std::string>{"team/one", "team/two"}));
  EXPECT_EQ(read_blob_record(record, "other:443", a), std::vector<std::string>{"team/one"});
  // A registry whose name begins like another's is another registry.
  EXPECT_TRUE(read_blob_record(record, "reg:500", a).empty());
  EXPECT_TRUE(read_blob_record(record, "reg:5000", digest_of('b')).empty());
  // Nothing is left aside in the directory but the record.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(record))
    names.push_back(e.path().filename().string());
  // Four additions leave one file, so each temporary file was renamed over the record.
  EXPECT_EQ(names, std::vector<std::string>{"sha256-" + a.hex});
}

TEST(BlobRecord, TakesNoDigestThatNamesAnotherPathAndReadsOnlyWholeLines) {
  TempDir dir;
  struct Case {
    const char* name;
    Digest digest;
  };
  const Case cases[] = {
      {"a parent directory", Digest{.algorithm = "sha256", .hex = "../escape"}},
      {"a slash", Digest{.algorithm = "sha/256", .hex = "ab"}},
      {"nothing", Digest{.algorithm = "sha256", .hex = ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_to_blob_record(dir.path + "/record", "reg:5000", "team/one", c.digest);
    EXPECT_TRUE(read_blob_record(dir.path + "/record", "reg:5000", c.digest).empty());
  }
  // The writer checks the digest before it creates the directory, so a missing directory shows
  // that it stopped early for each case.
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/record"));
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/escape"));

  const Digest a = digest_of('a');
  std::filesystem::create_directories(dir.path + "/record");
  // The second line has no newline at its end, as after a write that stopped midway, and must not
  // be read as a repository.
  std::ofstream(dir.path + "/record/sha256-" + a.hex) << "reg:5000/whole\nreg:5000/torn";
  EXPECT_EQ(read_blob_record(dir.path + "/record", "reg:5000", a), std::vector<std::string>{"whole"});
}

}  // namespace
}  // namespace velmora::oci::remote
