#include "internal/resource/vrm/loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/json/encode.h"

namespace velmora::internal::resource::vrm {
namespace {

using namespace std::chrono_literals;

ObjectReference ref(std::string kind, std::string name, std::string api_version = "example.org/v1") {
  return {.kind = std::move(kind), .name = std::move(name), .api_version = std::move(api_version)};
}

std::string key_of(const ObjectReference& r) { return r.api_version + "|" + r.kind + "|" + r.name; }

// The threads of this process now.
std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A tree described by the references each object holds. Loads take a little
// random time, so workers finish in a different order on every run.
class Synthetic final : public ResourceLoader {
 public:
  std::map<std::string, std::vector<ObjectReference>> refs;  // key_of -> children
  std::chrono::microseconds max_delay{0};
  // When set, loads wait (up to 5 s: 128 threads take a while to start under the
  // sanitizers on a loaded machine) until this many have run at once.
  int rendezvous = 0;
  std::atomic<int> loads{0};
  int max_in_flight = 0;
  // When set, the most threads the process had while a load ran.
  bool count_threads = false;
  std::size_t max_threads = 0;

  std::vector<ObjectReference> get_resource_children_refs(Resource& node) override {
    auto it = refs.find(key_of(ref(node.unstructured.get_kind(), node.unstructured.get_name(),
                                   node.unstructured.get_api_version())));
    return it == refs.end() ? std::vector<ObjectReference>{} : it->second;
  }

  Resource load_resource(const Ctx&, const ObjectReference& r) override {
    ++loads;
    const std::size_t threads = count_threads ? threads_now() : 0;
    {
      std::unique_lock lock(mu_);
      max_threads = std::max(max_threads, threads);
      max_in_flight = std::max(max_in_flight, ++in_flight_);
      cv_.notify_all();
      if (rendezvous > 0) {
        cv_.wait_for(lock, 5s, [&] { return max_in_flight >= rendezvous; });
      }
    }
    if (max_delay.count() > 0) {
      std::uniform_int_distribution<long> d(0, max_delay.count());
      thread_local std::mt19937 rng(std::random_device{}());
      std::this_thread::sleep_for(std::chrono::microseconds(d(rng)));
    }
    Resource node;
    node.unstructured.set_api_version(r.api_version);
    node.unstructured.set_kind(r.kind);
    node.unstructured.set_name(r.name);
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    return node;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0;
};

Resource root_node(const ObjectReference& r) {
  Resource node;
  node.unstructured.set_api_version(r.api_version);
  node.unstructured.set_kind(r.kind);
  node.unstructured.set_name(r.name);
  return node;
}

std::string text_of(const Resource& r) { return *json::encode(to_json(r)); }

std::size_t count(const Resource& r) {
  std::size_t n = 1;
  for (const auto& c : r.children) n += count(c);
  return n;
}

// The names of the children, in order, as kind/name.
std::vector<std::string> children_of(const Resource& r) {
  std::vector<std::string> out;
  for (const auto& c : r.children) out.push_back(c.unstructured.get_kind() + "/" + c.unstructured.get_name());
  return out;
}

// A random tree of `n` nodes with repeated and equal-keyed references, and the
// tree the loader must make of it (built here by plain recursion).
struct RandomTree {
  Synthetic source;
  ObjectReference root = ref("Root", "r");
  Resource want;

  explicit RandomTree(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<ObjectReference> nodes = {root};
    const char* kinds[] = {"A", "Ab", "B", "Secret"};
    for (int i = 1; i < n; ++i) {
      const std::size_t parent = rng() % nodes.size();
      // Names that make equal joined keys with other kinds ("A"+"bc" and "Ab"+"c").
      std::string kind = kinds[rng() % 4];
      ObjectReference child = kind == "Secret" ? ref(kind, "s" + std::to_string(i), "v1")
                                               : ref(kind, (rng() % 3 ? "n" : "bn") + std::to_string(i));
      source.refs[key_of(nodes[parent])].push_back(child);
      nodes.push_back(child);
    }
    want = expand(root);
  }

  Resource expand(const ObjectReference& r) {
    Resource node = root_node(r);
    for (const auto& c : source.refs[key_of(r)]) node.children.push_back(expand(c));
    std::stable_sort(node.children.begin(), node.children.end(), [](const Resource& a, const Resource& b) {
      auto k = [](const Resource& x) {
        return x.unstructured.get_api_version() + x.unstructured.get_kind() + x.unstructured.get_name();
      };
      return k(a) < k(b);
    });
    return node;
  }
};

TEST(Load, GivesTheSameTreeAtEveryConcurrency) {
  RandomTree tree(1000, 7);
  tree.source.max_delay = 200us;
  const std::string want = text_of(tree.want);
  ASSERT_EQ(count(tree.want), 1000u);
  for (int concurrency : {1, 5, 16, 5, 16}) {
    SCOPED_TRACE(concurrency);
    Resource root = root_node(tree.root);
    tree.source.loads = 0;
    load(Ctx{}, root, tree.source, concurrency);
    EXPECT_EQ(tree.source.loads.load(), 999);
    EXPECT_EQ(count(root), 1000u);
    EXPECT_EQ(text_of(root), want);
  }
}

TEST(Load, SortsByTheJoinedKeyAndKeepsTheReferenceOrderAmongEqualKeys) {
  Synthetic source;
  source.max_delay = 300us;
  source.refs[key_of(ref("Root", "r"))] = {
      ref("Secret", "conn", "v1"), ref("Ab", "c"), ref("A", "bc"), ref("Ab", "c"),
      ref("Z", "a", "apps.example.org/v1"), ref("B", "x")};
  for (int i = 0; i < 20; ++i) {
    Resource root = root_node(ref("Root", "r"));
    load(Ctx{}, root, source, 16);
    // "example.org/v1" + "A" + "bc" equals "example.org/v1" + "Ab" + "c": the
    // reference order decides; the Secret's "v1" sorts last.
    EXPECT_EQ(children_of(root),
              (std::vector<std::string>{"Z/a", "Ab/c", "A/bc", "Ab/c", "B/x", "Secret/conn"}));
  }
}

TEST(Load, ACycleEndsAndSharedNodesStay) {
  Synthetic source;
  auto a = ref("A", "a"), b = ref("B", "b"), c = ref("C", "c"), d = ref("D", "d");
  source.refs[key_of(a)] = {b, c, a};  // a refers to itself too
  source.refs[key_of(b)] = {d};
  source.refs[key_of(c)] = {d};
  source.refs[key_of(d)] = {a, ref("E", "e")};  // back to the root
  for (int concurrency : {1, 5}) {
    Resource root = root_node(a);
    load(Ctx{}, root, source, concurrency);
    // a's self-reference and each d's way back to a are leaves; d shows under
    // both b and c with its own subtree.
    EXPECT_EQ(text_of(root),
              R"({"object":{"apiVersion":"example.org/v1","kind":"A","metadata":{"name":"a"}},"children":[)"
              R"({"object":{"apiVersion":"example.org/v1","kind":"A","metadata":{"name":"a"}}},)"
              R"({"object":{"apiVersion":"example.org/v1","kind":"B","metadata":{"name":"b"}},"children":[)"
              R"({"object":{"apiVersion":"example.org/v1","kind":"D","metadata":{"name":"d"}},"children":[)"
              R"({"object":{"apiVersion":"example.org/v1","kind":"A","metadata":{"name":"a"}}},)"
              R"({"object":{"apiVersion":"example.org/v1","kind":"E","metadata":{"name":"e"}}}]}]},)"
              R"({"object":{"apiVersion":"example.org/v1","kind":"C","metadata":{"name":"c"}},"children":[)"
              R"({"object":{"apiVersion":"example.org/v1","kind":"D","metadata":{"name":"d"}},"children":[)"
              R"({"object":{"apiVersion":"example.org/v1","kind":"A","metadata":{"name":"a"}}},)"
              R"({"object":{"apiVersion":"example.org/v1","kind":"E","metadata":{"name":"e"}}}]}]}]})");
  }
}

TEST(Load, RunsAtMostConcurrencyFetchesAtOnce) {
  struct Case {
    int concurrency, want;
  } cases[] = {{1, 1}, {3, 3}, {5, 5}, {0, 5}, {-2, 5}, {16, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.concurrency);
    Synthetic source;
    source.rendezvous = c.want;
    auto& children = source.refs[key_of(ref("Root", "r"))];
    for (int i = 0; i < 40; ++i) children.push_back(ref("Leaf", "l" + std::to_string(i)));
    Resource root = root_node(ref("Root", "r"));
    load(Ctx{}, root, source, c.concurrency);
    EXPECT_EQ(root.children.size(), 40u);
    EXPECT_EQ(source.max_in_flight, c.want);
  }
}

TEST(Load, StartsNoMoreWorkersThanThereIsWorkNorMoreThanTheBound) {
  constexpr int kHuge = std::numeric_limits<int>::max();
  struct Case {
    int concurrency, leaves;
    std::size_t workers;  // the most the load may start
  } cases[] = {{50, 3, 3}, {kHuge, 3, 3}, {kHuge, 300, kMaxConcurrency}, {5, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.concurrency << " for " << c.leaves);
    Synthetic source;
    source.count_threads = true;
    source.rendezvous = static_cast<int>(c.workers);  // so that they overlap
    auto& children = source.refs[key_of(ref("Root", "r"))];
    for (int i = 0; i < c.leaves; ++i) children.push_back(ref("Leaf", "l" + std::to_string(i)));
    const std::size_t before = threads_now();
    Resource root = root_node(ref("Root", "r"));
    load(Ctx{}, root, source, c.concurrency);
    EXPECT_EQ(root.children.size(), static_cast<std::size_t>(c.leaves));
    EXPECT_EQ(source.max_in_flight, static_cast<int>(c.workers));
    EXPECT_LE(source.max_threads - before, c.workers);
  }
}

TEST(Load, MoreReferencesThanTheQueueHolds) {
  Synthetic source;
  auto& top = source.refs[key_of(ref("Root", "r"))];
  for (int i = 0; i < 2500; ++i) {
    auto mid = ref("Mid", "m" + std::to_string(i));
    top.push_back(mid);
    source.refs[key_of(mid)] = {ref("Leaf", "a" + std::to_string(i)), ref("Leaf", "b" + std::to_string(i))};
  }
  for (int concurrency : {1, 8}) {
    Resource root = root_node(ref("Root", "r"));
    load(Ctx{}, root, source, concurrency);
    ASSERT_EQ(count(root), 1u + 2500u * 3u);
    // Sorted by name as text: m0, m1, m10, m100, ...
    EXPECT_EQ(root.children[1].unstructured.get_name(), "m1");
    EXPECT_EQ(children_of(root.children[1]), (std::vector<std::string>{"Leaf/a1", "Leaf/b1"}));
  }
}

TEST(Load, ARootWithoutReferencesStaysAsItIs) {
  Synthetic source;
  Resource root = root_node(ref("Root", "r"));
  load(Ctx{}, root, source, 5);
  EXPECT_TRUE(root.children.empty());
  EXPECT_EQ(source.loads.load(), 0);
}

}  // namespace
}  // namespace velmora::internal::resource::vrm
