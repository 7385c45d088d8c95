/*
 * Builds tar archives in memory from lists of entries, reads them back, and compares them with
 * what a Go reference program makes of the same entries. Most tests go through write_archive and
 * read_archive, which turn entries into bytes and bytes into entries. The kArchives table feeds
 * both the comparison with Go and the round trip, so a shape added there is checked both ways. The
 * tests that need the Go program are skipped when it is not available; the others build their
 * input here, including damaged archives cut or changed at known offsets.
 */
#include "platform/tar/tar.h"

#include <gtest/gtest.h>

#include "test/goref/fmtref/fmtref.h"

namespace velmora::tar {
namespace {

struct Entry {
  Header header;
  std::string content;
};

// Gives the finished archive, or the first error from any step. The bytes are complete only after
// close(), so `out` is returned last.
Result<std::string> write_archive(const std::vector<Entry>& entries) {
  std::string out;
  io::StringWriter sink(out);
  Writer w(sink);
  for (const Entry& e : entries) {
    Header h = e.header;
    // The size follows from the content for regular entries only. Any other type keeps the size
    // its header states, so an entry of type '\0' with content "v7" has to set .size = 2 itself.
    if (h.type == kTypeRegular) h.size = static_cast<std::int64_t>(e.content.size());
    if (auto r = w.write_header(h); !r) return std::unexpected(r.error());
    if (auto r = w.write(e.content); !r) return std::unexpected(r.error());
  }
  if (auto r = w.close(); !r) return std::unexpected(r.error());
  return out;
}

Result<std::vector<Entry>> read_archive(std::string_view bytes) {
  auto in = io::view_reader(bytes);
  Reader r(*in);
  std::vector<Entry> out;
  while (true) {
    auto h = r.next();
    if (!h) return std::unexpected(h.error());
    // Two layers: the outer one is an error, the inner one is empty at the end of the archive.
    // Only the second is a normal finish.
    if (!*h) return out;
    auto content = io::read_all(r, 1 << 24);
    if (!content) return std::unexpected(content.error());
    out.push_back({**h, *content});
  }
}

// The request line for the reference program: the same entries as JSON.
std::string tarref_request(const std::vector<Entry>& entries, std::string_view format = "") {
  // The JSON is joined without escaping, so names, link names and owners in the tables must hold
  // no quotes, backslashes or control characters. Content may hold anything, since it goes as
  // base64.
  std::string q = "{\"format\":\"" + std::string(format) + "\",\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Header& h = entries[i].header;
    if (i) q += ",";
    q += "{\"name\":\"" + h.name + "\",\"linkname\":\"" + h.linkname + "\",\"type\":\"" +
         std::string(1, h.type) + "\",\"mode\":" + std::to_string(h.mode) +
         ",\"uid\":" + std::to_string(h.uid) + ",\"gid\":" + std::to_string(h.gid) +
         ",\"uname\":\"" + h.uname + "\",\"gname\":\"" + h.gname +
         "\",\"mtime\":" + std::to_string(h.mtime) + ",\"content\":\"" +
         goref::base64(entries[i].content) + "\"}";
  }
  return q + "]}";
}

const goref::Fmtref kTarref(VELMORA_GOREF_TARREF);

// 120 bytes are too many for the 100-byte name field of a tar header but fit the 155-byte ustar
// prefix. With "/file.txt" the path has 129 bytes and splits at the slash into 120 and 8. It
// stands before kArchives because globals of one file are initialised in order.
const std::string kLongDir = std::string(120, 'd');

// Archives of the shapes images are made of; each is written the way Go writes it.
const struct ArchiveCase {
  std::string_view name;
  // The lengths sit just past the limits of the header fields: a directory name of 101 bytes
  // against 100, a group name of 33 against 32, and a gid of 2097152, one more than seven octal
  // digits can hold (2097151). The 300-byte path segment fits neither the name nor the prefix.
  std::vector<Entry> entries;
} kArchives[] = {
    {"package file", {{{.name = "package.yaml"}, "---\nkind: Thing\n---\n"}}},
    {"examples file under a dot directory", {{{.name = ".tw/examples.yaml"}, ""}}},
    {"content of exactly one block", {{{.name = "a"}, std::string(512, 'x')}}},
    {"owners, times and modes",
     {{{.name = "etc/",
        .mode = 0755,
        .mtime = 1700000000,
        .type = kTypeDirectory,
        .uname = "root",
        .gname = "wheel"},
       ""},
      {{.name = "etc/conf",
        .mode = 0600,
        .uid = 1000,
        .gid = 100,
        .mtime = 1700000001,
        .uname = "alice",
        .gname = "users"},
       "key=value\n"},
      {{.name = "etc/link", .mode = 0777, .type = kTypeSymlink, .linkname = "conf"}, ""}}},
    {"name split into the ustar prefix", {{{.name = kLongDir + "/file.txt"}, "long\n"}}},
    {"name that no split fits, in a PAX record",
     {{{.name = "/src/" + std::string(300, 'n') + "/x"}, "pax\n"},
      {{.name = "/src/" + std::string(101, 'd'), .mode = 0755, .type = kTypeDirectory}, ""}}},
    {"long link target and owner names",
     {{{.name = "l", .mode = 0777, .type = kTypeSymlink, .linkname = std::string(150, 't')}, ""},
      {{.name = "o", .uname = std::string(40, 'u'), .gname = std::string(33, 'g')}, "o"}}},
    {"names that are not ASCII", {{{.name = "données/été.txt"}, "é"}}},
    {"ids too large for octal", {{{.name = "big", .uid = 3000000, .gid = 2097152}, "b"}}},
    {"long name and long link together",
     {{{.name = kLongDir + "/link", .mode = 0777, .type = kTypeSymlink,
        .linkname = std::string(101, 'z')},
       ""}}},
};

TEST(TarWriter, WritesWhatGoWrites) {
  if (!kTarref.available()) GTEST_SKIP() << "no Go toolchain at configure time";
  std::vector<std::string> requests;
  // One request per archive, in table order, so that answer i belongs to kArchives[i].
  for (const auto& c : kArchives) requests.push_back(tarref_request(c.entries));
  auto answers = kTarref.run("tar", requests);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  for (std::size_t i = 0; i < std::size(kArchives); ++i) {
    SCOPED_TRACE(kArchives[i].name);
    ASSERT_EQ((*answers)[i].count("error"), 0u) << (*answers)[i]["error"];
    auto ours = write_archive(kArchives[i].entries);
    ASSERT_TRUE(ours.has_value()) << ours.error().text();
    // Whole archives are compared, so padding, checksums and end blocks must agree as well as the
    // fields.
    EXPECT_EQ(*ours, (*answers)[i]["tar"]);
  }
}

TEST(TarReader, ReadsBackEveryHeaderField) {
  for (const auto& c : kArchives) {
    SCOPED_TRACE(c.name);
    auto bytes = write_archive(c.entries);
    ASSERT_TRUE(bytes.has_value());
    auto got = read_archive(*bytes);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // A PAX record must be folded into the entry it describes: if it came back as an entry of its
    // own, the counts would differ.
    ASSERT_EQ(got->size(), c.entries.size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      // write_archive sets the size in its own copy of the header, so the table's header still
      // lacks it and gets the same value here.
      Header want = c.entries[i].header;
      if (want.type == kTypeRegular)
        want.size = static_cast<std::int64_t>(c.entries[i].content.size());
      EXPECT_EQ((*got)[i].header, want);
      EXPECT_EQ((*got)[i].content, c.entries[i].content);
    }
  }
}

TEST(TarReader, ReadsPaxAndGnuLongNames) {
  if (!kTarref.available()) GTEST_SKIP() << "no Go toolchain at configure time";
  // 300 + 1 + 150 = 451 bytes. The only slash leaves 300 bytes in front, too many for the ustar
  // prefix, so the name needs one of the two extensions.
  const std::string very_long = std::string(300, 'n') + "/" + std::string(150, 'm');
  // The second, short entry shows that a long name applies to one entry and does not stick to the
  // next.
  const std::vector<Entry> entries = {{{.name = very_long}, "pax\n"}, {{.name = "short"}, "s"}};
  auto answers =
      kTarref.run("tar", {tarref_request(entries, "pax"), tarref_request(entries, "gnu")});
  ASSERT_TRUE(answers.has_value()) << answers.error();
  for (auto& a : *answers) {
    ASSERT_EQ(a.count("error"), 0u) << a["error"];
    auto got = read_archive(a["tar"]);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].header.name, very_long);
    EXPECT_EQ((*got)[0].content, "pax\n");
    EXPECT_EQ((*got)[1].header.name, "short");
    EXPECT_EQ((*got)[1].content, "s");
  }
}

TEST(TarWriter, RefusesWhatNoHeaderCanHoldAndWrongSizes) {
  std::string out;
  io::StringWriter sink(out);
  {
    Writer w(sink);
    EXPECT_EQ(w.write_header({.name = "x", .size = -1}).error().code(), Code::kInvalidArgument);
    // 1 << 30 is far above 2097151, the most that seven octal digits hold. The 101-byte name
    // without a slash already calls for a PAX record, and the mode is refused even so.
    EXPECT_EQ(w.write_header({.name = std::string(101, 'a'), .mode = 1 << 30}).error().code(),
              Code::kInvalidArgument);
    EXPECT_EQ(w.write_header({.name = "x", .devmajor = 1 << 30}).error().code(),
              Code::kInvalidArgument);
  }
  {
    Writer w(sink);
    ASSERT_TRUE(w.write_header({.name = "a", .size = 3}).has_value());
    // Four bytes for a declared size of 3 are refused, yet the entry stays open: "ab" is still
    // accepted, and close() then fails because one byte is missing.
    EXPECT_EQ(w.write("abcd").error().code(), Code::kInvalidArgument);
    ASSERT_TRUE(w.write("ab").has_value());
    EXPECT_EQ(w.close().error().code(), Code::kInvalidArgument);
  }
  {
    Writer w(sink);
    ASSERT_TRUE(w.write_header({.name = "a", .size = 1}).has_value());
    // A new header is refused while the entry before it still lacks its one byte.
    EXPECT_EQ(w.write_header({.name = "b"}).error().code(), Code::kInvalidArgument);
  }
}

TEST(TarReader, BadArchivesSayWhy) {
  // The first entry takes a 512-byte header and 700 bytes of content padded to 1024, so the second
  // header starts at 1536. The cuts below are counted from this layout.
  auto good = write_archive({{{.name = "a.txt"}, std::string(700, 'a')}, {{.name = "b"}, "b"}});
  ASSERT_TRUE(good.has_value());
  // Changes one byte of a copy and leaves the stored checksum as it was.
  auto with_byte = [&](std::size_t at, char c) {
    std::string s = *good;
    s[at] = c;
    return s;
  };
  // A PAX header that claims a huge record block.
  std::string huge_pax(512, '\0');
  {
    // Claims 4 GiB with only 1024 bytes behind it. The expected code is kInvalidArgument, not
    // kDataLoss, so the reader has to refuse the claimed size before it runs out of input.
    auto h = ustar_header({.name = "pax", .size = std::int64_t{1} << 32, .type = 'x'});
    ASSERT_TRUE(h.has_value());
    huge_pax.assign(h->data(), h->size());
    huge_pax += std::string(1024, '\0');
  }
  struct Case {
    std::string_view name;
    std::string bytes;
    Code want;
  } cases[] = {
      {"truncated_header.tar", good->substr(0, 300), Code::kDataLoss},
      {"truncated_content.tar", good->substr(0, 512 + 100), Code::kDataLoss},
      {"truncated_padding.tar", good->substr(0, 512 + 700 + 10), Code::kDataLoss},
      {"bad_checksum.tar", with_byte(0, 'z'), Code::kInvalidArgument},
      {"bad_size_digit.tar", with_byte(124 + 3, '9'), Code::kInvalidArgument},
      {"huge_pax_header.tar", huge_pax, Code::kInvalidArgument},
      {"pax_header_without_entry.tar",
       [] {
         // The two zero blocks that follow mark the end of the archive, so the PAX header has no
         // entry to describe.
         auto h = ustar_header({.name = "pax", .size = 0, .type = 'x'});
         return std::string(h->data(), h->size()) + std::string(1024, '\0');
       }(),
       Code::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_archive(c.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), c.want) << got.error().text();
  }
  // An archive cut at an entry boundary, without its end blocks, ends there.
  auto ok = read_archive(good->substr(0, 512 + 1024));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->size(), 1u);
}

TEST(TarReader, SkipsUnreadContent) {
  auto bytes = write_archive({{{.name = "big"}, std::string(5000, 'b')}, {{.name = "small"}, "s"}});
  ASSERT_TRUE(bytes.has_value());
  auto in = io::view_reader(*bytes);
  Reader r(*in);
  auto first = r.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  char buf[10];
  // Takes at most 10 of the 5000 bytes. next() must then pass over the rest and the 120 bytes of
  // padding up to 5120 to find the second header.
  ASSERT_TRUE(r.read(buf).has_value());
  auto second = r.next();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->name, "small");
  auto content = io::read_all(r, 10);
  EXPECT_EQ(*content, "s");
  auto end = r.next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(ReadFiles, RegularFilesInOrderWithinTheBound) {
  // Only three of the five entries are expected back: the directory and the symlink are left out,
  // type '\0' counts as a regular file, and the empty file is kept.
  auto bytes = write_archive({{{.name = "dir/", .mode = 0755, .type = kTypeDirectory}, ""},
                              {{.name = "dir/a.txt"}, "alpha"},
                              {{.name = "link", .type = kTypeSymlink, .linkname = "dir/a.txt"}, ""},
                              {{.name = "old", .size = 2, .type = '\0'}, "v7"},
                              {{.name = "z"}, ""}});
  ASSERT_TRUE(bytes.has_value());
  {
    auto in = io::view_reader(*bytes);
    // "alpha" has exactly 5 bytes, so a file as large as the bound is still accepted.
    auto files = read_files(*in, 5);
    ASSERT_TRUE(files) << files.error().text();
    EXPECT_EQ(*files, (std::vector<File>{{"dir/a.txt", "alpha"}, {"old", "v7"}, {"z", ""}}));
  }
  {
    SCOPED_TRACE("a file over the bound");
    auto in = io::view_reader(*bytes);
    auto files = read_files(*in, 4);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().code(), Code::kFailedPrecondition);
    EXPECT_EQ(files.error().text(), "tar: dir/a.txt is larger than 4 bytes");
  }
  {
    SCOPED_TRACE("an archive cut inside a file");
    const auto content = bytes->find("alpha");
    ASSERT_NE(content, std::string::npos);
    // Keeps "alp", so the archive ends two bytes short of the content its header promises.
    const std::string cut = bytes->substr(0, content + 3);
    auto in = io::view_reader(cut);
    auto files = read_files(*in, 5);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().code(), Code::kDataLoss) << files.error().text();
  }
}

}  // namespace
}  // namespace velmora::tar
