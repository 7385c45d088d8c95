/*
 * Exercises the type registry with one record type and its list type: registration, lookup by kind
 * and by type, creation, decoding, reencoding and the errors of each. The tests build their own
 * registry through widget_scheme(), so registrations made in one are not seen by another. Error
 * texts are compared whole, so a change of wording in the registry or the JSON decoder shows up
 * here. The reencoding test has no expected outputs of its own and takes decode() followed by
 * to_json() as the reference.
 */
#include "platform/kube/scheme.h"

#include <gtest/gtest.h>

#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kube/widget_for_test.h"

namespace velmora::kube {
namespace {

using v1test::Port;
using v1test::Widget;
using v1test::WidgetList;

const GroupVersion kGV{"example.org", "v1"};
// Has to keep the group and version of kGV: widget_scheme() registers under kGV, while the tests
// look the kind up by this triple.
const GroupVersionKind kWidget{"example.org", "v1", "Widget"};

Scheme widget_scheme() {
  Scheme s;
  // The inner parentheses keep the comma between the template arguments from splitting the macro's
  // argument. EXPECT is used because ASSERT returns without a value, which a function returning a
  // Scheme can't do.
  EXPECT_TRUE((s.add_known_types<Widget, WidgetList>(kGV).has_value()));
  return s;
}

TEST(Scheme, RegistersKindsWithTheirListKinds) {
  const Scheme s = widget_scheme();
  // The comparison depends on order: Widget comes first because it is passed first to
  // add_known_types().
  EXPECT_EQ(s.known_kinds(kGV), (std::vector<std::string>{"Widget", "WidgetList"}));
  EXPECT_TRUE(s.recognizes(kWidget));
  EXPECT_TRUE(s.recognizes({"example.org", "v1", "WidgetList"}));
  // The lookup takes the whole triple, so a known group and kind under another version are still
  // unknown.
  EXPECT_FALSE(s.recognizes({"example.org", "v2", "Widget"}));
  EXPECT_TRUE(s.known_kinds({"example.org", "v2"}).empty());

  auto kinds = s.object_kinds<Widget>();
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(*kinds, std::vector<GroupVersionKind>{kWidget});
  auto list_kinds = s.object_kinds<WidgetList>();
  ASSERT_TRUE(list_kinds.has_value());
  EXPECT_EQ((*list_kinds)[0].kind, "WidgetList");
}

TEST(Scheme, CreatesTypedRecords) {
  const Scheme s = widget_scheme();
  auto o = s.new_object(kWidget);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ((*o)->group_version_kind(), kWidget);
  // The group and version given apart to new_object() come back joined by a slash, as documents
  // write them.
  EXPECT_EQ((*o)->type_meta().api_version, "example.org/v1");
  // Points into the record that `o` owns, so it is usable only while `o` holds that record.
  Widget* w = object_as<Widget>(**o);
  ASSERT_NE(w, nullptr);
  // Asking for the wrong record type gives null, so the cast also serves as a type check.
  EXPECT_EQ(object_as<WidgetList>(**o), nullptr);
  // A single record carries object metadata and no list metadata; the list record below is the
  // reverse.
  EXPECT_NE((*o)->object_meta(), nullptr);
  EXPECT_EQ((*o)->list_meta(), nullptr);

  auto list = s.new_object({"example.org", "v1", "WidgetList"});
  ASSERT_TRUE(list.has_value());
  EXPECT_NE(object_as<WidgetList>(**list), nullptr);
  EXPECT_EQ((*list)->object_meta(), nullptr);
  EXPECT_NE((*list)->list_meta(), nullptr);

  // A copied object shares nothing with its source.
  w->metadata.labels["a"] = "1";
  // The copy is taken while the label is "1". Writing "2" into the copy must leave the "1" seen
  // through `w`, which would fail if the two shared their label map.
  std::unique_ptr<Object> copy = (*o)->deep_copy_object();
  object_as<Widget>(*copy)->metadata.labels["a"] = "2";
  EXPECT_EQ(*w->metadata.labels.find("a"), "1");
}

TEST(Scheme, DecodesDocumentsByKind) {
  const Scheme s = widget_scheme();
  auto o = s.decode_yaml("apiVersion: example.org/v1\nkind: Widget\nmetadata:\n  name: w\n"
                         "spec:\n  size: big\n");
  ASSERT_TRUE(o.has_value()) << o.error().text();
  const Widget* w = object_as<Widget>(**o);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->metadata.name, "w");
  EXPECT_EQ(w->spec.size, "big");
  EXPECT_EQ((*o)->to_json().find("kind")->as_string(), "Widget");

  auto list = s.decode_json(R"({"apiVersion":"example.org/v1","kind":"WidgetList","items":[{}]})");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  // The item is an empty object without apiVersion or kind, yet it counts, because the list's
  // record type already fixes the type of its items.
  EXPECT_EQ(object_as<WidgetList>(**list)->items.size(), 1u);
}

TEST(Scheme, TellsUnregisteredKindsFromOtherErrors) {
  const Scheme s = widget_scheme();
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view want;
    bool not_registered;
  };
  // The first two cases name a kind or version outside the registry; the others fail on the
  // document itself, by a missing name or a number where a text belongs.
  const Case cases[] = {
      {"unknown kind", R"({"apiVersion":"example.org/v1","kind":"Gadget"})",
       "no kind \"Gadget\" is registered for version \"example.org/v1\"", true},
      {"unknown version", R"({"apiVersion":"example.org/v9","kind":"Widget"})",
       "no kind \"Widget\" is registered for version \"example.org/v9\"", true},
      {"no kind", R"({"apiVersion":"example.org/v1"})",
       R"(Object 'Kind' is missing in '{"apiVersion":"example.org/v1"}')", false},
      {"no apiVersion", R"({"kind":"Widget"})",
       R"(Object 'apiVersion' is missing in '{"kind":"Widget"}')", false},
      {"wrong type", R"({"apiVersion":"example.org/v1","kind":"Widget","spec":{"size":1}})",
       "json: cannot unmarshal number into Go struct field WidgetSpec.spec.size of type string",
       false},
      {"kind of the wrong type", R"({"apiVersion":"example.org/v1","kind":1})",
       "json: cannot unmarshal number into Go struct field TypeMeta.kind of type string", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = s.decode_json(c.json);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().text(), c.want);
    EXPECT_EQ(is_not_registered(o.error()), c.not_registered);
    // One flag settles both checks: an unregistered kind must carry kNotFound, and every other
    // case here kInvalidArgument.
    EXPECT_EQ(o.error().code(), c.not_registered ? Code::kNotFound : Code::kInvalidArgument);
  }
  // widget_scheme() never adds Port, so the lookup by type fails. No kind was asked for, so the
  // text names the record type instead.
  auto kinds = s.object_kinds<Port>();
  ASSERT_FALSE(kinds.has_value());
  EXPECT_TRUE(is_not_registered(kinds.error()));
  EXPECT_EQ(kinds.error().text(), "no kind is registered for the type v1test.Port");
  // Still recognisable once wrapped by a caller.
  EXPECT_TRUE(is_not_registered(Error::wrap(kinds.error(), "cannot load")));
}

// The kind and version a document names are quoted cut to their first bytes and how long
// they were.
TEST(Scheme, NamesALongUnregisteredKindCut) {
  const Scheme s = widget_scheme();
  // 1 << 20 is 1048576 bytes, the length the error text below must report for the kind.
  const std::string huge(1 << 20, 'K');
  auto o = s.decode_json(R"({"apiVersion":"example.org/)" + huge + R"(","kind":")" + huge + "\"}");
  ASSERT_FALSE(o.has_value());
  EXPECT_TRUE(is_not_registered(o.error()));
  // Each quoted name keeps 256 bytes. The version starts with "example.org/", which is 12 bytes,
  // so 256 - 12 = 244 of its K's remain, and its full length is 12 + 1048576 = 1048588.
  EXPECT_EQ(o.error().text(), "no kind \"" + std::string(256, 'K') +
                                  "\"... (1048576 bytes) is registered for version "
                                  "\"example.org/" +
                                  std::string(256 - 12, 'K') + "\"... (1048588 bytes)");
}

// Reencoding a document gives what decoding it and writing the record gives,
// or decoding's failure, and an empty record of its kind.
TEST(Scheme, ReencodesDocumentsAsDecodingAndEncodingDo) {
  const Scheme s = widget_scheme();
  const std::string_view documents[] = {
      R"({"apiVersion":"example.org/v1","kind":"Widget","spec":{"size":"big","ports":[{"port":1}]}})",
      R"({"apiVersion":"example.org/v1","kind":"WidgetList","items":[{"spec":{"size":"s"}}]})",
      // Type metadata under keys that find their field only ignoring case.
      R"({"apiVersion":"example.org/v1","kind":"Widget","KIND":"Gadget"})",
      R"({"APIVERSION":"example.org/v1","Kind":"Widget","spec":{"size":"s"}})",
      R"({"apiVersion":"example.org/v1","kind":"Widget","spec":{"Size":"s"}})",
      R"({"apiVersion":"example.org/v1","kind":"Gadget"})",
      R"({"apiVersion":"example.org/v1"})",
      R"({"apiVersion":"example.org/v1","kind":"Widget","spec":{"size":1}})",
      R"({"apiVersion":"example.org/v1","kind":1})",
      R"([])",
  };
  // The documents carry no expected outcome: decode() decides whether the failure or the success
  // branch applies, so a new document needs only its text.
  for (std::string_view doc : documents) {
    SCOPED_TRACE(doc);
    auto v = json::parse(doc);
    // Every document must be valid JSON, so that the failures compared below come from the scheme
    // and not from the parser.
    ASSERT_TRUE(v.has_value());
    auto decoded = s.decode(*v);
    // reencode() takes its document by value and may move members out of it; passing the lvalue
    // hands over a copy.
    auto got = s.reencode(*v);
    if (!decoded) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), decoded.error().text());
      EXPECT_EQ(is_not_registered(got.error()), is_not_registered(decoded.error()));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Keys are sorted on both sides because reencode() promises the same members but not their
    // order.
    EXPECT_EQ(*json::encode(got->json, {.sort_keys = true}),
              *json::encode((*decoded)->to_json(), {.sort_keys = true}));
    auto empty = s.new_object((*decoded)->group_version_kind());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(got->empty->type(), (*decoded)->type());
    // No sorting here: both records are empty ones of the same kind, so even the order of their
    // members must agree.
    EXPECT_EQ(*json::encode(got->empty->to_json()), *json::encode((*empty)->to_json()));
  }
}

// An object that holds more than its type metadata reencodes from what it
// holds, as read_json() would read over it.
TEST(Scheme, ObjectsReencodeFromWhatTheyHold) {
  const Scheme s = widget_scheme();
  auto o = s.new_object(kWidget);
  ASSERT_TRUE(o.has_value());
  object_as<Widget>(**o)->spec.size = "held";
  // The document holds type metadata only, so "held" in the result can come from nowhere but the
  // record.
  auto got = (*o)->reencode(*json::parse(R"({"apiVersion":"example.org/v1","kind":"Widget"})"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->find("spec")->find("size")->as_string(), "held");
  // Reencoding must not move the value out of the record or reset it.
  EXPECT_EQ(object_as<Widget>(**o)->spec.size, "held");
}

TEST(Scheme, RefusesAKindTakenByAnotherType) {
  Scheme s = widget_scheme();
  // Repeating a registration with the same type succeeds, unlike the next call, which offers
  // another type for the same kind.
  EXPECT_TRUE(s.add_known_types<Widget>(kGV).has_value());
  // The null factory is never called, since the kind is refused and no record is made from it.
  auto r = s.add_known_type(kWidget, typeid(WidgetList), "v1test.WidgetList", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), Code::kAlreadyExists);
  // Still the two kinds from widget_scheme(): neither the repeat nor the refusal added an entry.
  EXPECT_EQ(s.known_kinds(kGV).size(), 2u);
}

}  // namespace
}  // namespace velmora::kube
