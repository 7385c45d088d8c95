// The tool's memory allocator and how it is tuned, linked into the programs
// that do the tool's work (the tool itself and its benchmarks) as an object of
// their own, so that the definition below always reaches the link.
//
// The allocator (from its static archive, see cmake/deps.cmake) takes the
// place of the C library's malloc for the whole process, shared libraries
// included, and reads its tuning from `malloc_conf` when the process starts.
// It backs the heap with transparent huge pages: reading and rebuilding YAML
// touches tens of megabytes of fresh heap, and on a virtual machine the fault
// of each 4 KiB page can cost more than the work done in it (a 20 MB stream's
// round trip spent half of its time in some 30,000 faults). With 2 MiB pages
// the same run takes about 2,000. The tuning a user sets in MALLOC_CONF
// still applies on top of this one.
//
// Not for start-up, though: a command that only starts, parses its flags and
// prints would have the kernel clear whole 2 MiB pages it barely uses (5.5 MiB
// more memory for `--help`). So the process starts with huge pages switched
// off for itself, and use_huge_pages() (heap.h), called once start-up is over,
// switches them on again: the pages the heap touches from then on may be huge
// ones. The allocator's own setting cannot do this, as it is read once, when
// the process starts.

#include <sys/prctl.h>

#include "platform/heap/heap.h"

extern "C" {
// jemalloc's compile-time options: huge pages for the heap and, once it has
// grown to need them, for the allocator's own records; two arenas, not four
// per core, as each arena starts on pages of its own, which the kernel must
// clear (the worker threads of a package build then share them: 40% less
// memory and 8% less time for a build of 500 CRDs on 8 cores).
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:auto,narenas:2";

// The switch is the process's own and is inherited by the processes it
// starts, which is why start-up (which starts none) is the only time it is
// off. Before the other constructors, which already fill the heap.
[[gnu::constructor(101)]] static void start_on_ordinary_pages() {
  (void)prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

void velmora_heap_use_huge_pages() { (void)prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0); }
}
