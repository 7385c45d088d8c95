// The validator against the reference program (test/goref/openapiref): every
// value of the corpus gets the same errors, with the same codes, names and
// messages, from both.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include "platform/gofmt/excerpt.h"
#include "platform/gofmt/quote.h"
#include "platform/gofmt/utf8.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kubeschema/validator.h"
#include "platform/yaml/reader.h"
#include "test/tempdir/tempdir.h"

namespace velmora::kubeschema {
namespace {

using Reported = std::tuple<int, std::string, std::string>;

// The reference validator's numeric error codes.
int code_number(ErrorCode c) {
  // A type mismatch and a failed format share 601, so a comparison by code can't tell them apart;
  // the message does. The switch has no default, so a compiler that warns about unhandled
  // enumerators will point here when ErrorCode grows. A new code needs its number here before the
  // reference's errors can match.
  switch (c) {
    case ErrorCode::kInvalidType:
    case ErrorCode::kFormat: return 601;
    case ErrorCode::kRequired: return 602;
    case ErrorCode::kTooLong: return 603;
    case ErrorCode::kTooShort: return 604;
    case ErrorCode::kPattern: return 605;
    case ErrorCode::kEnum: return 606;
    case ErrorCode::kMultipleOf: return 607;
    case ErrorCode::kMaximum: return 608;
    case ErrorCode::kMinimum: return 609;
    case ErrorCode::kUnique: return 610;
    case ErrorCode::kMaxItems: return 611;
    case ErrorCode::kMinItems: return 612;
    case ErrorCode::kTooFewProperties: return 614;
    case ErrorCode::kTooManyProperties: return 615;
    case ErrorCode::kUnallowedProperty: return 616;
    case ErrorCode::kComposite: return 422;
  }
  // Reached only for a value outside the enumerators above. No number in the switch is 0, so such
  // an error can't pass for one of the kinds listed there.
  return 0;
}

// Binary mode keeps the bytes as they are. A file that can't be opened reads as an empty string,
// with no error of its own, so callers notice it by what is then absent: in reference_errors an
// empty answer file shows up as too few answers.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The reference loses the position of array items: errors inside items name
// the array itself ("ports.port" for the port of ports[1]). Ours keep it; the
// comparison drops it from ours.
std::string without_positions(const std::string& s) {
  // Copies the text and leaves out each "[digits]" group, so "spec.ports[1].port" becomes
  // "spec.ports.port". Other brackets stay: the pattern '^[a-z]+$' in a message is untouched,
  // because what follows its "[" is not a digit.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '[') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      // At least one digit and a closing bracket are needed. "[]" fails the first test and an
      // unclosed "[12" the last one, and both are copied through as ordinary text.
      if (j > i + 1 && j < s.size() && s[j] == ']') {
        // Leaves i on the closing bracket; the loop's own increment then steps past it.
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// One schema with one value to check against it. The tests refer to a case by its index, and the
// reference's answers are matched to cases by that same index.
struct Case {
  json::Value schema, value;
};

// The reference program's errors for each case, in the order of `cases`.
std::vector<std::vector<Reported>> reference_errors(const std::string& program,
                                                    const std::vector<Case>& cases) {
  // Runs the program once for the whole batch: the cases go to one file, a shell redirects it to
  // standard input, and the answers are read back from a second file. Both files are in a
  // temporary directory owned by this call, so dir has to outlive the reading of the answers.
  test::TempDir dir("kubeschema-goref");
  const std::string in = dir.path + "/cases", out = dir.path + "/answers";
  {
    // The inner scope closes the stream, which flushes it, before the program starts. With the
    // stream still open the program could read a file whose last cases are not there yet.
    std::ofstream f(in, std::ios::binary);
    for (const Case& c : cases) {
      json::Object line{{"schema", c.schema}, {"value", c.value}};
      // One case per line, since nothing but the position of a line ties an answer to its case.
      f << json::encode(json::Value(std::move(line))).value() << '\n';
    }
  }
  std::vector<std::vector<Reported>> all;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used in
  // a function that returns one. After a failed run the code below therefore still reads whatever
  // the output file holds. The single quotes keep the shell from splitting or expanding the paths,
  // as long as no path contains a single quote itself.
  EXPECT_EQ(std::system(("'" + program + "' < '" + in + "' > '" + out + "'").c_str()), 0);
  std::istringstream answers(read_file(out));
  std::string line;
  // Each line is a JSON array with the errors of one case. A case without errors is an empty array
  // and still adds an empty vector, which keeps the indexes aligned.
  while (std::getline(answers, line)) {
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    // Stopping here leaves the result shorter than the cases. A skipped line would shift later
    // answers onto the wrong cases; a short result is caught by the size checks.
    if (!parsed) break;
    std::vector<Reported> want;
    for (const json::Value& e : parsed->as_array()) {
      // The fields go in the order of Reported: code, name, message. The sort below compares them
      // in that order, and our_errors has to fill its tuples the same way.
      want.emplace_back(static_cast<int>(e.find("code")->as_int()), e.find("name")->as_string(),
                        e.find("message")->as_string());
    }
    // The reference walks maps in random order; ours is fixed. Compare sets.
    std::sort(want.begin(), want.end());
    all.push_back(std::move(want));
  }
  // Only records the failure. Callers repeat the check with ASSERT_EQ, because they go on to index
  // the result by case and would read past its end.
  EXPECT_EQ(all.size(), cases.size()) << "the reference answered another number of cases";
  return all;
}

// Our validator's errors for `c`, in the reference's terms.
std::vector<Reported> our_errors(const Case& c) {
  // Translates each SchemaError into the reference's terms: a numeric code, and a name and message
  // without item positions. The result is sorted and free of duplicates, so it can be compared
  // with the sorted answers of reference_errors by plain equality.
  std::vector<Reported> got;
  auto v = Validator::make(c.schema);
  // The error text is read only when the check fails, as the streamed part of an assertion is not
  // evaluated on success.
  EXPECT_TRUE(v.has_value()) << v.error().text();
  // An empty result normally means a valid value. Here it only ends the function, since the check
  // above has already failed the test.
  if (!v) return got;
  for (const SchemaError& e : (*v)->validate(c.value)) {
    // The message repeats the name of the value, so positions have to go from both.
    got.emplace_back(code_number(e.code), without_positions(e.name), without_positions(e.message));
  }
  // Without positions, errors of several items read alike; the reference,
  // which reports each text once, reports them once.
  std::sort(got.begin(), got.end());
  // std::unique drops only neighbouring repeats, so it depends on the sort above. If ports[0].port
  // and ports[1].port both hold a text where an integer is due, both errors now read "ports.port"
  // with one message, and one of them remains.
  got.erase(std::unique(got.begin(), got.end()), got.end());
  return got;
}

// The reference's errors for `c` as this tool words them: the reference
// quotes a text of the value whole, this tool a long one cut
// (gofmt::quote_excerpt).
std::vector<Reported> as_cut(std::vector<Reported> errors, const Case& c) {
  // Walks the value with a stack of pointers instead of recursion, looking for long texts at any
  // depth. The pointers refer into c, which is not changed during the walk. Object keys are not
  // considered, only the texts held as values.
  std::vector<const json::Value*> todo{&c.value};
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      for (const auto& [key, member] : v->as_object()) todo.push_back(&member);
    }
    if (v->is_array()) {
      for (const json::Value& e : v->as_array()) todo.push_back(&e);
    }
    // Shorter texts need no rewriting; only one of more than kExcerptBytes bytes is searched for
    // in the messages.
    if (!v->is_string() || v->as_string().size() <= gofmt::kExcerptBytes) continue;
    // The quoted form is what a message contains, with its quotes and escapes, so the search uses
    // that form and not the raw text.
    const std::string whole = gofmt::quote(v->as_string());
    const std::string cut = gofmt::quote_excerpt(v->as_string());
    for (Reported& e : errors) {
      std::string& message = std::get<2>(e);
      // Replaces each occurrence, as one message may quote the value more than once. Moving on by
      // the length of the inserted excerpt keeps the search from starting again inside it.
      for (std::size_t at = 0; (at = message.find(whole, at)) != std::string::npos;) {
        message.replace(at, whole.size(), cut);
        at += cut.size();
      }
    }
  }
  return errors;
}

// An empty result tells callers to do without the reference. It covers a build that set no path
// and a path where no executable file is found, so a missing program leads to a skip and not to a
// failure.
std::string reference_program() {
  const std::string program = VELMORA_GOREF_OPENAPIREF;
  if (program.empty() || access(program.c_str(), X_OK) != 0) return "";
  return program;
}

// Each case's verdict is `valid[i]` here and, when the reference program is
// built, there too, with the same errors.
void expect_verdicts(const std::vector<Case>& cases, const std::vector<bool>& valid,
                     const std::vector<std::string>& labels) {
  // This pass needs no reference, so the table's verdicts are checked on a machine without Go too.
  // The three vectors are parallel: cases, valid and labels must have the same length, because one
  // index reads them all.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    EXPECT_EQ(our_errors(cases[i]).empty(), valid[i]);
  }
  const std::string program = reference_program();
  // The skip returns from this helper only, not from the test that called it, so the call has to
  // be the last statement of a test. Failures from the loop above still count: a test with a
  // failure is reported as failed even if it was also skipped.
  if (program.empty()) GTEST_SKIP() << "the reference program was not built (no Go toolchain)";
  const auto want = reference_errors(program, cases);
  ASSERT_EQ(want.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    // Holds the table itself against the reference. A wrong verdict in the table fails here even
    // when both validators agree with each other.
    EXPECT_EQ(want[i].empty(), valid[i]);
    // Our messages quote a long text as an excerpt, so the reference's are brought to that form
    // first. The 100000-byte host name among the string formats is a value that needs it.
    EXPECT_EQ(our_errors(cases[i]), as_cut(want[i], cases[i]));
  }
}

TEST(ValidatorReference, SameErrorsAsTheReferenceOnTheCorpus) {
  // The test takes no verdicts from the corpus, only schemas and values. Without the reference
  // there is nothing to compare with, so the whole test is skipped and not just its second half.
  const std::string program = reference_program();
  if (program.empty()) GTEST_SKIP() << "the reference program was not built (no Go toolchain)";
  // The path is joined to the file name by the compiler, as adjacent literals, so the macro has to
  // expand to a string literal.
  auto corpus = yaml::parse(read_file(VELMORA_KUBESCHEMA_TESTDATA "/corpus.yaml"));
  ASSERT_TRUE(corpus.has_value()) << corpus.error().text();

  std::vector<Case> cases;
  // The corpus is a list of groups, each with one "schema" and a list of "values". Every value
  // becomes a case of its own with a copy of the group's schema: a group of three values yields
  // three cases.
  for (const json::Value& group : corpus->as_array()) {
    for (const json::Value& v : group.find("values")->as_array()) {
      // The lookups are dereferenced unchecked, so each group of the corpus must have both keys.
      cases.push_back({*group.find("schema"), v});
    }
  }
  const auto want = reference_errors(program, cases);
  ASSERT_EQ(want.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A mismatch prints the value and the schema, since a corpus case has no label. If one of them
    // can't be encoded, "?" takes its place and the rest of the message is still shown.
    EXPECT_EQ(our_errors(cases[i]), want[i])
        << "value " << json::encode(cases[i].value).value_or("?") << "\nschema "
        << json::encode(cases[i].schema).value_or("?");
  }
}

// The date-time format accepts what the API server accepts, looseness included:
// the table holds the verdicts, and the reference, when built, confirms them
// and the messages.
TEST(ValidatorReference, DateTimeFormatAsTheReference) {
  // A text and the verdict expected for it. The text is placed between JSON quotes further down,
  // so a quote or a backslash in a new row would have to be escaped for JSON as well as for C++.
  struct DateTimeCase {
    const char* text;
    bool valid;
  };
  // Rows often come in pairs that differ in one detail. 2024-02-29 is taken and 2023-02-29
  // refused, as only 2024 is a leap year; "+02:00" is taken and "+0200" refused for want of the
  // colon; "10:00:00.5"-style fractions need a digit, so "10:00:00.Z" is refused.
  const DateTimeCase table[] = {
      {"2020-01-01T10:00:00Z", true},
      {"2020-01-01t10:00:00z", true},
      {"2020-01-01T10:00:00.123456789Z", true},
      {"2020-01-01T10:00:00+02:00", true},
      {"2020-01-01T10:00:00-00:00", true},
      {"2020-01-01T10:00:00+99:99", true},     // offsets are not range-checked
      {"2020-01-01T10:00:00,5Z", true},        // any character marks the fraction
      {"2020-01-01T10:00:00\u00e95Z", true},   // ... also one of two bytes
      {"2020-01-01T10:00:00Ztrailing", true},  // text after a second "t" is not read
      {"2024-02-29T00:00:00Z", true},
      {"0000-01-01T00:00:00Z", true},
      {"2020-01-01T23:59:60Z", false},  // no leap second
      {"2020-01-01T24:00:00Z", false},
      {"2020-01-01T10:60:00Z", false},
      {"2020-01-01T10:00:00.Z", false},
      {"2020-01-01T10:00:0012Z", true},  // "0" marks the fraction "12"
      {"2020-01-01T10:00:00Z trailing", false},
      {"2020-01-01 10:00:00Z", false},
      {"2020-01-01T10:00:00", false},
      {"2020-01-01T10:00:00+0200", false},
      {"2020-01-01T1:00:00Z", false},
      {"2020-01-01TT10:00:00Z", false},
      {"2020-1-01T10:00:00Z", false},
      {"2020-02-30T10:00:00Z", false},
      {"2023-02-29T10:00:00Z", false},
      {"yesterday", false},
      {"", false},
  };
  auto schema = json::parse(
      R"({"type": "object", "properties": {"when": {"type": "string", "format": "date-time"}}})");
  ASSERT_TRUE(schema.has_value());
  std::vector<Case> cases;
  std::vector<bool> valid;
  std::vector<std::string> labels;
  for (const DateTimeCase& c : table) {
    auto text = json::parse("\"" + std::string(c.text) + "\"");
    ASSERT_TRUE(text.has_value()) << c.text;
    // The text sits in a field, so an error has the name "when" and the comparison covers names as
    // well as codes and messages.
    cases.push_back({*schema, json::Value(json::Object{{"when", *text}})});
    valid.push_back(c.valid);
    labels.emplace_back(c.text);
  }
  // Last on purpose: a skip or a fatal failure inside the helper returns only from the helper, and
  // statements after it would still run.
  expect_verdicts(cases, valid, labels);
}

// Every format of the registry, with values it takes and values it refuses:
// the table holds the verdicts, and the reference, when built, confirms them
// and the messages.
TEST(ValidatorReference, StringFormatsAsTheReference) {
  // The text is a std::string because some rows are put together at run time from long labels.
  struct FormatCase {
    const char* format;
    std::string text;
    bool valid;
  };
  // 63 bytes is the longest label DNS allows. Rows below use it as it is and with one more letter.
  const std::string long_label(63, 'a');
  // Three labels of 63 with a dot after each make 192 bytes, 60 more make 252, and ".io" brings it
  // to 255. The row that appends one "o" has 256 and is refused.
  const std::string name_255 = long_label + "." + long_label + "." + long_label + "." +
                               std::string(60, 'b') + ".io";  // 255 bytes
  // Several refused rows differ from a taken one by a check digit. For ISBN 0306406152 the digits
  // weighted 10 down to 1 add up to 132, which is 12 times 11; ending in 3 they give 133. The card
  // number 4111 1111 1111 1111 has the Luhn sum 30, and 31 when it ends in 2. The refused uuid4
  // has 7 where the variant digit must be 8, 9, a or b. The last two rows show that an
  // unregistered format name lets any text through, and that names are matched by case: "Email" is
  // not "email".
  const FormatCase table[] = {
      {"date", "2024-02-29", true},
      {"date", "2023-02-29", false},
      {"date-time", "2020-01-01T10:00:00Z", true},
      {"datetime", "2020-01-01T10:00:00+01:00", true},
      {"datetime", "2020-01-01", false},
      {"duration", "1h30m", true},
      {"duration", "3 days", true},
      {"duration", "in 2 weeks or so", true},
      {"duration", "5 months", false},
      {"duration", "forever", false},
      {"duration", "99999999999999999999 seconds", false},
      {"byte", "aGVsbG8=", true},
      {"byte", "aGVsbG8", false},
      {"byte", "", false},
      {"password", "anything at all", true},
      {"uri", "https://example.com/a?b=c", true},
      {"uri", "/just/a/path", true},
      {"uri", "mailto:someone@example.com", true},
      {"uri", "relative/path", false},
      {"uri", "http://[::1", false},
      {"uri", "", false},
      {"email", "someone@example.com", true},
      {"email", "Some One <someone@example.com>", true},
      {"email", "someone@example.com (Some One)", true},
      {"email", "\"quoted local\"@example.com", true},
      {"email", "team: someone@example.com;", true},
      {"email", "team: a@example.com, b@example.com;", false},
      {"email", "=?x-unknown?q?abc?= <someone@example.com>", false},
      {"email", "=?utf-8?q?abc?= <someone@example.com>", true},
      {"email", "not-an-email", false},
      {"email", "a@@example.com", false},
      {"email", "a..b@example.com", false},
      {"email", "someone@example.com extra", false},
      {"hostname", "example.com", true},
      {"hostname", "localhost", true},
      {"hostname", "a-", true},
      {"hostname", "a-b-c", false},
      {"hostname", "-ab", false},
      {"hostname", "ab-", false},
      {"hostname", "exa_mple.com", false},
      {"hostname", "x.c", false},
      {"hostname", "x.co1", false},
      {"hostname", "m\u00fcnchen.de", true},
      {"hostname", "a+b", true},
      {"hostname", "a..com", false},
      {"hostname", "example.com.", false},
      {"hostname", "my-host.example.london", true},
      {"hostname", long_label + ".com", true},
      {"hostname", long_label + "a.com", false},
      {"hostname", name_255, true},
      {"hostname", name_255 + "o", false},
      {"hostname", std::string(100000, 'a'), false},
      {"ipv4", "192.168.0.1", true},
      {"ipv4", "010.001.1.1", true},
      {"ipv4", "256.1.1.1", false},
      {"ipv4", "::ffff:1.2.3.4", true},
      {"ipv4", "1.2.3", false},
      {"ipv6", "::1", true},
      {"ipv6", "2001:db8::1", true},
      {"ipv6", "::ffff:1.2.3.4", true},
      {"ipv6", "::ffff:01.2.3.4", false},
      {"ipv6", "1.2.3.4", false},
      {"ipv6", "fe80::1%eth0", false},
      {"ipv6", "1:2:3:4:5:6:7:8:9", false},
      {"cidr", "10.0.0.0/8", true},
      {"cidr", "010.0.0.0/08", true},
      {"cidr", "::/0", true},
      {"cidr", "10.0.0.0/33", false},
      {"cidr", "10.0.0.0", false},
      {"mac", "01:23:45:67:89:ab", true},
      {"mac", "01-23-45-67-89-ab-cd-ef", true},
      {"mac", "0123.4567.89ab", true},
      {"mac", "01:23:45:67:89", false},
      {"mac", "01:23:45:67:89:zz", false},
      {"mac", "01:23-45:67:89:ab", false},
      {"uuid", "123e4567-e89b-12d3-a456-426614174000", true},
      {"uuid", "123E4567E89B12D3A456426614174000", true},
      {"uuid", "123e4567-e89b-12d3-a456", false},
      {"uuid3", "a3bb189e-8bf9-3888-9912-ace4e6543002", true},
      {"uuid3", "a3bb189e8bf938889912ace4e6543002", true},
      {"uuid3", "9b2d8d6b-2a36-4d2c-9e57-4b4e5a1c6f3e", false},
      {"uuid4", "9b2d8d6b-2a36-4d2c-9e57-4b4e5a1c6f3e", true},
      {"uuid4", "9b2d8d6b-2a36-4d2c-7e57-4b4e5a1c6f3e", false},
      {"uuid5", "a6edc906-2f9f-5fb2-a373-efac406f0ef2", true},
      {"uuid5", "9b2d8d6b-2a36-4d2c-9e57-4b4e5a1c6f3e", false},
      {"isbn10", "0-306-40615-2", true},
      {"isbn10", "080442957X", true},
      {"isbn10", "0306406153", false},
      {"isbn13", "978-0-306-40615-7", true},
      {"isbn13", "9780306406158", false},
      {"isbn", "0306406152", true},
      {"isbn", "978 0306406157", true},
      {"isbn", "123", false},
      {"creditcard", "4111 1111 1111 1111", true},
      {"creditcard", "4111111111111112", false},
      {"creditcard", "1234", false},
      {"ssn", "123-45-6789", true},
      {"ssn", "123 45 6789", true},
      {"ssn", "123456789", false},
      {"ssn", "123-45-678a", false},
      {"hexcolor", "#fff", true},
      {"hexcolor", "A0B1C2", true},
      {"hexcolor", "#ffff", false},
      {"rgbcolor", "rgb(255, 0, 10)", true},
      {"rgbcolor", "rgb( 1 ,2,3 )", true},
      {"rgbcolor", "rgb(256,0,0)", false},
      {"rgbcolor", "rgb(05,0,0)", false},
      {"bsonobjectid", "507f1f77bcf86cd799439011", true},
      {"bsonobjectid", "507F1F77BCF86CD799439011", true},
      {"bsonobjectid", "507f1f77bcf86cd79943901", false},
      {"bsonobjectid", "507f1f77bcf86cd79943901g", false},
      {"int32", "not looked at", true},
      {"Email", "not looked at", true},
  };
  std::vector<Case> cases;
  std::vector<bool> valid;
  std::vector<std::string> labels;
  for (const FormatCase& c : table) {
    // The field's schema has just a type and the format, so the format alone decides whether a
    // text of the table passes.
    json::Value field(json::Object{{"type", json::Value("string")}, {"format", json::Value(c.format)}});
    json::Value schema(json::Object{{"type", json::Value("object")},
                                    {"properties", json::Value(json::Object{{"v", field}})}});
    cases.push_back({schema, json::Value(json::Object{{"v", json::Value(c.text)}})});
    valid.push_back(c.valid);
    // The label is cut to 80 bytes because one row has a text of 100000, which would otherwise
    // fill the trace of a failure.
    labels.push_back(std::string(c.format) + " " + c.text.substr(0, 80));
  }
  expect_verdicts(cases, valid, labels);
}

// Variants of valid values of each format (a character dropped, doubled,
// swapped with the next or replaced): the same verdicts as the reference.
TEST(ValidatorReference, FormatVerdictsOnVariantsAsTheReference) {
  // The variants are generated, so nobody has written down their verdicts. The reference is the
  // only source for them, and without it the test has nothing to check.
  const std::string program = reference_program();
  if (program.empty()) GTEST_SKIP() << "the reference program was not built (no Go toolchain)";
  // Each seed is varied at every byte, so a short text with the characteristic parts of its
  // format, such as separators, brackets or a check digit, covers many near misses.
  const std::pair<const char*, const char*> seeds[] = {
      {"date", "2024-02-29"},
      {"datetime", "2020-01-01T10:00:00.5+01:00"},
      {"duration", "1h30m"},
      {"duration", "3 days"},
      {"byte", "aGVsbG8h"},
      {"uri", "https://u@example.com:8080/a/b?c=d"},
      {"uri", "http://[::1]:80/p%20q"},
      {"uri", "urn:isbn:0451450523"},
      {"uri", "/p?q=1#f"},
      {"email", "a.b@c.d"},
      {"email", "g: x <a@b.c>;"},
      {"email", "=?utf-8?b?QQ==?= <a@b.c>"},
      {"hostname", "\u00e9t\u00e9.fr"},
      {"email", "Some One <some.one@example.com>"},
      {"email", "\"q\"@example.com (c)"},
      {"hostname", "my-host.example.com"},
      {"hostname", "a-"},
      {"ipv4", "192.168.10.1"},
      {"ipv6", "2001:db8::ff00:42:8329"},
      {"ipv6", "::ffff:10.0.0.1"},
      {"cidr", "10.0.0.0/24"},
      {"cidr", "fd00::/64"},
      {"mac", "01:23:45:67:89:ab"},
      {"mac", "0123.4567.89ab"},
      {"uuid", "123e4567-e89b-12d3-a456-426614174000"},
      {"uuid4", "9b2d8d6b-2a36-4d2c-9e57-4b4e5a1c6f3e"},
      {"isbn10", "0-306-40615-2"},
      {"isbn13", "978-0-306-40615-7"},
      {"creditcard", "4111-1111-1111-1111"},
      {"ssn", "123-45-6789"},
      {"hexcolor", "#a0b1c2"},
      {"rgbcolor", "rgb(10, 200, 255)"},
      {"bsonobjectid", "507f1f77bcf86cd799439011"},
  };
  // Twelve characters, picked by position modulo 12: byte 0 is replaced by "0", byte 1 by "a", and
  // byte 12 by "0" again. The choice is fixed, so a failing variant turns up again on the next
  // run.
  const std::string replacements = "0a.:-@/ %Z9f";
  std::vector<Case> cases;
  std::vector<std::string> labels;
  for (const auto& [format, seed] : seeds) {
    const std::string text = seed;
    // The seed itself comes first. A seed of n bytes gives 4n texts: itself, n with a byte
    // dropped, n with one doubled, n-1 with neighbours swapped and n with one replaced. "3 days"
    // has 6 bytes and gives 24.
    std::vector<std::string> variants{text};
    for (std::size_t i = 0; i < text.size(); ++i) {
      variants.push_back(text.substr(0, i) + text.substr(i + 1));
      // The two pieces overlap in byte i, which doubles it: for "3 days" and i = 0 they are "3"
      // and "3 days", together "33 days".
      variants.push_back(text.substr(0, i + 1) + text.substr(i));
      // The last byte has no neighbour to swap with.
      if (i + 1 < text.size()) {
        std::string swapped = text;
        std::swap(swapped[i], swapped[i + 1]);
        variants.push_back(swapped);
      }
      std::string replaced = text;
      replaced[i] = replacements[i % replacements.size()];
      variants.push_back(replaced);
    }
    for (const std::string& v : variants) {
      // The reference reads its input as JSON, where bytes that are not
      // UTF-8 become replacement characters: such variants would differ there.
      if (!gofmt::valid_utf8(v)) continue;
      json::Value field(json::Object{{"type", json::Value("string")}, {"format", json::Value(format)}});
      json::Value schema(json::Object{{"type", json::Value("object")},
                                      {"properties", json::Value(json::Object{{"v", field}})}});
      cases.push_back({schema, json::Value(json::Object{{"v", json::Value(v)}})});
      labels.push_back(std::string(format) + " " + v);
    }
  }
  const auto want = reference_errors(program, cases);
  ASSERT_EQ(want.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    // Both sides are already sorted, so plain equality will do. The seeds are short, and the
    // reference's errors are compared without going through as_cut.
    EXPECT_EQ(our_errors(cases[i]), want[i]);
  }
}

// Failing anyOf and oneOf alternatives, and patterns that do not compile: the
// same errors as the reference.
TEST(ValidatorReference, AlternativesAndBadPatternsAsTheReference) {
  // Each row is a full case as one line of JSON, with its schema and value. The literals need the
  // delimiter "json" because some patterns end in a parenthesis followed by a quote, as in "abc)",
  // which would end a plain raw string early. The first rows are about which alternative's errors
  // are reported, the middle ones about the wording for patterns that do not compile, and the last
  // ones about nested and mixed junctors.
  const char* const table[] = {
      R"json({"schema":{"type":"object","properties":{"v":{"anyOf":[{"type":"string","maxLength":2},{"type":"string","pattern":"^a","minLength":1}]}}},"value":{"v":"bbbb"}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"anyOf":[{"type":"integer"},{"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer"}}}]}}},"value":{"v":{"a":"x","b":"y"}}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"oneOf":[{"type":"integer"},{"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer"}}}]}}},"value":{"v":{"a":"x","b":"y"}}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"oneOf":[{"required":["a"]},{"required":["b"]},{"properties":{"c":{"type":"string"}}}]}}},"value":{"v":{"c":1}}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"type":"string","pattern":"(abc"}}},"value":{"v":"x"}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"type":"string","pattern":"abc)"}}},"value":{"v":"x"}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"type":"string","pattern":"[a"}}},"value":{"v":"x"}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"type":"string","pattern":"a**"}}},"value":{"v":"x"}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"type":"string","pattern":"x{1001}"}}},"value":{"v":"x"}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"type":"string","pattern":"a\\"}}},"value":{"v":"x"}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"type":"string","pattern":"[z-a]"}}},"value":{"v":"x"}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"type":"string","pattern":"(?P<>a)"}}},"value":{"v":"x"}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"type":"string","pattern":"\\8"}}},"value":{"v":"x"}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"type":"string","pattern":"(?<n>a)"}}},"value":{"v":"x"}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"type":"string","pattern":"*a"}}},"value":{"v":"x"}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"type":"string","pattern":"[[:foo:]]"}}},"value":{"v":"x"}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"type":"string","pattern":"\\pX"}}},"value":{"v":"x"}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"type":"string","maxLength":0,"pattern":"(("}}},"value":{"v":"x"}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"anyOf":[{"type":"object","required":["x"]},{"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"},"c":{"type":"integer"}}}]}}},"value":{"v":{"a":1,"b":2,"c":"no"}}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"oneOf":[{"type":"integer"},{"type":"number"},{"type":"string"}]}}},"value":{"v":5}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"type":"array","items":{"anyOf":[{"type":"string","enum":["a"]},{"type":"string","format":"ipv4","maxLength":3}]}}}},"value":{"v":["b","1.2.3.4"]}})json",
      R"json({"schema":{"type":"object","properties":{"v":{"allOf":[{"anyOf":[{"type":"integer"},{"type":"string","maxLength":1}]},{"oneOf":[{"type":"string","minLength":5},{"type":"string","pattern":"^z"}]}]}}},"value":{"v":"abc"}})json",
  };
  std::vector<Case> cases;
  for (const char* line : table) {
    auto c = json::parse(line);
    // The rows are parsed before the check for the reference, so a malformed row fails on a
    // machine without Go too.
    ASSERT_TRUE(c.has_value()) << line;
    cases.push_back({*c->find("schema"), *c->find("value")});
  }
  const std::string program = reference_program();
  if (program.empty()) GTEST_SKIP() << "the reference program was not built (no Go toolchain)";
  const auto want = reference_errors(program, cases);
  ASSERT_EQ(want.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(table[i]);
    // Every row is meant to fail. Without this check a row that both validators accept would pass
    // by comparing two empty lists, and would test nothing.
    EXPECT_FALSE(want[i].empty());
    EXPECT_EQ(our_errors(cases[i]), want[i]);
  }
}

}  // namespace
}  // namespace velmora::kubeschema
