#pragma once

// Scalar resolution as Go's gopkg.in/yaml.v2 does it (YAML 1.1 rules): which
// type a scalar's text stands for. The reader uses it to build values; the
// emitter uses it to decide which strings need quotes.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::yaml::internal {

enum class ScalarKind { kNull, kBool, kInt, kUint, kFloat, kString, kTimestamp };

struct Scalar {
  ScalarKind kind = ScalarKind::kString;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

// The long tags the resolver knows.
inline constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
inline constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kTimestampTag = "tag:yaml.org,2002:timestamp";
inline constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
inline constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// What a plain scalar without a tag resolves to (yaml.v2 resolve("", text)).
// With `try_timestamp` false the timestamp forms are not recognised, as for a
// scalar with an explicit non-timestamp tag. A kString result carries no value:
// the text itself is the string.
Scalar resolve_plain(std::string_view text, bool try_timestamp = true);

// The tag a resolved kind stands for ("tag:yaml.org,2002:int" for kInt and kUint).
std::string_view kind_tag(ScalarKind kind);
// "!!int" for "tag:yaml.org,2002:int"; other tags unchanged.
std::string short_tag(std::string_view tag);

// The base 60 float notation of YAML 1.1 ("1:20"), which the emitter quotes.
bool is_base60_float(std::string_view s);

// Go's strconv.FormatFloat(f, 'g', -1, 32): the shortest text that reads back
// as float32(f).
std::string format_float32(double f);

}  // namespace velmora::yaml::internal
