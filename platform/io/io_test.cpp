/*
 * Exercises the stream helpers end to end: output files that appear only on commit, file and
 * string readers, limits, draining, the in-memory pipe and base64 decoding. The file tests each
 * work in their own TempDir and compare what is on disk with what was written. The pipe test runs
 * the writer on a second thread and reads on the test's own, repeating each scenario for several
 * capacities. Failures are checked by error code or text, since callers tell the cases apart that
 * way.
 */
#include "platform/io/io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/io/base64.h"
#include "platform/io/pipe.h"
#include "test/tempdir/tempdir.h"

namespace velmora::io {
namespace {

using ::velmora::test::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OutputWriter, AppearsOnlyAfterClose) {
  TempDir dir;
  const std::string path = dir.path + "/out.bin";
  { std::ofstream(path) << "old"; }
  // The old file is in place before the writer opens, so the test can tell a commit on close from
  // writing in place.
  auto w = create_output_file(path, 0644);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  // Larger than the writer's buffer, in pieces of awkward sizes.
  std::string want;
  // 5000 runs of 37 bytes make 185000 bytes, written below as 185 pieces of 1000; a piece boundary
  // rarely falls on a run boundary, so lost or reordered bytes would show.
  for (int i = 0; i < 5000; ++i) want += std::string(37, static_cast<char>('a' + i % 26));
  for (std::size_t at = 0; at < want.size(); at += 1000) {
    ASSERT_TRUE((*w)->write(std::string_view(want).substr(at, 1000)).has_value());
  }
  EXPECT_EQ(slurp(path), "old");
  ASSERT_TRUE((*w)->close().has_value());
  EXPECT_EQ(slurp(path), want);
  // A single entry proves that the commit left no temporary file beside the target.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
  EXPECT_FALSE((*w)->write("x").has_value());
}

TEST(OutputWriter, AbandonedWriterLeavesNothing) {
  TempDir dir;
  const std::string path = dir.path + "/out.bin";
  {
    auto w = create_output_file(path, 0644);
    ASSERT_TRUE(w.has_value());
    // The writer goes out of scope without close(), so these 200000 bytes must leave neither the
    // target nor a temporary behind.
    ASSERT_TRUE((*w)->write(std::string(200000, 'x')).has_value());
  }
  EXPECT_TRUE(dir.entries().empty());
}

TEST(OutputWriter, MissingDirectoryFails) {
  TempDir dir;
  auto w = create_output_file(dir.path + "/missing/out.bin", 0644);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().code(), Code::kNotFound);
}

TEST(FileReader, ReadsSkipsAndReportsTruncation) {
  TempDir dir;
  const std::string path = dir.path + "/in.bin";
  std::string data;
  // The cast keeps the low byte of i * 7, and as 7 is odd the pattern repeats only every 256
  // bytes, so a skip that lands a little off yields different data.
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7));
  std::ofstream(path, std::ios::binary) << data;

  auto r = open_file(path);
  ASSERT_TRUE(r.has_value());
  // Skipping 99990 of 100000 bytes leaves exactly ten for read_all.
  ASSERT_TRUE((*r)->skip(99990).has_value());
  auto rest = read_all(**r, 1 << 20);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, data.substr(99990));

  auto again = open_file(path);
  ASSERT_TRUE(again.has_value());
  // One byte more than the file holds: a skip that merely moved the file position could miss this,
  // so the size has to be honoured.
  auto past = (*again)->skip(100001);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().code(), Code::kDataLoss);

  auto missing = open_file(dir.path + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  // A directory exists but must be refused on opening, not at the first read.
  EXPECT_FALSE(open_file(dir.path).has_value());
}

TEST(Streams, LimitsHold) {
  auto r = string_reader("0123456789");
  // The limited reader draws from the same stream, so after "0123" the next read of `r` starts at
  // '4'. Three bytes then give "456", and the remaining "789" is one byte over the limit of 2.
  auto limited = limit_reader(*r, 4);
  auto head = read_all(*limited, 100);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, "0123");
  char buf[3];
  ASSERT_TRUE(read_full(*r, buf).has_value());
  EXPECT_EQ(std::string_view(buf, 3), "456");
  auto over = read_all(*r, 2);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code(), Code::kFailedPrecondition);
  char big[10];
  auto short_read = read_full(*string_reader("abc"), big);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().code(), Code::kDataLoss);
}

TEST(Drain, ReadsABorrowedStreamToItsEnd) {
  auto in = string_reader(std::string(100000, 'x'));
  {
    auto borrowed = borrowed_reader(*in);
    std::array<char, 10> head;
    ASSERT_TRUE(read_full(*borrowed, head));
  }
  // The borrowed reader is gone, the stream it read from is not.
  ASSERT_TRUE(drain(*in));
  std::array<char, 1> more;
  // The buffer is not empty, so a count of 0 can only mean the end of the stream.
  EXPECT_EQ(*in->read(more), 0u);
  class Failing final : public Reader {
   public:
    Result<std::size_t> read(std::span<char>) override { return fail(Code::kDataLoss, "bad"); }
  } failing;
  // An error from the source has to come out of drain() unchanged rather than pass for the end.
  auto r = drain(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kDataLoss);
}

// Every capacity carries the whole stream across threads; the reader sees the
// writer's failure, a writer gone without closing, and a reader gone away.
TEST(Pipe, CarriesAStreamBetweenTasksAndEveryWayItEnds) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += std::to_string(i);
  // Capacity 0 hands each write straight to the reader, 7 is smaller than one 333-byte write and
  // so forces waits in the middle of it, and 1 MiB holds the whole stream at once.
  for (std::size_t capacity : {std::size_t{0}, std::size_t{7}, std::size_t{1} << 20}) {
    SCOPED_TRACE(capacity);
    {
      Pipe p = new_pipe(capacity);
      std::thread w([&] {
        for (std::size_t at = 0; at < data.size(); at += 333)
          EXPECT_TRUE(p.writer->write(std::string_view(data).substr(at, 333)));
        EXPECT_TRUE(p.writer->close());
      });
      auto got = read_all(*p.reader, 1 << 20);
      // Join before any ASSERT: a failed one returns from the test, and destroying a thread that
      // is still joinable terminates the process.
      w.join();
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, data);
    }
    {
      Pipe p = new_pipe(capacity);
      std::thread w([&] {
        (void)p.writer->write("part");
        // Whether the reader takes "part" first depends on timing, but read_all fails with this
        // error either way.
        p.writer->close_with_error(Error(Code::kUnavailable, "connection reset"));
      });
      auto got = read_all(*p.reader, 1 << 20);
      w.join();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "connection reset");
    }
    {
      Pipe p = new_pipe(capacity);
      std::thread w([&] {
        (void)p.writer->write("part");
        p.writer.reset();
      });
      auto got = read_all(*p.reader, 1 << 20);
      w.join();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), Code::kDataLoss);
    }
    {
      Pipe p = new_pipe(capacity);
      // No second thread is needed, because a write to a closed reader returns at once instead of
      // waiting.
      p.reader->close();
      auto n = p.writer->write(data);
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().text(), "write on closed pipe");
    }
  }
}

TEST(Base64, DecodesSkippingOnlyTheBytesAsked) {
  struct Case {
    std::string_view text, skipped;
    std::optional<std::string_view> want;  // none: refused
  };
  // The last five rows cover missing padding, padding inside a group, a lone character that
  // carries only 6 bits, data after the padding and a character outside the alphabet.
  const Case cases[] = {
      {"aGVsbG8=", "\n\r \t", "hello"},
      {"aGVs\nbG8=", "\n\r \t", "hello"},
      {"aGVs bG8=", "\n\r \t", "hello"},
      {"aGVs\r\nbG8=", "\r\n", "hello"},
      {"aGVs bG8=", "\r\n", std::nullopt},
      {"aGVs\nbG8=", "", std::nullopt},
      {"/w==", "", "\xff"},
      {"", "", ""},
      {"aGVsbG8", "", std::nullopt},
      {"aG=sbG8=", "", std::nullopt},
      {"a===", "", std::nullopt},
      {"aGVsbG8=aGk=", "", std::nullopt},
      {"aGVs!G8=", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " skipping " + std::to_string(c.skipped.size()));
    auto got = base64_decode(c.text, c.skipped);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace velmora::io
