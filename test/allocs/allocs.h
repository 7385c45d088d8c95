#pragma once

// A test program that links this library counts every block its operator new
// hands out (the replacement operator new and delete are in allocs.cpp), so
// that a test can see how much a call held at once and how many blocks it
// asked for, on every thread.

#include <cstddef>

namespace velmora::testing {

// What a call of `f` held at most beyond what was held before it, in bytes,
// and how many blocks it asked for.
struct Held {
  std::size_t most = 0;
  std::size_t blocks = 0;
};

namespace allocs_internal {
std::size_t held();
std::size_t blocks();
// Starts the count of the most held over, from what is held now.
void restart_most();
std::size_t most();
}  // namespace allocs_internal

template <class F>
Held held_by(F&& f) {
  const std::size_t before = allocs_internal::held();
  const std::size_t blocks = allocs_internal::blocks();
  allocs_internal::restart_most();
  f();
  return {allocs_internal::most() - before, allocs_internal::blocks() - blocks};
}

}  // namespace velmora::testing
