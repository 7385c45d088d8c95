#pragma once

// The order in which Go's gopkg.in/yaml.v2 writes the keys of a map of
// strings: not byte order, but runs of digits compared by their numeric value
// and letters after other characters ("a2" before "a10", "b" after "_").

#include <cstddef>
#include <string_view>
#include <vector>

namespace velmora::yaml::internal {

// yaml.v2's keyList.Less for two string keys.
bool key_less(std::u32string_view a, std::u32string_view b);
// The same for keys of ASCII characters only.
bool key_less(std::string_view a, std::string_view b);

// The runes of `s` as Go's []rune(s) makes them (each invalid byte is U+FFFD).
std::u32string to_runes(std::string_view s);

// Indices 0..keys.size()-1 in the order yaml.v2 writes `keys`. The comparison
// is not transitive for every set of keys (Go's own order then depends on map
// iteration); the sort still terminates and returns a permutation.
std::vector<std::size_t> key_order(const std::vector<std::u32string>& keys);
// The same for keys of ASCII characters only, whose bytes are their runes.
std::vector<std::size_t> key_order(const std::vector<std::string_view>& keys);

}  // namespace velmora::yaml::internal
