#include "apis/apiextensions/v1alpha1/managed_resource_activation_policy.h"

#include <algorithm>
#include <optional>

#include "platform/kube/codec.h"

namespace velmora::apis::apiextensions::v1alpha1 {

namespace {

// Patterns are those of file names on a host whose separator is the
// backslash: `*` and `?` stop at it, and it quotes nothing.
constexpr char kSeparator = '\\';
constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code = 0;
  std::size_t size = 0;
  bool valid = false;
};

bool continuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

// The UTF-8 character at the start of `s` (not empty). A byte that does not
// begin a valid sequence (overlong forms, surrogates and code points past
// U+10FFFF included) is U+FFFD of one byte.
Decoded decode(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t size = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  if (s.size() < size || !continuation(at(1), lo, hi)) return {kReplacement, 1, false};
  for (std::size_t i = 2; i < size; ++i) {
    if (!continuation(at(i))) return {kReplacement, 1, false};
  }
  char32_t code = b0 & (0xFF >> (size + 1));
  for (std::size_t i = 1; i < size; ++i) code = (code << 6) | (at(i) & 0x3F);
  return {code, size, true};
}

enum class Outcome { kMatch, kNoMatch, kMalformed };

struct ChunkMatch {
  Outcome outcome;
  std::size_t consumed = 0;  // bytes of the name, on a match
};

// One item or range end of a class at chunk[i], advancing i past it; nullopt
// when it is missing, begins with `-` or `]`, is not valid UTF-8, or is the
// last character of the chunk (the class never closes).
std::optional<char32_t> class_item(std::string_view chunk, std::size_t& i) {
  if (i >= chunk.size() || chunk[i] == '-' || chunk[i] == ']') return std::nullopt;
  const Decoded d = decode(chunk.substr(i));
  if (!d.valid) return std::nullopt;
  i += d.size;
  if (i >= chunk.size()) return std::nullopt;
  return d.code;
}

// Walks the elements of `chunk` over the start of `name`. After an element
// fails, the walk goes on to the end of the chunk without reading the name,
// so that a malformed class later in the chunk is still found.
ChunkMatch match_chunk(std::string_view chunk, std::string_view name) {
  bool failed = false;
  std::size_t pos = 0;
  std::size_t i = 0;
  while (i < chunk.size()) {
    if (!failed && pos == name.size()) failed = true;
    const char c = chunk[i];
    if (c == '[') {
      Decoded ch;
      if (!failed) {
        ch = decode(name.substr(pos));
        pos += ch.size;
      }
      ++i;
      bool negated = false;
      if (i < chunk.size() && chunk[i] == '^') {
        negated = true;
        ++i;
      }
      bool in_class = false;
      for (int items = 0;; ++items) {
        if (items > 0 && i < chunk.size() && chunk[i] == ']') {
          ++i;
          break;
        }
        const auto lo = class_item(chunk, i);
        if (!lo) return {Outcome::kMalformed};
        char32_t hi = *lo;
        if (chunk[i] == '-') {
          ++i;
          const auto end = class_item(chunk, i);
          if (!end) return {Outcome::kMalformed};
          hi = *end;
        }
        if (*lo <= ch.code && ch.code <= hi) in_class = true;
      }
      if (in_class == negated) failed = true;
    } else if (c == '?') {
      if (!failed) {
        if (name[pos] == kSeparator) failed = true;
        pos += decode(name.substr(pos)).size;
      }
      ++i;
    } else {
      if (!failed) {
        if (name[pos] != c) failed = true;
        ++pos;
      }
      ++i;
    }
  }
  if (failed) return {Outcome::kNoMatch};
  return {Outcome::kMatch, pos};
}

struct Chunk {
  bool starred;
  std::string_view chunk, rest;
};

// The stars at the head of `pattern`, then the chunk up to the next `*` that
// stands outside a class, and what follows it.
Chunk next_chunk(std::string_view pattern) {
  bool starred = false;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    starred = true;
  }
  bool in_class = false;
  std::size_t end = 0;
  for (; end < pattern.size(); ++end) {
    const char c = pattern[end];
    if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '*' && !in_class) {
      break;
    }
  }
  return {starred, pattern.substr(0, end), pattern.substr(end)};
}

}  // namespace

bool match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk next = next_chunk(pattern);
    pattern = next.rest;
    if (next.starred && next.chunk.empty()) {
      return name.find(kSeparator) == std::string_view::npos;
    }
    // A match that leaves name but no pattern is not taken.
    const auto acceptable = [&](const ChunkMatch& m, std::size_t skipped) {
      return m.outcome == Outcome::kMatch &&
             (skipped + m.consumed == name.size() || !pattern.empty());
    };
    const ChunkMatch head = match_chunk(next.chunk, name);
    if (acceptable(head, 0)) {
      name.remove_prefix(head.consumed);
      continue;
    }
    if (head.outcome == Outcome::kMalformed) return false;
    if (!next.starred) return false;
    // The star takes one more byte at a time, never a separator; the chunk
    // matched is never moved again once taken.
    bool taken = false;
    for (std::size_t skip = 1; skip <= name.size() && name[skip - 1] != kSeparator; ++skip) {
      const ChunkMatch m = match_chunk(next.chunk, name.substr(skip));
      if (m.outcome == Outcome::kMalformed) return false;
      if (acceptable(m, skip)) {
        name.remove_prefix(skip + m.consumed);
        taken = true;
        break;
      }
    }
    if (!taken) return false;
  }
  return name.empty();
}

void ManagedResourceActivationPolicyStatus::append_activated(std::string name) {
  activated.push_back(std::move(name));
  // std::string orders by unsigned bytes, a prefix before every longer text.
  std::sort(activated.items().begin(), activated.items().end());
}

bool ManagedResourceActivationPolicy::activates(std::string_view name) const {
  return std::any_of(spec.activations.begin(), spec.activations.end(),
                     [&](const ActivationPolicy& p) { return match(p, name); });
}

}  // namespace velmora::apis::apiextensions::v1alpha1

VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::apiextensions::v1alpha1::ManagedResourceActivationPolicySpec);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::apiextensions::v1alpha1::ManagedResourceActivationPolicyStatus);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::apiextensions::v1alpha1::ManagedResourceActivationPolicy);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::apiextensions::v1alpha1::ManagedResourceActivationPolicyList);
