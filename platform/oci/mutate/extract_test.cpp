// The flattened file system of layered images, read back with the tar reader.

#include "platform/oci/mutate/extract.h"

#include <gtest/gtest.h>

#include "platform/oci/layer.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/tar/tar.h"

namespace velmora::oci::mutate {
namespace {

// What the tests compare of an entry: name, type and content. Mode and other header fields are
// left out, so a difference there goes unnoticed.
struct Entry {
  std::string name;
  char type = tar::kTypeRegular;
  std::string content;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The header's size comes from the content, so an entry listed without content, such as a
// directory or whiteout, is written with size 0.
std::string tar_of(const std::vector<Entry>& entries) {
  std::string out;
  io::StringWriter sink(out);
  tar::Writer w(sink);
  for (const Entry& e : entries) {
    EXPECT_TRUE(w.write_header({.name = e.name,
                                .mode = e.type == tar::kTypeDirectory ? 0755 : 0644,
                                .size = static_cast<std::int64_t>(e.content.size()),
                                .type = e.type}));
    EXPECT_TRUE(w.write(e.content));
  }
  EXPECT_TRUE(w.close());
  return out;
}

// The entries of a tar::Reader or a FlattenedEntries, with their contents.
template <class Entries>
std::vector<Entry> listed(Entries& entries) {
  std::vector<Entry> out;
  while (true) {
    auto h = entries.next();
    // The function returns a value, so ASSERT_TRUE cannot be used here; the failure is recorded
    // and the loop left with what was gathered so far.
    EXPECT_TRUE(h) << h.error().text();
    if (!h || !*h) break;
    // The content has to be read before next() is called again, which moves on to another entry.
    auto content = io::read_all(entries, 1 << 20);
    EXPECT_TRUE(content) << content.error().text();
    out.push_back({(*h)->name, (*h)->type, content ? *content : ""});
  }
  return out;
}

// Reads the stream `chunk` bytes at a time and lists its entries.
std::vector<Entry> entries_of(io::Reader& stream, std::size_t chunk) {
  std::string all;
  std::vector<char> buf(chunk);
  while (true) {
    auto n = stream.read(buf);
    EXPECT_TRUE(n) << n.error().text();
    if (!n || *n == 0) break;
    all.append(buf.data(), *n);
  }
  // Header blocks, padded content and trailer each fill whole blocks, so a finished stream does
  // too.
  EXPECT_EQ(all.size() % tar::kBlockSize, 0u);
  auto in = io::view_reader(all);
  tar::Reader tr(*in);
  return listed(tr);
}

TEST(Extract, UpperLayersWinAndWhiteoutsHide) {
  // Longer than ustar can hold: written with a PAX record, read back whole.
  const std::string long_name = "long/" + std::string(300, 'n');
  const std::string record = " path=" + long_name + "\n";
  // The name is 305 bytes, so record is 6 + 305 + 1 = 312 and the length with its own digits is
  // 315.
  const std::string pax = std::to_string(record.size() + 3) + record;  // 3 digits
  // Each lower entry but dir and dir/x is there to be hidden: a.txt and package.yaml by an upper
  // entry of that name, gone and gone/f by the whiteout, file/below by the upper file.
  const std::string lower = tar_of({{"a.txt", tar::kTypeRegular, "one"},
                                    {"dir", tar::kTypeDirectory},
                                    {"dir/x", tar::kTypeRegular, "x1"},
                                    {"gone", tar::kTypeDirectory},
                                    {"gone/f", tar::kTypeRegular, "f"},
                                    {"file/below", tar::kTypeRegular, "hidden by a file"},
                                    {"./package.yaml", tar::kTypeRegular, "old"}});
  // "./a.txt" and "a.txt" have to meet as one path, here with the prefix in the upper layer and
  // for package.yaml in the lower. The 'x' entry gives the one after it its long name, so
  // "long/short" must not turn up in the result.
  const std::string upper = tar_of({{"./a.txt", tar::kTypeRegular, "two"},
                                    {".wh.gone", tar::kTypeRegular},
                                    {"dir/y", tar::kTypeRegular, std::string(700, 'y')},
                                    {"file", tar::kTypeRegular, "a file now"},
                                    {"package.yaml", tar::kTypeRegular, "new"},
                                    {"PaxHeaders/long", 'x', pax},
                                    {"long/short", tar::kTypeRegular, "L"}});
  auto image =
      append_layers(empty_image(), {{.layer = uncompressed_layer(io::view_opener(lower))},
                                    {.layer = uncompressed_layer(io::view_opener(upper))}});
  ASSERT_TRUE(image) << image.error().text();
  // Upper entries come first in their archive order, then what is left of the lower layer; so
  // dir/y precedes dir, which just the lower layer holds.
  const std::vector<Entry> want = {{"a.txt", tar::kTypeRegular, "two"},
                                   {"dir/y", tar::kTypeRegular, std::string(700, 'y')},
                                   {"file", tar::kTypeRegular, "a file now"},
                                   {"package.yaml", tar::kTypeRegular, "new"},
                                   {long_name, tar::kTypeRegular, "L"},
                                   {"dir", tar::kTypeDirectory, ""},
                                   {"dir/x", tar::kTypeRegular, "x1"}};
  // Chunks of 7 bytes split header blocks, content and padding over many reads; 65536 bytes exceed
  // each part of the stream, so a read there stops where a part ends.
  for (std::size_t chunk : {std::size_t{7}, std::size_t{1} << 16}) {
    SCOPED_TRACE(chunk);
    auto stream = extract(**image);
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(entries_of(**stream, chunk), want);
  }
}

TEST(Extract, ABrokenLayerFailsTheRead) {
  // The cut leaves the 512-byte header and 488 of the 2000 bytes it announces.
  const std::string truncated =
      tar_of({{"a", tar::kTypeRegular, std::string(2000, 'a')}}).substr(0, 1000);
  auto image =
      append_layers(empty_image(), {{.layer = uncompressed_layer(io::view_opener(truncated))}});
  ASSERT_TRUE(image) << image.error().text();
  // Opening succeeds, since extract reads no layer yet; the data loss comes from reading the
  // stream.
  auto stream = extract(**image);
  ASSERT_TRUE(stream);
  auto all = io::read_all(**stream, 1 << 20);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().code(), Code::kDataLoss);
}

// The entries FlattenedEntries gives, with their contents.
std::vector<Entry> walk(const std::vector<std::string>& layers, ExtractOptions options) {
  std::vector<LayerPtr> ls;
  for (const std::string& l : layers) ls.push_back(uncompressed_layer(io::view_opener(l)));
  FlattenedEntries entries(std::move(ls), options);
  return listed(entries);
}

TEST(FlattenedEntries, AnOpaqueDirectoryHidesOnlyLowerLayersWhenAsked) {
  const std::string lower = tar_of({{"d", tar::kTypeDirectory},
                                    {"d/old", tar::kTypeRegular, "o"},
                                    {"e/kept", tar::kTypeRegular, "k"}});
  const std::string upper = tar_of({{"d", tar::kTypeDirectory},
                                    {"d/.wh..wh..opq", tar::kTypeRegular},
                                    {"d/new", tar::kTypeRegular, "n"}});
  // d/new survives although it follows the marker in the archive, because the marker takes effect
  // when its own layer ends; d/old is in the layer below and goes.
  const std::vector<Entry> opaque = {{"d", tar::kTypeDirectory, ""},
                                     {"d/new", tar::kTypeRegular, "n"},
                                     {"e/kept", tar::kTypeRegular, "k"}};
  EXPECT_EQ(walk({lower, upper}, {.opaque_dirs = true}), opaque);
  // Otherwise the marker is the whiteout of a file named ".wh..opq".
  const std::vector<Entry> plain = {{"d", tar::kTypeDirectory, ""},
                                    {"d/new", tar::kTypeRegular, "n"},
                                    {"d/old", tar::kTypeRegular, "o"},
                                    {"e/kept", tar::kTypeRegular, "k"}};
  EXPECT_EQ(walk({lower, upper}, {}), plain);
  // Reading whole blobs changes where the bytes come from, not which entries are given.
  EXPECT_EQ(walk({lower, upper}, {.whole_blobs = true}), plain);
}

TEST(FlattenedEntries, FinishLayerGoesOnWithTheLayerBelow) {
  const std::string lower =
      tar_of({{"b", tar::kTypeRegular, "lower b"}, {"c", tar::kTypeRegular, "c"}});
  const std::string upper =
      tar_of({{"a", tar::kTypeRegular, "a"}, {"b", tar::kTypeRegular, "upper b"}});
  // Layers are listed from the bottom up, so the last one is read first.
  FlattenedEntries entries(
      {uncompressed_layer(io::view_opener(lower)), uncompressed_layer(io::view_opener(upper))});
  auto first = entries.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->name, "a");
  ASSERT_TRUE(entries.finish_layer());
  // The rest of the upper layer was passed over, so it hides nothing.
  std::vector<std::string> names;
  while (true) {
    auto h = entries.next();
    ASSERT_TRUE(h) << h.error().text();
    if (!*h) break;
    names.push_back((*h)->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
}

TEST(BlobTar, ABlobThatIsNotGzipIsReadToItsEndFirst) {
  // The source counts what was read of the blob.
  const std::string blob(5000, 'x');
  std::size_t read = 0;
  class Counting final : public io::Reader {
   public:
    Counting(std::string_view data, std::size_t& read) : in_(io::view_reader(data)), read_(read) {}
    Result<std::size_t> read(std::span<char> buf) override {
      auto n = in_->read(buf);
      if (n) read_ += *n;
      return n;
    }

   private:
    std::unique_ptr<io::Reader> in_;
    // A reference to the test's counter, as the reader is handed over to the code under test and
    // cannot be asked afterwards.
    std::size_t& read_;
  };
  io::Opener open = [&]() -> Result<std::unique_ptr<io::Reader>> {
    return std::unique_ptr<io::Reader>(std::make_unique<Counting>(blob, read));
  };
  auto layer = compressed_layer(open, std::string(media_type::kOciLayer), std::nullopt,
                                std::pair{sha256(blob), std::int64_t(blob.size())});
  auto tar = blob_tar(*layer);
  // The gzip error may come from opening or from reading, so both ways end in all.
  Result<std::string> all = tar ? io::read_all(**tar, 1 << 20) : std::unexpected(tar.error());
  ASSERT_FALSE(all);
  // Equality rather than a lower bound: each reader opened adds to the same count, so reading the
  // blob twice fails too.
  EXPECT_EQ(read, blob.size());
}

}  // namespace
}  // namespace velmora::oci::mutate
