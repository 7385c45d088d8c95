/*
 * Works out new path strings from old ones, tests a name against a wildcard pattern and spells a
 * mode word as text. join and rel put their input through clean first, so rel can compare element
 * by element. match takes the pattern apart with scan_chunk, one star and the text after it at a
 * time, and lets match_chunk try each piece at the front of what is left of the name. Malformed
 * patterns come back as errors, not as a mismatch.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs/filesystem.h"

namespace velmora::fs {

std::string join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return clean(joined);
}

Result<std::string> rel(std::string_view basepath, std::string_view targpath) {
  std::string base = clean(basepath);
  std::string targ = clean(targpath);
  if (targ == base) return std::string(".");
  // "." has no elements of its own, so it is compared as empty text: from "." to "a/b" the answer
  // is "a/b".
  if (base == ".") base.clear();
  if (targ == ".") targ.clear();
  const auto refuse = [&] {
    return fail(Code::kInvalidArgument, "Rel: can't make " + std::string(targpath) +
                                            " relative to " + std::string(basepath));
  };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return refuse();
  // Move base[b0:bi] and targ[t0:ti] to the first elements that differ.
  const std::size_t bl = base.size(), tl = targ.size();
  // For base "a/b/c" and targ "a/d" the loop stops with b0 = 2 and t0 = 2, at "b" and "d". It ends
  // because the two paths differ: once one side runs out, its element is empty and the other's is
  // not.
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Text alone cannot tell which directory a leftover ".." in base came from, so there is no way
  // back down into it.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return refuse();
  if (b0 != bl) {
    // Elements of base are left: climb out of each before going down.
    const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), '/');
    // One ".." for the first element left and one for each slash after it: "b/c" has one slash, so
    // "a/b/c" to "a/d" gives "../../d".
    std::string out = "..";
    for (std::ptrdiff_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out += '/';
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

namespace {

Error bad_pattern() { return Error(Code::kInvalidArgument, "syntax error in pattern"); }

// One UTF-8 sequence at the start of `s`: its code point and length; an invalid
// byte reads as U+FFFD of length 1, as Go's utf8.DecodeRuneInString.
std::pair<char32_t, std::size_t> decode_rune(std::string_view s) {
  // `s` must not be empty. For the bytes C3 A9, n is 2 and r goes from 3 to 3 << 6 | 0x29, which
  // is 0xE9.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  char32_t r = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (s.size() < n) return {0xFFFD, 1};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    r = r << 6 | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

// Splits off the next run of stars and the text up to the next star outside a class.
void scan_chunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One character of a class, unescaped.
Result<char32_t> class_char(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return std::unexpected(bad_pattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::unexpected(bad_pattern());
  }
  const auto [r, n] = decode_rune(chunk);
  // A real U+FFFD in the pattern is three bytes long, so a length of 1 marks a broken byte.
  const bool invalid = r == 0xFFFD && n == 1 && static_cast<unsigned char>(chunk[0]) >= 0x80;
  chunk.remove_prefix(n);
  // A class must still be closed, so running out here is an error; after a success the caller may
  // read chunk[0].
  if (invalid || chunk.empty()) return std::unexpected(bad_pattern());
  return r;
}

// Matches `chunk` at the start of `s`: the rest of `s` on a match, nullopt
// otherwise. The whole chunk is checked for well-formedness either way.
Result<std::optional<std::string_view>> match_chunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // After a mismatch the loop goes on for the syntax check alone and no longer reads `s`, so
    // s[0] is read only when there is one.
    if (!failed && s.empty()) failed = true;
    if (chunk[0] == '[') {
      char32_t r = 0;
      if (!failed) {
        const auto [cp, n] = decode_rune(s);
        r = cp;
        s.remove_prefix(n);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk[0] == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool matched = false;
      int ranges = 0;
      while (true) {
        // A "]" closes the class only after a first item; straight after "[" it reaches
        // class_char, which rejects it.
        if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
          chunk.remove_prefix(1);
          break;
        }
        auto lo = class_char(chunk);
        if (!lo) return std::unexpected(std::move(lo).error());
        char32_t hi = *lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          auto h = class_char(chunk);
          if (!h) return std::unexpected(std::move(h).error());
          hi = *h;
        }
        if (*lo <= r && r <= hi) matched = true;
        ++ranges;
      }
      if (matched == negated) failed = true;
    } else if (chunk[0] == '?') {
      if (!failed) {
        if (s[0] == '/') failed = true;
        s.remove_prefix(decode_rune(s).second);
      }
      chunk.remove_prefix(1);
    } else {
      if (chunk[0] == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) return std::unexpected(bad_pattern());
      }
      if (!failed) {
        if (chunk[0] != s[0]) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  if (failed) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s);
}

}  // namespace

Result<bool> match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    scan_chunk(pattern, star, chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    auto here = match_chunk(chunk, name);
    // The last chunk must use up the name; an earlier one may leave some.
    if (here && *here && ((*here)->empty() || !pattern.empty())) {
      name = **here;
      continue;
    }
    if (!here) return std::unexpected(std::move(here).error());
    bool advanced = false;
    if (star) {
      // Lets the star swallow i + 1 bytes and tries again, up to the next slash. For "a*c" on
      // "acbc" the first "c" leaves "bc" and is refused, since no pattern is left; i = 1 reaches
      // the last "c" and matches.
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto later = match_chunk(chunk, name.substr(i + 1));
        if (later && *later) {
          if (pattern.empty() && !(*later)->empty()) continue;
          name = **later;
          advanced = true;
          break;
        }
        if (!later) return std::unexpected(std::move(later).error());
      }
    }
    if (advanced) continue;
    // No match; the rest of the pattern must still be well-formed.
    while (!pattern.empty()) {
      scan_chunk(pattern, star, chunk);
      if (auto r = match_chunk(chunk, ""); !r) return std::unexpected(std::move(r).error());
    }
    return false;
  }
  return name.empty();
}

// Letters for the type and the set-id and sticky bits come first, then nine permission places;
// with no such letter a "-" stands in. So 0644 gives "-rw-r--r--", 04755 gives "urwxr-xr-x" and a
// directory with 01777 gives "dtrwxrwxrwx".
std::string mode_string(std::uint32_t mode) {
  std::string out;
  const std::uint32_t type = mode & kTypeMask;
  if (type == kTypeDir) out += 'd';
  if (type == kTypeSymlink) out += 'L';
  if (type == kTypeCharDevice || type == kTypeBlockDevice) out += 'D';
  if (type == kTypeFifo) out += 'p';
  if (type == kTypeSocket) out += 'S';
  if (mode & 04000) out += 'u';
  if (mode & 02000) out += 'g';
  if (type == kTypeCharDevice) out += 'c';
  if (mode & 01000) out += 't';
  if (out.empty()) out += '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

}  // namespace velmora::fs
