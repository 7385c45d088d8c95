/*
 * Builds small chains of errors by wrapping, joining and formatting, then checks the text they
 * give and what a search through them finds. The searches cover the innermost cause, the exit
 * status and a typed payload. One test builds a very long chain on a thread with a small stack,
 * where a recursion per link would overflow.
 */
#include "platform/errors/error.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace velmora::errors {
namespace {

TEST(Error, WrapChainsTextAndKeepsInnermostCause) {
  Error e(Code::kNotFound, "e");
  Error b = Error::wrap(e, "b");
  Error a = Error::wrap(b, "a");
  EXPECT_EQ(a.text(), "a: b: e");
  EXPECT_EQ(a.code(), Code::kNotFound);
  EXPECT_EQ(cause(a).text(), "e");
  // An error that wraps nothing is its own innermost cause.
  EXPECT_EQ(cause(e).text(), "e");
}

// A wrap for every level of a deep document: its text, a search and its end
// walk the chain, on a thread of a small stack, in time in proportion to it.
TEST(Error, ADeepChainIsTextedSearchedAndFreedWithoutRecursion) {
  constexpr int kLinks = 100000;
  // The thread only records what it saw; the checks run after pthread_join(), when nothing writes
  // to `got` any more.
  struct Outcome {
    std::size_t size = 0;
    bool starts = false, ends = false, found = false;
  } got;
  auto body = [&] {
    auto chain = std::make_unique<Error>(Error(Code::kNotFound, "root").with_exit_status(7));
    // Each round moves the whole chain into the cause of a new outer error and puts that back in
    // the same object, so the root ends up 100000 links down.
    for (int i = 0; i < kLinks; ++i) *chain = Error::wrap(std::move(*chain), "k");
    const std::string text = chain->text();
    got.size = text.size();
    got.starts = text.starts_with("k: k: ");
    got.ends = text.ends_with(": k: root");
    got.found = exit_status(*chain) == 7;
    // The chain is freed here, while still on the small stack, so that its destructor is put to
    // the test as well.
    chain.reset();
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 1 MiB for 100000 links is about 10 bytes a link, too little for a call frame each.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{1} << 20), 0);
  pthread_t thread;
  // The thread gets a plain pointer to `body`, a local of this test, which therefore has to be
  // joined before the test returns.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  (*static_cast<decltype(body)*>(p))();
                  return nullptr;
                },
                &body),
            0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  // Each link adds the three characters "k: " and the root adds four, 300004 in all.
  EXPECT_EQ(got.size, 3u * kLinks + 4);
  EXPECT_TRUE(got.starts);
  EXPECT_TRUE(got.ends);
  EXPECT_TRUE(got.found);
}

TEST(Error, WithMessagePassesSuccessThrough) {
  Result<int> ok = 3;
  EXPECT_EQ(*with_message(ok, "never"), 3);
  Result<int> bad = fail(Code::kInternal, "boom");
  auto got = with_message(bad, "step");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "step: boom");
}

TEST(Error, JoinedTexts) {
  Error x(Code::kUnknown, "x");
  Error y(Code::kUnknown, "y");
  // The same text as `x` under another code: duplicates are told by text alone, so the two still
  // read as "x".
  Error x2(Code::kInternal, "x");
  struct Case {
    const char* name;
    std::vector<Error> errors;
    std::string want;
  };
  const Case cases[] = {
      {"one keeps its text", {x}, "x"},
      {"two distinct get brackets", {x, y}, "[x, y]"},
      {"same text twice is one", {x, x2}, "x"},
      {"duplicates dropped in order", {y, x, y}, "[y, x]"},
      {"nested join keeps its brackets", {Error::join({x, y}), x}, "[[x, y], x]"},
      {"aggregate is walked in place", {Error::aggregate({x, y}), x}, "[x, y]"},
  };
  // In the last case the aggregate yields "x" and "y" one by one, and the "x" after it is dropped
  // as a repeat; the nested join before it counts as the single text "[x, y]".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Error::join(c.errors).text(), c.want);
  }
}

TEST(Error, CauseStopsAtJoinAndFindLooksInside) {
  Error child = Error(Code::kUnknown, "exit status 3").with_exit_status(3);
  Error joined = Error::join({Error(Code::kUnknown, "other"), Error::wrap(child, "init")});
  Error top = Error::wrap(joined, "run");
  // cause() stops at the join, which has no single cause, while the search goes on into its errors
  // in order: "other" carries no status, then "init" leads to the 3.
  EXPECT_TRUE(cause(top).is_joined());
  EXPECT_EQ(exit_status(top), 3);
  EXPECT_EQ(exit_status(Error(Code::kUnknown, "plain")), 1);
}

TEST(Error, FirstStatusInChainWins) {
  Error child = Error(Code::kUnknown, "child").with_exit_status(3);
  Error parse = Error::wrap(child, "hook").with_exit_status(1);
  // The search starts at the outermost error, so the 1 set on the wrap hides the 3 below it. A
  // wrap without its own status lets the 3 through.
  EXPECT_EQ(exit_status(parse), 1);
  EXPECT_EQ(exit_status(Error::wrap(child, "run")), 3);
}

TEST(Error, FormattedKeepsTextButWrapsCauses) {
  Error inner = Error(Code::kUnknown, "inner").with_exit_status(7);
  // A single cause is kept as cause(), so a search reaches it although the text never consults it.
  Error f = Error::formatted(Code::kUnknown, "outer (inner)", {inner});
  EXPECT_EQ(f.text(), "outer (inner)");
  EXPECT_EQ(exit_status(f), 7);
}

struct Marker : Payload {
  int n = 0;
};

TEST(Error, PayloadFoundThroughWraps) {
  auto m = std::make_shared<Marker>();
  m->n = 5;
  Error e = Error::wrap(Error(Code::kUnknown, "x").with_payload(m), "y");
  const Marker* got = find_payload<Marker>(e);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->n, 5);
  // With no payload the dynamic_cast is given a null pointer and yields null, so the search runs
  // to its end.
  EXPECT_EQ(find_payload<Marker>(Error(Code::kUnknown, "z")), nullptr);
}

}  // namespace
}  // namespace velmora::errors
