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
extern "C" [[gnu::weak]] void velmora_heap_return_free_pages_at_once();

namespace velmora::heap {

// Start-up is over: huge pages may back the heap from now on.
inline void start_work() {
  if (velmora_heap_start_work) velmora_heap_start_work();
}

// Gives the pages of the blocks freed so far back to the system, and from now
// on those of each block as it is freed, rather than some seconds later as
// jemalloc otherwise does: for work whose threads free much that others, on
// other arenas, do not reuse, so that the peak of the memory the process holds
// stays near the peak of what it uses. Costs a system call where a run of
// pages becomes free.
inline void return_free_pages_at_once() {
  if (velmora_heap_return_free_pages_at_once) velmora_heap_return_free_pages_at_once();
}

// Whether `p` is a block of the start's heap.
inline bool from_start(const void* p) {
  return velmora_heap_from_start && velmora_heap_from_start(p);
}

}  // namespace velmora::heap
