#pragma once

// The requirement selectors of the function protocol (run_function.proto
// beside this file) as plain values: the resources and schemas a pipeline asks
// for, which the tool reads back from a render. Presence follows the message:
// `namespace_` is an optional field, `match` the oneof of that name.

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace velmora::proto::fn::v1 {

struct MatchLabels {
  std::map<std::string, std::string> labels;
  friend bool operator==(const MatchLabels&, const MatchLabels&) = default;
};

struct ResourceSelector {
  // match_name holds the text alternative, match_labels the MatchLabels one.
  using Match = std::variant<std::monostate, std::string, MatchLabels>;

  std::string api_version;
  std::string kind;
  Match match;
  std::optional<std::string> namespace_;

  // The member of `match`, or null when the other one (or none) is set.
  const std::string* get_match_name() const { return std::get_if<std::string>(&match); }
  const MatchLabels* get_match_labels() const { return std::get_if<MatchLabels>(&match); }

  friend bool operator==(const ResourceSelector&, const ResourceSelector&) = default;
};

struct SchemaSelector {
  std::string api_version;
  std::string kind;
  friend bool operator==(const SchemaSelector&, const SchemaSelector&) = default;
};

}  // namespace velmora::proto::fn::v1
