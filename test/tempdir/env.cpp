/*
 * Restores a variable's earlier value, or its absence, on destruction; the name is kept as a bare
 * pointer, so it must outlive the object.
 */
#include "test/tempdir/env.h"

#include <cstdlib>

namespace velmora::test {
namespace {

void set(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  set(name_, value);
}

ScopedEnv::~ScopedEnv() { set(name_, old_); }

}  // namespace velmora::test
