/*
 * Exercises conversion between two versions of one kind through type-erased objects, and the JSON
 * handling of a Deployment spec. The conversion test registers both versions in a Scheme, decodes
 * a v1 object, finds its Convertible side and passes it the Hub side of other objects, first of a
 * wrong kind, then of the right one. It then edits the hub and converts back, so its later steps
 * depend on the state left by earlier ones. The remaining tests cover a type with no part in
 * conversion, and a spec that must survive decoding and encoding unchanged.
 */
#include "platform/kube/convertible.h"

#include <gtest/gtest.h>

#include "platform/kube/api_types.h"
#include "platform/kube/object.h"
#include "platform/kube/scheme.h"
#include "platform/kube/widget_for_test.h"

namespace velmora::kube {
namespace {

// Two versions of one kind: v2 is the hub, v1 converts through it.
struct GadgetSpec {
  std::string size;
  template <class V>
  static void fields(V& v) {
    v("size", &GadgetSpec::size);
  }
};

namespace v2 {
struct Gadget : Hub {
  static constexpr std::string_view kKind = "Gadget";
  TypeMeta type_meta;
  ObjectMeta metadata;
  GadgetSpec spec;
  template <class V>
  static void fields(V& v) {
    v.embed(&Gadget::type_meta);
    v("metadata", &Gadget::metadata, kOmitEmpty);
    v("spec", &Gadget::spec);
  }
};
}  // namespace v2

namespace v1 {
struct Gadget : Convertible {
  static constexpr std::string_view kKind = "Gadget";
  TypeMeta type_meta;
  ObjectMeta metadata;
  GadgetSpec spec;
  template <class V>
  static void fields(V& v) {
    v.embed(&Gadget::type_meta);
    v("metadata", &Gadget::metadata, kOmitEmpty);
    v("spec", &Gadget::spec);
  }
  Result<void> convert_to(Hub& hub) const override {
    // Any Hub can arrive here, so the cast decides whether it is the right kind. It comes before
    // the first assignment, which is what leaves a refused hub untouched.
    auto* h = dynamic_cast<v2::Gadget*>(&hub);
    if (!h) return fail(Code::kInvalidArgument, "must convert to *v2.Gadget");
    h->type_meta = type_meta;
    h->metadata = metadata;
    h->spec = spec;
    return {};
  }
  Result<void> convert_from(const Hub& hub) override {
    auto* h = dynamic_cast<const v2::Gadget*>(&hub);
    if (!h) return fail(Code::kInvalidArgument, "must convert from *v2.Gadget");
    type_meta = h->type_meta;
    metadata = h->metadata;
    spec = h->spec;
    return {};
  }
};
}  // namespace v1

// A hub that is not v2::Gadget: it satisfies the Hub& parameter but fails the cast inside
// convert_to.
struct Other : Hub {
  static constexpr std::string_view kKind = "Other";
  TypeMeta type_meta;
  ObjectMeta metadata;
  template <class V>
  static void fields(V& v) {
    v.embed(&Other::type_meta);
    v("metadata", &Other::metadata, kOmitEmpty);
  }
};

TEST(Convertible, ObjectsFindTheirPartInConversion) {
  Scheme s;
  ASSERT_TRUE(s.add_known_types<v1::Gadget>({"example.org", "v1"}).has_value());
  // The extra parentheses keep the macro from splitting its argument at the comma between the
  // template arguments.
  ASSERT_TRUE((s.add_known_types<v2::Gadget, Other>({"example.org", "v2"}).has_value()));
  auto old = s.decode_yaml(
      "apiVersion: example.org/v1\nkind: Gadget\nmetadata:\n  name: g\n"
      "spec:\n  size: big\n");
  ASSERT_TRUE(old.has_value()) << old.error().text();
  EXPECT_EQ((*old)->as_hub(), nullptr);
  Convertible* c = (*old)->as_convertible();
  ASSERT_NE(c, nullptr);

  // A hub of another kind is refused and left as it was.
  auto other = s.new_object({"example.org", "v2", "Other"});
  ASSERT_TRUE(other.has_value());
  ASSERT_NE((*other)->as_hub(), nullptr);
  auto refused = c->convert_to(*(*other)->as_hub());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "must convert to *v2.Gadget");
  // Had convert_to copied type_meta before checking the kind, this would read "Gadget".
  EXPECT_EQ((*other)->type_meta().kind, "Other");

  auto hub = s.new_object({"example.org", "v2", "Gadget"});
  ASSERT_TRUE(hub.has_value());
  EXPECT_EQ((*hub)->as_convertible(), nullptr);
  ASSERT_TRUE(c->convert_to(*(*hub)->as_hub()).has_value());
  const v2::Gadget* g = object_as<v2::Gadget>(**hub);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->metadata.name, "g");
  EXPECT_EQ(g->spec.size, "big");
  // The whole content is replaced, type metadata included.
  EXPECT_EQ(g->type_meta.api_version, "example.org/v1");

  // Changing only the hub gives the way back something to show: "big" becomes "small" in the
  // decoded object itself, since c refers to that object and not to a copy.
  object_as<v2::Gadget>(**hub)->spec.size = "small";
  ASSERT_TRUE(c->convert_from(*(*hub)->as_hub()).has_value());
  EXPECT_EQ(object_as<v1::Gadget>(**old)->spec.size, "small");
}

TEST(Convertible, KindsOutsideTheContractHaveNoPart) {
  TypedObject<v1test::Widget> w;
  EXPECT_EQ(w.as_hub(), nullptr);
  EXPECT_EQ(w.as_convertible(), nullptr);
}

// The Deployment spec is carried as its value; anything but an object fails
// as Go's decoder fails.
struct Holder {
  std::optional<DeploymentSpec> spec;
  template <class V>
  static void fields(V& v) {
    v("spec", &Holder::spec, kOmitEmpty);
  }
};

TEST(DeploymentSpec, KeepsItsValueAndRefusesNonObjects) {
  // The result is compared byte for byte, so this text must be compact and keep its keys in the
  // order the encoder writes them.
  const std::string text = R"({"spec":{"replicas":2,"selector":{"matchLabels":{"a":"b"}}}})";
  auto h = decode_json<Holder>(text);
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ(*encode_json(*h), text);
  // A null spec decodes without error to an absent optional, unlike the array below.
  EXPECT_FALSE(decode_json<Holder>(R"({"spec":null})")->spec.has_value());
  auto bad = decode_json<Holder>(R"({"spec":[1]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "json: cannot unmarshal array into Go struct field Holder.spec of type "
            "v1.DeploymentSpec");
}

}  // namespace
}  // namespace velmora::kube
