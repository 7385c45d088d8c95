#include "test/allocs/allocs.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_most{0};
std::atomic<std::size_t> g_blocks{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  ++g_blocks;
  const std::size_t now = g_held += malloc_usable_size(p);
  std::size_t most = g_most.load();
  while (now > most && !g_most.compare_exchange_weak(most, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  g_held -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

// The replacements: the aligned forms keep the library's own pair. The
// library's other forms would call these, but a sanitizer's runtime brings
// forms of its own, whose blocks these could not free: so every form that
// takes a block from malloc is replaced here.
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
  return operator new(n, tag);
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace velmora::testing::allocs_internal {

std::size_t held() { return g_held.load(); }
std::size_t blocks() { return g_blocks.load(); }
void restart_most() { g_most = g_held.load(); }
std::size_t most() { return g_most.load(); }

}  // namespace velmora::testing::allocs_internal
