#pragma once

// Shared libraries loaded at run time: the tool links some libraries only as
// headers and opens them on first use, so that commands that never need them
// neither pay for them at start-up nor fail without them.

#include <dlfcn.h>
#include <unistd.h>

#include <array>

#include <mutex>
#include <string>

#include "platform/errors/error.h"

namespace velmora::dl {

// The directory of the running program, from /proc/self/exe, where the
// libraries built with the tool lie; empty when it cannot be read.
inline std::string program_dir() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string path(buf.data(), static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Binds `out` to the function `name` of the opened library `lib`; false when
// the library has no such symbol.
template <class F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

// Opens `soname` once per process and calls `init(lib, api)` to bind the
// functions into a process-wide `Api` and initialise the library; `init`
// returns the text of its failure, or "" on success. The library stays loaded
// until exit. Every call (per call site, as each passes its own `init`) gives
// the same result: the `Api`, or kUnavailable with "loading <name>: <reason>"
// for a library that cannot be opened, or with the text `init` returned.
template <class Api, class Init>
Result<const Api*> load_once(const char* soname, const char* name, Init init) {
  static Api api;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [&] {
    // Functions are bound on their first call: a library such as libcurl
    // brings thirty others, most of whose functions a run never calls, and
    // binding them all up front is a good part of the cost of opening it.
    // What the tool calls itself is looked up by `init` through bind().
    void* lib = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      failure = std::string("loading ") + name + ": " + (why ? why : "unknown error");
      return;
    }
    failure = init(lib, api);
  });
  if (!failure.empty()) return errors::fail(errors::Code::kUnavailable, failure);
  return &api;
}

}  // namespace velmora::dl
