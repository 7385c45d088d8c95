#pragma once

// Watch mode of `resource trace`: a terminal display of the last rendered tree,
// and a producer that refreshes the tree on a ticker and on every change the
// cluster reports for the root object, redrawing only when the text changed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/resource/resource.h"
#include "internal/trace/printer/printer.h"
#include "platform/errors/error.h"
#include "platform/kubeclient/client.h"
#include "platform/log/logger.h"
#include "platform/term/program.h"

namespace velmora::internal::trace {

// New text to show.
struct TreeUpdateMsg {
  std::string rendered;
};
// An error to show before quitting.
struct TreeErrMsg {
  Error err;
};
// Quit.
struct TreeQuitMsg {};

// The display: the last rendered tree, or the error it quit on. Its state is
// changed only by the display loop's calls.
class TreeModel final : public term::Model {
 public:
  term::Command init() override { return {}; }
  // TreeUpdateMsg replaces the text; TreeErrMsg sets the error and quits;
  // TreeQuitMsg and the keys "q", "esc" and "ctrl+c" quit; the rest is ignored.
  term::Command update(const term::Msg& msg) override;
  // "error: %v\n" with the error once set; else the text (empty at first).
  std::string view() override;

 private:
  std::string rendered_;
  std::optional<Error> err_;
};

// The events of a watch on one kind, read on a thread of its own. An ERROR
// event the server ends the stream with (a 410 when the watch fell behind)
// comes as an event of type "ERROR", and the watch is started again.
class WatchEvents {
 public:
  // Starts the watch and waits, at most `grace`, for its first event or its
  // end; a watch that failed by then fails here with its error.
  static Result<std::unique_ptr<WatchEvents>> start(kubeclient::Client& kube,
                                                    const kube::GroupVersionKind& gvk,
                                                    const kubeclient::ListOptions& options,
                                                    std::chrono::milliseconds grace);
  // Stops the watch and waits for its thread.
  ~WatchEvents();
  WatchEvents(const WatchEvents&) = delete;
  WatchEvents& operator=(const WatchEvents&) = delete;

  struct Next {
    enum class Kind { kEvent, kClosed, kTimeout } kind = Kind::kTimeout;
    std::string type;            // of an event: "ADDED", "MODIFIED", "DELETED"...
    std::optional<Error> error;  // of a stream that ended broken
  };
  // Waits until an event comes, the stream ends, `until` passes or `stop` is
  // requested (a time-out). Events that came meanwhile count as one: "DELETED"
  // when one of them was, else the last.
  Next next(std::chrono::steady_clock::time_point until, std::stop_token stop);

 private:
  WatchEvents() = default;

  std::mutex mu_;  // guards the fields up to cv_
  std::deque<std::string> events_;
  bool closed_ = false;
  std::optional<Error> error_;
  std::condition_variable_any cv_;
  std::stop_source stop_;
  std::thread thread_;
};

// The producer of watch mode.
class Producer {
 public:
  struct Options {
    kubeclient::Client* kube = nullptr;  // borrowed, as are the printer and the logger
    ::velmora::internal::resource::ObjectReference root;
    // Builds the tree below a freshly fetched root.
    std::function<Result<::velmora::internal::resource::Resource>(
        const Ctx&, ::velmora::internal::resource::Resource)>
        build_tree;
    printer::Printer* printer = nullptr;
    log::Logger* logger = nullptr;
    // Hands a message to the display; returns once the display took it or has ended.
    std::function<void(term::Msg)> send;
    std::chrono::milliseconds tick{2000};
  };
  explicit Producer(Options options) : o_(std::move(options)) {}

  // Refreshes at once, then on every tick and every event until the root is
  // deleted (TreeQuitMsg), the stream ends (TreeQuitMsg, whether it ended
  // cleanly or broke), a refresh fails (the error) or `ctx` is stopped.
  void run(const Ctx& ctx, WatchEvents& events);

  // One refresh: fetch the root, build and render its tree, and send the text
  // when it changed. False when the root is gone (TreeQuitMsg was sent).
  Result<bool> update(const Ctx& ctx);
  // A not-found error sends TreeQuitMsg; any other is sent as a TreeErrMsg
  // around "cannot get requested resource".
  void handle_producer_error(Error err);

 private:
  Options o_;
  std::string last_;  // the text sent last
};

// The tree printed as the printer prints it, as text.
Result<std::string> render_tree_to_string(printer::Printer& printer,
                                          const ::velmora::internal::resource::Resource& tree);

}  // namespace velmora::internal::trace
