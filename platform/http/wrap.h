#pragma once

// Transports that add one behaviour around another and own it.

#include <chrono>
#include <memory>

#include "platform/http/http.h"
#include "platform/log/logger.h"

namespace velmora::http {

struct RateLimit {
  float qps = 5;  // requests per second on average; <= 0 means no limit
  int burst = 10;  // requests that may go at once before the rate applies
};

// A token bucket in front of `next`: a request waits for a token, and a wait
// that would pass the context's deadline fails at once with kDeadlineExceeded
// (kCancelled when the stop token fires while waiting). Thread-safe.
std::unique_ptr<Transport> new_rate_limited(std::unique_ptr<Transport> next, RateLimit limit);

// Logs one debug line per request: method, URL, status and duration. Headers
// and bodies are never logged, so credentials in them stay out of the log.
std::unique_ptr<Transport> new_logging(std::unique_ptr<Transport> next,
                                       std::shared_ptr<log::Logger> logger);

}  // namespace velmora::http
