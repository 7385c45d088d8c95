#pragma once

// How close the calling thread is to the end of its stack. Nesting the
// template language allows (blocks inside a template that calls itself
// multiply) can outgrow a stack long before the depth limits; parsing and
// execution stop with an error while kStackReserve of it is left.

#include <pthread.h>

#include <cstdint>

namespace velmora::tmpl::internal {

inline constexpr std::uintptr_t kStackReserve = 256 * 1024;

// The lowest address the calling thread's stack may reach before kStackReserve
// is left, or 0 when it cannot be told.
inline std::uintptr_t stack_floor() {
  thread_local const std::uintptr_t floor = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
    void* low = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || size <= 2 * kStackReserve) return std::uintptr_t{0};
    return reinterpret_cast<std::uintptr_t>(low) + kStackReserve;
  }();
  return floor;
}

// Whether the caller's frame lies below `floor` (a value of stack_floor()).
inline bool stack_exhausted(std::uintptr_t floor) {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

}  // namespace velmora::tmpl::internal
