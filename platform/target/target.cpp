/*
 * Answers which system the tool runs on: the one chosen at compile time, unless a process-wide
 * override is set.
 */
#include "platform/target/target.h"

#include <atomic>

namespace velmora::target {
namespace {

#if defined(_WIN32)
constexpr System kBuilt = System::kWindows;
#else
constexpr System kBuilt = System::kLinux;
#endif

constexpr int kNone = -1;
std::atomic<int> forced_system{kNone};

}  // namespace

System system() {
  const int forced = forced_system.load(std::memory_order_relaxed);
  return forced == kNone ? kBuilt : static_cast<System>(forced);
}

// The exchange saves what was in force, kNone or an outer override, so nested objects must end in
// reverse order.
ForcedSystem::ForcedSystem(System forced)
    : previous_(forced_system.exchange(static_cast<int>(forced))) {}

ForcedSystem::~ForcedSystem() { forced_system.store(previous_); }

}  // namespace velmora::target
