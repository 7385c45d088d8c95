#pragma once

// Command records: plain structs whose members are flags, arguments and child
// commands, declared once in a static describe(Record<T>&):
//
//   struct BuildCmd {
//     std::string root;
//     std::vector<std::string> skip;
//     static void describe(cli::Record<BuildCmd>& r) {
//       r.flag("root", &BuildCmd::root).short_name('f').default_value(".").help("...");
//       r.flag("skip", &BuildCmd::skip).help("...");
//       r.run(&BuildCmd::run);
//     }
//     Result<void> run(log::Logger& log);   // parameters injected by type
//   };
//
// Member types are supported through ValueTraits<T>; a module adds a type by
// specialising it.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/cli/model.h"
#include "platform/errors/error.h"

namespace velmora::cli {

class Context;

// A flag that counts its occurrences (-vvv).
struct Counter {
  int count = 0;
};

template <class T>
struct ValueTraits;

template <>
struct ValueTraits<std::string> {
  static constexpr ValueType kType = ValueType::kText;
  static constexpr const char* kName = "string";
  static Result<void> parse(std::string_view text, std::string& out) {
    out.assign(text);
    return {};
  }
  static std::string text(const std::string& v) { return v; }
};

Result<bool> parse_bool_word(std::string_view text);
// A decimal integer that fits in `bits` bits, signed or not; anything else (a sign on
// an unsigned value included) fails with "expected a valid <bits> bit int|uint but
// got <text>".
Result<std::int64_t> parse_int_word(std::string_view text, int bits = 64);
Result<std::uint64_t> parse_uint_word(std::string_view text, int bits = 64);
Result<double> parse_float_word(std::string_view text);
// A duration as Go writes one ("1m", "1.5s"), and its text ("1m0s").
Result<std::chrono::nanoseconds> parse_duration_word(std::string_view text);
std::string duration_text(std::chrono::nanoseconds d);
// "~/" expanded from $HOME, then made absolute and cleaned; "-" stays as it is.
std::string expand_path(std::string_view text);

template <>
struct ValueTraits<bool> {
  static constexpr ValueType kType = ValueType::kBool;
  static constexpr const char* kName = "bool";
  static Result<void> parse(std::string_view text, bool& out) {
    auto b = parse_bool_word(text);
    if (!b) return std::unexpected(std::move(b).error());
    out = *b;
    return {};
  }
  static std::string text(bool v) { return v ? "true" : "false"; }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct ValueTraits<I> {
  static constexpr ValueType kType = ValueType::kInt;
  static constexpr const char* kName = "int";
  static Result<void> parse(std::string_view text, I& out) {
    constexpr int kBits = static_cast<int>(sizeof(I) * 8);
    if constexpr (std::is_signed_v<I>) {
      auto n = parse_int_word(text, kBits);
      if (!n) return std::unexpected(std::move(n).error());
      out = static_cast<I>(*n);
    } else {
      auto n = parse_uint_word(text, kBits);
      if (!n) return std::unexpected(std::move(n).error());
      out = static_cast<I>(*n);
    }
    return {};
  }
  static std::string text(I v) { return std::to_string(v); }
};

template <>
struct ValueTraits<std::chrono::nanoseconds> {
  static constexpr ValueType kType = ValueType::kOther;
  static constexpr const char* kName = "duration";
  static Result<void> parse(std::string_view text, std::chrono::nanoseconds& out) {
    auto d = parse_duration_word(text);
    if (!d) return std::unexpected(std::move(d).error());
    out = *d;
    return {};
  }
  static std::string text(std::chrono::nanoseconds v) { return duration_text(v); }
};

template <>
struct ValueTraits<double> {
  static constexpr ValueType kType = ValueType::kFloat;
  static constexpr const char* kName = "float";
  static Result<void> parse(std::string_view text, double& out) {
    auto n = parse_float_word(text);
    if (!n) return std::unexpected(std::move(n).error());
    out = *n;
    return {};
  }
  static std::string text(double v) { return std::to_string(v); }
};

template <>
struct ValueTraits<Counter> {
  static constexpr ValueType kType = ValueType::kCounter;
  static constexpr const char* kName = "counter";
  static Result<void> parse(std::string_view text, Counter& out) {
    if (text.empty()) {
      ++out.count;
      return {};
    }
    auto n = parse_int_word(text);
    if (!n) return std::unexpected(std::move(n).error());
    out.count = static_cast<int>(*n);
    return {};
  }
  static std::string text(Counter v) { return std::to_string(v.count); }
};

template <class T>
struct ValueTraits<std::optional<T>> {
  static constexpr ValueType kType = ValueTraits<T>::kType;
  static constexpr const char* kName = ValueTraits<T>::kName;
  static Result<void> parse(std::string_view text, std::optional<T>& out) {
    T v{};
    if (auto r = ValueTraits<T>::parse(text, v); !r) return r;
    out = std::move(v);
    return {};
  }
  static std::string text(const std::optional<T>& v) {
    return v ? ValueTraits<T>::text(*v) : std::string();
  }
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

std::vector<std::string_view> split(std::string_view text, char sep);

// The pieces of a list or map flag's value: `text` cut at every `sep`. A
// backslash takes the character after it along: before `sep` the two stand for
// `sep` alone, inside a piece; any other pair ("\\", JSON's "\n") stays as
// written, and so does a trailing backslash. Empty pieces are dropped. With no
// separator (`sep` 0) the whole text, empty or not, is the one piece, taken
// literally.
std::vector<std::string> split_escaped(std::string_view text, char sep);

template <class T>
std::string type_label() {
  return typeid(T).name();
}

}  // namespace detail

namespace detail {

template <class M>
struct BinderOpsFor {
  static Result<void> parse(void* target, std::string_view text, char sep) {
    M* into = static_cast<M*>(target);
    if constexpr (IsVector<M>::value) {
      using E = typename M::value_type;
      for (const std::string& part : split_escaped(text, sep)) {
        E e{};
        if (auto r = ValueTraits<E>::parse(part, e); !r) return r;
        if (into) into->push_back(std::move(e));
      }
      return {};
    } else if constexpr (IsMap<M>::value) {
      using V = typename M::mapped_type;
      for (const std::string& part : split_escaped(text, sep)) {
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
          return fail(Code::kInvalidArgument,
                      "expected \"<key>=<value>\" but got \"" + part + "\"");
        }
        V v{};
        if (auto r = ValueTraits<V>::parse(std::string_view(part).substr(eq + 1), v); !r) return r;
        if (into) (*into)[std::string(part.substr(0, eq))] = std::move(v);
      }
      return {};
    } else {
      if (into) return ValueTraits<M>::parse(text, *into);
      M scratch{};
      return ValueTraits<M>::parse(text, scratch);
    }
  }
  static void clear(void* target) {
    M& m = *static_cast<M*>(target);
    if constexpr (IsVector<M>::value || IsMap<M>::value) {
      m.clear();
    } else {
      m = M{};
    }
  }
  static std::vector<std::string> texts(const void* target) {
    const M& m = *static_cast<const M*>(target);
    std::vector<std::string> out;
    if constexpr (IsVector<M>::value) {
      for (const auto& e : m) out.push_back(ValueTraits<typename M::value_type>::text(e));
    } else if constexpr (IsMap<M>::value) {
      for (const auto& [k, v] : m) {
        out.push_back(k + "=" + ValueTraits<typename M::mapped_type>::text(v));
      }
    } else {
      out.push_back(ValueTraits<M>::text(m));
    }
    return out;
  }
  static constexpr BinderOps kOps{&parse, &clear, &texts};
};

}  // namespace detail

// Builds the binder for member `m`, whose pieces are cut at `sep` (read at parse time).
template <class M>
Binder make_binder(M& m, const char& sep) {
  Binder b;
  b.ops = &detail::BinderOpsFor<M>::kOps;
  b.target = &m;
  b.sep = &sep;
  if constexpr (detail::IsVector<M>::value) {
    b.type = ValueType::kList;
    b.type_name = ValueTraits<typename M::value_type>::kName;
  } else if constexpr (detail::IsMap<M>::value) {
    b.type = ValueType::kMap;
    b.type_name = "map";
  } else {
    b.type = ValueTraits<M>::kType;
    b.type_name = ValueTraits<M>::kName;
    b.is_text = ValueTraits<M>::kType == ValueType::kText;
  }
  return b;
}

// Calls `fn` on `self` with each parameter looked up by type on the context.
// Defined in parser.h's include order: Context::lookup must be visible.
template <class T, class... Args>
std::function<Result<void>(Context&)> make_invoker(T* self, Result<void> (T::*fn)(Args...));

class FlagBuilder {
 public:
  explicit FlagBuilder(Flag& f) : f_(f) {}
  FlagBuilder& short_name(char c) { f_.short_name = c; return *this; }
  FlagBuilder& help(std::string text) { f_.help = std::move(text); return *this; }
  FlagBuilder& placeholder(std::string p) { f_.placeholder = std::move(p); return *this; }
  FlagBuilder& default_value(std::string d) { f_.default_value = std::move(d); return *this; }
  FlagBuilder& env(std::string name) { f_.envs.push_back(std::move(name)); return *this; }
  FlagBuilder& enum_values(std::vector<std::string> v) {
    f_.enum_values = std::move(v);
    return *this;
  }
  FlagBuilder& negatable(std::string word = "_") { f_.negation = std::move(word); return *this; }
  FlagBuilder& xor_group(std::string g) { f_.xor_group = std::move(g); return *this; }
  FlagBuilder& required() { f_.required = true; return *this; }
  FlagBuilder& hidden() { f_.hidden = true; return *this; }
  FlagBuilder& sep(char c) { f_.sep = c; return *this; }
  // A path: a leading "~/" is expanded and a relative path made absolute.
  FlagBuilder& path() {
    f_.binder.type = ValueType::kPath;
    f_.binder.expand_path = true;
    return *this;
  }
  FlagBuilder& type_name(std::string name) {
    f_.binder.type_name = std::move(name);
    f_.explicit_type = true;
    return *this;
  }
  FlagBuilder& predictor(std::string name) { return tag("predictor", std::move(name)); }
  FlagBuilder& tag(std::string key, std::string value) {
    f_.tags[std::move(key)].push_back(std::move(value));
    return *this;
  }
  FlagBuilder& before_apply(Hook h) { f_.hooks.before_apply = std::move(h); return *this; }
  FlagBuilder& before_reset(Hook h) { f_.hooks.before_reset = std::move(h); return *this; }

 private:
  Flag& f_;
};

class ArgBuilder {
 public:
  explicit ArgBuilder(Positional& p) : p_(p) {}
  ArgBuilder& help(std::string text) { p_.help = std::move(text); return *this; }
  ArgBuilder& optional() {
    p_.required = false;
    p_.optional_tag = true;
    return *this;
  }
  ArgBuilder& default_value(std::string d) { p_.default_value = std::move(d); return *this; }
  ArgBuilder& env(std::string name) { p_.envs.push_back(std::move(name)); return *this; }
  ArgBuilder& enum_values(std::vector<std::string> v) {
    p_.enum_values = std::move(v);
    return *this;
  }
  ArgBuilder& path() {
    p_.binder.type = ValueType::kPath;
    p_.binder.expand_path = true;
    return *this;
  }
  ArgBuilder& predictor(std::string name) {
    p_.tags["predictor"].push_back(std::move(name));
    return *this;
  }

 private:
  Positional& p_;
};

class CommandBuilder {
 public:
  explicit CommandBuilder(Node& n) : n_(n) {}
  CommandBuilder& help(std::string text) { n_.help = std::move(text); return *this; }
  CommandBuilder& alias(std::string a) { n_.aliases.push_back(std::move(a)); return *this; }
  CommandBuilder& hidden() { n_.hidden = true; return *this; }
  CommandBuilder& maturity(std::string level) { return tag("maturity", std::move(level)); }
  CommandBuilder& tag(std::string key, std::string value) {
    n_.tags[std::move(key)].push_back(std::move(value));
    return *this;
  }

 private:
  Node& n_;
};

template <class T>
class Record {
 public:
  Record(Node& node, T& self) : node_(node), self_(self) {}

  T& self() { return self_; }
  Node& node() { return node_; }

  // The long Markdown help of this command.
  Record& detail(std::string text) {
    node_.detail = std::move(text);
    return *this;
  }

  // `member` is the record's own or a base's (a module's options record that
  // the command extends).
  template <class M, class B>
    requires std::is_base_of_v<B, T>
  FlagBuilder flag(std::string name, M B::*member) {
    return bind_flag(std::move(name), self_.*member);
  }
  // A flag bound to `member` of the record's own `part`: the options record a
  // command hands whole to the module that does its work.
  template <class P, class M>
  FlagBuilder flag(std::string name, P T::*part, M P::*member) {
    return bind_flag(std::move(name), (self_.*part).*member);
  }

  template <class M, class B>
    requires std::is_base_of_v<B, T>
  ArgBuilder arg(std::string name, M B::*member) {
    auto p = std::make_unique<Positional>();
    p->name = std::move(name);
    static const char kComma = ',';
    p->binder = make_binder(self_.*member, kComma);
    Positional& ref = *p;
    node_.positionals.push_back(std::move(p));
    return ArgBuilder(ref);
  }

  template <class C>
  CommandBuilder command(std::string name, C T::*member) {
    auto child = std::make_unique<Node>();
    child->name = std::move(name);
    child->parent = &node_;
    Node& ref = *child;
    node_.children.push_back(std::move(child));
    // The child's own declarations wait until the parse descends into it or
    // something needs the whole tree (Node::expand).
    ref.pending = [obj = &(self_.*member)](Node& n) {
      Record<C> sub(n, *obj);
      C::describe(sub);
    };
    return CommandBuilder(ref);
  }

  template <class... Args>
  Record& run(Result<void> (T::*fn)(Args...)) {
    node_.run = make_invoker(&self_, fn);
    return *this;
  }
  template <class... Args>
  Record& after_apply(Result<void> (T::*fn)(Args...)) {
    node_.hooks.after_apply = make_invoker(&self_, fn);
    return *this;
  }
  template <class... Args>
  Record& before_apply(Result<void> (T::*fn)(Args...)) {
    node_.hooks.before_apply = make_invoker(&self_, fn);
    return *this;
  }

 private:
  template <class M>
  FlagBuilder bind_flag(std::string name, M& target) {
    auto f = std::make_unique<Flag>();
    f->name = std::move(name);
    f->binder = make_binder(target, f->sep);
    // Map entries split at ';' unless the flag names another separator (or none).
    if (f->binder.type == ValueType::kMap) f->sep = ';';
    Flag& ref = *f;
    node_.flags.push_back(std::move(f));
    return FlagBuilder(ref);
  }

  Node& node_;
  T& self_;
};

}  // namespace velmora::cli
