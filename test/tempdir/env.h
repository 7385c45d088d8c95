#pragma once

// An environment variable set (or unset) for a test, put back as it was when
// the value goes.

#include <optional>
#include <string>

namespace velmora::test {

class ScopedEnv {
 public:
  // `value` nullopt unsets the variable.
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace velmora::test
