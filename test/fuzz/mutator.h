#pragma once

// The input generator of the bounded mutation fuzzers: a deterministic
// generator (one seed, one sequence of inputs) that edits an input of the
// pool, spliced now and then with another.

#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>

namespace velmora::fuzz {

// One way of changing an input.
enum class Edit {
  kSetByte,      // one byte set to a random value
  kInsertToken,  // a token of the input's language inserted
  kErase,        // up to 7 bytes erased
  kRepeatPiece,  // up to 31 bytes of the input inserted again elsewhere
  kSplice,       // up to 63 bytes of the other input inserted
  kTruncate,     // the input cut short
  kNest,         // the input wrapped in nesting of its language
  kFlipBit,      // one bit of one byte flipped
};

class Mutator {
 public:
  struct Options {
    std::span<const char* const> tokens;
    // Each round picks one of these alike; an edit listed twice is picked twice as often.
    std::span<const Edit> edits;
    // Makes kNest's result from the input, drawing from the mutator's generator.
    std::function<std::string(Mutator&, std::string)> nest;
  };

  Mutator(std::uint64_t seed, Options options) : rng_(seed), options_(std::move(options)) {}

  // A number below `n` (0 when `n` is 0).
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  // `s` after one to four edits, cut to 64 KiB.
  std::string mutate(std::string s, const std::string& other) {
    const std::size_t rounds = 1 + pick(4);
    for (std::size_t r = 0; r < rounds; ++r) {
      const std::size_t at = pick(s.size() + 1);
      switch (options_.edits[pick(options_.edits.size())]) {
        case Edit::kSetByte:
          if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng_());
          break;
        case Edit::kInsertToken:
          s.insert(at, options_.tokens[pick(options_.tokens.size())]);
          break;
        case Edit::kErase:
          s.erase(at, pick(8));
          break;
        case Edit::kRepeatPiece: {
          const std::size_t from = pick(s.size() + 1);
          const std::string piece = s.substr(from, pick(32));
          s.insert(pick(s.size() + 1), piece);
          break;
        }
        case Edit::kSplice: {
          const std::size_t size = pick(64);
          s.insert(at, other.substr(pick(other.size() + 1), size));
          break;
        }
        case Edit::kTruncate:
          s.resize(at);
          break;
        case Edit::kNest:
          s = options_.nest(*this, std::move(s));
          break;
        case Edit::kFlipBit:
          if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 << pick(8));
          break;
      }
    }
    if (s.size() > 65536) s.resize(65536);
    return s;
  }

 private:
  std::mt19937_64 rng_;
  Options options_;
};

}  // namespace velmora::fuzz
