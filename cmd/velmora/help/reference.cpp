#include "cmd/velmora/help/reference.h"

#include <algorithm>
#include <cctype>

#include "cmd/velmora/help/printer.h"
#include "platform/text/text.h"

namespace velmora::cmd::help {
namespace {

constexpr int kMaxHeading = 6;
constexpr std::string_view kTableOpen = "{{< table \"table table-sm table-striped\" >}}";
constexpr std::string_view kDetailTableOpen = "{{<table \"table table-sm table-striped\" >}}";
constexpr std::string_view kTableClose = "{{< /table >}}";
constexpr std::string_view kHintClose = "{{< /hint >}}";
constexpr std::string_view kBothEnabled = "Alpha and beta features are enabled.";

std::string_view trim_space(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A block-quoted note: "> **Word:** " with Word of letters, digits or "_".
// Returns the length of that prefix and the word, or 0.
std::size_t note_prefix(std::string_view line, std::string& word) {
  constexpr std::string_view kOpen = "> **";
  if (!line.starts_with(kOpen)) return 0;
  std::size_t i = kOpen.size();
  while (i < line.size() &&
         (std::isalnum(static_cast<unsigned char>(line[i])) != 0 || line[i] == '_')) {
    ++i;
  }
  if (i == kOpen.size() || line.substr(i, 4) != ":** ") return 0;
  word = std::string(line.substr(kOpen.size(), i - kOpen.size()));
  return i + 4;
}

int depth_of(const cli::Node& node) {
  int depth = 1;
  for (const cli::Node* at = node.parent; at; at = at->parent) ++depth;
  return depth;
}

}  // namespace

Result<void> traverse_children(cli::Node& node,
                               const std::function<Result<void>(cli::Node&)>& visit) {
  node.expand();
  node.aliases.clear();
  if (node.hidden) return {};
  if (auto r = visit(node); !r) return r;
  for (auto& child : node.children) {
    if (auto r = traverse_children(*child, visit); !r) return r;
  }
  return {};
}

std::string normalize_detail(std::string_view detail, int level) {
  std::string out;
  auto emit = [&out](std::string_view line) {
    out += line;
    out += '\n';
  };
  bool in_code = false, in_hint = false, in_table = false;
  for (std::string_view raw : split(trim_space(detail), '\n')) {
    std::string line(raw);
    if (line.starts_with("```")) {
      in_code = !in_code;
      emit(line);
      continue;
    }
    if (in_code) {
      emit(line);
      continue;
    }
    if (line.starts_with("#"))
      line.insert(0, std::string(static_cast<std::size_t>(level - 1), '#'));
    std::string word;
    if (const std::size_t prefix = note_prefix(line, word); prefix > 0) {
      if (line.find(kBothEnabled) != std::string::npos) continue;
      in_hint = true;
      emit("{{<hint \"" + text::ascii_lower(word) + "\" >}}");
      line.erase(0, prefix);
    } else if (in_hint) {
      if (!line.starts_with(">")) {
        emit(kHintClose);
        in_hint = false;
      }
      if (line.starts_with(">")) line.erase(0, 1);
      line = std::string(trim_space(line));
    }
    if (line.starts_with("|") && !in_table) {
      emit(kDetailTableOpen);
      in_table = true;
    } else if (!line.starts_with("|") && in_table) {
      emit(kTableClose);
      in_table = false;
    }
    emit(line);
  }
  if (in_hint) emit(kHintClose);
  if (in_table) emit(kTableClose);
  return std::string(trim_space(out));
}

DocsCommand build_docs_command(const cli::Node& node) {
  const int depth = depth_of(node);
  const int level = std::min(depth, kMaxHeading);
  DocsCommand c;
  c.full_path = node.full_path();
  c.heading = std::string(static_cast<std::size_t>(level), '#');
  c.sub_heading = std::string(static_cast<std::size_t>(std::min(depth + 1, kMaxHeading)), '#');
  c.help = node.help;
  c.detail = normalize_detail(node.detail, level);
  c.summary = usage_summary(node);
  if (const std::string_view rules = node.tag("novale"); !rules.empty()) {
    for (std::string_view rule : split(rules, ',')) c.no_vale.emplace_back(rule);
  }
  for (const auto& p : node.positionals)
    c.positionals.push_back({p->summary(), p->help, p->required});
  for (const auto& f : node.flags) {
    if (f->hidden) continue;
    DocsFlag d;
    d.long_name = (f->is_bool() || f->is_counter()) ? "--" + f->name : f->summary();
    if (f->short_name != 0) d.short_name = std::string("-") + f->short_name;
    d.help = f->help;
    d.required = f->required;
    c.flags.push_back(std::move(d));
  }
  return c;
}

DocsInput collect_docs(cli::Node& app, std::string version) {
  DocsInput input{.version = std::move(version)};
  (void)traverse_children(app, [&input](cli::Node& node) -> Result<void> {
    input.commands.push_back(build_docs_command(node));
    return {};
  });
  std::stable_sort(
      input.commands.begin(), input.commands.end(),
      [](const DocsCommand& a, const DocsCommand& b) { return a.full_path < b.full_path; });
  return input;
}

std::string render_reference(const DocsInput& input) {
  std::string out;
  auto line = [&out](std::string_view text = {}) {
    out += text;
    out += '\n';
  };
  line("---");
  line("weight: 50");
  line("title: Command Reference");
  line("description: \"Command reference for the Velmora CLI\"");
  line("---");
  line();
  line("<!-- This file is generated by `velmora generate-docs`. Do not edit by hand. -->");
  line();
  line("<!-- The CLI docs have their own spell checker, which accepts the lower-case");
  line("command name velmora wherever it appears. -->");
  line("<!-- vale Velmora.Spelling = NO -->");
  line("<!-- vale cli-docs = YES -->");
  line();
  line("This documentation is for the `velmora` CLI `" +
       (input.version.empty() ? std::string("(development build)") : input.version) + "`.");
  line();
  for (const DocsCommand& c : input.commands) {
    line();
    for (const std::string& rule : c.no_vale) line("<!-- vale " + rule + " = NO -->");
    line("<!-- vale Google.Headings = NO -->");
    line("<!-- vale Microsoft.Headings = NO -->");
    line(c.heading + " " + c.full_path);
    line("<!-- vale Google.Headings = YES -->");
    line("<!-- vale Microsoft.Headings = YES -->");
    line();
    line(c.help);
    line();
    line(c.detail);
    line();
    line(c.sub_heading + " Usage");
    line();
    line("```");
    line("velmora " + c.summary);
    line("```");
    if (!c.positionals.empty()) {
      line(c.sub_heading + " Arguments");
      line();
      line(kTableOpen);
      line("| Argument | Description |");
      line("|----------|-------------|");
      for (const DocsPositional& p : c.positionals) {
        line("| `" + p.display + "` | " + (p.required ? "" : "*(optional)* ") + p.help + " |");
      }
      line(kTableClose);
      line();
    }
    if (!c.flags.empty()) {
      line(c.sub_heading + " Flags");
      line();
      line(kTableOpen);
      line("| Short flag | Long flag | Description |");
      line("|------------|-----------|-------------|");
      for (const DocsFlag& f : c.flags) {
        line("| " + (f.short_name.empty() ? "" : "`" + f.short_name + "`") + " | `" + f.long_name +
             "` | " + (f.required ? "**Required.** " : "") + f.help + " |");
      }
      line(kTableClose);
      line();
    }
    for (const std::string& rule : c.no_vale) line("<!-- vale " + rule + " = YES -->");
  }
  line();
  line();
  line("<!-- vale cli-docs = NO -->");
  line("<!-- vale Velmora.Spelling = YES -->");
  return out;
}

Result<void> write_reference(fs::FileSystem& fs, const std::string& path, cli::Node& app,
                             std::string version) {
  const std::string page = render_reference(collect_docs(app, std::move(version)));
  return fs.write_file_atomic(path, page, 0644);
}

}  // namespace velmora::cmd::help
