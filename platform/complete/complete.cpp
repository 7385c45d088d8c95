/*
 * Answers shell completion requests from the command tree. `answer` takes the typed line from the
 * environment, builds a Model out of the cli nodes and prints one candidate per line. The model
 * walks the finished words down to the command they reach, then gathers flag names, subcommands or
 * predictor results for the word being typed. Predictors may return more than fits, since
 * `Model::complete` keeps only candidates that start with that word.
 */
#include "platform/complete/complete.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace velmora::complete {
namespace {

using Command = Model::Command;

// Splits at blanks alone; quotes and backslashes are ordinary characters. The result has at least
// one word: "tool build " gives "tool", "build" and "", and an empty line gives "".
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  // A line that ends in a blank starts a new, empty word.
  words.push_back(std::move(cur));
  return words;
}

// No tag yields an empty Predictor, which lets the caller fall back to enum values, while an
// unknown name is an error that ends the whole build. Only the first value of the tag is used.
Result<Predictor> named(const cli::Tags& tags, const Predictors& predictors) {
  auto it = tags.find("predictor");
  if (it == tags.end() || it->second.empty()) return Predictor();
  auto p = predictors.find(it->second.front());
  if (p == predictors.end()) {
    return fail(Code::kInvalidArgument, "no predictor with name \"" + it->second.front() + "\"");
  }
  return p->second;
}

Predictor values(std::vector<std::string> v) {
  return [v = std::move(v)](const Args&) { return v; };
}

Result<void> build_command(const cli::Node& node, const Predictors& predictors, Command& out) {
  for (const auto& f : node.flags) {
    if (f->hidden) continue;
    Model::Flag flag{.names = {"--" + f->name}};
    if (f->short_name) flag.names.push_back(std::string("-") + f->short_name);
    flag.takes_value = !f->is_bool() && !f->is_counter();
    auto p = named(f->tags, predictors);
    if (!p) return std::unexpected(std::move(p).error());
    // A named predictor wins over enum values. With neither, the predictor stays empty, so it must
    // be tested before it is called.
    flag.value = *p ? *p : !f->enum_values.empty() ? values(f->enum_values) : Predictor();
    out.flags.push_back(std::move(flag));
  }
  for (const auto& a : node.positionals) {
    auto p = named(a->tags, predictors);
    if (!p) return std::unexpected(std::move(p).error());
    out.args.push_back(*p ? *p : !a->enum_values.empty() ? values(a->enum_values) : Predictor());
    // Overwritten on each round, so the last positional decides.
    out.last_repeats = a->is_list();
  }
  for (const auto& child : node.children) {
    // A child's flags and arguments are declared only when it is expanded, so this must precede
    // the recursion that reads them.
    child->expand();
    if (child->hidden) continue;
    auto sub = std::make_unique<Command>();
    // The parent pointer stays valid because each command lives in its own heap allocation, which
    // does not move when the maps or the Model do.
    sub->parent = &out;
    if (auto r = build_command(*child, predictors, *sub); !r) return r;
    out.subs.emplace(child->name, std::move(sub));
  }
  return {};
}

// Searches from the given command up to the root, so a command's own flag hides a parent's flag of
// the same name.
const Model::Flag* find_flag(const Command* c, std::string_view word) {
  for (; c; c = c->parent) {
    for (const auto& f : c->flags) {
      if (std::find(f.names.begin(), f.names.end(), word) != f.names.end()) return &f;
    }
  }
  return nullptr;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `typed_dir` is empty or ends in "/", because names are appended to it directly. Directories are
// listed whatever the pattern. For "src/" and "*.cc" the result may be "src/", "src/a.cc",
// "src/sub/"; a directory that can't be opened gives nothing.
std::vector<std::string> list_dir(const std::string& typed_dir, const std::string& pattern,
                                  bool want_files) {
  std::vector<std::string> out;
  std::string open = typed_dir.empty() ? "." : typed_dir;
  DIR* d = ::opendir(open.c_str());
  if (!d) return out;
  if (!typed_dir.empty()) out.push_back(typed_dir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string shown = typed_dir + name;
    if (is_dir(open + "/" + name)) {
      out.push_back(shown + "/");
    } else if (want_files && ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) {
      out.push_back(shown);
    }
  }
  return out;
}

std::vector<std::string> predict_files(const std::string& pattern, bool want_files,
                                       const std::string& last) {
  if (last.ends_with("/..")) return {};
  auto slash = last.rfind('/');
  std::string typed_dir = slash == std::string::npos ? "" : last.substr(0, slash + 1);
  std::vector<std::string> found;
  for (auto& c : list_dir(typed_dir, pattern, want_files)) {
    if (c.starts_with(last)) found.push_back(std::move(c));
  }
  // Added before the size test below, so an empty word with one match, "src/", offers "./" and
  // "src/" rather than the contents of "src/".
  if (typed_dir.empty() && last.empty()) {
    found.insert(found.begin(), "./");
  }
  // A single matching directory is opened at once: "sr" that fits only "src/" lists what "src/"
  // holds. When the match is the typed directory itself, listing it again would add nothing.
  if (found.size() == 1 && found[0].ends_with("/") && found[0] != typed_dir) {
    return list_dir(found[0], pattern, want_files);
  }
  return found;
}

}  // namespace

Result<Model> Model::build(const cli::Node& root, const Predictors& predictors) {
  Model m;
  m.root_ = std::make_shared<Command>();
  if (auto r = build_command(root, predictors, *m.root_); !r)
    return std::unexpected(std::move(r).error());
  return m;
}

std::vector<std::string> Model::complete(std::string_view line) const {
  std::vector<std::string> words = split_words(line);
  if (!words.empty()) words.erase(words.begin());  // the program's name
  Args args;
  args.all = words;
  args.last = words.empty() ? "" : words.back();
  // The last word is still being typed and is kept apart: "tool build --o" gives completed
  // {"build"} and last "--o". With the program's name alone, both are empty.
  args.completed.assign(words.begin(), words.end() - (words.empty() ? 0 : 1));
  args.last_completed = args.completed.empty() ? "" : args.completed.back();

  const Command* cmd = root_.get();
  std::size_t positional = 0;
  for (std::size_t i = 0; i < args.completed.size(); ++i) {
    const std::string& w = args.completed[i];
    if (w.starts_with("-")) {
      const Flag* f = find_flag(cmd, w.substr(0, w.find('=')));
      // Skipping the value keeps it from being taken for a subcommand or argument; "--root=x"
      // carries its own, so nothing is skipped.
      if (f && f->takes_value && w.find('=') == std::string::npos) ++i;  // its value follows
      continue;
    }
    // Once an argument has been seen, a later word that equals a subcommand's name is just another
    // argument.
    if (positional == 0) {
      if (auto it = cmd->subs.find(w); it != cmd->subs.end()) {
        cmd = it->second.get();
        continue;
      }
    }
    ++positional;
  }

  std::vector<std::string> candidates;
  const Flag* prev =
      args.last_completed.starts_with("-") ? find_flag(cmd, args.last_completed) : nullptr;
  // A flag waiting for its value shuts out all other candidates, even when it has no predictor and
  // so offers nothing.
  if (prev && prev->takes_value) {
    if (prev->value) candidates = prev->value(args);
  } else if (args.last.starts_with("-")) {
    for (const Command* c = cmd; c; c = c->parent) {
      for (const auto& f : c->flags)
        candidates.insert(candidates.end(), f.names.begin(), f.names.end());
    }
  } else {
    if (positional == 0) {
      for (const auto& [name, sub] : cmd->subs) candidates.push_back(name);
    }
    if (!cmd->args.empty()) {
      std::size_t idx = positional;
      // A repeating last argument serves every further position: with two arguments declared and
      // four given, index 4 becomes 1.
      if (idx >= cmd->args.size() && cmd->last_repeats) idx = cmd->args.size() - 1;
      if (idx < cmd->args.size() && cmd->args[idx]) {
        auto more = cmd->args[idx](args);
        candidates.insert(candidates.end(), more.begin(), more.end());
      }
    }
  }
  std::vector<std::string> out;
  for (auto& c : candidates) {
    if (c.starts_with(args.last)) out.push_back(std::move(c));
  }
  return out;
}

// Cuts the line at the cursor: "tool build x" with point 7 becomes "tool bu". A point that is not
// a number, is negative or lies past the end leaves the line whole.
std::optional<std::string> request_line(const char* comp_line, const char* comp_point) {
  if (!comp_line || !*comp_line) return std::nullopt;
  std::string line = comp_line;
  if (comp_point && *comp_point) {
    char* end = nullptr;
    long point = std::strtol(comp_point, &end, 10);
    if (end && *end == '\0' && point >= 0 && static_cast<std::size_t>(point) <= line.size()) {
      line.resize(static_cast<std::size_t>(point));
    }
  }
  return line;
}

// Returns true once a request has been answered, even with no candidates, and false when there was
// none.
Result<bool> answer(const cli::Node& root, const Predictors& predictors, std::ostream& out) {
  auto line = request_line(std::getenv("COMP_LINE"), std::getenv("COMP_POINT"));
  // Most runs are no completion request, and skip building the model.
  if (!line) return false;
  auto model = Model::build(root, predictors);
  if (!model) return std::unexpected(std::move(model).error());
  for (const auto& c : model->complete(*line)) out << c << '\n';
  out.flush();
  return true;
}

Predictor files(std::string pattern) {
  return [pattern = std::move(pattern)](const Args& a) {
    return predict_files(pattern, true, a.last);
  };
}

Predictor directories() {
  return [](const Args& a) { return predict_files("", false, a.last); };
}

// Results are joined in the order given, duplicates included. Entries are called without a test,
// so none may be empty.
Predictor any_of(std::vector<Predictor> predictors) {
  return [ps = std::move(predictors)](const Args& a) {
    std::vector<std::string> out;
    for (const auto& p : ps) {
      auto more = p(a);
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  };
}

}  // namespace velmora::complete
