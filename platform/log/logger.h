#pragma once

// The logging interface commands receive by injection, and its two
// implementations: a discarding logger (bound by default) and an adapter over a
// levelled structured logger (what --verbose installs).
//
// Entries carry a message and key/value pairs. Values are generic JSON values:
// texts, numbers and booleans are written as such, objects in their full JSON
// encoding. Callers pass an error as its text and a duration as its Go text
// (log::duration). A pair marked as a credential is never written in clear, nor
// are the data and stringData of Secret objects.
//
// Both loggers may be called from several threads at once.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"

namespace velmora::log {

struct Field {
  std::string key;
  json::Value value;
  bool credential = false;
};
using Fields = std::vector<Field>;

// A pair whose value is never written in clear.
Field credential(std::string key, json::Value value);
// A duration in Go's text form ("1m30s").
json::Value duration(std::chrono::nanoseconds d);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void debug(std::string_view message, std::initializer_list<Field> pairs = {}) = 0;
  virtual void info(std::string_view message, std::initializer_list<Field> pairs = {}) = 0;
  // A derived logger that adds `pairs` to every later entry; this one is unchanged.
  virtual std::shared_ptr<Logger> with_values(std::initializer_list<Field> pairs) const = 0;
  // False when every entry is dropped, so that a caller can skip building a
  // costly value (a whole object tree) that would never be written.
  virtual bool enabled() const { return true; }
};

// A logger that does nothing and allocates nothing, with_values included.
std::shared_ptr<Logger> new_nop_logger();

// Where a structured logger's entries go. `verbosity` 0 is an info entry, 1 a
// debug entry; `values` are the pairs added by with_values, outermost first.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(int verbosity, std::string_view message, const Fields& values,
                     const Fields& pairs) = 0;
};

// A levelled structured logger: a sink (null discards everything), a verbosity
// and the pairs given so far.
struct StructuredLogger {
  std::shared_ptr<Sink> sink;
  int verbosity = 0;
  Fields values;
};

// Info writes at the logger's verbosity, Debug one level higher.
std::shared_ptr<Logger> new_logr_logger(StructuredLogger logger);

// The development console sink: one line per entry, parts separated by a tab:
// the local time in RFC 3339 form, "INFO" or "DEBUG", the message, and the pairs as
// one JSON object ("key": value, members separated by ", ") when there are any.
// Each line is handed to `write` whole; `now` gives the time.
std::shared_ptr<Sink> new_console_sink(
    std::function<void(std::string_view line)> write,
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now);

// The console sink on standard error, as one write(2) per line; write errors are ignored.
std::shared_ptr<Sink> new_stderr_console_sink();

// The debug console logger: a logr logger over the console sink on standard error.
std::shared_ptr<Logger> new_debug_console_logger();

// The value as it is logged: credentials and Secret data replaced.
json::Value redact(const json::Value& value);

}  // namespace velmora::log

namespace velmora::log {

// The process-wide plain logger: "YYYY/MM/DD HH:MM:SS message" lines on standard
// error, for the few clean-up failures that are always reported. It can be
// silenced while a library that logs on its own runs.
void plain(std::string_view message);
void set_plain_enabled(bool enabled);

}  // namespace velmora::log
