/*
 * Checks the stream wrappers through their factory functions, with strings as sources and
 * in-memory pipes between threads. A source can report through a flag that it was closed, and a
 * helper thread drains a pipe while the test writes into it, since an unbuffered pipe would
 * otherwise block the test at its first write. The tests look both at the bytes passed on and at
 * how a stream ends: whole, cut short or refused.
 */
#include "pkg/vpkg/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/io/io.h"
#include "platform/tar/gzip.h"

namespace velmora::vpkg {
namespace {

class StringReadCloser final : public ReadCloser {
 public:
  explicit StringReadCloser(std::string s, bool* closed = nullptr)
      : in_(io::string_reader(std::move(s))), closed_(closed) {}
  Result<std::size_t> read(std::span<char> buf) override { return in_->read(buf); }
  Result<void> close() override {
    if (closed_) *closed_ = true;
    return {};
  }

 private:
  std::unique_ptr<io::Reader> in_;
  bool* closed_;
};

std::string gzipped(std::string_view data) {
  // Each call makes a complete gzip member with its own header and trailer, so joined results form
  // a stream of several members.
  auto gz = tar::new_gzip_compressing_reader(io::string_reader(std::string(data)), tar::kBestSpeed);
  return *io::read_all(*gz, 1 << 30);
}

TEST(GzipReadCloser, ReadsMembersAsOneStreamAndRefusesWhatIsNotGzip) {
  bool closed = false;
  auto rc = gzip_read_closer(
      std::unique_ptr<ReadCloser>(new StringReadCloser(gzipped("one ") + gzipped("two"), &closed)));
  ASSERT_TRUE(rc) << rc.error().text();
  EXPECT_EQ(*io::read_all(**rc, 1 << 20), "one two");
  EXPECT_TRUE((*rc)->close());
  EXPECT_TRUE(closed);

  auto bad = gzip_read_closer(std::unique_ptr<ReadCloser>(new StringReadCloser("plain text")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "gzip: invalid header");

  std::string whole = gzipped(std::string(5000, 'x'));
  // The last 4 bytes of a gzip member belong to its trailer. Without them the header is still
  // whole, so opening succeeds and only reading to the end fails.
  auto cut = gzip_read_closer(
      std::unique_ptr<ReadCloser>(new StringReadCloser(whole.substr(0, whole.size() - 4))));
  ASSERT_TRUE(cut);
  auto got = io::read_all(**cut, 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), Code::kDataLoss);
  EXPECT_FALSE((*cut)->close()) << "close reports the failed read";
}

// Reads everything a pipe's reader gets on its own thread.
struct Drainer {
  std::unique_ptr<ReadCloser> reader;
  Result<std::string> got = std::string();
  std::thread t;
  explicit Drainer(std::unique_ptr<ReadCloser> r) : reader(std::move(r)) {
    // Started once reader and got are initialised. The thread holds `this`, so a Drainer must stay
    // in place until wait().
    t = std::thread([this] { got = io::read_all(*reader, 1 << 20); });
  }
  Result<std::string> wait() {
    // The join makes the thread's write to got visible here; reading got earlier would be a race.
    t.join();
    return got;
  }
};

TEST(TeeReadCloser, HandsTheOtherSideTheWholeStreamOnlyWhenItWasReadToItsEnd) {
  std::string data;
  // Gives 10 + 180 + 2700 + 8000 = 10890 bytes: far more than a capacity of 7, less than one of 1
  // MiB.
  for (int i = 0; i < 3000; ++i) data += std::to_string(i);
  for (std::size_t capacity : {0, 7, 1 << 20}) {
    SCOPED_TRACE(capacity);
    {
      Pipe p = new_pipe(capacity);
      Drainer d(std::move(p.reader));
      bool closed = false;
      auto tee = tee_read_closer(std::make_unique<StringReadCloser>(data, &closed), p.writer);
      EXPECT_EQ(*io::read_all(*tee, 1 << 20), data);
      EXPECT_TRUE(tee->close());
      EXPECT_TRUE(closed);
      EXPECT_EQ(*d.wait(), data);
    }
    {
      SCOPED_TRACE("closed part-way");
      Pipe p = new_pipe(capacity);
      Drainer d(std::move(p.reader));
      auto tee = tee_read_closer(std::make_unique<StringReadCloser>(data), p.writer);
      char buf[100];
      ASSERT_TRUE(tee->read(buf));
      // Closing succeeds, as the source itself closed well; the pipe's reader is the one told of
      // the cut.
      EXPECT_TRUE(tee->close());
      auto got = d.wait();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "stream closed before its end");
    }
    {
      SCOPED_TRACE("the other side went away");
      Pipe p = new_pipe(capacity);
      // No thread is needed, since a write fails once the reader is closed.
      ASSERT_TRUE(p.reader->close());
      auto tee = tee_read_closer(std::make_unique<StringReadCloser>(data), p.writer);
      char buf[100];
      auto n = tee->read(buf);
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().text(), "write on closed pipe");
    }
  }
}

TEST(JoinedReadCloser, ReadsOneAndClosesTheOther) {
  int closes = 0;
  auto j = joined_read_closer(io::string_reader("abc"), [&]() -> Result<void> {
    ++closes;
    return fail(Code::kInternal, "closer failed");
  });
  EXPECT_EQ(*io::read_all(*j, 10), "abc");
  auto c = j->close();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "closer failed");
  // Reading to the end did not run the closer; close() did.
  EXPECT_EQ(closes, 1);
}

TEST(CappedReadCloser, PassesAStreamUpToTheLimitAndRefusesALongerOne) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  // 100 ends exactly at the limit, and 101 is the smallest size that must fail.
  const Case cases[] = {{0, true}, {99, true}, {100, true}, {101, false}, {5000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto capped =
        capped_read_closer(std::make_unique<StringReadCloser>(std::string(c.size, 'z')), 100);
    auto got = io::read_all(*capped, 1 << 20);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->size(), c.size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "package stream is larger than 100 bytes");
    }
  }
}

}  // namespace
}  // namespace velmora::vpkg
