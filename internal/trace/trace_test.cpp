// resource trace without a cluster: the argument forms, the request budget,
// the watch display, and the watch producer over the in-memory client.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/resource/vrm/vrm.h"
#include "internal/trace/trace.h"
#include "internal/trace/printer/printer.h"
#include "internal/trace/watch.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/memory.h"
#include "platform/kubeclient/status.h"
#include "platform/term/input.h"
#include "test/standin/kinds/kinds.h"

namespace velmora::internal::trace {
namespace {

using namespace std::chrono_literals;
using ::velmora::internal::resource::Resource;

TEST(GetResourceAndName, EveryArgumentForm) {
  const std::string invalid =
      "invalid resource, must be provided in the 'TYPE[.VERSION][.GROUP][/NAME]' format";
  const std::string twice =
      "name provided twice, must be provided separately 'TYPE[.VERSION][.GROUP] [NAME]' or in "
      "the 'TYPE[.VERSION][.GROUP][/NAME]' format";
  // An empty `error` marks a case that must succeed and equal `want`; otherwise `want` is ignored
  // and the message must match exactly.
  struct Case {
    std::string resource, name;
    ResourceAndName want;
    std::string error;
  };
  // Some rows fix which rule wins: "a//" with "x" breaks two and must report the slashes.
  // "/my-res" passes because the split does not check the type.
  const Case cases[] = {
      {"mykind", "my-res", {"mykind", "my-res"}, ""},
      {"mykind/my-res", "", {"mykind", "my-res"}, ""},
      {"mykind.v1.example.org/my-res", "", {"mykind.v1.example.org", "my-res"}, ""},
      {"mykind", "", {"mykind", ""}, ""},
      {"mykind/", "", {"mykind", ""}, ""},
      {"/my-res", "", {"", "my-res"}, ""},
      {"mykind/my-res", "other", {}, twice},
      {"mykind/", "other", {}, twice},
      {"a/b/c", "", {}, invalid},
      {"a//", "x", {}, invalid},
      {"", "my-res", {}, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource + " " + c.name);
    auto got = get_resource_and_name(c.resource, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(ApplyRateDefaults, FillsOnlyWhatIsUnset) {
  struct Case {
    float qps;
    int burst;
    float want_qps;
    int want_burst;
  };
  // Each field is filled independently: 50 and 0 keep the rate of 50 and gain the burst of 30.
  const Case cases[] = {
      {0, 0, 20, 30},
      {50, 0, 50, 30},
      {0, 7, 20, 7},
      {50, 100, 50, 100},
      {-1, 0, -1, 30},  // no limit stays no limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.qps << "/" << c.burst);
    kubeclient::RestConfig rest;
    rest.qps = c.qps;
    rest.burst = c.burst;
    apply_rate_defaults(rest);
    EXPECT_EQ(rest.qps, c.want_qps);
    EXPECT_EQ(rest.burst, c.want_burst);
  }
  // A default-constructed configuration has to count as unset in both fields. The table above pins
  // the numbers themselves, while this part ties them to the constants.
  kubeclient::RestConfig unset;  // what a kubeconfig gives
  apply_rate_defaults(unset);
  EXPECT_EQ(unset.qps, kTraceQPS);
  EXPECT_EQ(unset.burst, kTraceBurst);
}

TEST(TreeModel, ShowsTheLastTreeOrTheErrorAndQuitsOnItsKeys) {
  // What update returns tells the outcome: empty means carry on, anything else means the display
  // ends.
  TreeModel model;
  EXPECT_TRUE(model.init().empty());
  EXPECT_EQ(model.view(), "");
  EXPECT_TRUE(model.update(TreeUpdateMsg{"a tree\n"}).empty());
  EXPECT_EQ(model.view(), "a tree\n");
  // Near misses of the quit keys: case and modifiers count, so "Q" and "alt+q" do nothing.
  for (const char* ignored : {"x", "enter", "ctrl+d", "Q", "alt+q"}) {
    SCOPED_TRACE(ignored);
    EXPECT_TRUE(model.update(term::KeyMsg{ignored}).empty());
  }
  // A message of a type the model does not know is ignored.
  EXPECT_TRUE(model.update(42).empty());
  for (const char* key : {"q", "esc", "ctrl+c"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(model.update(term::KeyMsg{key}).empty());
  }
  // Quitting leaves the view alone, so the last tree can remain on the terminal.
  EXPECT_FALSE(model.update(TreeQuitMsg{}).empty());
  EXPECT_EQ(model.view(), "a tree\n");
  // An error ends the display as well, but its text replaces the tree as the last view.
  EXPECT_FALSE(model.update(TreeErrMsg{Error(Code::kUnavailable, "cannot get requested resource: boom")}).empty());
  EXPECT_EQ(model.view(), "error: cannot get requested resource: boom\n");
}

// A store with a small tree, a client over it, and a producer whose messages
// are recorded.
class ProducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tree = standin::kinds::seed_resource_tree(store_, "team", 5);
    ASSERT_TRUE(tree) << tree.error().text();
    // The client works over the same store, so changes a test makes in the store show up in the
    // next tree.
    kube_ = kubeclient::new_store_client(store_);
    printer_ = printer::new_default_printer(false);
  }

  Producer producer(std::chrono::milliseconds tick = 20ms) {
    return Producer({
        .kube = kube_.get(),
        .root = {.kind = "XNetwork", .name = "tree-0000", .api_version = "example.org/v1alpha1"},
        .build_tree = [this](const Ctx& ctx, Resource root) {
          // A new client for each build, as in get_resource_tree, so no tree is served from an
          // earlier one's state.
          return ::velmora::internal::resource::vrm::new_client(*kube_)->get_resource_tree(ctx, std::move(root));
        },
        .printer = printer_.get(),
        .logger = logger_.get(),
        .send = [this](term::Msg m) {
          // In the tests that call run, messages arrive from the producer's thread while the test
          // thread reads them through sent().
          std::lock_guard lock(mu_);
          sent_.push_back(std::move(m));
        },
        .tick = tick,
    });
  }

  // What was sent, as text: "update:<first line>|...", "quit", "error:<text>".
  std::vector<std::string> sent() {
    // Held for the whole conversion; callers then compare a copy that later messages cannot
    // change.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const term::Msg& m : sent_) {
      // The pointer form of any_cast yields null on another type instead of throwing, so the types
      // can be tried in turn. Messages of other types are dropped.
      if (const auto* u = std::any_cast<TreeUpdateMsg>(&m)) {
        out.push_back("update:" + u->rendered);
      } else if (const auto* e = std::any_cast<TreeErrMsg>(&m)) {
        out.push_back("error:" + e->err.text());
      } else if (m.type() == typeid(TreeQuitMsg)) {
        out.push_back("quit");
      }
    }
    return out;
  }

  kubeclient::APIResource xnetworks() { return *store_.resource({"example.org", "v1alpha1", "xnetworks"}); }
  kubeclient::APIResource subnets() { return *store_.resource({"ec2.example.org", "v1beta1", "subnets"}); }

  void set_ready(const kubeclient::APIResource& r, const std::string& name, const std::string& status) {
    // A merge patch replaces a list as a whole, so Synced is written again next to Ready; without
    // it the SYNCED column would change too. The reason "Test" is what STATUS shows once Ready is
    // "False".
    auto patched = store_.patch(r, "", name,
                                {.type = kubeclient::PatchType::kMerge,
                                 .data = R"({"status":{"conditions":[{"type":"Synced","status":"True","reason":"ReconcileSuccess"},{"type":"Ready","status":")" +
                                         status + R"(","reason":"Test"}]}})"},
                                "status");
    ASSERT_TRUE(patched) << patched.error().text();
  }

  std::unique_ptr<WatchEvents> watch_root() {
    auto w = WatchEvents::start(*kube_, {"example.org", "v1alpha1", "XNetwork"},
                                {.field_selector = "metadata.name=tree-0000"}, 2s);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. Callers get null on failure and check for it.
    EXPECT_TRUE(w) << w.error().text();
    return w ? std::move(*w) : nullptr;
  }

  // Declared before the client so that it is destroyed after it, as the client works over this
  // store.
  kubeclient::Store store_{kubeclient::builtin_resources()};
  std::unique_ptr<kubeclient::Client> kube_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<log::Logger> logger_ = log::new_nop_logger();
  std::mutex mu_;
  std::vector<term::Msg> sent_;
};

const char* const kAllReady =
    "NAME                  SYNCED   READY   STATUS\n"
    "XNetwork/tree-0000    True     True    Available\n"
    "├─ Subnet/tree-0001   True     True    Available\n"
    "├─ Subnet/tree-0002   True     True    Available\n"
    "└─ Subnet/tree-0003   True     True    Available\n";
// Only the third subnet's row differs from kAllReady: a child that is not ready leaves the root's
// own row as it was.
const char* const kLeafNotReady =
    "NAME                  SYNCED   READY   STATUS\n"
    "XNetwork/tree-0000    True     True    Available\n"
    "├─ Subnet/tree-0001   True     True    Available\n"
    "├─ Subnet/tree-0002   True     True    Available\n"
    "└─ Subnet/tree-0003   True     False   Test\n";
// Continues from kLeafNotReady: the third subnet is still not ready when the root changes, so two
// rows differ from kAllReady.
const char* const kRootNotReady =
    "NAME                  SYNCED   READY   STATUS\n"
    "XNetwork/tree-0000    True     False   Test\n"
    "├─ Subnet/tree-0001   True     True    Available\n"
    "├─ Subnet/tree-0002   True     True    Available\n"
    "└─ Subnet/tree-0003   True     False   Test\n";

TEST_F(ProducerTest, AnUpdateSendsOnlyAChangedTree) {
  Producer p = producer();
  ASSERT_EQ(p.update(Ctx{}), true);
  ASSERT_EQ(p.update(Ctx{}), true);  // the same tree: nothing sent
  set_ready(subnets(), "tree-0003", "False");
  ASSERT_EQ(p.update(Ctx{}), true);
  // Three updates but two messages, as the second one rendered the same text as the first.
  EXPECT_EQ(sent(), (std::vector<std::string>{std::string("update:") + kAllReady,
                                              std::string("update:") + kLeafNotReady}));
}

TEST_F(ProducerTest, AGoneRootQuitsAndOtherFailuresShowTheirError) {
  Producer p = producer();
  ASSERT_TRUE(store_.remove(xnetworks(), "", "tree-0000"));
  // False reports that the root is gone. This call has already sent the first of the two "quit"
  // messages expected below; the 404 passed to the handler sends the second.
  EXPECT_EQ(p.update(Ctx{}), false);
  p.handle_producer_error(kubeclient::status_error(404, ""));
  // Any other failure is sent as an error, and the handler puts "cannot get requested resource: "
  // in front of it.
  p.handle_producer_error(Error(Code::kUnavailable, "GET https://x: connection refused"));
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "quit", "quit",
                        "error:cannot get requested resource: GET https://x: connection refused"}));
}

TEST_F(ProducerTest, RunRefreshesOnEventsAndTicksAndEndsOnDeletion) {
  auto events = watch_root();
  ASSERT_NE(events, nullptr);
  Producer p = producer(50ms);
  std::thread task([&] { p.run(Ctx{}, *events); });
  // Polls for at most 300 times 10 ms, about 3 seconds, and returns the count reached, so a
  // timeout shows up as a wrong number and not as a hang.
  auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 300 && sent().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return sent().size();
  };
  // Each change waits for the message of the one before. Made back to back, two changes could fall
  // into one refresh and give one message fewer.
  ASSERT_EQ(wait_for(1), 1u);
  // A child changes: no event for the root, so the ticker finds it.
  set_ready(subnets(), "tree-0003", "False");
  ASSERT_EQ(wait_for(2), 2u);
  // The root changes: its event refreshes.
  set_ready(xnetworks(), "tree-0000", "False");
  ASSERT_EQ(wait_for(3), 3u);
  ASSERT_TRUE(store_.remove(xnetworks(), "", "tree-0000"));
  // Nothing requests a stop here, so the join returns only because the deletion makes run end by
  // itself.
  task.join();
  // Exactly four messages, although ticks go on in between: a tick that finds the same tree sends
  // nothing.
  EXPECT_EQ(sent(), (std::vector<std::string>{std::string("update:") + kAllReady,
                                              std::string("update:") + kLeafNotReady,
                                              std::string("update:") + kRootNotReady, "quit"}));
}

TEST_F(ProducerTest, AStoppedProducerEndsAtOnceAndSendsNothingMore) {
  auto events = watch_root();
  ASSERT_NE(events, nullptr);
  Producer p = producer(10s);  // no tick during the test
  std::stop_source stop;
  std::thread task([&] { p.run(Ctx{.stop = stop.get_token()}, *events); });
  // Waits for the first tree, so the stop reaches a producer that is already running.
  for (int i = 0; i < 300 && sent().empty(); ++i) std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  task.join();
  // The limit of 1 second is far below the 10 second tick, so a producer that noticed the stop
  // only at its next tick would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(ProducerTest, AWatchThatCannotStartFails) {
  // A kind the store does not serve has to fail in start itself, where the caller can still report
  // it before a display opens.
  auto w = WatchEvents::start(*kube_, {"example.org", "v1alpha1", "Gadget"}, {}, 2s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), Code::kNotFound) << w.error().text();
}

}  // namespace
}  // namespace velmora::internal::trace
