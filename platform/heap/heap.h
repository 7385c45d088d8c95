#pragma once

// The tool's allocator (heap.cpp) keeps the heap on ordinary pages while a
// program starts, which is cheapest for a process that only starts and
// prints. A program calls use_huge_pages() once its start-up is over: from
// then on the heap may grow on transparent huge pages, far fewer page faults
// for work that touches tens of megabytes. Programs linked without the
// allocator (the sanitizer build, the tests) have no such function, and the
// call does nothing.

extern "C" [[gnu::weak]] void velmora_heap_use_huge_pages();

namespace velmora::heap {

inline void use_huge_pages() {
  if (velmora_heap_use_huge_pages) velmora_heap_use_huge_pages();
}

}  // namespace velmora::heap
