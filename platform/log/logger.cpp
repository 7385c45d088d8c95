/*
 * Turns log calls into tab-separated console lines, or drops them. A LogrLogger joins its stored
 * pairs and level to a call and hands them to a Sink; ConsoleSink builds the line in a local
 * string, redacts each pair as it adds it, and passes the line to a write callback, which for
 * standard error is write_stderr. Loggers do not change after construction: with_values returns a
 * new one on the same sink. plain takes a separate path to standard error, switched by a
 * process-wide atomic flag.
 */
#include "platform/log/logger.h"

#include <unistd.h>

#include <atomic>
#include <ctime>

#include "platform/gofmt/duration.h"
#include "platform/gofmt/time.h"
#include "platform/json/encode.h"

namespace velmora::log {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

class NopLogger final : public Logger {
 public:
  void debug(std::string_view, std::initializer_list<Field>) override {}
  void info(std::string_view, std::initializer_list<Field>) override {}
  std::shared_ptr<Logger> with_values(std::initializer_list<Field>) const override {
    return new_nop_logger();
  }
  bool enabled() const override { return false; }
};

// Static storage keeps this valid for the non-owning pointers that new_nop_logger hands out.
NopLogger nop_instance;

// Nothing here filters by level: the verbosity only labels the entry. With a base of 0, info
// writes 0 (INFO) and debug 1 (DEBUG); with a base of 1 they write 1 and 2, printed as DEBUG and
// LEVEL(-2).
class LogrLogger final : public Logger {
 public:
  explicit LogrLogger(StructuredLogger l) : l_(std::move(l)) {}
  void debug(std::string_view message, std::initializer_list<Field> pairs) override {
    emit(l_.verbosity + 1, message, pairs);
  }
  void info(std::string_view message, std::initializer_list<Field> pairs) override {
    emit(l_.verbosity, message, pairs);
  }
  std::shared_ptr<Logger> with_values(std::initializer_list<Field> pairs) const override {
    // The copy shares the sink but has its own pair list. New pairs go at the end, which keeps the
    // outermost ones first.
    StructuredLogger derived = l_;
    derived.values.insert(derived.values.end(), pairs.begin(), pairs.end());
    return std::make_shared<LogrLogger>(std::move(derived));
  }
  bool enabled() const override { return l_.sink != nullptr; }

 private:
  void emit(int verbosity, std::string_view message, std::initializer_list<Field> pairs) {
    if (!l_.sink) return;
    l_.sink->write(verbosity, message, l_.values, Fields(pairs.begin(), pairs.end()));
  }
  StructuredLogger l_;
};

// Both members must be strings with exactly these values, so a ConfigMap does not match.
bool is_secret(const json::Object& o) {
  const json::Value* kind = o.find("kind");
  const json::Value* api = o.find("apiVersion");
  return kind && kind->is_string() && kind->as_string() == "Secret" && api && api->is_string() &&
         api->as_string() == "v1";
}

// Changes the tree it walks, so redact passes it a copy.
void redact_in_place(json::Value& v) {
  if (v.is_array()) {
    for (json::Value& e : v.as_array()) redact_in_place(e);
    return;
  }
  if (!v.is_object()) return;
  json::Object& o = v.as_object();
  if (is_secret(o)) {
    for (std::string_view key : {"data", "stringData"}) {
      json::Value* d = o.find(key);
      if (d && d->is_object()) {
        // The keys stay, so a log still shows which entries a Secret has.
        for (auto& [k, val] : d->as_object()) val = json::Value(kRedacted);
      }
    }
  }
  // Also runs for objects that are not Secrets, so one inside a list or a wrapper object is found.
  for (auto& [k, val] : o) redact_in_place(val);
}

std::string level_name(int verbosity) {
  if (verbosity == 0) return "INFO";
  if (verbosity == 1) return "DEBUG";
  return "LEVEL(" + std::to_string(-verbosity) + ")";
}

void add_pairs(json::Object& out, const Fields& fields) {
  for (const Field& f : fields) {
    out.append(f.key, f.credential ? json::Value(kRedacted) : redact(f.value));
  }
}

class ConsoleSink final : public Sink {
 public:
  ConsoleSink(std::function<void(std::string_view)> write,
              std::function<std::chrono::system_clock::time_point()> now)
      : write_(std::move(write)), now_(std::move(now)) {}

  void write(int verbosity, std::string_view message, const Fields& values,
             const Fields& pairs) override {
    // Read once, so that the time and the zone offset belong to the same instant.
    auto t = now_();
    std::string line = gofmt::format_rfc3339(t, gofmt::local_offset(t));
    line += '\t';
    line += level_name(verbosity);
    line += '\t';
    line += message;
    if (!values.empty() || !pairs.empty()) {
      json::Object object;
      add_pairs(object, values);
      add_pairs(object, pairs);
      line += '\t';
      if (auto r = json::encode_to(line, json::Value(std::move(object)), {.spaced = true}); !r) {
        // A value JSON cannot hold (NaN): the entry is still written, with the reason.
        line += "{\"error\": ";
        json::append_string(line, r.error().text());
        line += '}';
      }
    }
    line += '\n';
    // No lock is held here, so a callback that touches shared state must do its own locking.
    write_(line);
  }

 private:
  std::function<void(std::string_view)> write_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

void write_stderr(std::string_view s) {
  while (!s.empty()) {
    // A write may take only part of the bytes: if 60 of 100 go out, the next call gets the last
    // 40. An error or 0 drops the rest.
    ssize_t n = ::write(2, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::atomic<bool> plain_enabled{true};

}  // namespace

Field credential(std::string key, json::Value value) {
  return Field{std::move(key), std::move(value), true};
}

json::Value duration(std::chrono::nanoseconds d) { return json::Value(gofmt::format_duration(d)); }

std::shared_ptr<Logger> new_nop_logger() {
  // An aliasing pointer to the one instance: no allocation, nothing owned.
  return std::shared_ptr<Logger>(std::shared_ptr<Logger>(), &nop_instance);
}

std::shared_ptr<Logger> new_logr_logger(StructuredLogger logger) {
  return std::make_shared<LogrLogger>(std::move(logger));
}

std::shared_ptr<Sink> new_console_sink(std::function<void(std::string_view)> write,
                                       std::function<std::chrono::system_clock::time_point()> now) {
  return std::make_shared<ConsoleSink>(std::move(write), std::move(now));
}

std::shared_ptr<Sink> new_stderr_console_sink() { return new_console_sink(write_stderr); }

std::shared_ptr<Logger> new_debug_console_logger() {
  return new_logr_logger({.sink = new_stderr_console_sink()});
}

json::Value redact(const json::Value& value) {
  // Scalars cannot contain a Secret object, so they skip the tree walk.
  if (!value.is_object() && !value.is_array()) return value;
  json::Value copy = value;
  redact_in_place(copy);
  return copy;
}

void plain(std::string_view message) {
  if (!plain_enabled.load()) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // A stamp such as "2023/11/14 22:13:20 " takes 20 characters and a terminator, so it fits.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += message;
  // A message that already ends in a newline gets no second one, which would leave a blank line.
  if (line.empty() || line.back() != '\n') line += '\n';
  write_stderr(line);
}

void set_plain_enabled(bool enabled) { plain_enabled.store(enabled); }

}  // namespace velmora::log
