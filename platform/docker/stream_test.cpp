/*
 * Checks the demultiplexer and the frame builder against each other and against fixed header
 * bytes. A helper feeds a built stream in equal steps into two string writers and returns both
 * outputs with the final result. The table runs each stream at several step sizes, since the
 * output must not depend on where pieces break.
 */
#include "platform/docker/stream.h"

#include <gtest/gtest.h>

namespace velmora::docker {
namespace {

struct Split {
  std::string out, err;
  Result<void> result;
};

// Feeds `stream` in pieces of `step` bytes, then ends it.
Split demux(std::string_view stream, std::size_t step) {
  Split s;
  io::StringWriter out(s.out), err(s.err);
  Demuxer d(out, err);
  for (std::size_t at = 0; at < stream.size(); at += step) {
    s.result = d.feed(stream.substr(at, step));
    // Returning here keeps the error from feed and the output written before it; finish() runs
    // only after a stream that fed cleanly.
    if (!s.result) return s;
  }
  s.result = d.finish();
  return s;
}

TEST(Demuxer, SplitsFramesWhereverThePiecesBreak) {
  struct Case {
    std::string_view name;
    std::string stream;
    std::string out, err;
    std::optional<Code> code = {};
  };
  // 70000 is above 65535, so the length needs three of its four bytes.
  const std::string big(70000, 'x');
  // The cuts count from the frame's start: 5 bytes stop inside the 8-byte header, while 11 leave
  // the header and 3 payload bytes, so "abc" is still delivered before the error.
  const Case cases[] = {
      {"empty stream", "", "", ""},
      {"out and err interleaved", frame(1, "a\n") + frame(2, "oops\n") + frame(1, "b"), "a\nb",
       "oops\n"},
      {"stdin echo goes to out", frame(0, "in") + frame(1, "out"), "inout", ""},
      {"empty frames", frame(1, "") + frame(2, "") + frame(1, "z"), "z", ""},
      {"large frame", frame(2, big), "", big},
      {"daemon error frame", frame(1, "a") + frame(3, "it broke") + frame(1, "b"), "a", "",
       Code::kInternal},
      {"unknown type", frame(1, "a") + frame(7, "?"), "a", "", Code::kDataLoss},
      {"cut inside a header", frame(1, "a") + frame(1, "bc").substr(0, 5), "a", "",
       Code::kDataLoss},
      {"cut inside a payload", frame(1, "abcdef").substr(0, 11), "abc", "", Code::kDataLoss},
  };
  for (const Case& c : cases) {
    for (std::size_t step :
         {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      Split got = demux(c.stream, step);
      EXPECT_EQ(got.out, c.out);
      EXPECT_EQ(got.err, c.err);
      if (!c.code) {
        EXPECT_TRUE(got.result) << got.result.error().text();
      } else {
        // Leaves the test on an unexpected success, because error() may only be read from a failed
        // result.
        ASSERT_FALSE(got.result);
        EXPECT_EQ(got.result.error().code(), *c.code);
      }
    }
  }
}

TEST(Demuxer, ADaemonErrorFrameCarriesItsMessageAndStopsLaterFeeds) {
  std::string out, err;
  io::StringWriter o(out), e(err);
  Demuxer d(o, e);
  auto r = d.feed(frame(3, "no space left"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("no space left"), std::string::npos);
  EXPECT_FALSE(d.feed(frame(1, "late")));
  EXPECT_FALSE(d.finish());
  EXPECT_EQ(out, "");
}

TEST(Frame, WritesTheHeaderBigEndian) {
  // The length has three different nonzero bytes, so a wrong byte order would show.
  const std::string f = frame(2, std::string(0x010203, 'a'));
  // The explicit size 8 is needed because the literal contains zero bytes, which would otherwise
  // end the string early.
  EXPECT_EQ(f.substr(0, 8), std::string("\x02\0\0\0\0\x01\x02\x03", 8));
  EXPECT_EQ(f.size(), 8u + 0x010203);
}

}  // namespace
}  // namespace velmora::docker
