#pragma once

// The heap of a process's start (see heap.cpp): blocks carved one after another
// from one fixed region, a freed block kept on a list by its size and handed
// out again for the next request of that size (blocks over 4 KiB: for one
// that fits).
//
// A block of up to 4 KiB starts with its size. A larger one starts on a page
// of its own and its size is kept in a table of the region's pages, so that
// making it touches none of its pages: a buffer that is never written (the
// buffers of standard streams a program never uses) costs no page at all.
//
// Not thread-safe: the caller serialises the calls. Everything is trivially
// constructible at compile time, as the allocator may be called before any
// constructor has run.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::heap {

template <std::size_t kSize>
class StartArena {
 public:
  // Every block is aligned to this; a request for a stricter alignment is not
  // for this heap.
  static constexpr std::size_t kAlign = 16;
  static constexpr std::size_t kPage = 4096;
  static_assert(kSize % kPage == 0 && kSize / kPage <= 65535);

  // `region` must be aligned to kPage and hold kSize bytes.
  constexpr explicit StartArena(char* region) : base_(region) {}

  // Whether `p` lies in the region (a block of this heap, or null for none).
  bool owns(const void* p) const {
    return static_cast<std::uintptr_t>(static_cast<const char*>(p) - base_) < kSize;
  }

  // A block of at least `n` bytes, or null when the region has no room for it.
  void* allocate(std::size_t n) {
    if (n > kSize) return nullptr;
    if (n + kHeader <= kListedMax) return allocate_small(block_size(n));
    return allocate_large((n + kPage - 1) / kPage);
  }

  // Gives back a block this heap handed out.
  void release(void* p) {
    Free* f = static_cast<Free*>(p);
    Free** list = &large_;
    if (!is_large(p)) list = &small_[header(p) / kAlign];
    f->next = *list;
    *list = f;
  }

  // How many bytes the block `p` holds.
  std::size_t usable_size(const void* p) const {
    if (is_large(p)) return pages_[page_of(p)] * kPage;
    return header(p) - kHeader;
  }

  // How much of the region has been carved so far.
  std::size_t used() const { return used_; }

 private:
  struct Free {
    Free* next;
  };
  // A small block's header comes just before it, so that its bytes are aligned.
  static constexpr std::size_t kHeader = sizeof(std::size_t);
  static constexpr std::size_t kListedMax = 4096;
  static constexpr int kLargeLooks = 8;

  static constexpr std::size_t block_size(std::size_t n) {
    return (n + kHeader + kAlign - 1) / kAlign * kAlign;
  }
  static std::size_t header(const void* p) {
    std::size_t size;
    std::memcpy(&size, static_cast<const char*>(p) - kHeader, sizeof size);
    return size;
  }
  std::size_t page_of(const void* p) const {
    return static_cast<std::size_t>(static_cast<const char*>(p) - base_) / kPage;
  }
  // A small block never starts where a large one does: the pages of a large
  // block stay large ones.
  bool is_large(const void* p) const {
    return reinterpret_cast<std::uintptr_t>(p) % kPage == 0 && pages_[page_of(p)] != 0;
  }

  void* allocate_small(std::size_t need) {
    if (Free* f = small_[need / kAlign]) {
      small_[need / kAlign] = f->next;
      return f;
    }
    const std::size_t at = (used_ + kHeader + kAlign - 1) / kAlign * kAlign;
    if (at - kHeader + need > kSize) return nullptr;
    used_ = at - kHeader + need;
    std::memcpy(base_ + at - kHeader, &need, sizeof need);
    return base_ + at;
  }

  void* allocate_large(std::size_t pages) {
    // The first of the last few freed large blocks that is big enough.
    int looked = 0;
    for (Free** at = &large_; *at && looked < kLargeLooks; at = &(*at)->next, ++looked) {
      if (pages_[page_of(*at)] >= pages) {
        Free* f = *at;
        *at = f->next;
        return f;
      }
    }
    const std::size_t at = (used_ + kPage - 1) / kPage * kPage;
    if (at + pages * kPage > kSize) return nullptr;
    used_ = at + pages * kPage;
    pages_[at / kPage] = static_cast<std::uint16_t>(pages);
    return base_ + at;
  }

  char* base_;
  std::size_t used_ = 0;
  Free* small_[kListedMax / kAlign + 1] = {};
  Free* large_ = nullptr;
  std::uint16_t pages_[kSize / kPage] = {};
};

}  // namespace velmora::heap
