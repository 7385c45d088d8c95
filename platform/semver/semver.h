#pragma once

// Semantic versions read leniently (a leading "v", minor and patch may be left
// out) and version constraints: comparisons ("=", "!=", ">", "<", ">=", "=>",
// "<=", "=<"), tilde ("~", "~>") and caret ("^") ranges, wildcards ("x", "X",
// "*") for a part, hyphen ranges "a - b", conditions joined by blanks or commas
// (all must hold) and alternatives joined by "||".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace velmora::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string prerelease;  // without the '-'
  std::string metadata;    // without the '+'
  std::string original;    // the text as parsed

  // Fails with kInvalidArgument: "Invalid Semantic Version", "Version segment
  // starts with 0" (a numeric pre-release part with a leading zero), or "Error
  // parsing version segment: ..." for a number beyond 64 bits.
  static Result<Version> parse(std::string_view text);
  // "major.minor.patch[-prerelease][+metadata]", without the "v".
  std::string to_string() const;
  // Precedence: -1, 0 or 1. Build metadata does not count; a version with a
  // pre-release comes before the same version without one.
  int compare(const Version& other) const;
};

// Sorts ascending by precedence; versions of equal precedence keep their order.
void sort(std::vector<Version>& versions);

class Constraints {
 public:
  // Fails with kInvalidArgument: "improper constraint: <alternative>" for text
  // outside the grammar, "constraint Parser Error" for a version in it that
  // does not parse.
  static Result<Constraints> parse(std::string_view text);
  // Whether `v` satisfies one of the alternatives. A version with a pre-release
  // satisfies a condition only when the condition's version names one too
  // ("!=" excepted).
  bool check(const Version& v) const;
  // The conditions as written, operator and version without blanks between,
  // separated by one blank; alternatives separated by " || "; a hyphen range
  // as ">=a <=b".
  std::string to_string() const;

  struct Condition {
    std::string op;       // as written; "" for a bare version
    std::string version;  // as written
    Version con;          // wildcards and missing parts as 0
    int known = 3;        // parts given before the first wildcard or gap (0 to 3)
  };

 private:
  std::vector<std::vector<Condition>> any_;
};

}  // namespace velmora::semver
