/*
 * Converts between entry headers and 512-byte tar blocks, and keeps count of content and padding
 * around them. When writing, pax_records() decides whether the plain block is enough; if not, an
 * extended entry with the records goes out ahead of a block with cut or zeroed fields. When
 * reading, next() gathers extended entries until a real one arrives, then lays their values over
 * its fields. Writer and Reader both keep left_, the content bytes still due, and pad_, the zeros
 * up to the next block boundary. Each header step first settles those two for the previous entry,
 * so entries must be handled strictly in sequence.
 */
#include "platform/tar/tar.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "platform/fs/filesystem.h"

namespace velmora::tar {
namespace {

// Offsets and lengths of the ustar fields.
struct Field {
  std::size_t at, len;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12},
    kMtime{136, 12}, kChksum{148, 8}, kType{156, 1}, kLinkname{157, 100}, kMagic{257, 6},
    kVersion{263, 2}, kUname{265, 32}, kGname{297, 32}, kDevmajor{329, 8}, kDevminor{337, 8},
    kPrefix{345, 155};

// Largest size of a PAX record block or GNU long name we accept, so that a
// hostile header cannot make us allocate without bound.
constexpr std::int64_t kMaxSpecial = 1 << 20;

Error invalid(std::string what) { return Error(Code::kInvalidArgument, "tar: " + what); }
Error truncated() { return Error(Code::kDataLoss, "unexpected EOF"); }

// Writes no terminator: the callers start from a zeroed block, and a text as long as its field
// fills it with no NUL, which get_string() accepts. A text that is too long leaves the block
// untouched.
bool put_string(std::array<char, kBlockSize>& b, Field f, std::string_view s) {
  if (s.size() > f.len) return false;
  std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(f.at));
  return true;
}

// Octal, zero-padded to fill the field but its last byte, NUL-terminated.
bool put_octal(std::array<char, kBlockSize>& b, Field f, std::int64_t v) {
  if (v < 0) return false;
  const std::size_t digits = f.len - 1;
  // A 12-byte field has 11 digits and holds up to 8589934591. The test on 22 digits guards the
  // shift, which would be undefined at 64 bits or more.
  if (digits < 22 && static_cast<std::uint64_t>(v) >= (std::uint64_t{1} << (3 * digits))) {
    return false;
  }
  // Digits are filled from the right, lowest three bits first, so 0644 in an 8-byte field becomes
  // "0000644" and a NUL.
  for (std::size_t i = digits; i-- > 0;) {
    b[f.at + i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  b[f.at + digits] = '\0';
  return true;
}

// The checksum field counts as blanks whatever it holds, so the sum is the same before the field
// is filled and when a finished header is verified.
std::uint64_t unsigned_sum(const char* b) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    const bool in_chksum = i >= kChksum.at && i < kChksum.at + kChksum.len;
    s += in_chksum ? ' ' : static_cast<unsigned char>(b[i]);
  }
  return s;
}

// Some old tar programs summed the bytes as signed chars. The result differs from unsigned_sum()
// only if a byte of 0x80 or more is present, and next() accepts either.
std::int64_t signed_sum(const char* b) {
  std::int64_t s = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    const bool in_chksum = i >= kChksum.at && i < kChksum.at + kChksum.len;
    s += in_chksum ? ' ' : static_cast<signed char>(b[i]);
  }
  return s;
}

std::string_view get_string(const char* b, Field f) {
  std::string_view s(b + f.at, f.len);
  // With no NUL, find() gives npos and the minimum selects the whole field.
  return s.substr(0, std::min(s.find('\0'), s.size()));
}

// A numeric field: octal text padded with blanks or NULs, or GNU base-256 for
// large values (top bit of the first byte set).
Result<std::int64_t> get_number(const char* b, Field f, std::string_view name) {
  const auto* p = reinterpret_cast<const unsigned char*>(b + f.at);
  if (p[0] & 0x80) {
    // In base-256 the next bit is the sign. Refusing it here means that no header number is
    // negative, which the later casts to unsigned sizes rely on.
    if (p[0] & 0x40)
      return std::unexpected(invalid("negative number in header field " + std::string(name)));
    std::uint64_t v = p[0] & 0x3f;
    for (std::size_t i = 1; i < f.len; ++i) {
      // A value below 2^55 stays below 2^63 after a shift by 8 bits, so testing before the shift
      // catches overflow while the high bits are still there.
      if (v >> 55)
        return std::unexpected(invalid("number too large in header field " + std::string(name)));
      v = v << 8 | p[i];
    }
    if (v >> 63)
      return std::unexpected(invalid("number too large in header field " + std::string(name)));
    return static_cast<std::int64_t>(v);
  }
  std::string_view s(b + f.at, f.len);
  // The explicit length 2 makes the NUL part of the search set.
  const auto first = s.find_first_not_of(std::string_view(" \0", 2));
  // A field left blank reads as zero rather than as an error.
  if (first == std::string_view::npos) return 0;
  s.remove_prefix(first);
  const auto last = s.find_last_not_of(std::string_view(" \0", 2));
  s = s.substr(0, last + 1);
  std::uint64_t v = 0;
  for (char c : s) {
    // Padding is trimmed at the ends alone, so a blank between digits is an error. The test on v
    // >> 60 leaves room for three more bits within a positive int64.
    if (c < '0' || c > '7' || (v >> 60)) {
      return std::unexpected(invalid("invalid number in header field " + std::string(name)));
    }
    v = v << 3 | static_cast<unsigned>(c - '0');
  }
  return static_cast<std::int64_t>(v);
}

// Applies the PAX records of `records` ("<len> <key>=<value>\n"...) that we keep.
Result<void> apply_pax(std::string_view records, Header& h, std::optional<std::int64_t>& size) {
  while (!records.empty()) {
    // The length counts the whole record, itself and the newline included. In "18
    // path=some/name\n" the blank is at 2, and the pair is the 14 bytes from offset 3.
    const auto sp = records.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20)
      return std::unexpected(invalid("invalid PAX record"));
    std::uint64_t len = 0;
    for (char c : records.substr(0, sp)) {
      if (c < '0' || c > '9') return std::unexpected(invalid("invalid PAX record"));
      len = len * 10 + static_cast<unsigned>(c - '0');
    }
    // The order matters: the first test keeps the subtraction for the pair from wrapping, and the
    // second must pass before the last byte is indexed.
    if (len <= sp + 1 || len > records.size() || records[len - 1] != '\n') {
      return std::unexpected(invalid("invalid PAX record"));
    }
    const std::string_view kv = records.substr(sp + 1, len - sp - 2);
    records.remove_prefix(len);
    // The first '=' splits the pair, so a value may itself contain '='.
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) return std::unexpected(invalid("invalid PAX record"));
    const std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    // A later record overrides an earlier one with the same key, and keys not listed here are
    // passed over.
    if (key == "path") {
      h.name = value;
    } else if (key == "linkpath") {
      h.linkname = value;
    } else if (key == "uname") {
      h.uname = value;
    } else if (key == "gname") {
      h.gname = value;
    } else if (key == "size" || key == "uid" || key == "gid") {
      std::int64_t v = 0;
      // Eighteen decimal digits stay below 10^18, which fits an int64, so the loop below needs no
      // overflow check.
      if (value.empty() || value.size() > 18)
        return std::unexpected(invalid("invalid PAX " + std::string(key)));
      for (char c : value) {
        if (c < '0' || c > '9') return std::unexpected(invalid("invalid PAX " + std::string(key)));
        v = v * 10 + (c - '0');
      }
      if (key == "size") size = v;
      if (key == "uid") h.uid = v;
      if (key == "gid") h.gid = v;
    } else if (key == "mtime") {
      std::int64_t v = 0;
      bool neg = false;
      // The fraction is dropped, not rounded: "12.75" gives 12 and "-1.5" gives -1.
      std::string_view digits = value.substr(0, value.find('.'));
      if (!digits.empty() && digits[0] == '-') neg = true, digits.remove_prefix(1);
      if (digits.empty() || digits.size() > 18)
        return std::unexpected(invalid("invalid PAX mtime"));
      for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(invalid("invalid PAX mtime"));
        v = v * 10 + (c - '0');
      }
      h.mtime = neg ? -v : v;
    }
  }
  return {};
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The text with every byte of a non-ASCII sequence and every NUL dropped, as
// Go's writer reduces texts for the fixed fields of a PAX entry.
std::string to_ascii(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\0' && static_cast<unsigned char>(c) < 0x80) out += c;
  }
  return out;
}

bool fits_octal(std::int64_t v, std::size_t field_len) {
  // The same limit as in put_octal(), asked before writing: an 8-byte field has 7 digits and holds
  // up to 2097151.
  const std::size_t digits = field_len - 1;
  return v >= 0 &&
         (digits >= 22 || static_cast<std::uint64_t>(v) < (std::uint64_t{1} << (3 * digits)));
}

// Whether a name longer than the name field splits into ustar's prefix and name.
bool splits_for_ustar(std::string_view name) {
  std::size_t length = name.size();
  if (length <= kName.len || !is_ascii(name)) return false;
  // The window is one byte longer than the prefix field because the '/' at the split is stored in
  // neither field. A trailing slash is left out of the search, since splitting there would leave
  // an empty name.
  if (length > kPrefix.len + 1) {
    length = kPrefix.len + 1;
  } else if (name[length - 1] == '/') {
    --length;
  }
  const auto i = name.substr(0, length).rfind('/');
  if (i == std::string_view::npos || i == 0) return false;
  // For a 120-byte name whose last usable '/' is at 30, the prefix takes 30 bytes and the name the
  // other 89.
  const std::size_t suffix = name.size() - i - 1;
  return suffix > 0 && suffix <= kName.len && i <= kPrefix.len;
}

// The PAX records a header needs, sorted by key, as Go's writer decides: every
// text that is not ASCII or too long for its field (a long name only when it
// cannot be split), every number that octal cannot hold. Empty when ustar
// holds the header. A mode or device number out of range stays for ustar to
// refuse, as PAX has no record for it.
std::map<std::string, std::string> pax_records(const Header& h) {
  std::map<std::string, std::string> records;
  bool ustar = true;
  const auto text = [&](std::string_view key, std::string_view value, std::size_t len) {
    if (is_ascii(value) && value.size() <= len) return;
    // A long path that can be split still gets a record but does not by itself rule out ustar. If
    // another field forces PAX, the record is needed, because pax_main_header() cuts the name
    // instead of splitting it.
    if (key != "path" || !splits_for_ustar(value)) ustar = false;
    records.emplace(key, value);
  };
  const auto number = [&](std::string_view key, std::int64_t value, std::size_t len) {
    if (fits_octal(value, len)) return;
    ustar = false;
    records.emplace(key, std::to_string(value));
  };
  text("path", h.name, kName.len);
  text("linkpath", h.linkname, kLinkname.len);
  text("uname", h.uname, kUname.len);
  text("gname", h.gname, kGname.len);
  number("uid", h.uid, kUid.len);
  number("gid", h.gid, kGid.len);
  number("size", h.size, kSize.len);
  // Negative numbers also clear the records, which sends the header to ustar_header(), where
  // put_octal() refuses it.
  if (ustar || h.size < 0 || h.uid < 0 || h.gid < 0) records.clear();
  return records;
}

std::string pax_record(std::string_view key, std::string_view value) {
  // The length includes its own digits, so the first figure is an estimate. With 98 other bytes it
  // gives 100, but three digits make the record 101 long, and the second pass writes 101.
  std::size_t size = key.size() + value.size() + 3;
  size += std::to_string(size).size();
  std::string record =
      std::to_string(size) + " " + std::string(key) + "=" + std::string(value) + "\n";
  if (record.size() != size) {
    record =
        std::to_string(record.size()) + " " + std::string(key) + "=" + std::string(value) + "\n";
  }
  return record;
}

// Must come last, after every other field is set, because the checksum covers the whole block.
void finish_block(std::array<char, kBlockSize>& b, char type) {
  b[kType.at] = type;
  put_string(b, kMagic, std::string_view("ustar\0", 6));
  put_string(b, kVersion, "00");
  // Six octal digits, a NUL and a blank, as Go writes the checksum.
  const std::uint64_t sum = unsigned_sum(b.data());
  // The sum is at most 512 * 255 = 130560, below 8^6 = 262144, so six digits are enough.
  put_octal(b, Field{kChksum.at, 7}, static_cast<std::int64_t>(sum));
  b[kChksum.at + 7] = ' ';
}

// A text cut to its field, as Go fills the fixed fields of a PAX entry whose
// full text is in a record; a cut that ends in '/' loses its trailing slashes.
void put_cut(std::array<char, kBlockSize>& b, Field f, std::string_view s) {
  const std::string ascii = to_ascii(s);
  std::string_view v = ascii;
  if (v.size() > f.len) {
    v = v.substr(0, f.len);
    if (v.back() == '/') {
      // Reached when the cut falls right after a slash; a text of nothing but slashes ends up
      // empty.
      const auto keep = v.substr(0, f.len - 1).find_last_not_of('/');
      v = v.substr(0, keep == std::string_view::npos ? 0 : keep + 1);
    }
  }
  put_string(b, f, v);
}

// The fixed fields of an entry whose texts and numbers that do not fit are in PAX records.
std::array<char, kBlockSize> pax_main_header(const Header& h) {
  std::array<char, kBlockSize> b{};
  put_cut(b, kName, h.name);
  put_cut(b, kLinkname, h.linkname);
  const auto octal = [&](Field f, std::int64_t v) {
    // A uid, gid or size beyond octal is written as 0 here, and its real value travels in a
    // record.
    put_octal(b, f, fits_octal(v, f.len) ? v : 0);
  };
  octal(kMode, h.mode);
  octal(kUid, h.uid);
  octal(kGid, h.gid);
  octal(kSize, h.size);
  octal(kMtime, h.mtime);
  put_cut(b, kUname, h.uname);
  put_cut(b, kGname, h.gname);
  octal(kDevmajor, h.devmajor);
  octal(kDevminor, h.devminor);
  finish_block(b, h.type);
  return b;
}

// The header of the extended entry before an entry named `name`: Go's
// "<dir>/PaxHeaders.0/<base>", reduced to ASCII and cut to the name field.
std::array<char, kBlockSize> pax_extended_header(std::string_view name, std::size_t size) {
  const auto slash = name.rfind('/');
  // The slash stays with the directory part, so an absolute name such as "/x" keeps its root.
  const std::string_view dir = slash == std::string_view::npos ? "" : name.substr(0, slash + 1);
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::string path = to_ascii(fs::join(fs::join(dir, "PaxHeaders.0"), base));
  if (path.size() > kName.len) path.resize(kName.len);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::array<char, kBlockSize> b{};
  put_string(b, kName, path);
  for (Field f : {kMode, kUid, kGid, kMtime}) put_octal(b, f, 0);
  // The size is that of the records without padding; a reader works out the padding itself.
  put_octal(b, kSize, static_cast<std::int64_t>(size));
  finish_block(b, 'x');
  return b;
}

}  // namespace

Result<std::array<char, kBlockSize>> ustar_header(const Header& h) {
  std::array<char, kBlockSize> b{};
  std::string_view name = h.name, prefix;
  if (name.size() > kName.len) {
    // Split at the last '/' that leaves a prefix of at most 155 bytes and a
    // non-empty name of at most 100.
    std::size_t i = std::min(name.size() - 1, kPrefix.len);
    // Going down from the right finds the longest prefix that fits. A 200-byte name with slashes
    // at 60 and 120 splits at 120, leaving 79 bytes. Index 0 stands for failure, so a leading '/'
    // is no split point.
    for (; i > 0; --i) {
      if (name[i] == '/' && name.size() - i - 1 <= kName.len && name.size() - i - 1 > 0) break;
    }
    if (i == 0) return std::unexpected(invalid("name too long for ustar: " + h.name));
    prefix = name.substr(0, i);
    name = name.substr(i + 1);
  }
  const bool ok = put_string(b, kName, name) && put_string(b, kLinkname, h.linkname) &&
                  put_octal(b, kMode, h.mode) && put_octal(b, kUid, h.uid) &&
                  put_octal(b, kGid, h.gid) && put_octal(b, kSize, h.size) &&
                  put_octal(b, kMtime, h.mtime) && put_string(b, kUname, h.uname) &&
                  put_string(b, kGname, h.gname) && put_octal(b, kDevmajor, h.devmajor) &&
                  put_octal(b, kDevminor, h.devminor) && put_string(b, kPrefix, prefix);
  if (!ok) return std::unexpected(invalid("header of " + h.name + " does not fit ustar"));
  finish_block(b, h.type);
  return b;
}

Result<void> Writer::finish_entry() {
  // Runs before the next header and before the end of the archive. Content that falls short is
  // reported here, because padding over the gap would make the following header land in the wrong
  // place for a reader.
  if (left_ > 0) {
    return fail(Code::kInvalidArgument,
                "tar: missed writing " + std::to_string(left_) + " bytes of the entry");
  }
  static constexpr char kZeros[kBlockSize] = {};
  if (pad_ > 0) {
    if (auto r = out_.write(std::string_view(kZeros, pad_)); !r) return r;
    pad_ = 0;
  }
  return {};
}

Result<void> Writer::write_header(const Header& h) {
  if (closed_) return fail(Code::kFailedPrecondition, "tar: write after close");
  if (auto r = finish_entry(); !r) return r;
  const auto records = pax_records(h);
  if (!records.empty()) {
    // PAX has no records for these three, and pax_main_header() would turn them into 0. Testing
    // before the first write means a refusal puts no part of this entry in the output.
    if (h.mode < 0 || !fits_octal(h.mode, kMode.len) || !fits_octal(h.devmajor, kDevmajor.len) ||
        !fits_octal(h.devminor, kDevminor.len)) {
      return std::unexpected(invalid("header of " + h.name + " does not fit ustar or PAX"));
    }
    std::string data;
    for (const auto& [key, value] : records) data += pax_record(key, value);
    // Built before the records are padded, since its size field must give their true length.
    const auto extended = pax_extended_header(h.name, data.size());
    if (auto r = out_.write(std::string_view(extended.data(), extended.size())); !r) return r;
    // Rounds up to whole blocks: 600 bytes of records become 1024.
    data.resize((data.size() + kBlockSize - 1) / kBlockSize * kBlockSize, '\0');
    if (auto r = out_.write(data); !r) return r;
    const auto main = pax_main_header(h);
    if (auto r = out_.write(std::string_view(main.data(), main.size())); !r) return r;
  } else {
    auto block = ustar_header(h);
    if (!block) return std::unexpected(std::move(block).error());
    if (auto r = out_.write(std::string_view(block->data(), block->size())); !r) return r;
  }
  const bool has_data =
      h.type != kTypeDirectory && h.type != kTypeSymlink && h.type != kTypeHardLink;
  // For directories and links the expected content is zero whatever h.size says, so a non-empty
  // write() for them fails.
  left_ = has_data ? static_cast<std::uint64_t>(h.size) : 0;
  // 1000 bytes need 24 more to reach 1024. The outer remainder turns a full 512 into 0 when the
  // content already ends on a boundary.
  pad_ = (kBlockSize - left_ % kBlockSize) % kBlockSize;
  return {};
}

Result<void> Writer::write(std::string_view data) {
  // Tested before the subtraction, as left_ is unsigned and would wrap. Before the first header it
  // is 0, so content without an entry is refused too.
  if (data.size() > left_) return fail(Code::kInvalidArgument, "tar: write too long");
  left_ -= data.size();
  return out_.write(data);
}

Result<void> Writer::write_from(io::Reader& content) {
  char buf[1 << 16];
  while (true) {
    auto n = content.read(buf);
    if (!n) return std::unexpected(std::move(n).error());
    // A source that ends early is not an error at this point; finish_entry() reports the missing
    // bytes at the next header or at close().
    if (*n == 0) return {};
    if (auto r = write(std::string_view(buf, *n)); !r) return r;
  }
}

Result<void> Writer::close() {
  // Closing again adds no second end mark.
  if (closed_) return {};
  if (auto r = finish_entry(); !r) return r;
  closed_ = true;
  static constexpr char kEnd[2 * kBlockSize] = {};
  return out_.write(std::string_view(kEnd, sizeof kEnd));
}

Result<std::size_t> Reader::read(std::span<char> buf) {
  if (left_ == 0 || buf.empty()) return 0;
  // Clamping keeps a large buffer from running into the padding and the next header. Zero is
  // returned once the content is used up, so the entry looks like a complete stream to its reader.
  if (buf.size() > left_) buf = buf.first(static_cast<std::size_t>(left_));
  auto n = in_.read(buf);
  if (!n) return n;
  // The stream stopped while content was still due, which must not pass for the normal end of an
  // entry.
  if (*n == 0) return std::unexpected(truncated());
  left_ -= *n;
  return n;
}

Result<std::string> Reader::read_special(std::int64_t size) {
  // The limit is applied before the allocation, as the size comes straight from the header.
  if (size > kMaxSpecial) return std::unexpected(invalid("extended header too large"));
  std::string data(static_cast<std::size_t>(size), '\0');
  if (auto r = io::read_full(in_, data); !r) return std::unexpected(truncated());
  // The padding is consumed here because left_ and pad_ stay 0 for extended entries, and the loop
  // in next() expects to start on a block boundary.
  const std::uint64_t pad = (kBlockSize - data.size() % kBlockSize) % kBlockSize;
  if (auto r = in_.skip(pad); !r) return std::unexpected(truncated());
  return data;
}

Result<std::optional<Header>> Reader::next() {
  if (ended_) return std::nullopt;
  // Skips whatever the caller left unread, so an entry can be ignored or read in part.
  if (auto r = in_.skip(left_ + pad_); !r) return std::unexpected(truncated());
  left_ = pad_ = 0;
  // Declared outside the loop: these values come from extended entries and wait for the ordinary
  // entry that follows.
  std::optional<std::string> long_name, long_link;
  std::optional<std::int64_t> pax_size;
  std::string pax;
  bool have_pax = false;
  while (true) {
    char b[kBlockSize];
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so the block is collected piece by piece.
    while (got < kBlockSize) {
      auto n = in_.read(std::span<char>(b + got, kBlockSize - got));
      if (!n) return std::unexpected(std::move(n).error());
      if (*n == 0) break;
      got += *n;
    }
    // Ending on a boundary is a normal end unless an extended entry still waits for its file; in
    // that case the next test reports truncation.
    if (got == 0 && !have_pax && !long_name && !long_link) {
      ended_ = true;
      return std::nullopt;
    }
    if (got < kBlockSize) return std::unexpected(truncated());
    // One zero block is enough to end the archive; the second is not read.
    if (std::all_of(b, b + kBlockSize, [](char c) { return c == 0; })) {
      if (have_pax || long_name || long_link)
        return std::unexpected(invalid("extended header without entry"));
      ended_ = true;
      return std::nullopt;
    }
    auto sum = get_number(b, kChksum, "checksum");
    if (!sum) return std::unexpected(invalid("invalid header checksum"));
    if (static_cast<std::uint64_t>(*sum) != unsigned_sum(b) && *sum != signed_sum(b)) {
      return std::unexpected(invalid("invalid header checksum"));
    }
    Header h;
    const std::string_view magic(b + kMagic.at, kMagic.len);
    const bool ustar = magic == std::string_view("ustar\0", 6);
    h.type = b[kType.at] == '\0' ? kTypeRegular : b[kType.at];
    h.name = get_string(b, kName);
    h.linkname = get_string(b, kLinkname);
    struct NumberField {
      std::int64_t* to;
      Field f;
      const char* name;
    };
    const NumberField numbers[] = {{&h.mode, kMode, "mode"},
                                   {&h.uid, kUid, "uid"},
                                   {&h.gid, kGid, "gid"},
                                   {&h.size, kSize, "size"},
                                   {&h.mtime, kMtime, "mtime"}};
    for (const auto& n : numbers) {
      auto v = get_number(b, n.f, n.name);
      if (!v) return std::unexpected(std::move(v).error());
      *n.to = *v;
    }
    if (magic.substr(0, 5) == "ustar") {
      h.uname = get_string(b, kUname);
      h.gname = get_string(b, kGname);
      // GNU headers also begin with "ustar" but use the prefix area for other data, so the prefix
      // is joined to the name just for the exact POSIX magic.
      if (ustar) {
        const std::string_view prefix = get_string(b, kPrefix);
        if (!prefix.empty()) h.name = std::string(prefix) + "/" + h.name;
      }
    }
    switch (h.type) {
      case 'x': {
        auto data = read_special(h.size);
        if (!data) return std::unexpected(std::move(data).error());
        pax += *data;
        have_pax = true;
        // Inside the switch, continue goes on with the surrounding loop and reads the next header
        // block.
        continue;
      }
      case 'g': {
        // Global records are read to get past them, but they are not applied to any entry.
        if (auto data = read_special(h.size); !data)
          return std::unexpected(std::move(data).error());
        continue;
      }
      case 'L':
      case 'K': {
        auto data = read_special(h.size);
        if (!data) return std::unexpected(std::move(data).error());
        std::string s = std::move(*data);
        s.erase(std::find(s.begin(), s.end(), '\0'), s.end());  // ends at the first NUL
        (h.type == 'L' ? long_name : long_link) = std::move(s);
        continue;
      }
      default:
        break;
    }
    // GNU names replace the header's own, and PAX records come after them, so PAX wins if both are
    // present.
    if (long_name) h.name = *long_name;
    if (long_link) h.linkname = *long_link;
    if (have_pax) {
      if (auto r = apply_pax(pax, h, pax_size); !r) return std::unexpected(std::move(r).error());
      // Has to happen before left_ is set, or content too large for the octal field would be
      // measured by the wrong size.
      if (pax_size) h.size = *pax_size;
    }
    // Devices and FIFOs ('3', '4', '6') carry no content either, so a size in their headers does
    // not move the position.
    const bool has_data = h.type != kTypeDirectory && h.type != kTypeSymlink &&
                          h.type != kTypeHardLink && h.type != '3' && h.type != '4' &&
                          h.type != '6';
    left_ = has_data ? static_cast<std::uint64_t>(h.size) : 0;
    pad_ = (kBlockSize - left_ % kBlockSize) % kBlockSize;
    return h;
  }
}

bool is_regular(char type) { return type == kTypeRegular || type == '\0' || type == '7'; }

Result<std::vector<File>> read_files(io::Reader& in, std::uint64_t max_file_size) {
  Reader reader(in);
  std::vector<File> out;
  for (;;) {
    auto header = reader.next();
    if (!header) return std::unexpected(std::move(header).error());
    if (!*header) return out;
    // No content needs to be drained here, as the next call to next() skips it.
    if (!is_regular((*header)->type)) continue;
    const auto size = static_cast<std::uint64_t>((*header)->size);
    // Checked before the string is allocated, so a large size in a header costs no memory.
    if (size > max_file_size) {
      return fail(Code::kFailedPrecondition, "tar: " + (*header)->name + " is larger than " +
                                                 std::to_string(max_file_size) + " bytes");
    }
    std::string content(static_cast<std::size_t>(size), '\0');
    // Reading goes through the tar reader, not the raw stream, so left_ reaches 0 and next() finds
    // the following header.
    if (auto read = io::read_full(reader, content); !read) return std::unexpected(read.error());
    out.push_back({std::move((*header)->name), std::move(content)});
  }
}

}  // namespace velmora::tar
