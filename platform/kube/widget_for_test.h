/*
 * Declares one Kubernetes kind as plain structs whose static fields() templates hand a visitor the
 * JSON name, member pointer and options of their members. The same walk serves whichever visitor
 * is passed in, so names and order are stated once. WidgetSpec nests Port and Inner, and Widget
 * joins spec and status through KindBase.
 */
#pragma once

// A kind that exists only for the tests of this module: each member shows one
// kind of field the description supports. Adding it took this one declaration
// (and one list alias).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/field.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"
#include "platform/kube/quantity.h"
#include "platform/kube/raw.h"
#include "platform/kube/time.h"

namespace velmora::kube::v1test {

struct Port {
  std::string name;
  std::int32_t port = 0;
  std::string protocol;
  template <class V>
  static void fields(V& v) {
    v("name", &Port::name);
    v("port", &Port::port);
    v("protocol", &Port::protocol, kOmitEmpty, "TCP");
  }
};

struct Inner {
  std::string inner_a;
  template <class V>
  static void fields(V& v) {
    v("innerA", &Inner::inner_a, kOmitEmpty);
  }
};

struct WidgetSpec {
  std::string size;
  std::optional<std::string> color;
  // The optional keeps unset apart from an explicit false. The plain replicas below has no such
  // third state: 0 stands for both.
  std::optional<bool> enabled;
  std::int32_t replicas = 0;
  List<std::string> tags;
  List<Port> ports;
  Map<std::string> selector;
  std::optional<RawExtension> input;
  Quantity memory;
  std::optional<Time> since;
  std::string mode;
  Inner inner;
  std::vector<std::string> notes;  // in memory only

  template <class V>
  static void fields(V& v) {
    v("size", &WidgetSpec::size);
    v("color", &WidgetSpec::color, kOmitEmpty);
    v("enabled", &WidgetSpec::enabled, kOmitEmpty);
    v("replicas", &WidgetSpec::replicas, kOmitEmpty);
    v("tags", &WidgetSpec::tags, kOmitEmpty);
    // Not marked kOmitEmpty, unlike tags and selector around it.
    v("ports", &WidgetSpec::ports);
    v("selector", &WidgetSpec::selector, kOmitEmpty);
    v("input", &WidgetSpec::input, kOmitEmpty);
    v("memory", &WidgetSpec::memory);
    v("since", &WidgetSpec::since, kOmitEmpty);
    v("mode", &WidgetSpec::mode, kOmitEmpty, "Pipeline");
    // No name is passed here: the only JSON name for this part is the innerA that Inner::fields()
    // gives.
    v.embed(&WidgetSpec::inner);
    v.memory_only(&WidgetSpec::notes);
  }
};

struct WidgetStatus {
  std::string phase;
  List<std::string> conditions;
  template <class V>
  static void fields(V& v) {
    v("phase", &WidgetStatus::phase, kOmitEmpty);
    v("conditions", &WidgetStatus::conditions, kOmitEmpty);
  }
};

// Widget passes itself to its base, which lets the base's templates reach kKind without virtual
// calls.
struct Widget : KindBase<Widget, WidgetSpec, WidgetStatus> {
  static constexpr std::string_view kKind = "Widget";
};
using WidgetList = ObjectList<Widget>;

}  // namespace velmora::kube::v1test
