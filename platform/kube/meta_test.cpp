/*
 * Checks the parsing and texts of groups, versions and kinds, the JSON form of object metadata,
 * and RFC 3339 times. The two parsing tests run tables whose ok flag decides whether the value or
 * the error text is compared. The metadata test sends one document through decoding and encoding
 * and expects the same text back, so it depends on the field order and the omit-empty rules.
 */
#include "platform/kube/meta.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

#include "platform/kube/codec.h"

namespace velmora::kube {
namespace {

TEST(GroupVersion, ParsesApiVersions) {
  struct Case {
    std::string_view api_version;
    GroupVersion want;
    bool ok = true;
  };
  const Case cases[] = {
      {"", {}},
      {"/", {}},
      {"v1", {"", "v1"}},
      {"apps/v1", {"apps", "v1"}},
      {"example.org/", {"example.org", ""}},
      {"a/b/c", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api_version);
    auto gv = parse_group_version(c.api_version);
    ASSERT_EQ(gv.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*gv, c.want);
    } else {
      // The text is fixed because a/b/c is the only failing case in the table; another one would
      // need its own expected message.
      EXPECT_EQ(gv.error().text(), "unexpected GroupVersion string: a/b/c");
    }
    // Runs for the failing case too, where want is empty: a/b/c gives an empty group and version
    // but keeps the kind K.
    const GroupVersionKind gvk = from_api_version_and_kind(c.api_version, "K");
    EXPECT_EQ(gvk, (GroupVersionKind{c.want.group, c.want.version, "K"}));
  }
}

TEST(GroupVersionKind, Texts) {
  const GroupVersionKind gvk{"apiextensions.example.org", "v1", "Composition"};
  EXPECT_EQ(gvk.api_version(), "apiextensions.example.org/v1");
  EXPECT_EQ(gvk.group_kind().to_string(), "Composition.apiextensions.example.org");
  EXPECT_EQ(kind_api_version(gvk), "Composition.apiextensions.example.org/v1");
  EXPECT_EQ(gvk.to_string(), "apiextensions.example.org/v1, Kind=Composition");
  EXPECT_EQ((GroupKind{"", "Pod"}).to_string(), "Pod");
  EXPECT_EQ(kind_api_version({"", "v1", "Pod"}), "Pod.v1");
  EXPECT_EQ((GroupVersion{"", "v1"}).to_string(), "v1");
}

TEST(TypeMeta, SetGroupVersionKind) {
  TypeMeta t;
  t.set_group_version_kind({"example.org", "v1", "Widget"});
  EXPECT_EQ(t.api_version, "example.org/v1");
  EXPECT_EQ(t.kind, "Widget");
  t.set_group_version_kind({"", "v1", "Secret"});
  EXPECT_EQ(t.api_version, "v1");
  EXPECT_EQ(t.group_version_kind(), (GroupVersionKind{"", "v1", "Secret"}));
  // With an empty group the apiVersion is the version alone, here empty too, so no stray slash is
  // left behind.
  t.set_group_version_kind({});
  EXPECT_EQ(t.api_version, "");
  EXPECT_EQ(t.kind, "");
}

TEST(ObjectMeta, JsonForm) {
  // creationTimestamp is a plain Time, not an optional, and is written as null despite kOmitEmpty;
  // the unset deletionTimestamp disappears.
  EXPECT_EQ(*encode_json(ObjectMeta{}), R"({"creationTimestamp":null})");
  // Keys stand in field-list order, as the text must come back unchanged. The grace period of 0
  // and the false controller survive kOmitEmpty because their optionals hold a value; only an
  // absent one is left out, as blockOwnerDeletion is here.
  const std::string_view full =
      R"({"name":"n","generateName":"g-","namespace":"ns","selfLink":"/s","uid":"u",)"
      R"("resourceVersion":"7","generation":2,"creationTimestamp":"2024-01-01T00:00:00Z",)"
      R"("deletionTimestamp":"2024-01-02T00:00:00Z","deletionGracePeriodSeconds":0,)"
      R"("labels":{"a":"1"},"annotations":{"b":"2"},"ownerReferences":[{"apiVersion":"v1",)"
      R"("kind":"K","name":"o","uid":"ou","controller":false}],"finalizers":["f"],)"
      R"("managedFields":[{"manager":"m","operation":"Apply","time":"2024-01-01T00:00:00Z",)"
      R"("fieldsType":"FieldsV1","fieldsV1":{"f:metadata":{}}}]})";
  auto m = decode_json<ObjectMeta>(full);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(*encode_json(*m), full);
  EXPECT_EQ(m->deletion_grace_period_seconds, 0);
  EXPECT_EQ(m->owner_references[0].controller, false);
  EXPECT_FALSE(m->owner_references[0].block_owner_deletion.has_value());
}

TEST(Time, ParsesRfc3339) {
  using namespace std::chrono;
  const auto base = sys_days(year{2024} / 1 / 1);
  struct Case {
    std::string_view text;
    std::optional<Microseconds> want;  // nullopt: unset; see `ok`
    bool ok = true;
  };
  // Offsets are folded into UTC: 02:30 at +02:30 and 23:00 the day before at -01:00 are both
  // midnight. The first instant of year 1 parses successfully but leaves the time unset. A day the
  // month lacks, hour 24, a space instead of T, a missing zone, trailing text and empty input all
  // fail.
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", Microseconds(base)},
      {"2024-01-01T02:30:00+02:30", Microseconds(base)},
      {"2023-12-31T23:00:00-01:00", Microseconds(base)},
      {"2024-01-01T00:00:00.25Z", Microseconds(base) + milliseconds(250)},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt, false},
      {"2024-01-01T24:00:00Z", std::nullopt, false},
      {"2024-01-01 00:00:00Z", std::nullopt, false},
      {"2024-01-01T00:00:00", std::nullopt, false},
      {"2024-01-01T00:00:00Zjunk", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(t->instant, c.want);
    } else {
      // Only the start of the message is compared, which leaves the reason after the last colon
      // unchecked.
      EXPECT_TRUE(t.error().text().starts_with("parsing time \"" + std::string(c.text) +
                                               "\" as \"2006-01-02T15:04:05Z07:00\": "))
          << t.error().text();
    }
  }
  // Output is in UTC and whole seconds: 02:30:00.9 at +02:30 becomes 00:00:00, the fraction being
  // cut rather than rounded up.
  EXPECT_EQ(parse_rfc3339("2024-01-01T02:30:00.9+02:30")->to_json(),
            json::Value("2024-01-01T00:00:00Z"));
  EXPECT_EQ(Time().to_json(), json::Value());
}

}  // namespace
}  // namespace velmora::kube
