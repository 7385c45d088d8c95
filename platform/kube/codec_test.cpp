/*
 * Checks the typed-record codec against fixed texts and against itself. Documents are parsed,
 * decoded into test records, and written back as JSON and YAML, or made to fail with an exact
 * message. Later tests take the record itself and check copying, equality, defaults, decoding over
 * existing contents and the two omit flags. The last one runs reencode() beside decode() followed
 * by encode() and demands the same result or the same error. The table of round trips is shared:
 * the first test walks it whole, sample() takes one entry by index, and the reencoding test walks
 * it again.
 */
#include "platform/kube/codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "platform/kube/widget_for_test.h"

namespace velmora::kube {
namespace {

using v1test::Port;
using v1test::Widget;
using v1test::WidgetList;

// What the YAML reference program writes for `yaml` read as a document, or
// nullopt when the build has no reference program.
std::optional<std::string> yamlref(const std::string& yaml) {
  // The macro has to expand to a string literal. An empty one means there is nothing to run, and
  // callers skip the comparison on nullopt.
  const std::string program = VELMORA_GOREF_YAMLREF;
  if (program.empty()) return std::nullopt;
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/kube_yamlref_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // closed before the command below opens the file by name.
  std::ofstream(path) << yaml;
  // The shell started by popen does the input redirection, which leaves the pipe free to carry the
  // program's output back.
  const std::string command = program + " -in yaml -out yaml < " + path;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while (pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose waits for the program and gives its exit status. The -1 puts a pipe that could not be
  // opened on the same path as a program that failed.
  const int status = pipe ? pclose(pipe) : -1;
  std::remove(path);
  close(fd);
  // A failed run comes back as a text and not as nullopt: nullopt would skip the comparison, while
  // this text differs from any expected YAML and so fails the test.
  if (status != 0) return "reference program failed";
  return out;
}

// Drops the value and keeps the outcome, so that results for different record types fit one
// variable type. The error is copied because the result is const.
template <class T>
Result<void> failure_of(const Result<T>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

// The views point at string literals, so an entry owns nothing and can be copied freely.
struct RoundTrip {
  std::string_view name;
  std::string_view yaml_in;
  std::string_view json_out;  // declared field order
  // Written with sorted keys, unlike json_out. It is also the input of the reference program, so
  // it must be text which that program writes back unchanged.
  std::string_view yaml_out;
};

// Documents read as a Widget and written again: unknown keys are dropped, keys
// that differ only in case find their field, empty optional fields go away
// while present optional values stay, and fields that are not optional are
// always written.
const RoundTrip kRoundTrips[] = {
    {"bare kind", "apiVersion: example.org/v1\nkind: Widget\n",
     R"({"kind":"Widget","apiVersion":"example.org/v1","metadata":{"creationTimestamp":null},)"
     R"("spec":{"size":"","ports":null,"memory":"0"},"status":{}})",
     "apiVersion: example.org/v1\n"
     "kind: Widget\n"
     "metadata:\n"
     "  creationTimestamp: null\n"
     "spec:\n"
     "  memory: \"0\"\n"
     "  ports: null\n"
     "  size: \"\"\n"
     "status: {}\n"},
    {"every field",
     "apiVersion: example.org/v1\n"
     "kind: Widget\n"
     "metadata:\n"
     "  name: w\n"
     "  namespace: ns\n"
     "  labels: {b: \"2\", a: \"1\"}\n"
     "  unknownMeta: x\n"
     "  creationTimestamp: \"2024-01-01T10:00:00+02:00\"\n"
     "spec:\n"
     "  size: large\n"
     "  Color: red\n"
     "  enabled: false\n"
     "  replicas: 0\n"
     "  tags: []\n"
     "  ports:\n"
     "  - name: http\n"
     "    port: 80\n"
     "    extra: true\n"
     "  selector: {}\n"
     "  input: {kind: In, apiVersion: x/v1, z: 1, a: [1, 2]}\n"
     "  memory: 1024Mi\n"
     "  since: \"2024-01-01T00:00:00Z\"\n"
     "  innerA: deep\n"
     "  bogus: 1\n"
     "status:\n"
     "  phase: Ready\n"
     "  conditions: [a]\n",
     R"({"kind":"Widget","apiVersion":"example.org/v1","metadata":{"name":"w","namespace":"ns",)"
     R"("creationTimestamp":"2024-01-01T08:00:00Z","labels":{"a":"1","b":"2"}},"spec":{"size":"large",)"
     R"("color":"red","enabled":false,"ports":[{"name":"http","port":80}],)"
     R"("input":{"a":[1,2],"apiVersion":"x/v1","kind":"In","z":1},"memory":"1Gi",)"
     R"("since":"2024-01-01T00:00:00Z","innerA":"deep"},"status":{"phase":"Ready","conditions":["a"]}})",
     "apiVersion: example.org/v1\n"
     "kind: Widget\n"
     "metadata:\n"
     "  creationTimestamp: \"2024-01-01T08:00:00Z\"\n"
     "  labels:\n"
     "    a: \"1\"\n"
     "    b: \"2\"\n"
     "  name: w\n"
     "  namespace: ns\n"
     "spec:\n"
     "  color: red\n"
     "  enabled: false\n"
     "  innerA: deep\n"
     "  input:\n"
     "    a:\n"
     "    - 1\n"
     "    - 2\n"
     "    apiVersion: x/v1\n"
     "    kind: In\n"
     "    z: 1\n"
     "  memory: 1Gi\n"
     "  ports:\n"
     "  - name: http\n"
     "    port: 80\n"
     "  since: \"2024-01-01T00:00:00Z\"\n"
     "  size: large\n"
     "status:\n"
     "  conditions:\n"
     "  - a\n"
     "  phase: Ready\n"},
    {"nulls and present empties",
     "kind: Widget\n"
     "spec:\n"
     "  color: \"\"\n"
     "  enabled: null\n"
     "  ports: []\n"
     "  tags: null\n"
     "  input: null\n"
     "  memory: null\n"
     "  size: null\n",
     R"({"kind":"Widget","metadata":{"creationTimestamp":null},"spec":{"size":"","color":"",)"
     R"("ports":[],"memory":"0"},"status":{}})",
     "kind: Widget\n"
     "metadata:\n"
     "  creationTimestamp: null\n"
     "spec:\n"
     "  color: \"\"\n"
     "  memory: \"0\"\n"
     "  ports: []\n"
     "  size: \"\"\n"
     "status: {}\n"},
    {"keys that differ in case all reach the field; the last in byte order wins",
     "kind: Widget\nspec:\n  SIZE: upper\n  size: exact\n  Size: title\n",
     R"({"kind":"Widget","metadata":{"creationTimestamp":null},"spec":{"size":"exact","ports":null,)"
     R"("memory":"0"},"status":{}})",
     "kind: Widget\n"
     "metadata:\n"
     "  creationTimestamp: null\n"
     "spec:\n"
     "  memory: \"0\"\n"
     "  ports: null\n"
     "  size: exact\n"
     "status: {}\n"},
};

// Both outputs are made from the one decoded record, so a difference between json_out and yaml_out
// can only come from the writers, not from reading twice.
TEST(Codec, RoundTripsThroughYamlAndJson) {
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    auto w = decode_yaml<Widget>(c.yaml_in);
    // ASSERT leaves the test here on failure, which the dereferences of w below depend on.
    ASSERT_TRUE(w.has_value()) << w.error().text();
    auto json = encode_json(*w);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, c.json_out);
    auto yaml = encode_yaml(*w);
    ASSERT_TRUE(yaml.has_value());
    EXPECT_EQ(*yaml, c.yaml_out);
    // The reference gets the expected output, not yaml_in, because it knows nothing of Widget: it
    // cannot drop unknown keys or add defaulted fields, but it can confirm the layout and quoting.
    if (auto want = yamlref(std::string(c.yaml_out))) {
      EXPECT_EQ(*want, c.yaml_out);
    }
    // What was written reads back to a record that writes the same bytes
    // (not always an equal record: an empty list left out reads as absent).
    auto again = decode_json<Widget>(*json);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*encode_json(*again), *json);
  }
}

// The path in a message is made of field keys only. In the ports case the second element fails,
// yet the path is spec.ports.port with no index, and the struct named is the innermost, Port.
// Likewise a bad label value names metadata.labels without the label's key.
TEST(Codec, WrongTypesNameTheFieldPath) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  // A value of the right kind that does not fit is quoted: 3000000000 is above the int32 maximum
  // 2147483647, and 1.5 is no integer, so both numbers appear in the text, whereas a wrong kind
  // gives just the kind's name. The top-level array fails before any field is entered and so has
  // no path. The time and quantity texts that are strings but malformed fail with the value type's
  // own message, again without a path.
  const Case cases[] = {
      {R"([])", "json: cannot unmarshal array into Go value of type v1test.Widget"},
      {R"({"spec":"x"})",
       "json: cannot unmarshal string into Go struct field Widget.spec of type v1test.WidgetSpec"},
      {R"({"spec":{"size":5}})",
       "json: cannot unmarshal number into Go struct field WidgetSpec.spec.size of type string"},
      {R"({"spec":{"ports":[{"name":"a"},{"port":"80"}]}})",
       "json: cannot unmarshal string into Go struct field Port.spec.ports.port of type int32"},
      {R"({"spec":{"replicas":1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field WidgetSpec.spec.replicas of type "
       "int32"},
      {R"({"spec":{"replicas":3000000000}})",
       "json: cannot unmarshal number 3000000000 into Go struct field WidgetSpec.spec.replicas of "
       "type int32"},
      {R"({"spec":{"tags":{"a":1}}})",
       "json: cannot unmarshal object into Go struct field WidgetSpec.spec.tags of type []string"},
      {R"({"spec":{"ports":{}}})",
       "json: cannot unmarshal object into Go struct field WidgetSpec.spec.ports of type "
       "[]v1test.Port"},
      {R"({"spec":{"enabled":"yes"}})",
       "json: cannot unmarshal string into Go struct field WidgetSpec.spec.enabled of type bool"},
      {R"({"spec":{"innerA":1}})",
       "json: cannot unmarshal number into Go struct field WidgetSpec.spec.innerA of type string"},
      {R"({"metadata":{"labels":{"a":1}}})",
       "json: cannot unmarshal number into Go struct field ObjectMeta.metadata.labels of type "
       "string"},
      {R"({"metadata":{"creationTimestamp":5}})",
       "json: cannot unmarshal number into Go struct field ObjectMeta.metadata.creationTimestamp "
       "of type string"},
      {R"({"metadata":{"creationTimestamp":"yesterday"}})",
       "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time"},
      {R"({"spec":{"memory":"lots"}})",
       "quantities must match the regular expression "
       "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
      {R"({"items":[{"kind":7}]})",
       "json: cannot unmarshal number into Go struct field Widget.items.kind of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The list kind shares the field rules of its items.
    const Result<void> got = c.json.find("items") != std::string_view::npos
                                 ? failure_of(decode_json<WidgetList>(c.json))
                                 : failure_of(decode_json<Widget>(c.json));
    // error() may be read only from a failed result, so a case that decodes must stop the test
    // here.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
  }
}

// A message quotes a document's key or text cut to its first bytes and how long it was.
TEST(Codec, MessagesQuoteLongInputCut) {
  // 1 << 20 is 1048576, the length the message must report, while just the first 256 bytes are
  // quoted. Change the two numbers in the expected text together with this one.
  const std::string huge(1 << 20, 'k');
  const std::string cut = "\"" + std::string(256, 'k') + "\"... (1048576 bytes)";
  auto key = json::parse("{\"" + huge + "\":1}");
  ASSERT_TRUE(key.has_value());
  Widget w;
  // Strict decoding is needed to see the key in a message, since plain decoding would skip it and
  // succeed.
  const Result<void> unknown = decode_strict(*key, w);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "json: unknown field " + cut);
  // The same cut applies to a value, not just a key: here the long text is a timestamp that cannot
  // be parsed.
  const Result<void> time =
      failure_of(decode_json<Widget>(R"({"metadata":{"creationTimestamp":")" + huge + "\"}}"));
  ASSERT_FALSE(time.has_value());
  EXPECT_EQ(time.error().text(),
            "parsing time " + cut + " as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time");
}

// Strict decoding refuses what plain decoding skips, at any depth, and only that.
TEST(Codec, StrictDecodingRefusesUnknownKeys) {
  struct Case {
    std::string_view json;
    std::string_view want;  // empty: decodes
  };
  // The last two cases hold the same two faults in opposite order, and the one that comes first in
  // the document is reported. The input case passes because that member is read whole, so its
  // inner keys are not matched against fields. innerA is accepted directly under spec because an
  // embedded record's keys stand among those of the record that holds it.
  const Case cases[] = {
      {R"({"kind":"Widget","spec":{"size":"s","innerA":"x"}})", ""},
      {R"({"KIND":"Widget","Spec":{"SIZE":"s"}})", ""},
      {R"({"spec":{"input":{"anything":{"goes":1}}}})", ""},
      {R"({"kind":"Widget","colour":"red"})", R"(json: unknown field "colour")"},
      {R"({"spec":{"ports":[{"name":"a"},{"name":"b","host":"h"}]}})", R"(json: unknown field "host")"},
      {R"({"spec":{"size":5},"extra":1})",
       "json: cannot unmarshal number into Go struct field WidgetSpec.spec.size of type string"},
      {R"({"extra":1,"spec":{"size":5}})", R"(json: unknown field "extra")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.has_value());
    // Two separate records, so that strict decoding can be compared with plain decoding of the
    // same value where both succeed.
    Widget lenient, strict;
    const Result<void> got = decode_strict(*v, strict);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
      EXPECT_TRUE(decode(*v, lenient).has_value());
      EXPECT_TRUE(equal(strict, lenient));
    } else {
      // Tests the failure before error() is read below.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want);
      EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
    }
  }
}

// The prefix tells a caller which half of decode_yaml failed: the reader, before a JSON value
// exists, or the decoder, after one was made.
TEST(Codec, YamlErrorsSayWhichStepFailed) {
  const Result<void> syntax = failure_of(decode_yaml<Widget>("spec: [\n"));
  ASSERT_FALSE(syntax.has_value());
  // Only the prefix is compared, since the line number and what follows it come from the YAML
  // reader.
  EXPECT_TRUE(syntax.error().text().starts_with("error converting YAML to JSON: yaml: line "))
      << syntax.error().text();
  // This is well-formed YAML, so it passes the reader and fails when an array meets a text field.
  const Result<void> type = failure_of(decode_yaml<Widget>("spec:\n  size: [1]\n"));
  ASSERT_FALSE(type.has_value());
  EXPECT_EQ(type.error().text(),
            "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal array into Go "
            "struct field WidgetSpec.spec.size of type string");
}

// items has no omit flag, so it is written in every state: an absent list as null, a present one
// without elements as [].
TEST(Codec, ListKindWritesItemsAsNullOrEmpty) {
  WidgetList list;
  list.type_meta.kind = "WidgetList";
  EXPECT_EQ(*encode_json(list), R"({"kind":"WidgetList","metadata":{},"items":null})");
  // Makes the list present with no elements. A default-made list is absent, which is why the line
  // before expects null.
  list.items = List<Widget>::empty_list();
  EXPECT_EQ(*encode_json(list), R"({"kind":"WidgetList","metadata":{},"items":[]})");
  list.items.push_back(Widget{});
  // Holding 0 is different from holding nothing: the unset count was left out of the texts above,
  // and now it is written as 0.
  list.metadata.remaining_item_count = 0;
  EXPECT_EQ(*encode_json(list),
            R"({"kind":"WidgetList","metadata":{"remainingItemCount":0},"items":[{"metadata":)"
            R"({"creationTimestamp":null},"spec":{"size":"","ports":null,"memory":"0"},"status":{}}]})");
  // The reading direction keeps the same distinction: [] gives a present list of size 0, and null
  // below gives an absent one.
  auto back = decode_json<WidgetList>(R"({"items":[]})");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->items.has_value());
  EXPECT_EQ(back->items.size(), 0u);
  back = decode_json<WidgetList>(R"({"items":null})");
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->items.has_value());
}

// Gives the copy test a record with something in each place it changes: a label, a port, a
// condition, a raw input, a colour and a time.
Widget sample() {
  // Index 1 is the "every field" entry. Moving entries in the table would hand the tests a record
  // without these members, and changes such as ports[0] would then reach for elements that do not
  // exist.
  auto w = decode_yaml<Widget>(kRoundTrips[1].yaml_in);
  EXPECT_TRUE(w.has_value());
  // notes is a memory-only member, so no document key fills it and it has to be set by hand.
  w->spec.notes = {"kept in memory"};
  return *w;
}

// Each case changes one member of a copy. If the copy shared storage with the source, the change
// would show up in the source's text as well.
TEST(Codec, CopiesShareNothing) {
  const Widget source = sample();
  // Taken once before any change, as the text the source must still give after every case.
  const std::string before = *encode_json(source);
  struct Case {
    std::string_view name;
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    void (*change)(Widget&);
  };
  const Case cases[] = {
      {"label", [](Widget& w) { w.metadata.labels["a"] = "changed"; }},
      {"list element", [](Widget& w) { w.spec.ports[0].port = 81; }},
      {"list entry added", [](Widget& w) { w.status.conditions.push_back("b"); }},
      {"raw value", [](Widget& w) { w.spec.input->raw.as_object()["z"] = 2; }},
      {"optional value", [](Widget& w) { *w.spec.color = "blue"; }},
      {"time", [](Widget& w) { w.spec.since.reset(); }},
      {"memory-only field", [](Widget& w) { w.spec.notes.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Widget copy = source;
    EXPECT_TRUE(equal(copy, source));
    c.change(copy);
    // Also proves that equal() sees each kind of change, the memory-only one included.
    EXPECT_FALSE(equal(copy, source));
    EXPECT_EQ(*encode_json(source), before);
    // Checked apart from the JSON text, because encoding leaves memory-only members out and so
    // could not show a change here.
    EXPECT_EQ(source.spec.notes, std::vector<std::string>{"kept in memory"});
  }
}

// The first three comparisons differ in one member each, absent on one side and present but empty
// on the other.
TEST(Codec, EqualityKeepsAbsentAndEmptyApart) {
  Widget a, b;
  EXPECT_TRUE(equal(a, b));
  b.spec.tags = List<std::string>::empty_list();
  EXPECT_FALSE(equal(a, b));
  // Puts b back to a's state, so that the next comparison tests its own difference and not the
  // earlier one too.
  b = a;
  b.metadata.labels = Map<std::string>::empty_map();
  EXPECT_FALSE(equal(a, b));
  b = a;
  b.spec.color = "";
  EXPECT_FALSE(equal(a, b));
  // Quantities compare by value, whatever their text.
  a.spec.memory = *Quantity::parse("1k");
  // b still holds the present empty colour, which would make the records differ whatever the
  // quantities are. A fresh record leaves memory as the one member in question: 1k against 1000.
  b = Widget{};
  b.spec.memory = *Quantity::parse("1000");
  EXPECT_TRUE(equal(a, b));
}

// The first port declares no protocol and gets TCP, while the second keeps UDP. This shows that
// defaults reach into list elements and that a field already filled is left as it is.
TEST(Codec, DefaultsFillOnlyEmptyFields) {
  auto w = decode_json<Widget>(
      R"({"spec":{"mode":"Manual","ports":[{"name":"a"},{"name":"b","protocol":"UDP"}]}})");
  ASSERT_TRUE(w.has_value());
  set_defaults(*w);
  EXPECT_EQ(w->spec.mode, "Manual");
  EXPECT_EQ(w->spec.ports[0].protocol, "TCP");
  EXPECT_EQ(w->spec.ports[1].protocol, "UDP");
  Widget fresh;
  // On a record that holds nothing, the mode is filled but ports stays absent: the walk visits
  // elements that exist and does not create a list.
  set_defaults(fresh);
  EXPECT_EQ(fresh.spec.mode, "Pipeline");
  EXPECT_FALSE(fresh.spec.ports.has_value());
  // Decoding applies no default.
  EXPECT_EQ(decode_json<Widget>("{}")->spec.mode, "");
}

// The three fields show the three outcomes: size is not in the document and keeps its value, color
// is null and becomes absent, and replicas is read. The spec object is read over the fields
// already there instead of replacing the record.
TEST(Codec, DecodingOverARecordKeepsWhatTheDocumentLacks) {
  Widget w;
  w.spec.size = "kept";
  w.spec.color = "kept";
  ASSERT_TRUE(decode(*json::parse(R"({"spec":{"color":null,"replicas":2}})"), w).has_value());
  EXPECT_EQ(w.spec.size, "kept");
  EXPECT_FALSE(w.spec.color.has_value());
  EXPECT_EQ(w.spec.replicas, 2);
}

// Nested in Settings to test zero records. Both fields are left out when empty, but a present note
// holding "" is not empty, since emptiness of an optional means absence.
struct Switches {
  bool on = false;
  std::optional<std::string> note;
  template <class V>
  static void fields(V& v) {
    v("on", &Switches::on, kOmitEmpty);
    v("note", &Switches::note, kOmitEmpty);
  }
};

// Has one field of each sort the zero test needs: count without a flag, so it is written even as
// 0, a record and a list.
struct Settings {
  Int count = 0;
  Switches switches;
  List<std::string> names;
  template <class V>
  static void fields(V& v) {
    v("count", &Settings::count);
    // kOmitEmpty would have no effect here, because a record does not count as empty. kOmitZero
    // looks into its fields instead.
    v("switches", &Settings::switches, kOmitZero);
    // For a list, zero means the same as empty, so an absent list and a present one without
    // elements are both left out.
    v("names", &Settings::names, kOmitZero);
  }
};

// kOmitZero leaves a record out only when every field is zero, and anything
// else as kOmitEmpty would.
TEST(Codec, ZeroRecordsAreLeftOut) {
  struct Case {
    std::string_view name;
    Settings settings;
    std::string_view json;
  };
  // The two cases with a switch or a note set show that one non-zero field is enough to have the
  // whole record written, and the record then still applies its own fields' kOmitEmpty: on is
  // missing beside the empty note.
  const Case cases[] = {
      {"all zero", {}, R"({"count":0})"},
      {"a switch on", {.switches = {.on = true}}, R"({"count":0,"switches":{"on":true}})"},
      {"an empty note is a value", {.switches = {.note = ""}},
       R"({"count":0,"switches":{"note":""}})"},
      {"an empty list is zero", {.names = List<std::string>::empty_list()}, R"({"count":0})"},
      {"a name", {.count = 2, .names = {"a"}}, R"({"count":2,"names":["a"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*encode_json(c.settings), c.json);
  }
}

// Go's int reads and writes as a 64-bit integer and names itself "int".
TEST(Codec, GoIntNamesItsType) {
  struct Case {
    std::string_view json;
    std::int64_t count = 0;
    std::string_view error;  // empty: decodes
  };
  // 9223372036854775807 is the largest 64-bit value, so it would be lost if the number went
  // through a double or an int32. Null is no error and leaves count at its initial 0.
  const Case cases[] = {
      {R"({"count":9223372036854775807})", 9223372036854775807},
      {R"({"count":-3})", -3},
      {R"({"count":null})", 0},
      {R"({"count":"1"})", 0,
       "json: cannot unmarshal string into Go struct field Settings.count of type int"},
      {R"({"count":1.5})", 0,
       "json: cannot unmarshal number 1.5 into Go struct field Settings.count of type int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = decode_json<Settings>(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->count, c.count);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  EXPECT_EQ(*encode_json(Settings{.count = -7}), R"({"count":-7})");
}

// Members that start out holding something, which decoding reads over.
struct Started {
  // A default-made record differs from a value-initialised member here, so the record's table
  // marks the field as not fresh. A document that lacks the key must give "start", not "".
  std::string text = "start";
  // Reading false keeps the optional present, so it is written despite kOmitEmpty; null makes it
  // absent and the key goes away.
  std::optional<bool> flag = true;
  // Maps are read over their entries: {"b":"2"} leaves a in place and gives both keys.
  Map<std::string> labels{{"a", "1"}};
  // Records are read over as well: {"port":2} changes the number and keeps the name p.
  Port port{.name = "p", .port = 1};
  // A list is replaced, not merged: ["y"] leaves no trace of x.
  List<std::string> items{"x"};
  // Unlike the members above, this one starts out absent, as a value-initialised optional does.
  // Without an omit flag it is written as null when the document leaves it out.
  std::optional<Time> when;
  template <class V>
  static void fields(V& v) {
    v("text", &Started::text);
    v("flag", &Started::flag, kOmitEmpty);
    v("labels", &Started::labels);
    v("port", &Started::port);
    v("items", &Started::items, kOmitEmpty);
    v("when", &Started::when);
  }
};

// The JSON text of `v` with the members of every object in key order.
std::string sorted_json(const json::Value& v) { return *json::encode(v, {.sort_keys = true}); }

// What reencode() gives `v` against decoding `v` into a fresh T and encoding
// that: the same JSON bytes but for the order of members, or the same error.
template <Record T>
void expect_reencoded_as_decoded(const json::Value& v) {
  // Decoding and encoding the record is the yardstick, so the cases need no expected text of their
  // own.
  T record{};
  const Result<void> decoded = decode(v, record);
  // reencode takes its argument by value and takes it apart; v is const here, so it works on a
  // copy.
  const auto got = reencode<T>(v);
  if (!decoded) {
    ASSERT_FALSE(got.has_value()) << *json::encode(*got);
    EXPECT_EQ(got.error().text(), decoded.error().text());
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Both sides are sorted because reencoding keeps the document's member order while encoding uses
  // the declared one. Comparing the raw texts would fail on order alone.
  EXPECT_EQ(sorted_json(*got), sorted_json(encode(record)));
}

// Reencoding takes what a document's members show, and decodes only where
// reading over a member decides; either way it gives what decoding and
// encoding give, failures included.
TEST(Codec, ReencodingGivesWhatDecodingAndEncodingGive) {
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    auto v = yaml::parse(c.yaml_in);
    ASSERT_TRUE(v.has_value());
    auto got = reencode<Widget>(*v);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // json_out is in declared field order, so it is parsed and written again sorted before it is
    // compared.
    EXPECT_EQ(sorted_json(*got), sorted_json(*json::parse(c.json_out)));
    // No sorting is needed for the YAML text, since the emitter writes keys sorted whatever order
    // the value holds them in.
    EXPECT_EQ(*yaml::emit(*got), c.yaml_out);
  }
  struct Case {
    std::string_view json;
    // The type picks the record the text is read into. It defaults to Widget, so most entries give
    // the text alone.
    enum { kWidget, kList, kSettings, kStarted } type = kWidget;
  };
  // The int32 limits are tried from both sides: -2147483648 still fits and is accepted, 3000000000
  // does not and must fail with the same text as decoding.
  const Case cases[] = {
      // Wrong kinds, at every depth, and the first in document order wins.
      {R"([])"},
      {R"({"spec":"x"})"},
      {R"({"spec":{"size":5}})"},
      {R"({"spec":{"ports":[{"name":"a"},{"port":"80"}]}})"},
      {R"({"spec":{"replicas":1.5}})"},
      {R"({"spec":{"replicas":3000000000}})"},
      {R"({"spec":{"replicas":-2147483648,"size":"s"}})"},
      {R"({"spec":{"tags":{"a":1}}})"},
      {R"({"spec":{"ports":{}}})"},
      {R"({"spec":{"enabled":"yes"}})"},
      {R"({"spec":{"innerA":1}})"},
      {R"({"metadata":{"labels":{"a":1}}})"},
      {R"({"metadata":{"creationTimestamp":5}})"},
      {R"({"metadata":{"creationTimestamp":"yesterday"}})"},
      {R"({"spec":{"memory":"lots"}})"},
      {R"({"spec":{"size":1},"metadata":{"name":2}})"},
      {R"({"metadata":{"name":2},"spec":{"size":1}})"},
      {R"({"spec":{"Size":1,"ports":[{"port":"x"}]}})"},
      {R"({"items":[{"kind":7}]})", Case::kList},
      {R"({"items":[{"spec":{"ports":[{"name":"a","Port":"80"}]}}]})", Case::kList},
      // Keys that find their field only ignoring case, deep down.
      {R"({"spec":{"Size":"x","size":"y"}})"},
      {R"({"spec":{"ports":[{"name":"a","port":80,"PROTOCOL":"UDP"}]}})"},
      {R"({"Metadata":{"name":"m"},"metadata":{"namespace":"n"}})"},
      // Nulls of every form of member.
      {R"({"metadata":null,"spec":null,"status":null})"},
      {R"({"spec":{"memory":null,"since":null,"input":null,"color":null,"tags":null}})"},
      {R"({"spec":{"size":null,"replicas":null,"ports":null,"selector":null,"innerA":null}})"},
      {R"({"status":{"conditions":[null,"a"]}})"},
      // Empty values that are left out or written.
      {R"({"spec":{"replicas":0,"tags":[],"selector":{},"color":"","enabled":false}})"},
      {R"({"spec":{"ports":[],"size":"","mode":""},"status":{"phase":""}})"},
      // Members in another order than the fields, keys a map sorts, unknown keys.
      {R"({"status":{"phase":"p"},"spec":{"selector":{"b":"2","a":"1","c":"3"}},"kind":"K"})"},
      {R"({"spec":{"bogus":{"deep":[1,2]},"input":{"z":null,"a":[{}]}},"extra":true})"},
      {R"({"spec":{"memory":"1024Mi","since":"2024-01-01T02:00:00+02:00"}})"},
      {R"({"count":4,"switches":{"on":false},"names":[]})", Case::kSettings},
      {R"({"switches":{"note":""},"names":["a"]})", Case::kSettings},
      {R"({"switches":null,"names":null,"count":null})", Case::kSettings},
      {R"({"switches":{}})", Case::kSettings},
      {R"({"count":1.0})", Case::kSettings},
      {R"({})", Case::kStarted},
      {R"({"text":null,"flag":null,"labels":null,"port":null,"items":null,"when":null})",
       Case::kStarted},
      {R"({"labels":{"b":"2"}})", Case::kStarted},
      {R"({"port":{"port":2}})", Case::kStarted},
      {R"({"flag":false,"items":["y"]})", Case::kStarted},
      {R"({"text":"t","when":"2024-01-01T00:00:00Z"})", Case::kStarted},
      {R"({"port":{"port":"p"}})", Case::kStarted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    switch (c.type) {
      case Case::kWidget:
        expect_reencoded_as_decoded<Widget>(*v);
        break;
      case Case::kList:
        expect_reencoded_as_decoded<WidgetList>(*v);
        break;
      case Case::kSettings:
        expect_reencoded_as_decoded<Settings>(*v);
        break;
      case Case::kStarted:
        expect_reencoded_as_decoded<Started>(*v);
        break;
    }
  }
  // A repeated key, which no reader makes but a value built in code can hold:
  // decoding reads the later over the earlier.
  json::Object selector;
  // append adds a member without looking for an equal key, so the object holds a twice. Decoding
  // stores "1" and then "2" in the same entry, and the result must be {"a":"2"}.
  selector.append("a", "1");
  selector.append("a", "2");
  json::Object spec;
  spec.append("size", "first");
  spec.append("selector", selector);
  spec.append("size", "second");
  json::Object widget;
  widget.append("spec", spec);
  // The second spec has a colour alone. Read over the first, it must keep size "second" and the
  // selector and add the colour, where taking just the later member would lose them.
  widget.append("spec", json::Object{{"color", "c"}});
  // Here the repeated key is a field within a single spec, size, of which the later value "second"
  // must remain.
  expect_reencoded_as_decoded<Widget>(json::Object{{"spec", spec}});
  expect_reencoded_as_decoded<Widget>(widget);
  // Leaves the repeated key to the map alone, with no repeated field around it that would already
  // cause the record to be decoded whole.
  expect_reencoded_as_decoded<Widget>(json::Object{{"spec", json::Object{{"selector", selector}}}});
}
}  // namespace
}  // namespace velmora::kube
