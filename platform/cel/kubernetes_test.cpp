/*
 * Checks the Kubernetes function libraries of the CEL environment by compiling small expressions,
 * running them and comparing the printed outcome. Most tests hand a table of sources and expected
 * texts to run_table, which turns values, runtime errors and compile errors into one string, so a
 * single column can state any of the three. The last two tests work without a table: one compares
 * evaluation costs and trips the cost limit, the other compiles in an environment that lacks the
 * extension. The expressions are self-contained, so evaluation gets no variables, and every test
 * builds its own environment, so the order of tests does not matter.
 */
#include <gtest/gtest.h>

#include "platform/cel/env.h"
#include "platform/cel/kubernetes.h"

namespace velmora::cel {
namespace {

// One row of a table. Both fields are views and own nothing, so the text must outlive the row; the
// string literals used here, also those joined from macros, last as long as the program.
struct Case {
  std::string_view src;
  std::string_view want;  // debug string of the value, "error: MESSAGE", or "compile: ISSUES"
};

// Compiles each expression in the rule environment (type-checked) and
// compares its value.
void run_table(std::span<const Case> cases) {
  // One environment serves all rows of a table, so a row must not depend on what an earlier row
  // compiled.
  Env env = kubernetes_env();
  for (const Case& c : cases) {
    auto r = env.compile(c.src);
    // A null program means that the compilation failed. The issues become the outcome of the row,
    // and the source is passed again because the report quotes the line and puts a caret under the
    // column. Falling through would dereference the null program.
    if (!r.program) {
      EXPECT_EQ("compile: " + format_issues(c.src, r.issues), c.want) << c.src;
      continue;
    }
    const Value v = r.program->eval({}).value;
    // debug_string puts string values in quotes, so a string that happens to read "error: x" would
    // start with a quote and cannot pass for a failed evaluation.
    const std::string got = v.is_error() ? "error: " + v.error_message() : debug_string(v);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the appended
    // source tells which row failed.
    EXPECT_EQ(got, c.want) << c.src;
  }
}

// Positions count characters, not bytes: in 'résumé' the text 'sum' starts at 2, while its UTF-8
// byte offset is 3 because 'é' takes two bytes. A position equal to the length is still in range,
// so charAt(5) on 'hello' gives an empty string and only charAt(6) is an error.
TEST(KubernetesLibraries, Strings) {
  // The second argument of lastIndexOf bounds where a match may start: with 6, the match at 7 is
  // too late and the one at 1 is found. The limit of split counts the resulting parts, and the
  // last part keeps the rest unsplit, so 2 gives 'hello' and 'hello hello'. A limit of 0 gives an
  // empty list from split and an unchanged text from replace.
  const Case cases[] = {
      {"'hello'.charAt(4)", "\"o\""},
      {"'hello'.charAt(5)", "\"\""},
      {"'hello'.charAt(6)", "error: index out of range: 6"},
      {"'hello mellow'.indexOf('')", "0"},
      {"'hello mellow'.indexOf('ello')", "1"},
      {"'hello mellow'.indexOf('jello')", "-1"},
      {"'hello mellow'.indexOf('', 2)", "2"},
      {"'hello mellow'.indexOf('ello', 2)", "7"},
      {"'hello mellow'.indexOf('ello', 20)", "error: index out of range: 20"},
      {"'hello mellow'.lastIndexOf('')", "12"},
      {"'hello mellow'.lastIndexOf('ello')", "7"},
      {"'hello mellow'.lastIndexOf('ello', 6)", "1"},
      {"'hello mellow'.lastIndexOf('ello', -1)", "error: index out of range: -1"},
      {"'résumé'.indexOf('sum')", "2"},
      {"'TacoCÆt Xii'.lowerAscii()", "\"tacocÆt xii\""},
      {"'TacoCÆt Xii'.upperAscii()", "\"TACOCÆT XII\""},
      {"'hello hello'.replace('he', 'we')", "\"wello wello\""},
      {"'hello hello'.replace('he', 'we', 1)", "\"wello hello\""},
      {"'hello hello'.replace('he', 'we', 0)", "\"hello hello\""},
      {"'hello hello hello'.split(' ')", "[\"hello\", \"hello\", \"hello\"]"},
      {"'hello hello hello'.split(' ', 0)", "[]"},
      {"'hello hello hello'.split(' ', 2)", "[\"hello\", \"hello hello\"]"},
      {"'tacocat'.substring(4)", "\"cat\""},
      {"'tacocat'.substring(0, 4)", "\"taco\""},
      {"'tacocat'.substring(-1)", "error: index out of range: -1"},
      {"'tacocat'.substring(2, 1)", "error: invalid substring range. start: 2, end: 1"},
      {"' \\ttrim\\n '.trim()", "\"trim\""},
      {"['hello', 'mellow'].join()", "\"hellomellow\""},
      {"['hello', 'mellow'].join(' ')", "\"hello mellow\""},
      {"[].join('/')", "\"\""},
      {"strings.quote('a \"b\"\\n')", "\"\\\"a \\\\\\\"b\\\\\\\"\\\\n\\\"\""},
      // format() takes mixed lists, which are otherwise rejected.
      {"'%s and %d'.format(['str', 42])", "\"str and 42\""},
      {"'%s'.format([['a', 1].size()])", "\"2\""},
      {"['str', 42].size()",
       "compile: ERROR: <input>:1:9: expected type 'string' but found 'int'\n | ['str', 42].size()\n | ........^"},
      {"'%x %o %b'.format([255, 8, 5])", "\"ff 10 101\""},
      {"'%e'.format([1234.5])", "\"1.234500e+03\""},
      {"'%s'.format([[1, 2]])", "\"[1, 2]\""},
  };
  // Expected strings pass through several layers of escaping. In the strings.quote row these are
  // the quotes the function adds, those debug_string adds around the result, and the C++ literal
  // itself, so a new row needs escapes for each layer it crosses.
  run_table(cases);
}

// Searches without a hit do not fail: indexOf gives -1, find gives an empty string and findAll an
// empty list. The optional number of findAll caps the matches returned, so 1 keeps '123' and drops
// '456'.
TEST(KubernetesLibraries, ListsRegexesAndSets) {
  // The sets functions ignore order and duplicates, which is why [1, 2] and [2, 1, 1] are
  // equivalent. An empty list is contained in any list, and contains needs every element of its
  // second argument: [1, 5] fails against [1, 2] because of the 5.
  const Case cases[] = {
      {"[1, 2, 3].isSorted()", "true"},
      {"['a', 'c', 'b'].isSorted()", "false"},
      {"[1, 2, 3].sum()", "6"},
      {"[1.5, 2.0].sum()", "3.5"},
      {"[duration('1s'), duration('2s')].sum()", "duration(\"3s\")"},
      {"[3, 1, 2].min()", "1"},
      {"['b', 'c', 'a'].max()", "\"c\""},
      {"[1, 2, 2, 3].indexOf(2)", "1"},
      {"[1, 2, 2, 3].lastIndexOf(2)", "2"},
      {"[1, 2].indexOf(5)", "-1"},
      {"'abc 123'.find('[0-9]+')", "\"123\""},
      {"'abc 123'.find('xyz')", "\"\""},
      {"'123 abc 456'.findAll('[0-9]+')", "[\"123\", \"456\"]"},
      {"'123 abc 456'.findAll('[0-9]+', 1)", "[\"123\"]"},
      {"'123 abc'.findAll('xyz')", "[]"},
      {"sets.contains([1, 2, 3], [3, 2])", "true"},
      {"sets.contains([1], [])", "true"},
      {"sets.contains([1, 2], [1, 5])", "false"},
      {"sets.equivalent([1, 2], [2, 1, 1])", "true"},
      {"sets.equivalent([1, 2], [1])", "false"},
      {"sets.intersects([1, 2], [2, 3])", "true"},
      {"sets.intersects([1], [2])", "false"},
  };
  run_table(cases);
}

// Quantities compare by amount, not by spelling: 200M and 0.2G are both 200000000, so compareTo
// gives 0. Decimal and binary suffixes differ, 1M being 1000000 and 1Mi 1048576, hence the
// isLessThan row. sub also accepts a plain integer in place of a quantity.
TEST(KubernetesLibraries, QuantitiesAndAddresses) {
  const Case cases[] = {
      {"quantity('500000G').isInteger()", "true"},
      {"quantity('50k').asInteger()", "50000"},
      {"quantity('-50k').sign()", "-1"},
      {"quantity('1.5G').asApproximateFloat()", "1.5e+09"},
      {"quantity('50k').add(quantity('20k')) == quantity('70k')", "true"},
      {"quantity('50k').sub(20000) == quantity('30k')", "true"},
      {"quantity('200M').compareTo(quantity('0.2G'))", "0"},
      {"quantity('1M').isLessThan(quantity('1Mi'))", "true"},
      {"isQuantity('1.3Gi') && !isQuantity('1,3G')", "true"},
      {"ip('127.0.0.1').family() == 4 && ip('::1').family() == 6", "true"},
      {"isIP('1.2.3.4') && !isIP('1.2.3') && !isIP('::ffff:1.2.3.4')", "true"},
      {"ip.isCanonical('2001:db8::abcd') && !ip.isCanonical('2001:DB8::ABCD')", "true"},
      {"ip('127.0.0.1').isLoopback() && ip('0.0.0.0').isUnspecified()", "true"},
      {"ip('fe80::1').isLinkLocalUnicast() && ip('ff02::1').isLinkLocalMulticast()", "true"},
      {"ip('192.168.0.1').isGlobalUnicast() && !ip('255.255.255.255').isGlobalUnicast()", "true"},
      {"string(ip('2001:db8:0:0:0:0:0:1'))", "\"2001:db8::1\""},
      {"ip('1.2.3')", "error: IP Address '1.2.3' parse error during conversion from string"},
      {"cidr('192.168.0.0/24').containsIP(ip('192.168.0.1')) && cidr('192.168.0.0/24').containsIP('192.168.0.1')", "true"},
      {"cidr('192.168.0.0/24').containsCIDR('192.168.0.0/25')", "true"},
      {"cidr('192.168.0.0/24').containsCIDR(cidr('192.168.0.0/23'))", "false"},
      {"cidr('192.168.0.1/24').masked() == cidr('192.168.0.0/24')", "true"},
      {"cidr('192.168.0.1/24').ip() == ip('192.168.0.1')", "true"},
      {"cidr('192.168.0.0/24').prefixLength()", "24"},
      {"isCIDR('192.168.0.0/33') || isCIDR('192.168.0.0')", "false"},
      {"string(cidr('::1/128'))", "\"::1/128\""},
  };
  run_table(cases);
}

// Building blocks for texts right at the length limit of a label. They are macros so that they can
// be joined with neighbouring string literals inside a table row.
#define A16 "aaaaaaaaaaaaaaaa"
// Three times 16 plus 15 makes 63, the longest label allowed; one more character in front, as in
// the row with a leading dash, exceeds the limit.
#define A63 A16 A16 A16 "aaaaaaaaaaaaaaa"
// Four times 16 makes 64, one over the limit, while every character is valid, so only the length
// problem is reported.
#define A64 A16 A16 A16 A16
// The message macros must equal the text built by the formats byte for byte, including the two
// blanks before "or". Changing a message or a pattern there means changing it here.
#define LABEL_MSG                                                                                \
  "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and "     \
  "must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used "  \
  "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')"
// The pattern holds one backslash before the dot. debug_string doubles it in the printed list and
// the C++ literal doubles it again, which makes four here.
#define SUBDOMAIN_MSG                                                                             \
  "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', " \
  "and must start and end with an alphanumeric character (e.g. 'example.com', regex used for "     \
  "validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"
// The text has no subject, because the library puts "name part " or "a qualified name " in front
// of it depending on the problem.
#define QNAME_MSG                                                                             \
  "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "  \
  "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for "       \
  "validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')"

// validate gives optional.none() for a valid text and otherwise an optional list of problems, so
// rows that look at messages call value() first. An unknown name given to format.named is not an
// error but also gives optional.none().
TEST(KubernetesLibraries, NamedFormats) {
  // One text can have several problems, and their order is part of the expectation. A dash
  // followed by 63 letters is 64 long and starts wrongly, so the length message comes first and
  // the pattern message second. 'a/' likewise reports an empty name part and then the pattern,
  // which needs at least one character.
  const Case cases[] = {
      {"format.dns1123Label().validate('my-name')", "optional.none()"},
      {"format.dns1123Label().validate('a.b')", "optional.of([\"" LABEL_MSG "\"])"},
      {"format.dns1123Label().validate('" A64 "').value()", "[\"must be no more than 63 characters\"]"},
      {"format.named('dns1123Label').value().validate('Abc').value().size()", "1"},
      {"format.named('nope')", "optional.none()"},
      {"format.named('dns1123Label').hasValue()", "true"},
      {"format.named('dns1123Label') == optional.of(format.dns1123Label())", "true"},
      {"format.dns1123Label() == format.dns1035Label()", "false"},
      // A label may exceed the length and the pattern at once.
      {"format.dns1123Label().validate('-" A63 "').value()",
       "[\"must be no more than 63 characters\", \"" LABEL_MSG "\"]"},
      {"format.dns1123Subdomain().validate('example.com')", "optional.none()"},
      {"format.dns1123Subdomain().validate('example..com')", "optional.of([\"" SUBDOMAIN_MSG "\"])"},
      {"format.dns1035Label().validate('1abc').value()[0].startsWith('a DNS-1035 label must consist of "
       "lower case alphanumeric characters or \\'-\\', start with an alphabetic character')",
       "true"},
      {"format.dns1035Label().validate('abc-123')", "optional.none()"},
      // Prefixes of generated names may end in a dash.
      {"format.dns1123LabelPrefix().validate('web-')", "optional.none()"},
      {"format.dns1123Label().validate('web-').hasValue()", "true"},
      {"format.dns1123SubdomainPrefix().validate('web.example-')", "optional.none()"},
      {"format.dns1035LabelPrefix().validate('1web-').hasValue()", "true"},
      {"format.qualifiedName().validate('example.com/MyName')", "optional.none()"},
      {"format.qualifiedName().validate('My_Name.v1')", "optional.none()"},
      {"format.qualifiedName().validate('/name').value()", "[\"prefix part must be non-empty\"]"},
      {"format.qualifiedName().validate('Example.com/x').value()", "[\"prefix part " SUBDOMAIN_MSG "\"]"},
      {"format.qualifiedName().validate('a/').value()",
       "[\"name part must be non-empty\", \"name part " QNAME_MSG "\"]"},
      {"format.qualifiedName().validate('a/b/c').value()",
       "[\"a qualified name " QNAME_MSG " with an optional DNS subdomain prefix and '/' (e.g. "
       "'example.com/MyName')\"]"},
      {"format.qualifiedName().validate('x/" A64 "').value()",
       "[\"name part must be no more than 63 characters\"]"},
      {"format.labelValue().validate('')", "optional.none()"},
      {"format.labelValue().validate('my_value-1')", "optional.none()"},
      {"format.labelValue().validate('-x').value()[0].startsWith('a valid label must be an empty string')",
       "true"},
      {"format.uri().validate('https://example.com/a?b=c')", "optional.none()"},
      {"format.uri().validate('mailto:ops@example.com')", "optional.none()"},
      {"format.uri().validate('example.com').value()", "[\"parse \\\"example.com\\\": invalid URI for request\"]"},
      {"format.uri().validate('').value()", "[\"parse \\\"\\\": empty url\"]"},
      {"format.uri().validate(':x').value()", "[\"parse \\\":x\\\": missing protocol scheme\"]"},
      {"format.uri().validate('/a%zz').value()", "[\"parse \\\"/a%zz\\\": invalid URL escape \\\"%zz\\\"\"]"},
      {"format.uri().validate('http://a b/').value()",
       "[\"parse \\\"http://a b/\\\": invalid character \\\" \\\" in host name\"]"},
      {"format.uri().validate('http://h:8x/').value()",
       "[\"parse \\\"http://h:8x/\\\": invalid port \\\":8x\\\" after host\"]"},
      {"format.uri().validate('http://[::1/').value()", "[\"parse \\\"http://[::1/\\\": missing ']' in host\"]"},
      {"format.uuid().validate('123e4567-e89b-12d3-a456-426614174000')", "optional.none()"},
      {"format.uuid().validate('123E4567E89B12D3A456426614174000')", "optional.none()"},
      {"format.uuid().validate('123e4567').value()", "[\"does not match the UUID format\"]"},
      {"format.byte().validate('aGVsbG8=')", "optional.none()"},
      {"format.byte().validate('aGVsbG8').value()", "[\"invalid base64\"]"},
      {"format.date().validate('2024-02-29')", "optional.none()"},
      {"format.date().validate('2023-02-29').value()", "[\"invalid date\"]"},
      {"format.datetime().validate('2024-02-29T23:59:59.5+01:00')", "optional.none()"},
      {"format.datetime().validate('2024-02-29 23:59:59Z').value()", "[\"invalid datetime\"]"},
      // The formats are typed: a wrong argument is a compile error.
      {"format.dns1123Label().validate(1)",
       "compile: ERROR: <input>:1:23: found no matching overload for 'validate' applied to "
       "'kubernetes.NamedFormat.(int)'\n | format.dns1123Label().validate(1)\n | ......................^"},
  };
  run_table(cases);
}

TEST(KubernetesLibraries, Urls) {
  // Query values are lists, because a key may repeat: 'x=1&x=2&y' gives two values for x, and y,
  // which has no '=', gets one empty string. getEscapedPath encodes a raw blank as %20 but leaves
  // an existing %2F alone, since decoding it would turn it into a path separator.
  const Case cases[] = {
      {"url('https://user@example.com:8443/a/b?x=1&x=2&y').getHost()", "\"example.com:8443\""},
      {"url('https://example.com:8443/a').getHostname()", "\"example.com\""},
      {"url('https://[::1]:80/').getHostname()", "\"::1\""},
      {"url('https://[::1]:80/').getPort()", "\"80\""},
      {"url('https://example.com/a?x=1&x=2&y').getQuery()", "{\"x\": [\"1\", \"2\"], \"y\": [\"\"]}"},
      {"url('HTTPS://example.com/').getScheme()", "\"https\""},
      // Rootless URIs are opaque: valid, with neither host nor path.
      {"url('mailto:ops@example.com').getScheme()", "\"mailto\""},
      {"url('mailto:ops@example.com').getHost()", "\"\""},
      {"isURL('urn:isbn:0451450523')", "true"},
      // The fragment is dropped; without a scheme, "//" still starts a host.
      {"url('/docs#top').getEscapedPath()", "\"/docs\""},
      {"url('https://h/p?q=1#frag').getQuery()", "{\"q\": [\"1\"]}"},
      {"url('//example.com/p').getHost()", "\"example.com\""},
      {"url('///p').getEscapedPath()", "\"///p\""},
      {"url('/a#b c').getEscapedPath()", "\"/a\""},
      {"url('/a b').getEscapedPath()", "\"/a%20b\""},
      {"url('/a%2Fb').getEscapedPath()", "\"/a%2Fb\""},
      {"isURL('example.com/a')", "false"},
      {"isURL('/a%zz')", "false"},
      {"isURL('http://a\\tb/')", "false"},
      {"url('example.com')",
       "error: URL parse error during conversion from string: parse \"example.com\": invalid URI for request"},
      {"url('http://h:x/')",
       "error: URL parse error during conversion from string: parse \"http://h:x/\": invalid port \":x\" after host"},
  };
  // isURL reports a malformed text as false, while url() turns the same kind of text into a
  // runtime error that carries the parser's message.
  run_table(cases);
}

// Literal arguments that cannot convert or compile fail the compilation.
TEST(KubernetesLibraries, LiteralArgumentsAreCheckedAtCompileTime) {
  // The reported column is that of the offending literal, not of the call: in duration('1x') the
  // argument starts at column 10. Both bad patterns in the matches row are reported, so checking
  // goes on after the first issue.
  const Case cases[] = {
      {"duration('1x') > duration('1s')",
       "compile: ERROR: <input>:1:10: invalid duration argument\n | duration('1x') > duration('1s')\n"
       " | .........^"},
      {"timestamp('2020-13-01T00:00:00Z') == timestamp(0)",
       "compile: ERROR: <input>:1:11: invalid timestamp argument\n"
       " | timestamp('2020-13-01T00:00:00Z') == timestamp(0)\n | ..........^"},
      {"timestamp(253402300800) > timestamp(0)",
       "compile: ERROR: <input>:1:11: invalid timestamp argument\n"
       " | timestamp(253402300800) > timestamp(0)\n | ..........^"},
      {"'a'.matches('[') || matches('b', '(')",
       "compile: ERROR: <input>:1:13: invalid matches argument\n | 'a'.matches('[') || matches('b', '(')\n"
       " | ............^\n"
       "ERROR: <input>:1:34: invalid matches argument\n | 'a'.matches('[') || matches('b', '(')\n"
       " | .................................^"},
      // Valid literals and computed arguments pass; the latter fail when run.
      {"duration('1h') > duration('1s') && 'ab'.matches('^a')", "true"},
      {"duration('1' + 'x') > duration('1s')", "error: duration conversion error: 1x"},
  };
  run_table(cases);
}

// For a list the first variable is the index from 0, for a map it is the key. With [10, 20] the
// pairs are (0, 10) and (1, 20), so (i + 1) * 10 equals each element.
TEST(KubernetesLibraries, TwoVariableComprehensions) {
  // In the forms with an extra argument, the third one is a filter and the last one the result.
  // The filter sees the original index: i != 1 drops 'b' and keeps 'a' and 'c'. In the nested rows
  // the pair i = 0, j = 1, w = 2 sums to exactly 3, so the first list passes with >= 3 and fails
  // with > 3.
  const Case cases[] = {
      {"[10, 20].all(i, v, v == (i + 1) * 10)", "true"},
      {"{'a': 1, 'b': 2}.exists(k, v, k == 'b' && v == 2)", "true"},
      {"{'a': 1, 'b': 2}.exists_one(k, v, v > 1)", "true"},
      {"[1, 2, 3].existsOne(x, x > 2)", "true"},
      {"['a', 'b'].transformList(i, v, v + string(i))", "[\"a0\", \"b1\"]"},
      {"['a', 'b', 'c'].transformList(i, v, i != 1, v)", "[\"a\", \"c\"]"},
      {"['a', 'b'].transformMap(i, v, v)", "{0: \"a\", 1: \"b\"}"},
      {"{'a': 1, 'b': 2}.transformMap(k, v, v > 1, v * 10)", "{\"b\": 20}"},
      {"{'a': 1, 'b': 2}.transformMapEntry(k, v, {v: k})", "{1: \"a\", 2: \"b\"}"},
      {"[1, 2].transformMapEntry(i, v, v > 1, {'k' + string(i): v})", "{\"k1\": 2}"},
      // Entries must not collide.
      {"{'a': 1, 'b': 1}.transformMapEntry(k, v, {v: k})", "error: insert failed: key 1 already exists"},
      {"[1u, 2u].transformMapEntry(i, v, {'x': v})", "error: insert failed: key x already exists"},
      // The variables shadow and are scoped to the macro.
      {"[[1, 2], [3]].all(i, v, v.exists(j, w, i + j + w >= 3))", "true"},
      {"[[1, 2], [3]].all(i, v, v.exists(j, w, i + j + w > 3))", "false"},
      {"[1].transformList(i, v, [5].transformList(i, v, i + v))[0]", "[5]"},
      // Typed: the index is an int, the element keeps its type.
      {"['a'].all(i, v, v + 1 == '')",
       "compile: ERROR: <input>:1:19: found no matching overload for '_+_' applied to '(string, int)'\n"
       " | ['a'].all(i, v, v + 1 == '')\n | ..................^"},
      {"{'a': 1}.transformMapEntry(k, v, v)",
       "compile: ERROR: <input>:1:34: found no matching overload for 'cel.@mapInsert' applied to "
       "'(map(dyn, dyn), int)'\n | {'a': 1}.transformMapEntry(k, v, v)\n | .................................^"},
      {"[1].all(i, i, true)",
       "compile: ERROR: <input>:1:9: duplicate variable name: i\n | [1].all(i, i, true)\n | ........^"},
      {"[1].transformList(i, v.x, v)",
       "compile: ERROR: <input>:1:23: argument must be a simple name\n | [1].transformList(i, v.x, v)\n"
       " | ......................^"},
  };
  run_table(cases);
}

// The runtime cost of the macros follows the folds they stand for: building
// a list costs as map() does; inserting into a map costs the call and its
// reads of the accumulator and the key.
TEST(KubernetesLibraries, TwoVariableComprehensionCosts) {
  Env env = kubernetes_env();
  // Compiles and runs one expression and gives its runtime cost. A failed compilation is recorded
  // by the expectation and yields 0, so two broken sources would compare equal below but the test
  // would still fail.
  auto cost = [&](std::string_view src) {
    auto r = env.compile(src);
    EXPECT_TRUE(r.program) << src;
    return r.program ? r.program->eval({}).cost : 0;
  };
  // The comparisons are relative to the one-variable macros on purpose: binding the index as well
  // must not add cost, and a change to the base costs needs no new numbers here.
  EXPECT_EQ(cost("[1, 2, 3].transformList(i, v, v)"), cost("[1, 2, 3].map(v, v)"));
  EXPECT_EQ(cost("[1, 2, 3].transformList(i, v, v > 1, v)"), cost("[1, 2, 3].map(v, v > 1, v)"));
  EXPECT_EQ(cost("[1, 2, 3].all(i, v, v > 0)"), cost("[1, 2, 3].all(v, v > 0)"));
  // 30 for the literal, 30 for the result, per entry the value read and 3, 1 for the result.
  EXPECT_EQ(cost("{'a': 1, 'b': 2}.transformMap(k, v, v)"), 30u + 30u + 2u * (1u + 3u) + 1u);
  // The entry is itself a map literal, built for each element: 30 for creating it and 2 each for
  // the two further terms. With 30 for the source, 30 for the result map and 1 for reading the
  // result this makes 95.
  EXPECT_EQ(cost("{'a': 1}.transformMapEntry(k, v, {k: v})"), 30u + 30u + (30u + 2u + 2u) + 1u);

  // A runaway nest is stopped by the limit.
  auto r = env.compile("[0, 1, 2, 3, 4, 5, 6, 7, 8, 9].transformList(i, a, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]"
                       ".transformList(j, b, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9].transformMap(k, c, i + j + k)))");
  // ASSERT stops the test here, since the next statement dereferences the program.
  ASSERT_TRUE(r.program);
  // Three nested folds over ten elements make 1000 insertions. At 3 each, plus 30 for each of the
  // 100 inner result maps, that is already 6000, so a limit of 5000 must be hit before the
  // evaluation finishes.
  const EvalResult e = r.program->eval({}, {.cost_limit = 5000});
  // Exceeding the limit shows twice: in the flag, which lets a caller tell it from an ordinary
  // failure, and in the error that replaces the value.
  EXPECT_TRUE(e.cost_exceeded);
  EXPECT_EQ(e.value.error_message(), kCostLimitExceeded);
}

TEST(KubernetesLibraries, TwoVariableMacrosAreAnExtension) {
  // The standard environment, without the Kubernetes libraries, is the one under test here, so
  // kubernetes_env() would defeat the purpose.
  Env env = Env::standard({});
  constexpr std::string_view src = "[1].all(i, v, v > 0)";
  auto r = env.compile(src);
  ASSERT_FALSE(r.program);
  // Without the macros the call is an ordinary one, whose arguments are unknown names.
  const std::string text = format_issues(src, r.issues);
  // Only the first line is compared, because the report goes on with the quoted source and the
  // caret.
  EXPECT_EQ(text.substr(0, text.find('\n')), "ERROR: <input>:1:9: undeclared reference to 'i' (in container '')");
}

}  // namespace
}  // namespace velmora::cel
