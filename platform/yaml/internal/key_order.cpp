/*
 * Sorts map keys by building an index array, leaving the keys themselves in place. key_order
 * passes them to order_keys, whose merge passes call less_runes, which decides at the first
 * position where two keys differ. One template serves runes and bytes, so ASCII keys can skip
 * to_runes; other text must go through it first, because letters and digits are classified one
 * element at a time.
 */
#include "platform/yaml/internal/key_order.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/gofmt/utf8.h"

namespace velmora::yaml::internal {
namespace {

struct RuneRange {
  char32_t lo, hi;
};

#include "platform/yaml/internal/key_runes.gen.inc"

template <std::size_t N>
bool in_ranges(const RuneRange (&ranges)[N], char32_t r) {
  const RuneRange* end = ranges + N;
  // Finds the first range ending at or after r, so the table must be sorted and free of overlaps.
  const RuneRange* it =
      std::lower_bound(ranges, end, r, [](const RuneRange& x, char32_t v) { return x.hi < v; });
  return it != end && it->lo <= r;
}

bool is_letter(char32_t r) {
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a', while '@' (0x40) becomes
  // 0x60 and stays outside.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return in_ranges(kLetterRanges, r);
}

bool is_digit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return in_ranges(kDigitRanges, r);
}

}  // namespace

std::u32string to_runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    gofmt::DecodedRune d = gofmt::decode_rune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

namespace {

// Over runes, or over the bytes of ASCII texts, which are their runes.
template <class View>
bool less_runes(View ar, View br) {
  for (std::size_t i = 0; i < ar.size() && i < br.size(); ++i) {
    if (ar[i] == br[i]) continue;
    bool al = is_letter(static_cast<char32_t>(ar[i]));
    bool bl = is_letter(static_cast<char32_t>(br[i]));
    if (al && bl) return ar[i] < br[i];
    if (al || bl) return bl;
    // Digit runs compare by value; Go's int64 arithmetic wraps on long runs.
    std::uint64_t an = 0, bn = 0;
    // A zero after a shared nonzero digit is significant, so both values start from 1: "100" and
    // "12" differ at index 1 and compare as 100 and 12. Starting from 0 would compare 0 with 2.
    if (ar[i] == '0' || br[i] == '0') {
      for (std::size_t j = i; j-- > 0 && is_digit(static_cast<char32_t>(ar[j]));) {
        if (ar[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    std::size_t ai = i, bi = i;
    for (; ai < ar.size() && is_digit(static_cast<char32_t>(ar[ai])); ++ai) {
      an = an * 10 + static_cast<std::uint64_t>(static_cast<std::int64_t>(ar[ai]) - '0');
    }
    for (; bi < br.size() && is_digit(static_cast<char32_t>(br[bi])); ++bi) {
      bn = bn * 10 + static_cast<std::uint64_t>(static_cast<std::int64_t>(br[bi]) - '0');
    }
    // The sums wrap unsigned, where overflow is defined, and compare signed: a run worth 2^63
    // counts as negative.
    if (an != bn) return static_cast<std::int64_t>(an) < static_cast<std::int64_t>(bn);
    // Equal values, shorter run first: "a1" precedes "a01".
    if (ai != bi) return ai < bi;
    return ar[i] < br[i];
  }
  return ar.size() < br.size();
}

template <class Key>
std::vector<std::size_t> order_keys(const std::vector<Key>& keys) {
  using View = std::basic_string_view<typename Key::value_type>;
  // A plain merge sort: it never reads outside the range whatever the
  // comparison answers, unlike introsort with an inconsistent comparison.
  std::vector<std::size_t> idx(keys.size()), tmp(keys.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  for (std::size_t width = 1; width < idx.size(); width *= 2) {
    for (std::size_t lo = 0; lo < idx.size(); lo += 2 * width) {
      std::size_t mid = std::min(lo + width, idx.size());
      std::size_t hi = std::min(lo + 2 * width, idx.size());
      std::size_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) {
        // The right run wins only when strictly less, so equal keys keep their input order.
        tmp[o++] = less_runes<View>(keys[idx[b]], keys[idx[a]]) ? idx[b++] : idx[a++];
      }
      while (a < mid) tmp[o++] = idx[a++];
      while (b < hi) tmp[o++] = idx[b++];
    }
    idx.swap(tmp);
  }
  return idx;
}

}  // namespace

bool key_less(std::u32string_view a, std::u32string_view b) { return less_runes(a, b); }
bool key_less(std::string_view a, std::string_view b) { return less_runes(a, b); }

std::vector<std::size_t> key_order(const std::vector<std::u32string>& keys) {
  return order_keys(keys);
}

std::vector<std::size_t> key_order(const std::vector<std::string_view>& keys) {
  return order_keys(keys);
}

}  // namespace velmora::yaml::internal
