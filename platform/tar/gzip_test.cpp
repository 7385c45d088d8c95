/*
 * Checks the gzip writers and readers from three sides: against themselves by round trips, against
 * a Go program that decompresses the same bytes, and against damaged input where the error code
 * matters. Data from a seeded generator goes through compress(), and decompress() must return it
 * unchanged. The Go comparison stands last in its tests, so a machine without the toolchain still
 * runs the checks before it. Factories for writers return an object even for bad settings, so
 * those tests look for the error on the first write or close.
 */
#include "platform/tar/gzip.h"

#include <gtest/gtest.h>

#include <random>

#include "test/goref/fmtref/fmtref.h"

namespace velmora::tar {
namespace {

// Feeds the writer in slices so that compression state has to survive between calls. Empty data
// makes no write at all, and close() alone must then yield a complete member.
Result<std::string> compress(std::string_view data, int level, std::size_t piece = 1000) {
  std::string out;
  io::StringWriter sink(out);
  auto w = new_gzip_writer(sink, level);
  for (std::size_t at = 0; at < data.size(); at += piece) {
    if (auto r = w->write(data.substr(at, piece)); !r) return std::unexpected(r.error());
  }
  if (auto r = w->close(); !r) return std::unexpected(r.error());
  return out;
}

// Fails either when the reader is opened, which is where a bad header can show, or while reading.
// The read is bounded at 1 << 26 bytes (64 MiB), far above the largest sample used here.
Result<std::string> decompress(std::string data) {
  auto r = new_gzip_reader(io::string_reader(std::move(data)));
  if (!r) return std::unexpected(r.error());
  return io::read_all(**r, 1 << 26);
}

// The same size and seed give the same bytes, so a test can call this again instead of keeping a
// copy. Repeated words make the text compressible, and the stray random byte after about one word
// in five keeps it from being too regular. The last word may overshoot n, hence the final resize.
std::string sample(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  const char* words[] = {"apiVersion: ", "kind: ", "metadata:\n", "  name: ", "spec:\n", "x", "\n"};
  while (s.size() < n) {
    s += words[rng() % 7];
    if (rng() % 5 == 0) s.push_back(static_cast<char>(rng()));
  }
  s.resize(n);
  return s;
}

const goref::Fmtref kGunzipRef(VELMORA_GOREF_TARREF);

TEST(Gzip, RoundTripsAndGoReadsIt) {
  const struct Case {
    std::string_view name;
    std::string data;
    int level;
  } cases[] = {
      {"empty", "", kBestSpeed},
      {"one byte", "x", kBestSpeed},
      {"text over several buffers", sample(300000, 1), kBestSpeed},
      {"random bytes at the default level",
       [] {
         std::mt19937 rng(7);
         std::string s(100000, '\0');
         for (char& c : s) c = static_cast<char>(rng());
         return s;
       }(),
       kDefaultCompression},
  };
  std::vector<std::string> requests;
  std::vector<std::string> compressed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto z = compress(c.data, c.level);
    ASSERT_TRUE(z.has_value()) << z.error().text();
    // The fixed header: no name, time 0, XFL 4 for the fastest level, OS unknown.
    const std::string header = c.level == kBestSpeed
                                   ? std::string("\x1f\x8b\x08\0\0\0\0\0\x04\xff", 10)
                                   : std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
    EXPECT_EQ(z->substr(0, 10), header);
    auto back = decompress(*z);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c.data);
    // Pulling the compression gives the same bytes as pushing it.
    auto pulled =
        io::read_all(*new_gzip_compressing_reader(io::string_reader(c.data), c.level), 1 << 26);
    ASSERT_TRUE(pulled.has_value());
    EXPECT_EQ(*pulled, *z);
    // Each request is a JSON string; base64 contains no character that would need escaping inside
    // the quotes.
    requests.push_back("\"" + goref::base64(*z) + "\"");
    compressed.push_back(*z);
  }
  // The skip leaves the test at once, so it must follow every check that does not need Go.
  if (!kGunzipRef.available()) GTEST_SKIP() << "no Go toolchain at configure time";
  auto answers = kGunzipRef.run("gunzip", requests);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ((*answers)[i].count("error"), 0u) << (*answers)[i]["error"];
    EXPECT_EQ((*answers)[i]["out"], cases[i].data);
  }
}

TEST(Gzip, ConcatenatedMembersReadAsOneStream) {
  auto a = compress("first;", kBestSpeed);
  auto b = compress(sample(70000, 3), 9);
  ASSERT_TRUE(a && b);
  // Two members of different levels are joined byte for byte, so the reader has to go on to a
  // second header after the first trailer.
  auto got = decompress(*a + *b);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "first;" + sample(70000, 3));
}

TEST(Gzip, DamagedStreamsSayWhy) {
  auto z = compress(sample(50000, 9), kBestSpeed);
  ASSERT_TRUE(z.has_value());
  // XOR with a nonzero mask is certain to change the byte, so no damaged case can equal the good
  // stream by chance.
  auto flipped = [&](std::size_t at) {
    std::string s = *z;
    s[at] = static_cast<char>(s[at] ^ 0x55);
    return s;
  };
  // A member ends in eight bytes, the CRC-32 and then the uncompressed length, four each. Cutting
  // 4 bytes therefore removes the length, an offset of 6 from the end hits the CRC, and an offset
  // of 2 hits the length. Input that does not start as gzip is an invalid argument, while a member
  // that starts well and then breaks is data loss.
  const struct Case {
    std::string_view name;
    std::string bytes;
    Code want;
  } cases[] = {
      {"not_gzip", "plain text, not compressed", Code::kInvalidArgument},
      {"empty_stream", "", Code::kInvalidArgument},
      {"truncated_member", z->substr(0, z->size() / 2), Code::kDataLoss},
      {"missing_trailer", z->substr(0, z->size() - 4), Code::kDataLoss},
      {"flipped_crc", flipped(z->size() - 6), Code::kDataLoss},
      {"flipped_length", flipped(z->size() - 2), Code::kDataLoss},
      {"corrupt_data", flipped(z->size() / 3), Code::kDataLoss},
      {"garbage_after_member", *z + "garbage", Code::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decompress(c.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), c.want) << got.error().text();
  }
}

// A header's extra field comes back with the header, whether it is small or
// longer than one read of the stream, and leaves the data as it was.
TEST(Gzip, AnExtraFieldTravelsInTheHeader) {
  const std::string data = sample(20000, 5);
  const std::string small = gzip_extra_subfield_bytes("Ab", "some words");
  // A subfield spends 4 bytes on its two-letter id and its length, so this payload fills the extra
  // field to exactly the maximum.
  const std::string large = gzip_extra_subfield_bytes("Zz", std::string(kMaxGzipExtra - 4, 'e'));
  std::vector<std::string> requests;
  for (const std::string& extra : {std::string(), small, large}) {
    SCOPED_TRACE(extra.size());
    std::string z;
    io::StringWriter sink(z);
    auto w = new_gzip_writer(sink, kBestSpeed, extra);
    ASSERT_TRUE(w->write(data));
    ASSERT_TRUE(w->close());
    // Bit 2 of the flag byte, value 4, announces an extra field; it must stay clear when there is
    // none.
    EXPECT_EQ(z[3], extra.empty() ? 0 : 4) << "FLG.FEXTRA";
    auto back = new_gzip_reader_with_extra(io::string_reader(z));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(back->extra == extra);
    EXPECT_TRUE(*io::read_all(*back->reader, 1 << 20) == data);
    requests.push_back("\"" + goref::base64(z) + "\"");
  }
  EXPECT_EQ(gzip_extra_subfield(small, "Ab"), "some words");
  // The lookup has to step over the "Ab" subfield to find the one after it.
  EXPECT_EQ(gzip_extra_subfield(small + large, "Zz")->size(), kMaxGzipExtra - 4);
  EXPECT_FALSE(gzip_extra_subfield(small, "Zz"));
  EXPECT_FALSE(gzip_extra_subfield(small.substr(0, small.size() - 1), "Ab")) << "cut short";

  std::string out;
  io::StringWriter sink(out);
  auto too_long = new_gzip_writer(sink, kBestSpeed, std::string(kMaxGzipExtra + 1, 'x'));
  EXPECT_EQ(too_long->write("x").error().code(), Code::kInvalidArgument);
  // A stream that ends inside the field.
  std::string cut;
  io::StringWriter cut_sink(cut);
  auto w = new_gzip_writer(cut_sink, kBestSpeed, small);
  ASSERT_TRUE(w->close());
  // The fixed header takes 10 bytes and the field's length 2, so 15 bytes leave 3 of the 14 in the
  // extra field and the cut falls inside it.
  auto short_header = new_gzip_reader_with_extra(io::string_reader(cut.substr(0, 15)));
  ASSERT_FALSE(short_header);
  EXPECT_EQ(short_header.error().code(), Code::kDataLoss);

  if (!kGunzipRef.available()) GTEST_SKIP() << "no Go toolchain at configure time";
  auto answers = kGunzipRef.run("gunzip", requests);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  for (auto& a : *answers) {
    EXPECT_EQ(a.count("error"), 0u) << a["error"];
    EXPECT_TRUE(a["out"] == data);
  }
}

TEST(Gzip, RejectsLevelsOutOfRange) {
  std::string out;
  io::StringWriter sink(out);
  // 0 and 10 lie just outside the range 1 to 9. One is tried through write and the other through
  // close, since either may be a caller's first call.
  EXPECT_EQ(new_gzip_writer(sink, 0)->write("x").error().code(), Code::kInvalidArgument);
  EXPECT_EQ(new_gzip_writer(sink, 10)->close().error().code(), Code::kInvalidArgument);
}

// The member whose CRC-32 is computed outside has the bytes of the one zlib
// ends itself, however the input is cut into writes and computed into CRCs.
TEST(Gzip, AMemberWithItsCrcGivenHasTheBytesOfOneWithItsOwn) {
  for (int level : {1, 2, 6, 9}) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{3} << 20}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(n) + " bytes");
      const std::string data = sample(n, static_cast<unsigned>(n) + 7);
      auto want = compress(data, level);
      ASSERT_TRUE(want);
      std::string got;
      io::StringWriter sink(got);
      auto w = new_gzip_writer_crc_left(sink, level);
      std::uint32_t crc = 0;
      // Pieces grow as 1, 4, 13, 40 and so on, giving both tiny and large writes. The position
      // advances by the old piece before the piece is enlarged; swapping the two steps would skip
      // input.
      for (std::size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 + 1) {
        const std::string_view part = std::string_view(data).substr(at, piece);
        ASSERT_TRUE(w->write(part));
        crc = crc32(crc, part);
      }
      ASSERT_TRUE(w->close(crc));
      EXPECT_TRUE(got == *want);
      // A second close succeeds without adding an error, whereas a write after it is refused.
      EXPECT_TRUE(w->close(crc));
      EXPECT_EQ(w->write("x").error().code(), Code::kFailedPrecondition);
    }
  }
  std::string out;
  io::StringWriter sink(out);
  EXPECT_EQ(new_gzip_writer_crc_left(sink, 0)->write("x").error().code(), Code::kInvalidArgument);
  EXPECT_EQ(new_gzip_writer_crc_left(sink, 10)->close(0).error().code(), Code::kInvalidArgument);
  // A refused level must not leave even a header in the sink.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace velmora::tar
