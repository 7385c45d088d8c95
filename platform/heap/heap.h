#pragma once

// The tool's allocator (heap.cpp) serves the thread that starts a process from
// a small heap of its own on ordinary pages, which is cheapest for a process
// that only starts and prints, and everything else from jemalloc, whose heap
// may grow on transparent huge pages once a program has called start_work():
// far fewer page faults for work that touches tens of megabytes. Programs
// linked without the allocator (the sanitizer build, the unit tests) have
// neither function: start_work() does nothing and from_start() answers false.

extern "C" [[gnu::weak]] void velmora_heap_start_work();
extern "C" [[gnu::weak]] bool velmora_heap_from_start(const void* p);

namespace velmora::heap {

// Start-up is over: huge pages may back the heap from now on.
inline void start_work() {
  if (velmora_heap_start_work) velmora_heap_start_work();
}

// Whether `p` is a block of the start's heap.
inline bool from_start(const void* p) {
  return velmora_heap_from_start && velmora_heap_from_start(p);
}

}  // namespace velmora::heap
