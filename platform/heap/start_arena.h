#pragma once

// The heap of a process's start (see heap.cpp): blocks carved one after another
// from one fixed region, a freed block kept on a list by its size and handed
// out again for the next request of that size (blocks over 4 KiB: for one
// that fits). A process that only starts,
// parses its command line and prints touches a few contiguous pages this way,
// where a general allocator sets itself up and starts a run of pages of its
// own for every size it is asked for.
//
// Not thread-safe: the caller serialises the calls. Everything is trivially
// constructible at compile time, as the allocator may be called before any
// constructor has run.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::heap {

class StartArena {
 public:
  // Every block is aligned to this; a request for a stricter alignment is not
  // for this heap.
  static constexpr std::size_t kAlign = 16;

  // `region` must be aligned to kAlign.
  constexpr StartArena(char* region, std::size_t size) : base_(region), size_(size) {}

  // Whether `p` lies in the region (a block of this heap, or null for none).
  bool owns(const void* p) const {
    return static_cast<std::uintptr_t>(static_cast<const char*>(p) - base_) < size_;
  }

  // A block of at least `n` bytes, or null when the region has no room for it.
  void* allocate(std::size_t n) {
    if (n > size_) return nullptr;
    const std::size_t need = block_size(n);
    if (need <= kListedMax) {
      if (Free* f = small_[need / kAlign]) {
        small_[need / kAlign] = f->next;
        return f;
      }
    } else {
      // The first of the last few freed large blocks that is big enough.
      int looked = 0;
      for (Free** at = &large_; *at && looked < kLargeLooks; at = &(*at)->next, ++looked) {
        if (header(*at) >= need) {
          Free* f = *at;
          *at = f->next;
          return f;
        }
      }
    }
    if (need > size_ - used_) return nullptr;
    char* block = base_ + used_;
    used_ += need;
    std::memcpy(block, &need, sizeof need);
    return block + kHeader;
  }

  // Gives back a block this heap handed out.
  void release(void* p) {
    Free* f = static_cast<Free*>(p);
    const std::size_t size = header(p);
    Free** list = size <= kListedMax ? &small_[size / kAlign] : &large_;
    f->next = *list;
    *list = f;
  }

  // How many bytes the block `p` holds.
  std::size_t usable_size(const void* p) const { return header(p) - kHeader; }

  // How much of the region has been carved so far.
  std::size_t used() const { return used_; }

 private:
  struct Free {
    Free* next;
  };
  // Each block starts with its size; blocks start kHeader bytes before a
  // multiple of kAlign, so that what follows the header is aligned.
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

  char* base_;
  std::size_t size_;
  std::size_t used_ = kAlign - kHeader;
  Free* small_[kListedMax / kAlign + 1] = {};
  Free* large_ = nullptr;
};

}  // namespace velmora::heap
