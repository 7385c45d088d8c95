// The tool's memory allocator and how it is tuned, linked into the programs
// that do the tool's work (the tool itself and its benchmarks) as an object of
// their own, so that the definitions below always reach the link.
//
// The functions below are the process's malloc, free and their kin, and its
// operator new and delete, for the whole process, shared libraries included.
// They are every function of the C library's heap that hands out or takes a
// block (malloc, calloc, realloc, free, posix_memalign, aligned_alloc,
// memalign, valloc, pvalloc, malloc_usable_size; its reallocarray calls
// realloc), since a block of the C library's own heap that reached the free
// below would end the process. They serve two heaps:
//
// - The thread that starts the process takes its blocks from a small heap of
//   its own (start_arena.h) in a region of this object's zeroed data, until
//   the region has no room for a request: a command that only starts, parses its flags and
//   prints (help, usage errors, completion answers), or does little more,
//   touches a few contiguous pages and never sets up the general allocator,
//   whose own start and first run of pages for each block size it is asked
//   for were a quarter of the instructions and some 45 page faults of
//   `velmora --help`. That heap is the starting thread's alone, so it takes no
//   lock: a block of it that another thread frees is left unused, and one that
//   another thread reallocates moves.
// - Every other request goes to jemalloc (from a copy of its static archive
//   whose entry points are renamed velmora_je_*, see cmake/deps.cmake), which
//   sets itself up on the first of them.
//
// jemalloc backs the heap with transparent huge pages: reading and rebuilding
// YAML touches tens of megabytes of fresh heap, and on a virtual machine the
// fault of each 4 KiB page can cost more than the work done in it (a 20 MB
// stream's round trip spent half of its time in some 30,000 faults). With
// 2 MiB pages the same run takes about 2,000. The tuning a user sets in
// MALLOC_CONF still applies on top of this one. Not for start-up, though: the
// process starts with huge pages switched off for itself, and start_work()
// switches them on again, so that the kernel does not clear whole 2 MiB pages
// a short command barely uses; and jemalloc's first pages are always ordinary
// ones (see set_up_jemalloc).
//
// This file is compiled without the compiler's built-in knowledge of malloc
// and memset (CMakeLists.txt), which would otherwise turn calloc's own malloc
// and memset into a call of calloc.

#include "platform/heap/heap.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/heap/start_arena.h"

extern "C" {
void* velmora_je_malloc(std::size_t n);
void* velmora_je_calloc(std::size_t count, std::size_t n);
void* velmora_je_realloc(void* p, std::size_t n);
void velmora_je_free(void* p);
int velmora_je_posix_memalign(void** out, std::size_t align, std::size_t n);
void* velmora_je_aligned_alloc(std::size_t align, std::size_t n);
void* velmora_je_memalign(std::size_t align, std::size_t n);
void* velmora_je_valloc(std::size_t n);
std::size_t velmora_je_malloc_usable_size(void* p);
int mallctl(const char* name, void* old, std::size_t* old_size, void* value, std::size_t size);
void sdallocx(void* p, std::size_t n, int flags);

// jemalloc's compile-time options: huge pages for the heap and, once it has
// grown to need them, for the allocator's own records; two arenas, not four
// per core, as each arena starts on pages of its own, which the kernel must
// clear (the worker threads of a package build then share them: 40% less
// memory and 8% less time for a build of 500 CRDs on 8 cores).
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:auto,narenas:2";
}

namespace {

// The start's region: 4 MiB of zeroed data, of which a process touches only
// what it uses (`velmora --help` about 150 KiB).
constexpr std::size_t kStartRegion = std::size_t{4} << 20;
using StartArena = velmora::heap::StartArena<kStartRegion>;
alignas(StartArena::kPage) char g_region[kStartRegion];
constinit StartArena g_start(g_region);

// One byte per thread: its address tells the threads apart.
thread_local char t_thread_mark;
// The thread that made the process's first request, before any other thread
// could exist: the one that starts the process.
char* g_start_thread = nullptr;

bool on_start_thread() {
  if (!g_start_thread) g_start_thread = &t_thread_mark;
  return g_start_thread == &t_thread_mark;
}

// jemalloc sets itself up, and the first page of its heap is touched, with
// huge pages off for the moment: the first 2 MiB of its heap then stay on
// ordinary pages (the kernel gives a huge page only to a range that has no
// page yet), so a command whose work needs only a few blocks of jemalloc does
// not have a whole huge page cleared for them.
std::atomic<bool> g_jemalloc_ready{false};
pthread_once_t g_jemalloc_once = PTHREAD_ONCE_INIT;

void set_up_jemalloc() {
  const bool were_on = prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 0;
  if (were_on) (void)prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  volatile char* first = static_cast<char*>(velmora_je_malloc(1));
  if (first) *first = 0;
  velmora_je_free(const_cast<char*>(first));
  if (were_on) (void)prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
  g_jemalloc_ready.store(true, std::memory_order_release);
}

// Before every request that may be jemalloc's first.
void jemalloc_ready() {
  if (!g_jemalloc_ready.load(std::memory_order_acquire)) {
    (void)pthread_once(&g_jemalloc_once, set_up_jemalloc);
  }
}

// Whether the start's heap still takes requests: once it has had no room for
// one, every later request goes straight to jemalloc, so that a long run pays
// nothing more for it than this check.
std::atomic<bool> g_start_open{true};

// A block of the start's heap, or null on another thread or when the region
// has no room for it.
void* start_allocate(std::size_t n) {
  if (!g_start_open.load(std::memory_order_relaxed) || !on_start_thread()) return nullptr;
  void* p = g_start.allocate(n);
  if (!p) g_start_open.store(false, std::memory_order_relaxed);
  return p;
}

void start_release(void* p) {
  if (on_start_thread()) g_start.release(p);
}

void* allocate(std::size_t n) {
  if (void* p = start_allocate(n)) return p;
  jemalloc_ready();
  return velmora_je_malloc(n);
}

void release(void* p) {
  if (!p) return;
  if (g_start.owns(p)) {
    start_release(p);
    return;
  }
  velmora_je_free(p);
}

void* reallocate(void* p, std::size_t n) {
  if (!p) return allocate(n);
  if (!g_start.owns(p)) return velmora_je_realloc(p, n);
  const std::size_t had = g_start.usable_size(p);
  if (n <= had) return p;
  void* q = allocate(n);
  if (!q) return nullptr;
  std::memcpy(q, p, had);
  start_release(p);
  return q;
}

void* allocate_aligned(std::size_t align, std::size_t n) {
  if (align <= StartArena::kAlign) return allocate(n);
  jemalloc_ready();
  return velmora_je_aligned_alloc(align, n);
}

[[gnu::noinline]] void* new_block_slow(std::size_t n) {
  while (true) {
    if (void* p = allocate(n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

// The path of nearly every request of a long run: straight to jemalloc.
inline void* new_block(std::size_t n) {
  if (!g_start_open.load(std::memory_order_relaxed)) [[likely]] {
    if (void* p = velmora_je_malloc(n)) [[likely]] return p;
  }
  return new_block_slow(n);
}

void* new_aligned_block(std::size_t n, std::align_val_t align) {
  while (true) {
    if (void* p = allocate_aligned(static_cast<std::size_t>(align), n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

inline void delete_sized(void* p, std::size_t n) {
  if (g_start.owns(p)) [[unlikely]] {
    start_release(p);
    return;
  }
  if (p) sdallocx(p, n, 0);
}

bool start_alignment(std::size_t align) {
  return align != 0 && align <= StartArena::kAlign && (align & (align - 1)) == 0;
}

}  // namespace

extern "C" {

// The switch is the process's own and is inherited by the processes it
// starts, which is why start-up (which starts none) is the only time it is
// off. Before the other constructors, which already fill the heap.
[[gnu::constructor(101)]] static void start_on_ordinary_pages() {
  (void)prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

void velmora_heap_start_work() { (void)prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0); }

void velmora_heap_return_free_pages_at_once() {
  jemalloc_ready();
  // Arenas made from now on, then each arena there is; the free pages of all
  // of them (4096 is MALLCTL_ARENAS_ALL) go back now.
  ssize_t none = 0;
  (void)mallctl("arenas.dirty_decay_ms", nullptr, nullptr, &none, sizeof none);
  (void)mallctl("arenas.muzzy_decay_ms", nullptr, nullptr, &none, sizeof none);
  unsigned arenas = 0;
  std::size_t size = sizeof arenas;
  if (mallctl("arenas.narenas", &arenas, &size, nullptr, 0) == 0) {
    char name[64];
    for (unsigned i = 0; i < arenas; ++i) {
      for (const char* decay : {"dirty", "muzzy"}) {
        std::snprintf(name, sizeof name, "arena.%u.%s_decay_ms", i, decay);
        (void)mallctl(name, nullptr, nullptr, &none, sizeof none);
      }
    }
  }
  (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

bool velmora_heap_from_start(const void* p) { return p && g_start.owns(p); }

void* malloc(std::size_t n) { return allocate(n); }

void free(void* p) { release(p); }

void* calloc(std::size_t count, std::size_t n) {
  if (n != 0 && count > static_cast<std::size_t>(-1) / n) {
    errno = ENOMEM;
    return nullptr;
  }
  if (void* p = start_allocate(count * n)) {
    std::memset(p, 0, count * n);
    return p;
  }
  jemalloc_ready();
  return velmora_je_calloc(count, n);
}

void* realloc(void* p, std::size_t n) { return reallocate(p, n); }

int posix_memalign(void** out, std::size_t align, std::size_t n) {
  if (start_alignment(align) && align % sizeof(void*) == 0) {
    if (void* p = start_allocate(n)) {
      *out = p;
      return 0;
    }
  }
  jemalloc_ready();
  return velmora_je_posix_memalign(out, align, n);
}

void* aligned_alloc(std::size_t align, std::size_t n) {
  if (start_alignment(align)) {
    if (void* p = start_allocate(n)) return p;
  }
  jemalloc_ready();
  return velmora_je_aligned_alloc(align, n);
}

void* memalign(std::size_t align, std::size_t n) {
  if (start_alignment(align)) {
    if (void* p = start_allocate(n)) return p;
  }
  jemalloc_ready();
  return velmora_je_memalign(align, n);
}

void* valloc(std::size_t n) {
  jemalloc_ready();
  return velmora_je_valloc(n);
}

// jemalloc has no pvalloc: a page-aligned block of whole pages, as the C
// library gives (at least one page).
void* pvalloc(std::size_t n) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (n > static_cast<std::size_t>(-1) - page) {
    errno = ENOMEM;
    return nullptr;
  }
  const std::size_t whole = n == 0 ? page : (n + page - 1) / page * page;
  jemalloc_ready();
  return velmora_je_memalign(page, whole);
}

std::size_t malloc_usable_size(void* p) {
  if (!p) return 0;
  if (g_start.owns(p)) return g_start.usable_size(p);
  return velmora_je_malloc_usable_size(p);
}

}  // extern "C"

void* operator new(std::size_t n) { return new_block(n); }
void* operator new[](std::size_t n) { return new_block(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t align) { return new_aligned_block(n, align); }
void* operator new[](std::size_t n, std::align_val_t align) {
  return new_aligned_block(n, align);
}
void* operator new(std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(static_cast<std::size_t>(align), n);
}
void* operator new[](std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(static_cast<std::size_t>(align), n);
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::size_t n) noexcept { delete_sized(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { delete_sized(p, n); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
