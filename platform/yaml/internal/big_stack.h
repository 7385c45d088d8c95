#pragma once

// Runs deeply recursive work on a thread with a large stack, so documents
// nested as deep as the readers allow (10000 levels) cannot exhaust the
// caller's stack.

#include <pthread.h>

#include <cstddef>
#include <optional>
#include <utility>

namespace velmora::yaml::internal {

// Nesting below which recursion stays on the caller's stack.
inline constexpr int kShallowDepth = 256;

// Returns f(), computed on a thread with a 512 MiB stack (reserved, committed
// only as used); on the calling thread when no such thread can be started.
template <class F>
auto on_big_stack(F&& f) -> decltype(f()) {
  std::optional<decltype(f())> result;
  auto body = [&] { result.emplace(f()); };
  using Body = decltype(body);
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, std::size_t{512} << 20) == 0) {
      started = pthread_create(
                    &thread, &attr,
                    [](void* p) -> void* {
                      (*static_cast<Body*>(p))();
                      return nullptr;
                    },
                    &body) == 0;
    }
    pthread_attr_destroy(&attr);
  }
  if (started) {
    pthread_join(thread, nullptr);
  } else {
    body();
  }
  return std::move(*result);
}

}  // namespace velmora::yaml::internal
