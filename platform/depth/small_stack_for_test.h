#pragma once

// For tests: work on a thread whose stack is a few megabytes, smaller than
// that of a process's first thread, as the stacks of the threads a program
// starts may be.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

namespace velmora::depth::testing {

// Runs f() on a thread of a `bytes` stack and waits for it to end.
template <class F>
void on_small_stack(F f, std::size_t bytes = std::size_t{2} << 20) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  (*static_cast<F*>(p))();
                  return nullptr;
                },
                &f),
            0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

}  // namespace velmora::depth::testing
