// The column writer against fixed layouts and, through the fmtref reference
// program (test/goref/fmtref), against Go's text/tabwriter byte for byte.

#include "platform/tabwriter/tabwriter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test/goref/fmtref/fmtref.h"

namespace velmora::tabwriter {
namespace {

const Options kTable{.min_width = 6, .tab_width = 4, .padding = 3, .pad_char = ' '};

std::string lay_out(const std::vector<std::string>& writes, Options options = kTable) {
  std::string out;
  io::StringWriter sink(out);
  Writer w(sink, options);
  for (const auto& s : writes) EXPECT_TRUE(w.write(s));
  EXPECT_TRUE(w.flush());
  return out;
}

TEST(Writer, LaysOutColumns) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
    Options options = kTable;
  };
  const Case cases[] = {
      {"columns take the widest cell plus the gap, the last cell is not padded",
       {"NAME\tSYNCED\tSTATUS\n", "a\tTrue\tAvailable\n"},
       "NAME   SYNCED   STATUS\n"
       "a      True     Available\n"},
      {"the minimum width holds for short columns",
       {"a\tb\n"},
       "a     b\n"},
      {"tree glyphs count one character each",
       {"X/root\tTrue\n", "├─ Y/a\tTrue\n", "└─ Z/bb\tFalse\n"},
       "X/root    True\n"
       "├─ Y/a    True\n"
       "└─ Z/bb   False\n"},
      {"a trailing tab pads the last column too",
       {"NAME\tSTATE\t\n", "p\tActive\t\n"},
       "NAME   STATE    \n"
       "p      Active   \n"},
      {"a line with fewer cells ends the block of the columns it lacks",
       {"a\tbbbbbbbb\tc\n", "a\tb\n", "a\tb\tc\n"},
       "a     bbbbbbbb   c\n"
       "a     b\n"
       "a     b     c\n"},
      {"a line of one cell flushes and splits the blocks",
       {"aaaaaaaaaa\tb\n", "plain\n", "a\tb\n"},
       "aaaaaaaaaa   b\n"
       "plain\n"
       "a     b\n"},
      {"text after the last line break is written as it is",
       {"a\tb\n", "tail"},
       "a     b\ntail"},
      {"an unterminated last cell is written on flush",
       {"abc\tdef"},
       "abc   def"},
      {"escaped text keeps its tabs and counts without its escape bytes",
       {"\xff" "a\tb\xff\tc\n", "dddddd\tc\n"},
       "\xff" "a\tb\xff      c\n"
       "dddddd   c\n"},
      {"cells split across writes",
       {"NA", "ME\tST", "ATUS\n", "x\t", "y\n"},
       "NAME   STATUS\n"
       "x      y\n"},
      {"soft cells ended by a vertical tab align like tabs",
       {"a\vb\n", "ccccccc\vd\n"},
       "a         b\n"
       "ccccccc   d\n"},
      {"padding with tabs reaches the next multiple of the tab width",
       {"a\tb\n", "abcdefghi\tc\n"},
       "a\t\t\tb\n"
       "abcdefghi\tc\n",
       Options{.min_width = 0, .tab_width = 4, .padding = 1, .pad_char = '\t'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lay_out(c.writes, c.options), c.want);
  }
}

TEST(Writer, FlushResetsForTheNextTable) {
  std::string out;
  io::StringWriter sink(out);
  Writer w(sink, kTable);
  ASSERT_TRUE(w.write("aaaaaaaaaaaa\tb\n"));
  ASSERT_TRUE(w.flush());
  ASSERT_TRUE(w.write("a\tb\n"));
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(out, "aaaaaaaaaaaa   b\na     b\n");
}

class FailingWriter final : public io::Writer {
 public:
  Result<void> write(std::string_view) override { return fail(Code::kUnavailable, "disk full"); }
};

TEST(Writer, ReportsTheOutputsFailureAndDropsTheBuffer) {
  FailingWriter sink;
  Writer w(sink, kTable);
  ASSERT_TRUE(w.write("a\tb\n"));
  auto r = w.flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disk full");
  // A single-cell line flushes inside write, so write reports the failure too.
  auto again = w.write("x\n");
  ASSERT_FALSE(again);
  EXPECT_TRUE(w.flush());  // nothing left to write
}

// Random texts made of the bytes that steer the layout, written in random
// pieces, compared with Go's bytes.
TEST(Writer, MatchesGo) {
  goref::Fmtref ref(VELMORA_GOREF_FMTREF);
  if (!ref.available()) GTEST_SKIP() << "the Go reference program was not built";
  std::mt19937_64 rng(20240611);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> atoms = {"a", "bb", "NAME", "\t", "\t", "\t", "\n", "\n",
                                          "\v", "\f", "\xff", "├─ ", "│  ", "é", "\xe2\x94",
                                          "", " ", "longer cell text"};
  struct Input {
    Options options;
    std::vector<std::string> writes;
  };
  std::vector<Input> inputs;
  std::vector<std::string> requests;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    const std::size_t n = pick(40);
    for (std::size_t k = 0; k < n; ++k) text += atoms[pick(atoms.size())];
    Input in;
    in.options = {.min_width = static_cast<int>(pick(8)),
                  .tab_width = static_cast<int>(pick(9)),
                  .padding = static_cast<int>(pick(4)),
                  .pad_char = pick(5) == 0 ? '\t' : (pick(2) ? ' ' : '.')};
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t len = 1 + pick(12);
      in.writes.push_back(text.substr(at, len));
      at += len;
    }
    std::string req = "{\"minwidth\":" + std::to_string(in.options.min_width) +
                      ",\"tabwidth\":" + std::to_string(in.options.tab_width) +
                      ",\"padding\":" + std::to_string(in.options.padding) + ",\"padchar\":\"" +
                      goref::base64(std::string(1, in.options.pad_char)) + "\",\"writes\":[";
    for (std::size_t k = 0; k < in.writes.size(); ++k) {
      if (k) req += ",";
      req += "\"" + goref::base64(in.writes[k]) + "\"";
    }
    req += "]}";
    requests.push_back(std::move(req));
    inputs.push_back(std::move(in));
  }
  auto answers = ref.run("tabwriter", requests);
  ASSERT_TRUE(answers) << answers.error();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    EXPECT_EQ(lay_out(inputs[i].writes, inputs[i].options), (*answers)[i].at("out"));
  }
}

}  // namespace
}  // namespace velmora::tabwriter
