/*
 * Turns command-line words into filled record members and runs the selected commands. A parse
 * first matches the words against the model, recording commands, flags and arguments as a path in
 * the context without touching the members. It then runs the early hooks, resets members from the
 * environment or defaults, runs two more hook phases, applies the recorded values over them,
 * validates the result and runs the last hooks. Any phase can end the parse with an error, and a
 * hook in the first three hook phases can end it early by requesting an exit. Running the commands
 * is a separate call on the resulting context.
 */
#include "platform/cli/parser.h"

#include "platform/gofmt/duration.h"
#include "platform/gofmt/parse_bool.h"
#include "platform/gofmt/parse_duration.h"
#include "platform/gofmt/quote.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>

namespace velmora::cli {
namespace {

std::string quote_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + items[i] + '"';
  }
  return out;
}

// Whether one of `envs` holds a value, as reset() takes it from there.
bool env_given(const std::vector<std::string>& envs) {
  for (const std::string& name : envs) {
    const char* v = std::getenv(name.c_str());
    // A variable set to the empty string counts as not given. This must stay the same test as in
    // reset(), or validation would accept a required flag that got no value.
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// With `usage` true the error is an invalid argument with the usage exit status, otherwise a
// failed precondition with status 1. The payload points at the context without owning it; the
// parser's list of contexts keeps that alive.
Error parse_error(Context& ctx, std::string message, bool usage) {
  auto payload = std::make_shared<ParseError>();
  payload->context = &ctx;
  payload->usage = usage;
  return Error(usage ? Code::kInvalidArgument : Code::kFailedPrecondition, std::move(message))
      .with_exit_status(usage ? kUsageExitStatus : 1)
      .with_payload(std::move(payload));
}

// A failure of a hook or of resolution: reported with the cause's own text,
// which stays reachable in the chain, and status 1 whatever the cause carries.
Error hook_error(Context& ctx, Error cause) {
  auto payload = std::make_shared<ParseError>();
  payload->context = &ctx;
  // Text and code are read out before the cause is moved into the chain of the new error.
  std::string text = cause.text();
  Code code = cause.code();
  return Error::formatted(code, std::move(text), {std::move(cause)})
      .with_exit_status(1)
      .with_payload(std::move(payload));
}

// Short flags are letters: a word of a hyphen and anything else is a value (a
// negative number, or a list that starts with "-" for standard input: "-,dir").
bool is_short_flags(std::string_view w) {
  return w.size() > 1 && w[0] == '-' && std::isalpha(static_cast<unsigned char>(w[1]));
}

// Searches from the innermost command outwards, so a command's flag hides one of the same name
// nearer the root. Path elements of flags also carry a node and are skipped, which avoids
// searching it again for each flag given.
Flag* find_flag(const std::vector<PathElement>& path, std::string_view name, bool& negated) {
  negated = false;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (!it->node || it->flag) continue;
    for (auto& f : it->node->flags) {
      if (f->name == name) return f.get();
    }
  }
  // Negation is tried only after no flag matched the full name anywhere on the path, so a flag
  // really named "no-color" wins over the negation of "color". The base flag must be a boolean
  // that declares a negation.
  if (name.starts_with("no-")) {
    std::string_view base = name.substr(3);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if (!it->node || it->flag) continue;
      for (auto& f : it->node->flags) {
        if (f->name == base && f->is_bool() && !f->negation.empty()) {
          negated = true;
          return f.get();
        }
      }
    }
  }
  return nullptr;
}

Flag* find_short(const std::vector<PathElement>& path, char c) {
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (!it->node || it->flag) continue;
    for (auto& f : it->node->flags) {
      if (f->short_name == c) return f.get();
    }
  }
  return nullptr;
}

// Commands only, root first. Flags and arguments on the path name a node too, and counting those
// would process the same command several times.
std::vector<Node*> path_nodes(const Context& ctx) {
  std::vector<Node*> out;
  for (const PathElement& e : ctx.path()) {
    if (e.node && !e.flag && !e.positional) out.push_back(e.node);
  }
  return out;
}

}  // namespace

Context::Context(Parser& parser, std::ostream& out, std::ostream& err)
    : parser_(parser), out_(out), err_(err) {}

Node& Context::model() { return parser_.model(); }

Node& Context::selected() const {
  // The last command on the path is the selected one. When matching fails midway, this is the
  // deepest command reached, so help shown for the error describes that one.
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (it->node && !it->flag && !it->positional) return *it->node;
  }
  return parser_.model();
}

Result<void> Context::print_help(const HelpOptions& options) {
  if (parser_.help()) return parser_.help()(options, *this);
  return plain_help(options, *this);
}

Parser::Parser(std::unique_ptr<Node> model, ParserOptions options)
    : model_(std::move(model)), options_(std::move(options)) {
  add_help_flag();
}

void Parser::add_help_flag() {
  auto f = std::make_unique<Flag>();
  f->name = "help";
  f->short_name = 'h';
  f->help = "Show context-sensitive help.";
  f->binder = make_binder(help_requested_, f->sep);
  // The hook hangs on the flag itself, so it runs only when the flag was matched on the line.
  // Running before the reset lets help appear although required arguments are missing or an
  // environment value is bad. The exit is requested even when printing fails, and the failure is
  // still returned.
  f->hooks.before_reset = [](Context& ctx) -> Result<void> {
    auto printed = ctx.print_help();
    ctx.request_exit(0);
    return printed;
  };
  // Placed first among the root's flags, so help lists it first and a search of the root meets it
  // before flags declared there.
  model_->flags.insert(model_->flags.begin(), std::move(f));
}

Result<void> Parser::match(Context& ctx, const std::vector<std::string>& args) {
  // State of the walk: the command reached so far, the index of its next argument to fill, and
  // whether a "--" has turned the remaining words into positional ones.
  Node* cur = model_.get();
  std::size_t next_positional = 0;
  bool only_positionals = false;
  auto take_value = [&](std::size_t& i, std::string_view display) -> Result<std::string> {
    if (i + 1 >= args.size()) {
      return std::unexpected(
          parse_error(ctx, "flag " + std::string(display) + " requires a value", true));
    }
    // Advances the caller's index, so the loop won't see this word again. It is taken whatever it
    // looks like: in "--name --other", the value of a text flag is "--other".
    return args[++i];
  };
  auto add_flag = [&](Flag& f, std::string value, bool has_value, bool negated,
                      std::string_view display) -> Result<void> {
    if (has_value) {
      // Only a trial parse: the member must not change yet, because hooks may still end the parse
      // and reset() would clear it anyway. The value waits on the path until apply().
      if (auto ok = f.binder.check(value); !ok) {
        return std::unexpected(
            parse_error(ctx, std::string(display) + ": " + ok.error().text(), true));
      }
    }
    f.set_on_line = true;
    ctx.path_.push_back({.node = cur, .flag = &f, .value = std::move(value),
                         .has_value = has_value, .negated = negated});
    return {};
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (!only_positionals && w == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && w.starts_with("--")) {
      std::string_view body = std::string_view(w).substr(2);
      // Cuts at the first '=' only, so "--define=a=b" gives the name "define" and the value "a=b".
      // In "--define=" the value is present but empty, which differs from no value at all.
      auto eq = body.find('=');
      std::string name(body.substr(0, eq));
      bool negated = false;
      Flag* f = find_flag(ctx.path_, name, negated);
      if (!f) return std::unexpected(parse_error(ctx, "unknown flag --" + name, true));
      std::string display = "--" + name;
      if (eq != std::string_view::npos) {
        if (negated) {
          return std::unexpected(parse_error(ctx, "unexpected value for flag " + display, true));
        }
        if (auto r = add_flag(*f, std::string(body.substr(eq + 1)), true, false, display); !r) {
          return r;
        }
      } else if (f->is_bool() || f->is_counter()) {
        // Booleans and counters don't take the next word: in "--verbose false", "false" is left to
        // be matched as a positional word.
        if (auto r = add_flag(*f, "", false, negated, display); !r) return r;
      } else {
        auto v = take_value(i, display);
        if (!v) return std::unexpected(std::move(v).error());
        if (auto r = add_flag(*f, std::move(*v), true, false, display); !r) return r;
      }
      continue;
    }
    if (!only_positionals && is_short_flags(w)) {
      // Walks a cluster of letters. If v is a boolean and o takes a value, "-vofile" sets v and
      // gives "file" to o, while "-vo file" takes the value from the next word. The first flag
      // that needs a value ends the cluster, and an '=' after its letter is part of the value.
      for (std::size_t j = 1; j < w.size(); ++j) {
        char c = w[j];
        Flag* f = find_short(ctx.path_, c);
        std::string display = std::string("-") + c;
        if (!f) return std::unexpected(parse_error(ctx, "unknown flag " + display, true));
        if (f->is_bool() || f->is_counter()) {
          if (auto r = add_flag(*f, "", false, false, display); !r) return r;
          continue;
        }
        std::string value;
        if (j + 1 < w.size()) {
          value = w.substr(j + 1);
        } else {
          auto v = take_value(i, display);
          if (!v) return std::unexpected(std::move(v).error());
          value = std::move(*v);
        }
        if (auto r = add_flag(*f, std::move(value), true, false, display); !r) return r;
        break;
      }
      continue;
    }
    // A positional word: a command of the current node, else its next argument.
    if (!cur->children.empty() && next_positional == 0 && cur->positionals.empty()) {
      Node* child = nullptr;
      for (auto& c : cur->children) {
        if (c->name == w) child = c.get();
        for (const std::string& a : c->aliases) {
          if (a == w) child = c.get();
        }
        if (child) break;
      }
      if (!child) return std::unexpected(parse_error(ctx, "unexpected argument " + w, true));
      // The child must be expanded before it becomes current, since its flags, arguments and own
      // children are declared only then and the next word is matched against them.
      child->expand();
      cur = child;
      next_positional = 0;
      ctx.path_.push_back({.node = cur});
      continue;
    }
    if (next_positional < cur->positionals.size()) {
      Positional& p = *cur->positionals[next_positional];
      if (auto ok = p.binder.check(w); !ok) {
        return std::unexpected(parse_error(ctx, p.summary() + ": " + ok.error().text(), true));
      }
      p.set_on_line = true;
      ctx.path_.push_back({.node = cur, .positional = &p, .value = w, .has_value = true});
      // A list or map argument stays the current one, so it takes all the positional words that
      // remain.
      if (!p.is_list()) ++next_positional;
      continue;
    }
    return std::unexpected(parse_error(ctx, "unexpected argument " + w, true));
  }
  return {};
}

Result<void> Parser::run_hooks(Context& ctx, Hook Hooks::*phase) {
  // Copy the path: a hook may not add elements, but must not invalidate the walk.
  const std::vector<PathElement> path = ctx.path_;
  // Hooks follow the order of the path, which starts at the root and then keeps the order of the
  // line. A flag given twice has two elements, so its hook runs twice. An exit request ends the
  // walk without an error, and callers must ask the context about it.
  for (const PathElement& e : path) {
    const Hooks* hooks = e.flag         ? &e.flag->hooks
                         : e.positional ? &e.positional->hooks
                                        : &e.node->hooks;
    const Hook& h = hooks->*phase;
    if (!h) continue;
    if (auto r = h(ctx); !r) return std::unexpected(hook_error(ctx, std::move(r).error()));
    if (ctx.exit_requested()) return {};
  }
  return {};
}

Result<void> Parser::reset(Context& ctx) {
  auto reset_value = [&ctx](Binder& b, const std::vector<std::string>& envs,
                            const std::optional<std::string>& def,
                            const std::string& display) -> Result<void> {
    // Clears the member, then takes the first variable in `envs` that is not empty, and only
    // without one the default. A variable that fails to parse is an error and doesn't fall back to
    // the next one or to the default.
    b.clear();
    for (const std::string& name : envs) {
      const char* v = std::getenv(name.c_str());
      if (v == nullptr || *v == '\0') continue;
      if (auto r = b.set(v); !r) {
        return std::unexpected(hook_error(
            ctx, Error::wrap(std::move(r).error(), display + " (from $" + name + ")")));
      }
      return {};
    }
    if (def) {
      if (auto r = b.set(*def); !r) {
        return std::unexpected(hook_error(ctx, Error::wrap(std::move(r).error(), display)));
      }
    }
    return {};
  };
  // Covers the commands on the path only; members of other commands keep what they held.
  for (Node* n : path_nodes(ctx)) {
    for (auto& f : n->flags) {
      if (auto r = reset_value(f->binder, f->envs, f->default_value, "--" + f->name); !r) return r;
    }
    for (auto& p : n->positionals) {
      if (auto r = reset_value(p->binder, p->envs, p->default_value, p->summary()); !r) return r;
    }
  }
  return {};
}

Result<void> Parser::apply(Context& ctx) {
  // Binders whose old content is already gone. With a default of "x", "--tag a --tag b" clears "x"
  // at the first flag and appends at the second, leaving a and b; clearing each time would leave b
  // alone.
  std::vector<Binder*> cleared;
  for (const PathElement& e : ctx.path_) {
    Binder* b = e.flag ? &e.flag->binder : e.positional ? &e.positional->binder : nullptr;
    if (!b) continue;
    // A list or map given on the line replaces its default rather than adding to it.
    if ((b->type == ValueType::kList || b->type == ValueType::kMap) &&
        std::find(cleared.begin(), cleared.end(), b) == cleared.end()) {
      b->clear();
      cleared.push_back(b);
    }
    std::string value = e.value;
    // A boolean without a value becomes a word its binder can parse, "false" when it was negated.
    // A counter without one hands its binder an empty text.
    if (e.flag && !e.has_value) {
      if (e.flag->is_bool()) value = e.negated ? "false" : "true";
    }
    if (auto r = b->set(value); !r) {
      std::string display = e.flag ? "--" + e.flag->name : e.positional->summary();
      return std::unexpected(parse_error(ctx, display + ": " + r.error().text(), true));
    }
  }
  return {};
}

Result<void> Parser::validate(Context& ctx) {
  Node& sel = ctx.selected();
  std::vector<std::string> missing_args;
  for (auto& p : sel.positionals) {
    // Only the selected command's arguments are required. All the missing ones are collected, so
    // one message names them together.
    if (p->required && !p->set_on_line && !p->default_value) missing_args.push_back(p->summary());
  }
  if (!missing_args.empty()) {
    std::string joined;
    for (const auto& a : missing_args) joined += (joined.empty() ? "" : " ") + a;
    return std::unexpected(parse_error(ctx, "expected \"" + joined + "\"", true));
  }
  // A command that has children but no run operation can't be the end of the line, so the message
  // offers its children.
  if (!sel.children.empty() && !sel.run) {
    std::vector<std::string> names;
    for (auto& c : sel.children) {
      if (!c->hidden) names.push_back(c->name);
    }
    // Hidden commands still run when named: with nothing else to offer, they are.
    if (names.empty()) {
      for (auto& c : sel.children) names.push_back(c->name);
    }
    return std::unexpected(parse_error(ctx, "expected one of " + quote_list(names), true));
  }
  std::vector<std::string> missing_flags;
  // Unlike arguments, required flags are checked on each command from the root down to the
  // selected one.
  for (Node* n : path_nodes(ctx)) {
    for (auto& f : n->flags) {
      if (f->required && !f->set_on_line && !f->default_value) {
        if (!env_given(f->envs)) missing_flags.push_back(f->summary());
      }
    }
  }
  if (!missing_flags.empty()) {
    std::string joined;
    for (const auto& m : missing_flags) joined += (joined.empty() ? "" : ", ") + m;
    return std::unexpected(parse_error(ctx, "missing flags: " + joined, true));
  }
  auto check_enum = [&ctx](const Binder& b, const std::vector<std::string>& allowed,
                           const std::string& display) -> Result<void> {
    if (allowed.empty()) return {};
    // Reads the member rather than the words of the line, so values from the environment or a
    // default are checked as well, element by element for lists.
    for (const std::string& v : b.texts()) {
      if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) {
        return std::unexpected(parse_error(
            ctx, display + " must be one of " + quote_list(allowed) + " but got " + gofmt::quote(v),
            true));
      }
    }
    return {};
  };
  for (Node* n : path_nodes(ctx)) {
    for (auto& f : n->flags) {
      if (auto r = check_enum(f->binder, f->enum_values, "--" + f->name); !r) return r;
    }
    for (auto& p : n->positionals) {
      if (auto r = check_enum(p->binder, p->enum_values, p->summary()); !r) return r;
    }
    // Starts empty for each command, so flags exclude each other only within one command. Only
    // flags given on the line count: a default or a variable never conflicts.
    std::map<std::string, const Flag*> seen;
    for (auto& f : n->flags) {
      if (f->xor_group.empty() || !f->set_on_line) continue;
      auto [it, fresh] = seen.emplace(f->xor_group, f.get());
      if (!fresh) {
        return std::unexpected(parse_error(
            ctx, "--" + it->second->name + " and --" + f->name + " can't be used together", true));
      }
    }
  }
  auto check_value = [&ctx](const Binder& b, bool on_line, const std::vector<std::string>& envs,
                            bool has_default, const std::string& display) -> Result<void> {
    if (!b.validate) return {};
    const bool from_env = !on_line && env_given(envs);
    // Without a value from any source the member holds its zero value, which the check must not
    // judge.
    if (!on_line && !from_env && !has_default) return {};
    // True only when the value came from the default. A variable counts as given by the user, just
    // as it takes precedence over the default in reset().
    if (auto r = b.validate(!on_line && !from_env); !r) {
      return std::unexpected(parse_error(ctx, display + ": " + r.error().text(), true));
    }
    return {};
  };
  for (Node* n : path_nodes(ctx)) {
    for (auto& f : n->flags) {
      if (auto r = check_value(f->binder, f->set_on_line, f->envs, f->default_value.has_value(),
                               "--" + f->name);
          !r) {
        return r;
      }
    }
    for (auto& p : n->positionals) {
      if (auto r = check_value(p->binder, p->set_on_line, p->envs, p->default_value.has_value(),
                               p->summary());
          !r) {
        return r;
      }
    }
  }
  return {};
}

Result<Context*> Parser::parse(const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err) {
  // The parser keeps each context, because the returned pointer and the payloads of errors refer
  // to it after this call.
  contexts_.push_back(std::make_unique<Context>(*this, out, err));
  Context& ctx = *contexts_.back();
  // Clears the marks of an earlier parse, which would otherwise satisfy required flags or cause
  // false conflicts. Nodes not yet expanded have no flags or arguments to clear.
  model_->visit_expanded([](Node& n) {
    for (auto& f : n.flags) f->set_on_line = false;
    for (auto& p : n.positionals) p->set_on_line = false;
  });
  ctx.path_.push_back({.node = model_.get()});

  if (auto r = match(ctx, args); !r) return std::unexpected(std::move(r).error());
  using Phase = Hook Hooks::*;
  // These hooks run before the members are reset, so they can't count on values of this parse.
  if (auto r = run_hooks(ctx, &Hooks::before_reset); !r || ctx.exit_requested()) {
    if (!r) return std::unexpected(std::move(r).error());
    // An early exit is not an error: the caller gets the context with members only partly filled
    // and must check for the exit request before running anything.
    return &ctx;
  }
  if (auto r = reset(ctx); !r) return std::unexpected(std::move(r).error());
  // Both phases see environment values and defaults in the members, but not yet the values from
  // the line, which apply() puts in afterwards.
  for (Phase phase : {&Hooks::before_resolve, &Hooks::before_apply}) {
    auto r = run_hooks(ctx, phase);
    if (!r) return std::unexpected(std::move(r).error());
    if (ctx.exit_requested()) return &ctx;
  }
  if (auto r = apply(ctx); !r) return std::unexpected(std::move(r).error());
  // Must follow apply(), since the enum and value checks read the finished members.
  if (auto r = validate(ctx); !r) return std::unexpected(std::move(r).error());
  // AfterApply runs for the records on the parsed path (the commands), in order.
  for (Node* n : path_nodes(ctx)) {
    if (!n->hooks.after_apply) continue;
    if (auto r = n->hooks.after_apply(ctx); !r) {
      return std::unexpected(hook_error(ctx, std::move(r).error()));
    }
  }
  return &ctx;
}

Result<void> Parser::run(Context& ctx) {
  bool ran = false;
  // Runs the operation of each command on the path that has one, from the root down, and stops at
  // the first failure. A parent's operation therefore runs before that of its child.
  for (Node* n : path_nodes(ctx)) {
    if (!n->run) continue;
    ran = true;
    if (auto r = n->run(ctx); !r) return r;
  }
  if (!ran) return fail(Code::kInvalidArgument, "no command selected");
  return {};
}

Result<bool> parse_bool_word(std::string_view t) {
  auto b = gofmt::parse_bool(t);
  if (!b) return fail(Code::kInvalidArgument, "expected a boolean but got " + gofmt::quote(t));
  return b;
}

Result<std::int64_t> parse_int_word(std::string_view t, int bits) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // For 8 bits the maximum is (1 << 7) - 1 = 127, and the check below allows down to -128. 64 bits
  // are handled apart because the shifted value wouldn't fit the signed type.
  const std::int64_t max = bits >= 64 ? INT64_MAX : (std::int64_t{1} << (bits - 1)) - 1;
  // from_chars stops at the first character it can't use, so the end pointer must be compared too:
  // "12x" would otherwise pass as 12. It accepts no leading blank or '+'.
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty() || v > max || v < -max - 1) {
    return fail(Code::kInvalidArgument, "expected a valid " + std::to_string(bits) +
                                            " bit int but got " + gofmt::quote(t));
  }
  return v;
}

Result<std::uint64_t> parse_uint_word(std::string_view t, int bits) {
  std::uint64_t v = 0;
  // from_chars takes no sign for unsigned types, so "-1" and "+1" fail here.
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 8 bits give 256 - 1 =
  // 255.
  const std::uint64_t max = bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty() || v > max) {
    return fail(Code::kInvalidArgument, "expected a valid " + std::to_string(bits) +
                                            " bit uint but got " + gofmt::quote(t));
  }
  return v;
}

Result<double> parse_float_word(std::string_view t) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Exponents such as "1e3" are accepted, while a number too large for a double is reported by
  // from_chars as out of range and fails.
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) {
    return fail(Code::kInvalidArgument, "expected a float but got " + gofmt::quote(t));
  }
  return v;
}

Result<std::chrono::nanoseconds> parse_duration_word(std::string_view t) {
  return gofmt::parse_duration(t);
}

std::string duration_text(std::chrono::nanoseconds d) { return gofmt::format_duration(d); }

std::string expand_path(std::string_view text) {
  namespace fs = std::filesystem;
  std::string s(text);
  if (s == "-") return s;  // standard input or output, as the command takes it
  // Only a leading "~/" stands for the home directory: with HOME set to /home/u, "~/x" becomes
  // "/home/u/x". A bare "~" or "~name" is an ordinary relative name, and without HOME the tilde
  // stays.
  if (s.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home && *home) s = std::string(home) + s.substr(1);
  }
  // An empty text stays empty, so that a path not given isn't turned into the current directory.
  if (s.empty()) return s;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(s), ec);
  if (ec) return s;
  // Normalizing works on the text alone: "a/../b" becomes "b" without following links, and the
  // path need not exist. A trailing slash is then removed, but the root "/" is kept.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace detail {

// The pieces are views into `text`, which must outlive them. Empty pieces are kept: "a,,b" gives
// three, and an empty text gives one.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  if (sep == 0) {
    out.push_back(text);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    // At the last piece `at` is npos, so the count is larger than what remains and substr cuts it
    // to the end of the text.
    out.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Unlike split(), returns copies, honors backslashes and drops empty pieces: "a\,b,,c" cut at ','
// gives "a,b" and "c". With a zero separator the text comes back whole, backslashes included, even
// when it is empty.
std::vector<std::string> split_escaped(std::string_view text, char sep) {
  std::vector<std::string> out;
  if (sep == 0) {
    out.emplace_back(text);
    return out;
  }
  std::string piece;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash at the very end has no partner and falls through to be kept as an ordinary
    // character.
    if (c == '\\' && i + 1 < text.size()) {
      // The backslash and the character after it go together: "\<sep>" is the
      // separator alone, any other pair stays as written.
      if (text[i + 1] != sep) piece += c;
      piece += text[++i];
    } else if (c == sep) {
      if (!piece.empty()) out.push_back(std::move(piece));
      // After the move the string's content is unspecified, so it is cleared before the next piece
      // is gathered in it.
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

}  // namespace detail
}  // namespace velmora::cli
