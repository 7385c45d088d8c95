#pragma once

// The object model's label selector: labels an object must carry and
// expressions over its labels.

#include <string>
#include <string_view>

#include "platform/kube/field.h"

namespace velmora::kube {

// One expression: `key` with an operator ("In", "NotIn", "Exists",
// "DoesNotExist") and, for the set operators, the values.
struct LabelSelectorRequirement {
  static constexpr std::string_view kGoName = "v1.LabelSelectorRequirement";
  std::string key;
  std::string operator_;
  List<std::string> values;

  template <class V>
  static void fields(V& v) {
    v("key", &LabelSelectorRequirement::key);
    v("operator", &LabelSelectorRequirement::operator_);
    v("values", &LabelSelectorRequirement::values, kOmitEmpty);
  }
};

struct LabelSelector {
  static constexpr std::string_view kGoName = "v1.LabelSelector";
  Map<std::string> match_labels;
  List<LabelSelectorRequirement> match_expressions;

  template <class V>
  static void fields(V& v) {
    v("matchLabels", &LabelSelector::match_labels, kOmitEmpty);
    v("matchExpressions", &LabelSelector::match_expressions, kOmitEmpty);
  }
};

}  // namespace velmora::kube

// The tables of these records are built once, in label_selector.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::kube::LabelSelectorRequirement);
VELMORA_KUBE_RECORD_EXTERN(velmora::kube::LabelSelector);
