/*
 * Copies, compares and destroys nested values without letting their depth decide how much stack is
 * used. Each of these starts with the variant's own member-wise operation, which comes back here
 * once per level, and a per-thread counter tells when to switch to a work list on the heap. The
 * depth count uses such a list from the start, and the check for repeated keys picks its method by
 * the object's size.
 */
#include "platform/json/value.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <string_view>
#include <vector>

namespace velmora::json {
namespace {

// Levels handled by plain recursion before the explicit work lists take over.
constexpr int kNested = 200;

// Each counts the calls of its operation now open on this thread's stack, so threads do not use up
// each other's levels.
thread_local int copy_nesting = 0;
thread_local int compare_nesting = 0;
thread_local int destroy_nesting = 0;

}  // namespace

Value::Value(const Value& other) {
  if (!other.is_container()) {
    v_ = other.v_;
    return;
  }
  if (copy_nesting < kNested) {
    ++copy_nesting;
    v_ = other.v_;
    --copy_nesting;
    return;
  }
  copy_deep(*this, other);
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is complete before the old content goes, so a value can be assigned from one of its
    // own children.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Value::destroy_children() noexcept {
  if (is_array() ? as_array().empty() : as_object().empty()) return;
  if (destroy_nesting < kNested) {
    ++destroy_nesting;
    if (is_array()) {
      as_array().clear();
    } else {
      as_object().clear();
    }
    --destroy_nesting;
    return;
  }
  // Each value's children move to the list before it dies, so its destructor finds nothing left to
  // descend into.
  std::vector<Value> work;
  move_children(work);
  while (!work.empty()) {
    Value last = std::move(work.back());
    work.pop_back();
    last.move_children(work);
  }
}

void Value::move_children(std::vector<Value>& out) {
  if (is_array()) {
    Array& a = as_array();
    for (Value& e : a) out.push_back(std::move(e));
    a.clear();
  } else if (is_object()) {
    Object& o = as_object();
    for (auto& m : o) out.push_back(std::move(m.second));
    o.clear();
  }
}

void Value::copy_deep(Value& to, const Value& from) {
  std::vector<std::pair<Value*, const Value*>> work{{&to, &from}};
  while (!work.empty()) {
    auto [dst, src] = work.back();
    work.pop_back();
    if (src->is_array()) {
      const Array& sa = src->as_array();
      // The array gets its full size before pointers to its elements go on the list; growing it
      // later would leave them dangling.
      dst->v_ = Array(sa.size());
      Array& da = dst->as_array();
      for (std::size_t i = 0; i < sa.size(); ++i) work.emplace_back(&da[i], &sa[i]);
    } else if (src->is_object()) {
      const Object& so = src->as_object();
      Object o;
      o.reserve(so.size());
      // Appending keeps repeated keys and their order, so both iterators below walk in step.
      for (const auto& m : so) o.append(m.first, Value());
      dst->v_ = std::move(o);
      auto d = dst->as_object().begin();
      for (auto s = so.begin(); s != so.end(); ++s, ++d) work.emplace_back(&d->second, &s->second);
    } else {
      dst->v_ = src->v_;
    }
  }
}

bool Value::equal_deep(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // The kinds must match before y is read as x's kind, since the accessors throw on a wrong one.
    if (x->kind() != y->kind()) return false;
    if (x->is_array()) {
      const Array& xa = x->as_array();
      const Array& ya = y->as_array();
      if (xa.size() != ya.size()) return false;
      for (std::size_t i = 0; i < xa.size(); ++i) work.emplace_back(&xa[i], &ya[i]);
    } else if (x->is_object()) {
      const Object& xo = x->as_object();
      const Object& yo = y->as_object();
      if (xo.size() != yo.size()) return false;
      for (auto i = xo.begin(), j = yo.begin(); i != xo.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        work.emplace_back(&i->second, &j->second);
      }
    } else if (!(x->v_ == y->v_)) {
      return false;
    }
  }
  return true;
}

std::size_t nesting(const Value& v) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Value*, std::size_t>> work{{&v, 0}};
  while (!work.empty()) {
    // `above` counts the containers around x: for {"a": [1]} the object gives 1, the array 2, and
    // the scalar is skipped, so the result is 2.
    auto [x, above] = work.back();
    work.pop_back();
    if (!x->is_array() && !x->is_object()) continue;
    deepest = std::max(deepest, above + 1);
    if (x->is_array()) {
      for (const Value& e : x->as_array()) work.emplace_back(&e, above + 1);
    } else {
      for (const auto& m : x->as_object()) work.emplace_back(&m.second, above + 1);
    }
  }
  return deepest;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (!a.is_container()) return a.v_ == b.v_;
  if (compare_nesting < kNested) {
    ++compare_nesting;
    const bool same = a.v_ == b.v_;
    --compare_nesting;
    return same;
  }
  return Value::equal_deep(a, b);
}

bool repeats_keys(const Object& o) {
  // Keys that rise strictly repeat none, as most objects' keys do.
  bool rising = true;
  for (auto it = o.begin(); rising && it != o.end(); ++it) {
    // Strictly less, so equal neighbours end the run and go on to a full check; an object of no or
    // one member counts as rising.
    rising = it == o.begin() || std::prev(it)->first < it->first;
  }
  if (rising) return false;
  // A few keys are compared pairwise, cheaper than hashing them.
  if (o.size() <= 16) {
    for (auto a = o.begin(); a != o.end(); ++a) {
      for (auto b = o.begin(); b != a; ++b) {
        if (a->first == b->first) return true;
      }
    }
    return false;
  }
  constexpr std::size_t kTable = 512;
  if (2 * o.size() <= kTable) {
    // Reached with 17 to 256 members. The size is a power of two, for the mask, and at least twice
    // the count, so probing always meets a free slot: 40 members give 80, rounded up to 128.
    std::size_t size = 8;
    while (size < 2 * o.size()) size *= 2;
    std::array<const std::string*, kTable> table;
    std::fill_n(table.begin(), size, nullptr);
    for (const auto& member : o) {
      std::size_t at = std::hash<std::string_view>{}(member.first) & (size - 1);
      for (; table[at] != nullptr; at = (at + 1) & (size - 1)) {
        if (*table[at] == member.first) return true;
      }
      table[at] = &member.first;
    }
    return false;
  }
  // Sorting brings equal keys together; the views point into `o`, so no key text is copied.
  std::vector<std::string_view> keys;
  keys.reserve(o.size());
  for (const auto& member : o) keys.push_back(member.first);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

}  // namespace velmora::json
