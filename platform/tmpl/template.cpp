/*
 * Runs Go-style text templates over JSON data and appends what they produce to a string. Template
 * gathers functions, methods, delimiters and options, turns source text into named trees through
 * internal::parse, and starts a State on one of them. State walks that tree recursively: walk
 * hands actions to eval_pipeline, which passes the value of one command on to the next, and
 * commands end in field lookups, methods, custom functions or built-ins. A nested template call
 * gets its own State with fresh variables but the same output. Errors travel as exceptions until
 * execute_template turns them into a failed Result. Functions have to be registered before parse,
 * which tells the parser their names.
 */
#include "platform/tmpl/template.h"

#include <cstdint>
#include <set>
#include <vector>

#include "platform/gofmt/quote.h"
#include "platform/gofmt/utf8.h"
#include "platform/tmpl/internal/parse.h"
#include "platform/tmpl/internal/stack.h"
#include "platform/tmpl/internal/value.h"

namespace velmora::tmpl {

using internal::IntType;
using internal::Node;
using internal::NodeType;
using internal::Tree;
using internal::Val;

namespace {

// Go allows 100000 nested template calls; each of ours costs native stack, so
// the bound is lower.
constexpr int kMaxExecDepth = 1000;

// Names that parse() announces to the parser besides the registered functions. The list has to
// agree with kSigs in call_builtin: a name present only here would be announced and then fail
// there as not a defined function.
const char* const kBuiltins[] = {"and", "call", "html", "index", "slice", "js", "len", "not",
                                 "or", "print", "printf", "println", "urlquery", "eq", "ge",
                                 "gt", "le", "lt", "ne"};

// An execution error, its text made by exec_error_text() once the stack has
// unwound: printing a node takes stack of its own, and the error may be that
// the stack ran short.
struct ExecFailure {
  // Tree and node are borrowed from the trees the Template holds, not from the State that throws,
  // so they stay valid while nested States unwind.
  const Tree* tree;
  const Node* node;
  std::string msg;
};
// A function's own error, wrapped by the caller with "error calling NAME: ".
struct CallFailure {
  // Holds no position, because the static helpers that throw it have no access to the current
  // node; call_builtin catches it and adds the position through errorf.
  std::string msg;
};

// How a break or continue leaves nested lists, ifs and withs: walk returns anything but kNormal
// straight up until the loop in walk_range takes it.
enum class Flow { kNormal, kBreak, kContinue };

bool truth(const Val& in, bool* ok = nullptr) {
  Val v = in.unwrapped();
  if (ok) *ok = true;
  if (!v.is_value()) return false;
  const json::Value& j = *v.p;
  switch (j.kind()) {
    case json::Kind::kNull: return false;
    case json::Kind::kBool: return j.as_bool();
    case json::Kind::kInt: return j.as_int() != 0;
    case json::Kind::kDouble: return j.as_double() != 0;
    case json::Kind::kString: return !j.as_string().empty();
    case json::Kind::kArray: return !j.as_array().empty();
    case json::Kind::kObject: return !j.as_object().empty();
  }
  return false;
}

enum class Basic { kInvalid, kBool, kInt, kUint, kFloat, kString, kOther };
// Sorts a value into the group that decides how equal() and less() treat it. Integers are split by
// int_type, so a byte taken out of a string by index is kUint while other integers are kInt.
// Arrays and objects land in kOther, which neither comparison accepts.
Basic basic_kind(const Val& v) {
  if (!v.is_value()) return Basic::kInvalid;
  switch (v.p->kind()) {
    case json::Kind::kBool: return Basic::kBool;
    case json::Kind::kInt: return v.int_type == IntType::kUint8 ? Basic::kUint : Basic::kInt;
    case json::Kind::kDouble: return Basic::kFloat;
    case json::Kind::kString: return Basic::kString;
    default: return Basic::kOther;
  }
}

// Works one byte at a time in a single pass, so the & of an inserted entity is not escaped again:
// a<b gives a&lt;b.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // A NUL byte is replaced by the UTF-8 bytes of U+FFFD instead of being passed on.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string js_escape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        // Here `continue` moves on to the next byte of the string, skipping the generic ASCII
        // handling after the switch.
        case '\\': out += "\\\\"; continue;
        case '\'': out += "\\'"; continue;
        case '"': out += "\\\""; continue;
        case '<': out += "\\u003C"; continue;
        case '>': out += "\\u003E"; continue;
        case '&': out += "\\u0026"; continue;
        case '=': out += "\\u003D"; continue;
      }
      if (c < ' ') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    auto d = gofmt::decode_rune(s.substr(i));
    if (gofmt::is_print(d.rune)) {
      out += s.substr(i, d.size);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(d.rune));
      out += buf;
    }
    // The loop header adds one more, so a two-byte rune moves i by 1 here and 1 there.
    i += d.size - 1;
  }
  return out;
}

// Query-string encoding by bytes rather than runes: letters, digits and - _ . ~ stay, a space
// becomes +, the rest becomes %XX. So "a b&c" gives a+b%26c, and a two-byte UTF-8 character gives
// two %XX groups.
std::string query_escape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Integers a template makes itself default to Go's int, whereas Val::element marks integers from
// the data as int64. validate_int depends on this difference.
Val int_val(std::int64_t i, IntType t = IntType::kInt) { return Val::make(json::Value(i), t); }
Val bool_val(bool b) { return Val::make(json::Value(b)); }
Val string_val(std::string s) { return Val::make(json::Value(std::move(s))); }

// Go's text of an execution error at `node` (null: before any node) of `tree`.
std::string exec_error_text(const Tree& tree, const Node* node, const std::string& msg) {
  // With no node there is no position to give, so the text names just the template.
  if (node == nullptr) return "template: " + tree.name + ": " + msg;
  const std::string& text = *tree.text;
  std::size_t pos = static_cast<std::size_t>(node->pos);
  std::string_view before = std::string_view(text).substr(0, pos);
  std::size_t nl = before.rfind('\n');
  // The column is a zero-based count of bytes since the last newline, the line a one-based count.
  // For the text "a\nbc" and pos 3, `before` is "a\nb" and nl is 1, so col = 3 - 2 = 1 and line =
  // 2, printed as 2:1.
  std::size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
  int line = 1;
  for (char c : before) line += c == '\n';
  // The whole node, however long: Go's reference does not shorten it.
  std::string context = internal::node_string(*node);
  return "template: " + tree.parse_name + ":" + std::to_string(line) + ":" + std::to_string(col) +
         ": executing " + gofmt::quote(tree.name) + " at <" + context + ">: " + msg;
}


// One execution of one tree. It holds the variables in scope and the node being worked on, writes
// to an output it does not own, and is driven by run(). Env is kept by reference and must outlive
// the State and the States nested in it.
class State {
 public:
  struct Env {
    const std::map<std::string, std::shared_ptr<Tree>, std::less<>>* trees;
    const FuncMap* funcs;
    // The integer value of Template's MissingKey setting; eval_field tests it for 1 and 2 and
    // treats the rest as the default.
    int missing_key;  // 0 invalid, 1 zero, 2 error
    const MethodMap* methods;
  };

  State(const Env& env, std::string& out, const Tree* tree) : env_(env), out_(out), tree_(tree) {}

  // Pushes $ first, so it sits at the bottom of vars_ and stays bound to the starting data while
  // dot changes.
  void run(const Val& dot) {
    vars_.push_back({"$", dot});
    walk(dot, *tree_->root);
  }

 private:
  struct Var {
    std::string name;
    Val value;
  };

  // Blames the node last passed to at(). Evaluating an argument moves that position, so code that
  // reports an error after evaluating something calls at() again first when the error belongs to
  // the outer node.
  [[noreturn]] void errorf(const std::string& msg) {
    throw ExecFailure{tree_, node_, msg};
  }

  void at(const Node& n) { node_ = &n; }

  // Called where the recursion passes through, in walk and eval_pipeline, since deep nesting of
  // lists or parenthesised pipelines uses native stack without raising depth_.
  void check_stack() {
    if (internal::stack_exhausted(floor_)) {
      errorf("exceeded maximum template nesting: the stack is exhausted");
    }
  }

  // Executes one node and tells the caller whether to carry on. Variables declared by actions in a
  // list stay on vars_ when it returns; the enclosing if, with or range cuts them off.
  Flow walk(const Val& dot, const Node& n) {
    at(n);
    check_stack();
    switch (n.type) {
      case NodeType::kAction: {
        Val v = eval_pipeline(dot, *n.pipe);
        // A pipeline that declares or assigns variables prints nothing: `$x := 1` yields no
        // output.
        if (n.pipe->decl.empty()) print_value(n, v);
        return Flow::kNormal;
      }
      case NodeType::kBreak: return Flow::kBreak;
      case NodeType::kContinue: return Flow::kContinue;
      case NodeType::kComment: return Flow::kNormal;
      case NodeType::kIf: case NodeType::kWith: return walk_if_or_with(dot, n);
      case NodeType::kList:
        for (const auto& c : n.nodes) {
          Flow f = walk(dot, *c);
          // Skips the rest of the list after a break or continue. Leaving early needs no cleanup
          // here, because the callers that opened a scope shrink vars_ themselves.
          if (f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeType::kRange: return walk_range(dot, n);
      case NodeType::kTemplate: walk_template(dot, n); return Flow::kNormal;
      case NodeType::kText: out_ += n.text; return Flow::kNormal;
      default: errorf("unknown node: " + internal::node_string(n));
    }
  }

  Flow walk_if_or_with(const Val& dot, const Node& n) {
    // Taken before the pipeline runs, so a variable declared in the condition is visible in both
    // branches and gone afterwards. Assignments to outer variables persist, as those lie below the
    // mark.
    std::size_t mark = vars_.size();
    Val v = eval_pipeline(dot, *n.pipe);
    bool t = truth(v);
    Flow f = Flow::kNormal;
    if (t) {
      // `with` makes the pipeline's value the new dot; `if` and both kinds of else branch keep the
      // old one.
      f = walk(n.type == NodeType::kWith ? v : dot, *n.list);
    } else if (n.else_list) {
      f = walk(dot, *n.else_list);
    }
    vars_.resize(mark);
    return f;
  }

  // Evaluates the pipeline once, then runs the body for every element until a break. `v` stays in
  // scope for the whole loop because the elements point into its data and may depend on the
  // ownership it shares.
  Flow walk_range(const Val& dot, const Node& n) {
    at(n);
    std::size_t mark = vars_.size();
    Val v = eval_pipeline(dot, *n.pipe).unwrapped();
    // Lies above the variables the range itself declared, so cutting back to it after a pass drops
    // what the body declared and keeps the loop variables.
    std::size_t body_mark = vars_.size();
    auto one = [&](const Val& index, const Val& elem) {
      // For `$i, $e := ...` eval_pipeline has pushed $i and then $e, both holding the whole
      // container. The element slot is therefore body_mark - 1 and the index slot body_mark - 2;
      // with one variable, the last slot gets the element. They are refilled before each pass.
      if (!n.pipe->decl.empty()) vars_[body_mark - 1].value = elem;
      if (n.pipe->decl.size() > 1) vars_[body_mark - 2].value = index;
      Flow f = walk(elem, *n.list);
      vars_.resize(body_mark);
      return f;
    };
    bool ran = false;
    if (v.is_value() && v.p->is_array()) {
      // Elements stay in their interface{} slots: a field of one names that
      // type, and a nil one is the nil interface rather than no value.
      const json::Array& a = v.p->as_array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        ran = true;
        Val index = int_val(static_cast<std::int64_t>(i));
        // Only kBreak ends the loop. A kContinue has already cut the body short inside walk, so
        // the next element simply follows.
        if (one(index, Val::element(v, a[i])) == Flow::kBreak) break;
      }
    } else if (v.is_value() && v.p->is_object()) {
      std::vector<const json::Object::Member*> m;
      for (const auto& e : v.p->as_object()) m.push_back(&e);
      // Visits keys in byte order, so the output does not depend on the order in which the object
      // stores its members. Pointers are sorted, which leaves the members uncopied.
      std::sort(m.begin(), m.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (const auto* e : m) {
        ran = true;
        if (one(string_val(e->first), Val::element(v, e->second)) == Flow::kBreak) break;
      }
    } else if (v.valid()) {
      std::string s;
      internal::append_v(s, v);
      errorf("range can't iterate over " + s);
    }
    if (!ran && n.else_list) walk(dot, *n.else_list);
    vars_.resize(mark);
    return Flow::kNormal;
  }

  // Looks the template up before evaluating its argument, so an unknown name is reported even if
  // the pipeline would fail too.
  void walk_template(const Val& dot, const Node& n) {
    at(n);
    auto it = env_.trees->find(n.text);
    if (it == env_.trees->end()) errorf("template " + gofmt::quote(n.text) + " not defined");
    // depth_ is 0 in the outermost State, so 1000 nested calls succeed and the next one fails.
    if (depth_ >= kMaxExecDepth) {
      errorf("exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")");
    }
    // The argument is evaluated here, with the caller's variables; the callee sees it as dot and $
    // and sees nothing else of the caller's scope. Without a pipeline its dot is no value.
    Val d = n.pipe ? eval_pipeline(dot, *n.pipe) : Val::invalid();
    State inner(env_, out_, it->second.get());
    inner.depth_ = depth_ + 1;
    // Overrides the floor the inner State took when constructed, so the whole chain of calls is
    // measured against the outermost one.
    inner.floor_ = floor_;
    inner.run(d);
  }

  void print_value(const Node& n, const Val& v) {
    at(n);
    // Covers null data as well as absent data, because eval_pipeline has by now turned a nil
    // interface into no value.
    if (!v.valid()) {
      out_ += "<no value>";
      return;
    }
    internal::append_v(out_, v);
  }

  // Runs the commands from left to right, handing each result to the next command as its final
  // argument, then binds the last result to the pipeline's variables.
  Val eval_pipeline(const Val& dot, const Node& pipe) {
    at(pipe);
    check_stack();
    // kMissing means that nothing was piped in, which differs from a piped kInvalid: the latter
    // still counts as an argument. In `.X | print` with no X, print gets one argument.
    Val value = Val::missing();
    for (const auto& cmd : pipe.nodes) {
      value = eval_command(dot, *cmd, value);
      // Takes the value out of its interface slot between commands. As a result slice accepts an
      // index variable set from a pipeline, but not one filled by range, which keeps the slot.
      if (value.iface) value = value.unwrapped();
    }
    for (const auto& d : pipe.decl) {
      // `flag` marks an assignment with =, which changes an existing variable; otherwise a new
      // entry is pushed and hides any older one of the same name.
      if (pipe.flag) set_var(d->ident[0], value);
      else vars_.push_back({d->ident[0], value});
    }
    return value;
  }

  // Searches from the newest entry down, so with shadowed names the innermost variable is changed,
  // matching the lookup in var_value.
  void set_var(const std::string& name, const Val& v) {
    for (std::size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) {
        vars_[i].value = v;
        return;
      }
    }
    errorf("undefined variable: " + name);
  }

  Val var_value(const std::string& name) {
    for (std::size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) return vars_[i].value;
    }
    errorf("undefined variable: " + name);
  }

  // Rejects arguments, written or piped, for a command that cannot take them. args[0] is the
  // command word itself, hence the test for more than one.
  void not_a_function(const std::vector<std::unique_ptr<Node>>& args, const Val& final) {
    if (args.size() > 1 || final.state != Val::State::kMissing) {
      errorf("can't give argument to non-function " + internal::node_string(*args[0]));
    }
  }

  // Evaluates one command according to its first word. Fields, chains, functions and dotted
  // variables may take arguments and pass `final` on; the other kinds go through not_a_function.
  Val eval_command(const Val& dot, const Node& cmd, const Val& final) {
    const Node& first = *cmd.nodes[0];
    switch (first.type) {
      case NodeType::kField:
        at(first);
        return eval_field_chain(dot, dot, first, first.ident, cmd.nodes, final);
      case NodeType::kChain: {
        at(first);
        if (first.pipe->type == NodeType::kNil) {
          errorf("indirection through explicit nil in " + internal::node_string(first));
        }
        // Evaluates the parenthesised part first and then applies the field names to its result,
        // as in (index .L 0).Name.
        Val recv = eval_arg_any(dot, *first.pipe);
        return eval_field_chain(dot, recv, first, first.ident, cmd.nodes, final);
      }
      case NodeType::kIdentifier:
        return eval_function(dot, first, cmd, cmd.nodes, final);
      case NodeType::kPipe:
        not_a_function(cmd.nodes, final);
        return eval_pipeline(dot, first);
      case NodeType::kVariable: {
        at(first);
        Val v = var_value(first.ident[0]);
        if (first.ident.size() == 1) {
          not_a_function(cmd.nodes, final);
          return v;
        }
        // ident[0] is the variable's name and the rest are fields to follow: $x.A.B looks up $x
        // and then walks A and B.
        std::vector<std::string> rest(first.ident.begin() + 1, first.ident.end());
        return eval_field_chain(dot, v, first, rest, cmd.nodes, final);
      }
      default:
        break;
    }
    at(first);
    not_a_function(cmd.nodes, final);
    switch (first.type) {
      case NodeType::kBool: return bool_val(first.flag);
      case NodeType::kDot: return dot;
      case NodeType::kNil: errorf("nil is not a command");
      case NodeType::kNumber: return ideal_constant(first);
      case NodeType::kString: return string_val(first.ident[0]);
      default: errorf("can't evaluate command " + gofmt::quote(internal::node_string(first)));
    }
  }

  // Gives an untyped number literal its Go type, judged by its spelling: `1e3` and `1.0` are
  // floats although their values are whole, while `1` is an int.
  Val ideal_constant(const Node& n) {
    at(n);
    const internal::Number& num = n.num;
    const std::string& t = n.text;
    // The hex digit e would pass for an exponent, so 0x1e is kept an integer here. A p does mark a
    // hex float, so 0x1p4 is not treated as one.
    bool hex_int = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') &&
                   t.find_first_of("pP") == std::string::npos;
    // A character literal such as 'e' or '.' contains a float marker but stands for an integer.
    bool rune_int = !t.empty() && t[0] == '\'';
    if (num.is_float && !hex_int && !rune_int && t.find_first_of(".eEpP") != std::string::npos) {
      return Val::make(json::Value(num.f));
    }
    if (num.is_int) return int_val(num.i);
    // Fits an unsigned 64-bit integer but not a signed one, such as 18446744073709551615.
    if (num.is_uint) errorf(t + " overflows int");
    return Val::invalid();
  }

  // Follows a dotted path from recv. At each name a method of the object's type wins over a member
  // of the same name. Arguments belong to the last name alone, so in `.A.B 1` A is resolved with
  // none and B gets the 1. `ident` must not be empty.
  Val eval_field_chain(const Val& dot, Val recv, const Node& node,
                       const std::vector<std::string>& ident,
                       const std::vector<std::unique_ptr<Node>>& args, const Val& final) {
    for (std::size_t i = 0; i + 1 < ident.size(); ++i) {
      if (const Method* m = method_of(recv, ident[i])) {
        recv = call_method(dot, node, ident[i], *m, recv, {}, Val::missing());
        continue;
      }
      recv = eval_field(ident[i], node, false, recv);
    }
    if (const Method* m = method_of(recv, ident.back())) {
      return call_method(dot, node, ident.back(), *m, recv, args, final);
    }
    bool has_args = args.size() > 1 || final.state != Val::State::kMissing;
    return eval_field(ident.back(), node, has_args, recv);
  }

  // The method `name` of a typed object, or null.
  const Method* method_of(const Val& recv, const std::string& name) const {
    // Methods apply just to objects whose kTypeMember member is a string naming a registered type;
    // anything else falls back to plain field lookup.
    if (env_.methods->empty() || !recv.is_value() || !recv.p->is_object()) return nullptr;
    const json::Value* type = recv.p->find(kTypeMember);
    if (type == nullptr || !type->is_string()) return nullptr;
    auto t = env_.methods->find(type->as_string());
    if (t == env_.methods->end()) return nullptr;
    auto m = t->second.find(name);
    return m == t->second.end() ? nullptr : &m->second;
  }

  Val call_method(const Val& dot, const Node& node, const std::string& name, const Method& m,
                  const Val& recv, const std::vector<std::unique_ptr<Node>>& args,
                  const Val& final) {
    // Shares ownership of the receiver for the length of the call, as the lambda reads it through
    // keep.p. The receiver is passed apart from argv and so is not counted in the method's arity.
    Val keep = recv;
    // Wraps the method as a Function so that call_custom does the argument checks and conversions.
    // It captures locals by reference, which holds because fn is used up before this frame ends.
    Function fn{.call = [&](std::span<const json::Value> argv) { return m.call(*keep.p, argv); },
                .arity = m.arity,
                .params = m.params};
    return call_custom(dot, node, name, fn, args, final);
  }

  // Looks up one name in an object. For `.A.B` without an A: mode 0 makes .A no value and .B no
  // value again; mode 1 makes .A a nil interface, so .B is an error; mode 2 fails at .A already.
  Val eval_field(const std::string& name, const Node& node, bool has_args, const Val& recv) {
    (void)node;
    if (!recv.valid()) {
      if (env_.missing_key == 2) errorf("nil data; no entry for key " + gofmt::quote(name));
      return Val::invalid();
    }
    std::string typ = internal::type_name(recv, true);
    if (recv.state == Val::State::kNilIface) {
      errorf("nil pointer evaluating " + typ + "." + name);
    }
    if (recv.p->is_object()) {
      // eval_field_chain has tried methods before coming here, so the name can only be data, and
      // data takes no arguments.
      if (has_args) errorf(name + " is not a method but has arguments");
      const json::Value* e = recv.p->find(name);
      if (e == nullptr) {
        if (env_.missing_key == 1) return Val::nil_iface();
        if (env_.missing_key == 2) errorf("map has no entry for key " + gofmt::quote(name));
        return Val::invalid();
      }
      // The result shares the receiver's ownership, so it stays usable after the receiver's Val is
      // gone.
      return Val::element(recv, *e);
    }
    errorf("can't evaluate field " + name + " in type " + typ);
  }

  Val eval_function(const Val& dot, const Node& ident, const Node& cmd,
                    const std::vector<std::unique_ptr<Node>>& args, const Val& final) {
    at(ident);
    const std::string& name = ident.text;
    // Custom functions are looked up first, so registering one under a built-in's name replaces
    // the built-in.
    auto custom = env_.funcs->find(name);
    if (custom != env_.funcs->end())
      return call_custom(dot, cmd, name, custom->second, args, final);
    return call_builtin(dot, cmd, name, args, final);
  }

  // An argument for an interface{} parameter.
  Val eval_arg_any(const Val& dot, const Node& n) {
    at(n);
    switch (n.type) {
      case NodeType::kDot: return dot;
      // A literal nil is passed as a nil interface here, so print shows <nil>; eval_arg_value
      // makes it no value instead, and len then reports a zero Value.
      case NodeType::kNil: return Val::nil_iface();
      case NodeType::kField: return eval_field_chain(dot, dot, n, n.ident, {}, Val::missing());
      case NodeType::kVariable: {
        Val v = var_value(n.ident[0]);
        if (n.ident.size() == 1) return v;
        std::vector<std::string> rest(n.ident.begin() + 1, n.ident.end());
        return eval_field_chain(dot, v, n, rest, {}, Val::missing());
      }
      case NodeType::kPipe: return eval_pipeline(dot, n);
      case NodeType::kIdentifier: {
        static const std::vector<std::unique_ptr<Node>> kNone;
        // A function name in argument position is called without arguments; its own arguments
        // would need parentheses.
        return eval_function(dot, n, n, kNone, Val::missing());
      }
      case NodeType::kChain: {
        if (n.pipe->type == NodeType::kNil) {
          errorf("indirection through explicit nil in " + internal::node_string(n));
        }
        Val recv = eval_arg_any(dot, *n.pipe);
        return eval_field_chain(dot, recv, n, n.ident, {}, Val::missing());
      }
      case NodeType::kBool: return bool_val(n.flag);
      case NodeType::kNumber: return ideal_constant(n);
      case NodeType::kString: return string_val(n.ident[0]);
      default: errorf("can't handle " + internal::node_string(n) + " for arg of type interface {}");
    }
  }

  // An argument for a reflect.Value parameter of a built-in.
  Val eval_arg_value(const Val& dot, const Node& n) {
    if (n.type == NodeType::kNil) return Val::invalid();
    return eval_arg_any(dot, n);
  }

  // An argument for a string parameter (printf's format).
  std::string eval_arg_string(const Val& dot, const Node& n) {
    at(n);
    // Literals can be judged without evaluation, and the error then quotes the literal as written;
    // everything else is evaluated and checked by its value.
    switch (n.type) {
      case NodeType::kString: return n.ident[0];
      case NodeType::kBool: case NodeType::kNumber: case NodeType::kNil:
        if (n.type == NodeType::kNil) errorf("cannot assign nil to string");
        errorf("expected string; found " + internal::node_string(n));
      default: break;
    }
    return validate_string(eval_arg_any(dot, n));
  }

  // Returns the string inside a value, seeing through an interface slot. Nothing is converted: a
  // number is an error, not its decimal text.
  std::string validate_string(const Val& v) {
    if (!v.valid()) errorf("invalid value; expected string");
    Val u = v.unwrapped();
    if (u.is_value() && u.p->is_string()) return u.p->as_string();
    errorf("wrong type for value; expected string; got " +
           internal::type_name(v, u.state != Val::State::kValue));
  }

  std::int64_t validate_int(const Val& v) {
    if (!v.valid()) errorf("invalid value; expected int");
    Val u = v.unwrapped();
    // Demands Go's int exactly. The result of `len` passes, while an integer field read from the
    // data is int64 and is refused even if its value would fit.
    if (u.is_value() && u.p->is_int() && u.int_type == internal::IntType::kInt) {
      return u.p->as_int();
    }
    errorf("wrong type for value; expected int; got " +
           internal::type_name(u.is_value() ? u : v, u.state != Val::State::kValue));
  }

  // An argument for a parameter of a declared type (Go's evalArg).
  json::Value eval_typed_arg(const Val& dot, const Node& n, Param p) {
    if (p == Param::kString) return json::Value(eval_arg_string(dot, n));
    if (p == Param::kAny) {
      Val v = eval_arg_any(dot, n).unwrapped();
      // Nil and no value both reach the function as JSON null, so it cannot tell them apart.
      return v.is_value() ? *v.p : json::Value();
    }
    at(n);
    switch (n.type) {
      case NodeType::kNil: errorf("cannot assign nil to int");
      case NodeType::kNumber:
        if (n.num.is_int) return json::Value(n.num.i);
        errorf("expected integer; found " + internal::node_string(n));
      case NodeType::kString: case NodeType::kBool:
        errorf("expected integer; found " + internal::node_string(n));
      default: return json::Value(validate_int(eval_arg_any(dot, n)));
    }
  }

  void check_count(const std::string& name, std::size_t got, std::size_t want, bool variadic,
                   std::size_t nargs) {
    if (variadic) {
      if (got < want) {
        errorf("wrong number of args for " + name + ": want at least " + std::to_string(want) +
               " got " + std::to_string(nargs));
      }
    } else if (got != want) {
      errorf("wrong number of args for " + name + ": want " + std::to_string(want) + " got " +
             std::to_string(got));
    }
  }

  // Calls a registered function or a wrapped method. Counts are checked before any argument is
  // evaluated; written arguments follow from left to right and the piped value goes last.
  Val call_custom(const Val& dot, const Node& cmd, const std::string& name, const Function& fn,
                  const std::vector<std::unique_ptr<Node>>& args, const Val& final) {
    // args[0] is the function's own word. `args` is empty when a method is reached without
    // arguments, and subtracting one would then wrap around.
    std::size_t nargs = args.empty() ? 0 : args.size() - 1;
    std::size_t n = nargs + (final.state != Val::State::kMissing ? 1 : 0);
    if (fn.arity) check_count(name, n, *fn.arity, false, nargs);
    if (!fn.params.empty()) check_count(name, n, fn.params.size(), false, nargs);
    auto param = [&](std::size_t i) {
      // A function without declared parameter types accepts anything in each position.
      return i < fn.params.size() ? fn.params[i] : Param::kAny;
    };
    std::vector<json::Value> argv;
    for (std::size_t i = 1; i < args.size(); ++i) {
      argv.push_back(eval_typed_arg(dot, *args[i], param(i - 1)));
    }
    if (final.state != Val::State::kMissing) {
      // argv.size() is now the position of the piped value: in `.S | f 3` argv holds one entry, so
      // the piped value is checked against param(1).
      switch (param(argv.size())) {
        case Param::kInt: argv.push_back(json::Value(validate_int(final))); break;
        case Param::kString: argv.push_back(json::Value(validate_string(final))); break;
        case Param::kAny: {
          Val v = final.unwrapped();
          argv.push_back(v.is_value() ? *v.p : json::Value());
        }
      }
    }
    auto r = fn.call(argv);
    if (!r) {
      // Evaluating the arguments moved the position, so it is set back to the command for the
      // message.
      at(cmd);
      errorf("error calling " + name + ": " + r.error().text());
    }
    if (fn.writes_first && args.size() > 1 && args[1]->type == NodeType::kVariable &&
        args[1]->ident.size() == 1) {
      // Besides being returned, the result is stored in the variable given as first argument,
      // provided it is a bare one: $x qualifies, $x.y does not. It is copied here because the
      // original is moved into the return value below.
      set_var(args[1]->ident[0], Val::make(*r));
    }
    if (r->is_null()) return Val::nil_iface();
    Val out = Val::make(std::move(*r));
    // A function's result counts as held in an interface{} slot, just as a null result becomes the
    // nil interface.
    out.iface = true;
    return out;
  }

  // Checks the count against the table, evaluates the arguments in the way the built-in expects,
  // and leaves the work to builtin(), whose indexing into argv relies on that check.
  Val call_builtin(const Val& dot, const Node& cmd, const std::string& name,
                   const std::vector<std::unique_ptr<Node>>& args, const Val& final) {
    std::size_t nargs = args.empty() ? 0 : args.size() - 1;
    bool has_final = final.state != Val::State::kMissing;
    std::size_t n = nargs + (has_final ? 1 : 0);
    struct Sig {
      // The exact count, or the least count when variadic. A piped value counts too: `1 | ne 2`
      // has n = 1 + 1 = 2 and passes.
      std::size_t in;
      bool variadic;
    };
    static const std::map<std::string, Sig, std::less<>> kSigs = {
        {"and", {1, true}}, {"or", {1, true}}, {"not", {1, false}}, {"len", {1, false}},
        {"index", {1, true}}, {"slice", {1, true}}, {"call", {1, true}}, {"eq", {1, true}},
        {"ne", {2, false}}, {"lt", {2, false}}, {"le", {2, false}}, {"gt", {2, false}},
        {"ge", {2, false}}, {"html", {0, true}}, {"js", {0, true}}, {"urlquery", {0, true}},
        {"print", {0, true}}, {"println", {0, true}}, {"printf", {1, true}}};
    auto sig = kSigs.find(name);
    if (sig == kSigs.end()) errorf(gofmt::quote(name) + " is not a defined function");
    check_count(name, n, sig->second.in, sig->second.variadic, nargs);

    // Handled before the general loop because evaluation stops at the deciding argument; later
    // ones are not evaluated and cannot fail.
    if (name == "and" || name == "or") {
      Val v;
      for (std::size_t i = 1; i < args.size(); ++i) {
        v = eval_arg_value(dot, *args[i]);
        // `and` returns the first false argument, `or` the first true one, otherwise the last.
        // `and 0 5` gives 0, since truth(0) is false and so is name == "or"; `or 0 5` passes over
        // 0 and gives 5.
        if (truth(v) == (name == "or")) return v;
      }
      if (has_final) {
        v = final;
      }
      return v;
    }

    // These take interface{} arguments, where a literal nil is a nil interface; the others receive
    // it as no value.
    bool strings = name == "html" || name == "js" || name == "urlquery" || name == "print" ||
                   name == "println" || name == "printf";
    std::vector<Val> argv;
    std::string format;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (name == "printf" && i == 1) {
        format = eval_arg_string(dot, *args[i]);
        continue;
      }
      argv.push_back(strings ? eval_arg_any(dot, *args[i]) : eval_arg_value(dot, *args[i]));
    }
    if (has_final) {
      // With no written argument the piped value is the format itself, as in `"%%" | printf`.
      if (name == "printf" && nargs == 0) {
        format = validate_string(final);
      } else {
        // The piped value is the last operand, so `5 | lt 3` asks whether 3 < 5.
        argv.push_back(final);
      }
    }
    try {
      return builtin(name, format, argv);
    } catch (const CallFailure& f) {
      at(cmd);
      errorf("error calling " + name + ": " + f.msg);
    }
  }

  // Builds the text that html, js and urlquery escape. Operands 1 and 2 give "1 2", but 1 and "a"
  // give "1a", and 1 and nil give "1<no value>". A lone string is returned as it is.
  static std::string eval_args_text(const std::vector<Val>& argv) {
    if (argv.size() == 1 && argv[0].is_value() && argv[0].p->is_string()) {
      return argv[0].p->as_string();
    }
    // fmt.Sprint of the arguments once a missing or nil one is the text
    // "<no value>": a blank goes only between two operands that are not texts.
    auto text = [](const Val& v) { return !v.is_value() || v.p->is_string(); };
    std::string out;
    for (std::size_t i = 0; i < argv.size(); ++i) {
      if (i > 0 && !text(argv[i]) && !text(argv[i - 1])) out += ' ';
      if (!argv[i].is_value()) out += "<no value>";
      else internal::append_v(out, argv[i]);
    }
    return out;
  }

  // Turns an index argument into a number from 0 to cap, cap included: slice may end at the
  // length, and index rules out that one value itself. The sign is tested first so that the cast
  // to unsigned is exact.
  static std::int64_t index_arg(const Val& in, std::size_t cap) {
    Val v = in.unwrapped();
    if (!v.is_value()) throw CallFailure{"cannot index slice/array with nil"};
    if (!v.p->is_int()) {
      throw CallFailure{"cannot index slice/array with type " + internal::type_name(v)};
    }
    std::int64_t x = v.p->as_int();
    if (x < 0 || static_cast<std::uint64_t>(x) > cap) {
      throw CallFailure{"index out of range: " + std::to_string(x)};
    }
    return x;
  }

  // True if a1 equals any of `rest`, so `eq 1 2 1` is true. Comparison stops at the first match,
  // which means a later operand of an unsuitable type goes unnoticed: `eq 1 1 "a"` is true, `eq 1
  // "a" 1` fails.
  static bool equal(const Val& a1, const std::vector<Val>& rest) {
    Val a = a1.unwrapped();
    if (rest.empty()) throw CallFailure{"missing argument for comparison"};
    Basic k1 = basic_kind(a);
    for (const Val& r : rest) {
      Val b = r.unwrapped();
      Basic k2 = basic_kind(b);
      bool t = false;
      if (k1 != k2) {
        // A byte from a string compares with an int by value: `eq (index "a" 0) 97` is true.
        if (k1 == Basic::kInt && k2 == Basic::kUint) {
          t = a.p->as_int() >= 0 && a.p->as_int() == b.p->as_int();
        } else if (k1 == Basic::kUint && k2 == Basic::kInt) {
          t = b.p->as_int() >= 0 && a.p->as_int() == b.p->as_int();
        } else if (a.is_value() && b.is_value()) {
          throw CallFailure{"incompatible types for comparison"};
        }
      } else {
        switch (k1) {
          case Basic::kBool: t = a.p->as_bool() == b.p->as_bool(); break;
          case Basic::kFloat: t = a.p->as_double() == b.p->as_double(); break;
          case Basic::kInt: case Basic::kUint: t = a.p->as_int() == b.p->as_int(); break;
          case Basic::kString: t = a.p->as_string() == b.p->as_string(); break;
          case Basic::kInvalid: t = true; break;
          case Basic::kOther:
            throw CallFailure{"non-comparable type " + internal::sprintf("%s", {b}) + ": " +
                              internal::type_name(b)};
        }
      }
      if (t) return true;
    }
    return false;
  }

  // Strict order for lt, and the base of le, gt and ge. Both operands must be numbers or strings
  // of the same group, save that int and byte mix; 1 against 1.5 is an error, as no conversion to
  // float takes place.
  static bool less(const Val& a1, const Val& b1) {
    Val a = a1.unwrapped(), b = b1.unwrapped();
    Basic k1 = basic_kind(a), k2 = basic_kind(b);
    if (k1 == Basic::kInvalid || k1 == Basic::kOther || k2 == Basic::kInvalid ||
        k2 == Basic::kOther) {
      throw CallFailure{"invalid type for comparison"};
    }
    if (k1 != k2) {
      if (k1 == Basic::kInt && k2 == Basic::kUint) return a.p->as_int() < b.p->as_int();
      if (k1 == Basic::kUint && k2 == Basic::kInt) return a.p->as_int() < b.p->as_int();
      throw CallFailure{"incompatible types for comparison"};
    }
    switch (k1) {
      case Basic::kBool: throw CallFailure{"invalid type for comparison"};
      case Basic::kFloat: return a.p->as_double() < b.p->as_double();
      case Basic::kString: return a.p->as_string() < b.p->as_string();
      default: return a.p->as_int() < b.p->as_int();
    }
  }

  // Carries out a built-in on arguments that are already evaluated. Failures are thrown as
  // CallFailure for call_builtin to place.
  Val builtin(const std::string& name, const std::string& format, std::vector<Val>& argv) {
    if (name == "not") return bool_val(!truth(argv[0]));
    if (name == "len") {
      Val v = argv[0].unwrapped();
      // Asks argv[0] rather than v, since unwrapped() has already turned a nil interface into no
      // value and the two have different messages.
      if (argv[0].state == Val::State::kNilIface) throw CallFailure{"len of nil pointer"};
      if (!v.is_value()) throw CallFailure{"reflect: call of reflect.Value.Type on zero Value"};
      const json::Value& j = *v.p;
      // A string's length is counted in bytes, so one two-byte UTF-8 character gives 2.
      if (j.is_string()) return int_val(static_cast<std::int64_t>(j.as_string().size()));
      if (j.is_array()) return int_val(static_cast<std::int64_t>(j.as_array().size()));
      if (j.is_object()) return int_val(static_cast<std::int64_t>(j.as_object().size()));
      throw CallFailure{"len of type " + internal::type_name(v)};
    }
    if (name == "index") {
      Val item = argv[0].unwrapped();
      if (!item.is_value()) throw CallFailure{"index of untyped nil"};
      // Each argument goes one level deeper: `index .M "a" 2` takes member a and then its third
      // element. With no index the item itself is returned.
      for (std::size_t i = 1; i < argv.size(); ++i) {
        // A null element or absent key may be the final result, but going deeper into it is an
        // error.
        if (item.state == Val::State::kNilIface) throw CallFailure{"index of nil pointer"};
        item = item.unwrapped();
        const json::Value& j = *item.p;
        if (j.is_array() || j.is_string()) {
          std::size_t len = j.is_array() ? j.as_array().size() : j.as_string().size();
          std::int64_t x = index_arg(argv[i], len);
          // index_arg lets the length itself through, which is one past the last element.
          if (static_cast<std::size_t>(x) == len) {
            throw CallFailure{j.is_array() ? "reflect: slice index out of range"
                                           : "reflect: string index out of range"};
          }
          if (j.is_array()) {
            item = Val::element(item, j.as_array()[static_cast<std::size_t>(x)]);
          } else {
            item = int_val(static_cast<unsigned char>(j.as_string()[static_cast<std::size_t>(x)]),
                           IntType::kUint8);
          }
        } else if (j.is_object()) {
          Val k = argv[i].unwrapped();
          if (!k.is_value()) throw CallFailure{"value is nil; should be of type string"};
          if (!k.p->is_string()) {
            throw CallFailure{"value has type " + internal::type_name(k) + "; should be string"};
          }
          const json::Value* e = j.find(k.p->as_string());
          // An absent key gives nil whatever the missingkey option says; that option governs field
          // access alone.
          item = e ? Val::element(item, *e) : Val::nil_iface();
        } else {
          throw CallFailure{"can't index item of type " + internal::type_name(item)};
        }
      }
      return item;
    }
    if (name == "slice") {
      Val item = argv[0].unwrapped();
      if (!item.is_value()) throw CallFailure{"slice of untyped nil"};
      std::size_t nidx = argv.size() - 1;
      if (nidx > 3) throw CallFailure{"too many slice indexes: " + std::to_string(nidx)};
      const json::Value& j = *item.p;
      std::size_t len;
      if (j.is_string()) {
        if (nidx == 3) throw CallFailure{"cannot 3-index slice a string"};
        len = j.as_string().size();
      } else if (j.is_array()) {
        len = j.as_array().size();
      } else {
        throw CallFailure{"can't slice item of type " + internal::type_name(item)};
      }
      // Start, end and capacity. Without indexes the whole item is taken, and the third entry is
      // read only when three indexes were given. `slice "hello" 1 3` sets start 1 and end 3 and
      // gives "el".
      std::int64_t idx[3] = {0, static_cast<std::int64_t>(len), 0};
      for (std::size_t i = 0; i < nidx; ++i) {
        // slice takes its indexes as they come: one in an interface{} slot,
        // even one holding an int, is of type interface {}.
        if (argv[i + 1].iface) {
          throw CallFailure{"cannot index slice/array with type " +
                            internal::type_name(argv[i + 1], true)};
        }
        idx[i] = index_arg(argv[i + 1], len);
      }
      if (idx[0] > idx[1]) {
        throw CallFailure{"invalid slice index: " + std::to_string(idx[0]) + " > " +
                          std::to_string(idx[1])};
      }
      // The third index is checked for order and range but does not change the result, which is a
      // copy of the elements between the first two.
      if (nidx == 3 && idx[1] > idx[2]) {
        throw CallFailure{"invalid slice index: " + std::to_string(idx[1]) + " > " +
                          std::to_string(idx[2])};
      }
      auto b = static_cast<std::size_t>(idx[0]), e = static_cast<std::size_t>(idx[1]);
      if (j.is_string()) return string_val(j.as_string().substr(b, e - b));
      // Copies the elements into a new array, so the result does not depend on the item's
      // lifetime.
      json::Array part(j.as_array().begin() + static_cast<std::ptrdiff_t>(b),
                       j.as_array().begin() + static_cast<std::ptrdiff_t>(e));
      return Val::make(json::Value(std::move(part)));
    }
    // Values here are JSON, which has no functions, so both paths end in an error that tells nil
    // from other types.
    if (name == "call") {
      Val fn = argv[0].unwrapped();
      if (!fn.is_value()) throw CallFailure{"call of nil"};
      throw CallFailure{"non-function of type " + internal::type_name(fn)};
    }
    if (name == "eq") {
      std::vector<Val> rest(argv.begin() + 1, argv.end());
      return bool_val(equal(argv[0], rest));
    }
    if (name == "ne") return bool_val(!equal(argv[0], {argv[1]}));
    if (name == "lt") return bool_val(less(argv[0], argv[1]));
    if (name == "le") return bool_val(less(argv[0], argv[1]) || equal(argv[0], {argv[1]}));
    // Built from less and equal, so gt fails on the same operand types as they do.
    if (name == "gt") return bool_val(!(less(argv[0], argv[1]) || equal(argv[0], {argv[1]})));
    if (name == "ge") return bool_val(!less(argv[0], argv[1]));
    if (name == "html") return string_val(html_escape(eval_args_text(argv)));
    if (name == "js") return string_val(js_escape(eval_args_text(argv)));
    if (name == "urlquery") return string_val(query_escape(eval_args_text(argv)));
    if (name == "print") return string_val(internal::sprint(argv));
    if (name == "println") return string_val(internal::sprintln(argv));
    // What remains is printf, as call_builtin has turned away names outside kSigs.
    return string_val(internal::sprintf(format, argv));
  }

  const Env& env_;
  std::string& out_;
  const Tree* tree_;
  // The position for error messages, moved by at().
  const Node* node_ = nullptr;
  // A stack of scopes without explicit frames: constructs remember its size on entry and shrink
  // back to it on exit.
  std::vector<Var> vars_;
  int depth_ = 0;
  std::uintptr_t floor_ = internal::stack_floor();
};

}  // namespace

Template::Template(std::string name) : name_(std::move(name)) {}
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

Template& Template::funcs(FuncMap f) {
  // Adds to the functions already present; one of the same name is replaced.
  for (auto& [k, v] : f) funcs_[k] = std::move(v);
  return *this;
}

Template& Template::delims(std::string left, std::string right) {
  // An empty string selects the default. Delimiters are read when parse() runs, so a change
  // affects later calls alone.
  left_ = left.empty() ? "{{" : std::move(left);
  right_ = right.empty() ? "}}" : std::move(right);
  return *this;
}

// Selects what a lookup of an absent key yields. An unknown option is an error and leaves the
// current setting as it was.
Result<void> Template::option(std::string_view opt) {
  if (opt == "missingkey=default" || opt == "missingkey=invalid") {
    missing_key_ = MissingKey::kInvalid;
  } else if (opt == "missingkey=zero") {
    missing_key_ = MissingKey::kZero;
  } else if (opt == "missingkey=error") {
    missing_key_ = MissingKey::kError;
  } else {
    return fail(Code::kInvalidArgument, "unrecognized option: " + std::string(opt));
  }
  return {};
}

Result<void> Template::parse(std::string_view text) { return parse(name_, text); }

Result<void> Template::parse(std::string name, std::string_view text) {
  // The parser gets names alone; the functions are looked up again at execution, so one replaced
  // after parsing takes effect.
  std::set<std::string> names(std::begin(kBuiltins), std::end(kBuiltins));
  for (const auto& [k, v] : funcs_) names.insert(k);
  // Copies the source into shared storage, since the caller's view may end before execution, when
  // error texts still need the source for lines and columns.
  auto shared = std::make_shared<const std::string>(text);
  auto trees = internal::parse({.name = name, .text = shared, .left = left_, .right = right_,
                                .funcs = &names});
  // Returns before trees_ is touched, so a failed parse leaves the earlier templates in place.
  if (!trees) return std::unexpected(std::move(trees).error());
  for (auto& [k, t] : *trees) {
    auto old = trees_.find(k);
    // An empty tree does not displace a template already defined under that name, so parsing a
    // text of nothing but definitions keeps an earlier main body.
    if (old != trees_.end() && internal::is_empty_tree(*t->root)) continue;
    trees_[k] = std::shared_ptr<Tree>(std::move(t));
  }
  return {};
}

bool Template::defined(std::string_view name) const { return trees_.contains(name); }

Template& Template::methods(MethodMap m) {
  for (auto& [type, set] : m) {
    // Merges by type and name: other methods of a type stay, and one of the same name is replaced.
    for (auto& [name, method] : set) methods_[type][name] = std::move(method);
  }
  return *this;
}

Result<void> Template::execute(std::string& out, const json::Value& data) const {
  return execute_template(out, name_, data);
}

// Appends to `out` without clearing it. After an error, the text produced up to that point remains
// there.
Result<void> Template::execute_template(std::string& out, std::string_view name,
                                        const json::Value& data) const {
  auto it = trees_.find(name);
  if (it == trees_.end()) {
    // The template's own name gets a different message, as it exists but has no parsed body.
    if (name == name_) {
      return fail(Code::kInvalidArgument, "template: " + name_ + ": " + gofmt::quote(name_) +
                                              " is an incomplete or empty template");
    }
    return fail(Code::kInvalidArgument, "template: no template " + gofmt::quote(name) +
                                            " associated with template " + gofmt::quote(name_));
  }
  State::Env env{&trees_, &funcs_, static_cast<int>(missing_key_), &methods_};
  State s(env, out, it->second.get());
  // Null data leaves dot as no value. Otherwise dot borrows the caller's data without owning it,
  // so `data` must live until this call returns.
  Val dot = Val::invalid();
  if (!data.is_null()) {
    dot.state = Val::State::kValue;
    dot.p = &data;
  }
  try {
    // Catches ExecFailure alone; other exceptions, such as one thrown by a registered function,
    // pass through to the caller.
    s.run(dot);
  } catch (const ExecFailure& f) {
    return fail(Code::kInvalidArgument, exec_error_text(*f.tree, f.node, f.msg));
  }
  return {};
}

}  // namespace velmora::tmpl
