/*
 * Checks the shape that KindBase and ObjectBase give a kind: the JSON keys and their order, the
 * accessors and deep copy seen through a shared interface, and registration together with the list
 * kinds. The small kinds defined here vary the shape through free-form values, a missing status,
 * fields of their own or an interface, while Widget comes from the shared test header. JSON is
 * compared as exact text, so reordering a field list breaks these tests.
 */
#include "platform/kube/kind.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/kube/codec.h"
#include "platform/kube/scheme.h"
#include "platform/kube/widget_for_test.h"

namespace velmora::kube::v1test {
namespace {

// A kind whose spec and status are free-form values: a null one is left out.
struct Loose : KindBase<Loose, json::Value, json::Value> {
  static constexpr std::string_view kKind = "Loose";
};

struct Marker {
  std::string name;
  template <class V>
  static void fields(V& v) {
    v("name", &Marker::name, kOmitEmpty);
  }
};

// A kind without a status.
struct Tag : KindBase<Tag, Marker> {
  static constexpr std::string_view kKind = "Tag";
};

// A kind whose own fields follow the metadata.
struct Preferences : ObjectBase<Preferences> {
  static constexpr std::string_view kKind = "Preferences";
  Map<json::Value> data;
  bool locked = false;
  template <class V>
  static void fields(V& v) {
    object_fields(v);
    v("data", &Preferences::data, kOmitEmpty);
    // No kOmitEmpty here, so a false value is still written, as "locked":false.
    v("locked", &Preferences::locked);
  }
};

TEST(Kind, FieldsFollowTheShape) {
  struct Case {
    std::string_view name;
    std::string json;
    std::string want;
  };
  // Only the type and the name are set, so the expected text shows what the zero values write: an
  // empty size, null ports, memory "0" and an empty status object, since kOmitEmpty does not drop
  // records.
  Widget w;
  w.type_meta.set_group_version_kind({"example.org", "v1", "Widget"});
  w.metadata.name = "w";
  Loose loose;
  loose.status = json::Object{{"phase", "Ready"}};
  Tag tag;
  tag.spec.name = "t";
  Preferences settings;
  settings.data["a"] = 1;
  const Case cases[] = {
      {"spec and status", *encode_json(w),
       R"({"kind":"Widget","apiVersion":"example.org/v1","metadata":{"name":"w",)"
       R"("creationTimestamp":null},"spec":{"size":"","ports":null,"memory":"0"},"status":{}})"},
      {"null spec left out", *encode_json(loose),
       R"({"metadata":{"creationTimestamp":null},"status":{"phase":"Ready"}})"},
      {"no status", *encode_json(tag),
       R"({"metadata":{"creationTimestamp":null},"spec":{"name":"t"}})"},
      {"fields of its own", *encode_json(settings),
       R"({"metadata":{"creationTimestamp":null},"data":{"a":1},"locked":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json, c.want);
  }

  // Decoding accepts the unknown key "status", and encoding again loses it. The kind is written
  // before apiVersion whatever the input order, because TypeMeta lists its fields that way.
  auto back = decode_json<Preferences>(
      R"({"apiVersion":"example.org/v1","kind":"Preferences","metadata":{"name":"s"},)"
      R"("data":{"b":[true]},"locked":true,"status":{"ignored":1}})");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->type_meta.kind, "Preferences");
  EXPECT_EQ(back->metadata.name, "s");
  EXPECT_TRUE(back->locked);
  EXPECT_EQ(*encode_json(*back),
            R"({"kind":"Preferences","apiVersion":"example.org/v1","metadata":{"name":"s",)"
            R"("creationTimestamp":null},"data":{"b":[true]},"locked":true})");
  // The error names the record that declares the field, ObjectMeta, and then the JSON path from
  // the top of the document, metadata.name.
  auto wrong = decode_json<Tag>(R"({"metadata":{"name":3}})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "json: cannot unmarshal number into Go struct field ObjectMeta.metadata.name of type "
            "string");
}

// The view a family of kinds shares; the shape implements its accessors.
class Named {
 public:
  virtual ~Named() = default;
  virtual std::unique_ptr<Object> deep_copy_object() const = 0;
  virtual TypeMeta& get_object_kind() = 0;
  virtual ObjectMeta& get_object_meta() = 0;
  // The one virtual that the shape does not implement; a kind taking this view stays abstract
  // until it defines it.
  virtual std::string label() const = 0;
};

// NoStatus has to be spelled out, because the interface is the template parameter that follows the
// status.
struct Gizmo final : KindBase<Gizmo, Marker, NoStatus, Named> {
  static constexpr std::string_view kKind = "Gizmo";
  std::string label() const override { return metadata.name + "/" + spec.name; }
};

TEST(Kind, AccessorsAndDeepCopyServeTheView) {
  Gizmo g;
  Named& view = g;
  view.get_object_meta().name = "g";
  view.get_object_kind().kind = "Gizmo";
  g.spec.name = "one";
  EXPECT_EQ(g.metadata.name, "g");
  EXPECT_EQ(g.type_meta.kind, "Gizmo");
  EXPECT_EQ(view.label(), "g/one");

  std::unique_ptr<Object> copy = view.deep_copy_object();
  // Points into the copy, so the edits below would show up in g if the two shared any state.
  Gizmo* inner = object_as<Gizmo>(*copy);
  ASSERT_NE(inner, nullptr);
  inner->metadata.name = "changed";
  inner->spec.name = "two";
  EXPECT_EQ(g.metadata.name, "g");
  EXPECT_EQ(g.spec.name, "one");
  EXPECT_EQ(*copy->to_json().as_object().find("kind"), json::Value("Gizmo"));
  // The type-erased object hands out the metadata inside the record it holds, not another copy.
  EXPECT_EQ(copy->object_meta(), &inner->metadata);

  // A kind without a view answers the same accessors.
  const Widget w;
  EXPECT_EQ(&w.get_object_meta(), &w.metadata);
  EXPECT_EQ(&w.get_object_kind(), &w.type_meta);
  EXPECT_NE(object_as<Widget>(*w.deep_copy_object()), nullptr);
}

TEST(Kind, RegisteredEachWithItsList) {
  const GroupVersion gv{"example.org", "v1"};
  Scheme s;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  ASSERT_TRUE((s.add_kinds_with_lists<Widget, Tag>(gv).has_value()));
  EXPECT_EQ(s.known_kinds(gv), (std::vector<std::string>{"Widget", "WidgetList", "Tag", "TagList"}));

  // A kind taken by another type stops the registration there.
  Scheme taken;
  ASSERT_TRUE((taken.add_known_types<Preferences>(gv).has_value()));
  // Takes the name "Tag" in this group version for the Widget type, so registering the real Tag
  // there must conflict.
  ASSERT_TRUE(taken.add_known_type({gv.group, gv.version, "Tag"}, typeid(Widget), "v1test.Widget",
                                   nullptr));
  // Gizmo and GizmoList are added before Tag fails, and they stay: nothing is rolled back, and
  // Loose is not reached.
  auto r = taken.add_kinds_with_lists<Gizmo, Tag, Loose>(gv);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kAlreadyExists);
  EXPECT_EQ(taken.known_kinds(gv),
            (std::vector<std::string>{"Preferences", "Tag", "Gizmo", "GizmoList"}));
}

}  // namespace
}  // namespace velmora::kube::v1test
