/*
 * Compiles small schemas that carry CEL rules, runs them against objects written in YAML and
 * compares the resulting error texts in full. Most tests build their schema with a shared helper
 * that hangs the rules on the spec node, then go from compile to validate and collect the text of
 * each error in order. The budget is passed by reference and charged as rules run, so tests that
 * look at cost read what is left, and tests that validate again either carry it on or set it anew.
 * The last tests nest schemas thousands of levels deep and use threads of small stacks to check
 * that compiling, evaluating and freeing do not depend on the caller's stack.
 */
#include "platform/celrules/rules.h"

#include <gtest/gtest.h>

#include "platform/depth/depth.h"
#include "platform/depth/small_stack_for_test.h"
#include "platform/yaml/reader.h"
#include "test/allocs/allocs.h"

namespace velmora::celrules {
namespace {

// Text that does not parse is recorded as a failure without stopping the test; the caller then
// goes on with a default json::Value, so later mismatches may only follow from the first failure.
json::Value yaml(std::string_view text) {
  auto v = yaml::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A resource schema whose spec carries the rules under test.
json::Value schema_with(std::string_view spec_rules, std::string_view extra = "") {
  // Besides the rules of spec, the items of ports and the values of labels carry rules of their
  // own. An object that fills those fields therefore runs them too, adding to the cost and
  // possibly to the errors.
  std::string s = R"(
type: object
properties:
  spec:
    type: object
    properties:
      replicas: {type: integer}
      name: {type: string}
      ports:
        type: array
        items:
          type: object
          properties:
            port: {type: integer}
          x-kubernetes-validations:
          - rule: self.port > 0
            message: port must be positive
      labels:
        type: object
        additionalProperties:
          type: string
          x-kubernetes-validations:
          - rule: self.size() < 5
      size: {x-kubernetes-int-or-string: true}
      ratio: {type: number}
      big: {type: string}
      deadline: {type: string, format: date-time}
      stamp: {type: string, format: datetime}
)";
  // The text so far ends inside the properties of spec, so extra must be whole lines indented by
  // six spaces, each ending in a newline. Anything else would change the nesting of the key
  // appended next.
  s += std::string(extra);
  // Four spaces put this key beside the properties of spec, not inside them. The rules that follow
  // must be list items at the same indent, as in "    - rule: ...", with their further keys at
  // six.
  s += "    x-kubernetes-validations:\n";
  s += std::string(spec_rules);
  return yaml(s);
}

// The budget is taken by value, so each call starts with the full amount and the charges validate
// makes are dropped. No old object is passed, so plain transition rules would be skipped here.
std::vector<std::string> lines(const json::Value& schema, const json::Value& obj,
                               std::int64_t budget = 1'000'000) {
  auto rules = SchemaRules::compile(schema, {});
  std::vector<std::string> out;
  for (const auto& e : rules->validate(obj, nullptr, budget)) out.push_back(e.text());
  return out;
}

// Each case runs one rule set on one spec and compares complete lines, so path, error type, shown
// value type and message are all pinned. A reason changes the error type: with FieldValueDuplicate
// the line ends after the value type and carries no rule text.
TEST(SchemaRules, GivesTheApiServerLines) {
  struct Case {
    std::string_view name;
    // The text is pasted into the schema as it stands, so a rule holding quotes, colons or a
    // leading exclamation mark needs YAML quoting. The rule 'true' is quoted so that it reads as a
    // string, not as a boolean.
    std::string_view rules;  // YAML list items under spec
    // Written in flow style, in braces, because it is appended on the same line as the "spec:"
    // key.
    std::string_view spec;   // YAML of spec
    // The whole result in order; an empty list means that no rule may report anything.
    std::vector<std::string> want;
  };
  // Compile errors count columns from one: in self.nope > 1 the dot is the fifth character, hence
  // 1:5 with four dots before the caret. Two-variable forms over lists start at index 0: ports 1
  // and 1 pass 1 > 0 but fail 1 > 1. Mapping the labels a: x and b: x to {v: k} yields key x
  // twice, which is an error. In the last case six nested loops over ten items reach a million
  // innermost bodies, all true, so no loop ends early and the budget runs out; its text replaces
  // the rule's own message.
  const Case cases[] = {
      {"rule holds", "    - rule: self.replicas >= 1\n", "{replicas: 2}", {}},
      {"failing rule without message",
       "    - rule: self.replicas >= 1\n",
       "{replicas: 0}",
       {"spec: Invalid value: \"object\": failed rule: self.replicas >= 1"}},
      {"message",
       "    - rule: self.replicas >= 1\n      message: ' at least one '\n",
       "{replicas: 0}",
       {"spec: Invalid value: \"object\": at least one"}},
      {"message expression",
       "    - rule: self.replicas >= 1\n      messageExpression: \"'got ' + "
       "string(self.replicas)\"\n",
       "{replicas: 0}",
       {"spec: Invalid value: \"object\": got 0"}},
      {"message expression that fails falls back to the message",
       "    - rule: self.replicas >= 1\n      message: fallback\n      messageExpression: \"'x' + "
       "self.name\"\n",
       "{replicas: 0}",
       {"spec: Invalid value: \"object\": fallback"}},
      {"reason Forbidden",
       "    - rule: self.replicas >= 1\n      reason: FieldValueForbidden\n",
       "{replicas: 0}",
       {"spec: Forbidden: failed rule: self.replicas >= 1"}},
      {"reason Required",
       "    - rule: has(self.name)\n      reason: FieldValueRequired\n      message: name is "
       "required\n",
       "{replicas: 0}",
       {"spec: Required value: name is required"}},
      {"reason Duplicate",
       "    - rule: self.replicas >= 1\n      reason: FieldValueDuplicate\n",
       "{replicas: 0}",
       {"spec: Duplicate value: \"object\""}},
      {"field path",
       "    - rule: self.replicas >= 1\n      fieldPath: .replicas\n",
       "{replicas: 0}",
       {"spec.replicas: Invalid value: \"object\": failed rule: self.replicas >= 1"}},
      {"field path with a quoted step",
       "    - rule: self.replicas >= 1\n      fieldPath: \"['replicas']\"\n",
       "{replicas: 0}",
       {"spec.replicas: Invalid value: \"object\": failed rule: self.replicas >= 1"}},
      {"compile error",
       "    - rule: self.nope > 1\n",
       "{replicas: 0}",
       {"spec: Invalid value: \"object\": rule compile error: compilation failed: ERROR: "
        "<input>:1:5: "
        "undefined field 'nope'\n | self.nope > 1\n | ....^"}},
      {"not a bool",
       "    - rule: self.replicas\n",
       "{replicas: 0}",
       {"spec: Invalid value: \"object\": rule compile error: cel expression must evaluate to a "
        "bool"}},
      {"type error at compile time",
       "    - rule: self.name == 1\n",
       "{name: a}",
       {"spec: Invalid value: \"object\": rule compile error: compilation failed: ERROR: "
        "<input>:1:11: "
        "found no matching overload for '_==_' applied to '(string, int)'\n | self.name == 1\n | "
        "..........^"}},
      {"runtime error: missing field",
       "    - rule: self.name == 'a'\n",
       "{replicas: 1}",
       {"spec: Invalid value: \"object\": no such key: name evaluating rule: self.name == 'a'"}},
      {"runtime error: overflow",
       "    - rule: self.replicas * 9223372036854775807 > 0\n",
       "{replicas: 2}",
       {"spec: Invalid value: \"object\": integer overflow evaluating rule: self.replicas * "
        "9223372036854775807 > 0"}},
      {"runtime overload error on int-or-string",
       "    - rule: self.size > 1\n",
       "{size: abc}",
       {"spec: Invalid value: \"object\": 'no such overload': call arguments did not match a "
        "supported operator, function or macro signature for rule: self.size > 1"}},
      {"int-or-string as int", "    - rule: self.size > 1\n", "{size: 3}", {}},
      {"number reads integers as doubles",
       "    - rule: self.ratio == 1.0 && type(self.ratio) == double\n",
       "{ratio: 1}",
       {}},
      {"date-time reads as a timestamp",
       "    - rule: self.deadline > timestamp('2020-01-01T00:00:00Z')\n",
       "{deadline: '2019-01-01T00:00:00Z'}",
       {"spec: Invalid value: \"object\": failed rule: self.deadline > "
        "timestamp('2020-01-01T00:00:00Z')"}},
      {"the datetime format reads as a text, not as date-time does",
       "    - rule: self.stamp.startsWith('2020')\n",
       "{stamp: '2019-01-01T00:00:00Z'}",
       {"spec: Invalid value: \"object\": failed rule: self.stamp.startsWith('2020')"}},
      {"a datetime text the format refuses is still a text",
       "    - rule: self.stamp == 'yesterday'\n",
       "{stamp: yesterday}",
       {}},
      {"nested item rule with index",
       "    - rule: 'true'\n",
       "{ports: [{port: 1}, {port: 0}]}",
       {"spec.ports[1]: Invalid value: \"object\": port must be positive"}},
      {"additional property rule with key",
       "    - rule: 'true'\n",
       "{labels: {ok: a, toolong: abcdef}}",
       {"spec.labels[toolong]: Invalid value: \"string\": failed rule: self.size() < 5"}},
      {"kubernetes libraries",
       "    - rule: \"quantity('1Gi').isGreaterThan(quantity('1M')) && "
       "url('https://x.io:8/p').getPort() == '8' "
       "&& self.name.matches('^[a-z]+$') && [3,1].sum() == 4 && 'a,b'.split(',').size() == 2\"\n",
       "{name: abc}",
       {}},
      {"named format, its findings as the message",
       "    - rule: \"!format.dns1123Label().validate(self.name).hasValue()\"\n"
       "      messageExpression: \"'name: ' + "
       "format.dns1123Label().validate(self.name).value().join('; ')\"\n",
       "{name: My_Name}",
       {"spec: Invalid value: \"object\": name: a lowercase RFC 1123 label must consist of lower "
        "case "
        "alphanumeric characters or '-', and must start and end with an alphanumeric character "
        "(e.g. "
        "'my-name',  or '123-abc', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')"}},
      {"named format looked up by name",
       "    - rule: \"format.named('labelValue').value().validate(self.name) == "
       "optional.none()\"\n",
       "{name: ok_value}",
       {}},
      {"two-variable comprehension over a list",
       "    - rule: self.ports.all(i, p, p.port > i)\n      message: ports grow with their "
       "position\n",
       "{ports: [{port: 1}, {port: 1}]}",
       {"spec: Invalid value: \"object\": ports grow with their position"}},
      {"two-variable comprehension over a map",
       "    - rule: self.labels.transformMap(k, v, v.size()).all(k, n, n < 4)\n",
       "{labels: {a: abcd}}",
       {"spec: Invalid value: \"object\": failed rule: self.labels.transformMap(k, v, "
        "v.size()).all(k, n, n < 4)"}},
      {"two-variable comprehension with a repeated entry",
       "    - rule: \"self.labels.transformMapEntry(k, v, {v: k}).size() > 0\"\n",
       "{labels: {a: x, b: x}}",
       {"spec: Invalid value: \"object\": insert failed: key x already exists evaluating rule: "
        "self.labels.transformMapEntry(k, v, {v: k}).size() > 0"}},
      {"library error at run time",
       "    - rule: \"url(self.name).getHost() != ''\"\n",
       "{name: example.com}",
       {"spec: Invalid value: \"object\": URL parse error during conversion from string: parse "
        "\"example.com\": invalid URI for request evaluating rule: url(self.name).getHost() != "
        "''"}},
      {"invalid literal is a compile error",
       "    - rule: \"self.name.matches('[a-')\"\n",
       "{name: a}",
       {"spec: Invalid value: \"object\": rule compile error: compilation failed: ERROR: "
        "<input>:1:19: "
        "invalid matches argument\n | self.name.matches('[a-')\n | ..................^"}},
      {"heterogeneous list literal is a compile error",
       "    - rule: \"[1, 'a'].size() == 2\"\n",
       "{}",
       {"spec: Invalid value: \"object\": rule compile error: compilation failed: ERROR: "
        "<input>:1:5: "
        "expected type 'int' but found 'string'\n | [1, 'a'].size() == 2\n | ....^"}},
      {"cost limit stops a blow-up",
       "    - rule: \"[1,2,3,4,5,6,7,8,9,10].all(a, [1,2,3,4,5,6,7,8,9,10].all(b, "
       "[1,2,3,4,5,6,7,8,9,10]"
       ".all(c, [1,2,3,4,5,6,7,8,9,10].all(d, [1,2,3,4,5,6,7,8,9,10].all(e, [1,2,3,4,5,6,7,8,9,10]"
       ".all(f, a + b + c + d + e + f > 0))))))\"\n      message: too costly\n",
       "{}",
       {"spec: Invalid value: \"object\": validation failed due to running out of cost budget, no "
        "further validation rules will be run"}},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure, as all cases share the one comparison below.
    SCOPED_TRACE(c.name);
    const json::Value obj = yaml("apiVersion: v1\nkind: X\nspec: " + std::string(c.spec));
    EXPECT_EQ(lines(schema_with(c.rules), obj), c.want);
  }
}

// The schema declares neither metadata nor its name; the rule compiles because resource_root is
// true by default. An error at the root has no path to show, which is rendered as <nil>.
TEST(SchemaRules, RootRulesRenderTheNilPathAndSeeResourceFields) {
  const json::Value schema = yaml(R"(
type: object
x-kubernetes-validations:
- rule: self.metadata.name.startsWith('x-')
  message: names start with x-
properties:
  spec: {type: object}
)");
  // The name why lacks the prefix x- and gives the one error; x-a below has it and gives none.
  EXPECT_EQ(lines(schema, yaml("{apiVersion: v1, kind: K, metadata: {name: why}}")),
            std::vector<std::string>{"<nil>: Invalid value: \"object\": names start with x-"});
  EXPECT_TRUE(lines(schema, yaml("{apiVersion: v1, kind: K, metadata: {name: x-a}}")).empty());
}

// Both rules compare a with its old value, but only the second sets optionalOldSelf. That decides
// which of them runs when there is no old object.
TEST(SchemaRules, TransitionRulesNeedAnOldObject) {
  const json::Value schema = yaml(R"(
type: object
properties:
  spec:
    type: object
    properties:
      a: {type: string}
    x-kubernetes-validations:
    - rule: self.a == oldSelf.a
      message: a is immutable
    - rule: "!oldSelf.hasValue() || oldSelf.value().a == self.a"
      optionalOldSelf: true
      message: a stays
)");
  const json::Value now = yaml("{spec: {a: new}}"), before = yaml("{spec: {a: old}}");
  auto rules = SchemaRules::compile(schema, {});
  std::int64_t budget = 1'000'000;
  // Without an old object the first rule is skipped. The second runs with an empty optional, so
  // !oldSelf.hasValue() is true and it holds without reading a value.
  EXPECT_TRUE(rules->validate(now, nullptr, budget).empty());
  std::vector<std::string> got;
  // With the old object given, new differs from old under both rules, so both report, in the order
  // they stand in the schema. The budget carries on from the call above.
  for (const auto& e : rules->validate(now, &before, budget)) got.push_back(e.text());
  EXPECT_EQ(got, (std::vector<std::string>{"spec: Invalid value: \"object\": a is immutable",
                                           "spec: Invalid value: \"object\": a stays"}));
}

TEST(SchemaRules, BudgetIsSharedAcrossRules) {
  // Both rules hold for the name ab, whose size is 2, so an error in this test can only come from
  // the budget.
  const json::Value schema = schema_with("    - rule: self.name.size() > 0\n    - rule: self.name.size() > 1\n");
  const json::Value obj = yaml("{spec: {name: ab}}");
  auto rules = SchemaRules::compile(schema, {});
  std::int64_t budget = 1'000'000;
  EXPECT_TRUE(rules->validate(obj, nullptr, budget).empty());
  // Together these bounds put the cost of both rules between 1 and 99. That shows validate charges
  // the caller's variable, without fixing the exact price of a size check.
  EXPECT_LT(budget, 1'000'000);
  EXPECT_GT(budget, 999'900);
  // Two units do not pay for the two rules. Exactly one line is expected, so exhaustion is
  // reported once and not again for each rule left.
  std::int64_t tiny = 2;
  std::vector<std::string> got;
  for (const auto& e : rules->validate(obj, nullptr, tiny)) got.push_back(e.text());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "spec: Invalid value: \"object\": validation failed due to running out of cost "
                     "budget, no further validation rules will be run"}));
}

// The per-call limit and the budget are separate bounds with separate texts. Here 50 is exceeded
// while the budget of a million is nearly untouched, and the walk still stops.
TEST(SchemaRules, PerCallLimitStopsTheRuleAndTheRest) {
  // The products v * i run 0, 2, 6 and so on up to 56, so the first rule would hold if allowed to
  // finish. The second fails for replicas 1, so its absence from the first result shows that it
  // did not run.
  const json::Value schema = schema_with(
      "    - rule: \"[1, 2, 3, 4, 5, 6, 7, 8].transformList(i, v, v * i).all(i, x, x >= 0)\"\n"
      "    - rule: self.replicas > 5\n");
  auto rules = SchemaRules::compile(schema, {.resource_root = true, .per_call_limit = 50});
  std::int64_t budget = 1'000'000;
  std::vector<std::string> got;
  for (const auto& e : rules->validate(yaml("{spec: {replicas: 1}}"), nullptr, budget)) got.push_back(e.text());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "spec: Invalid value: \"object\": 'operation cancelled: actual cost limit exceeded': no "
                     "further validation rules will be run due to call cost exceeds limit for rule: [1, 2, 3, 4, "
                     "5, 6, 7, 8].transformList(i, v, v * i).all(i, x, x >= 0)"}));
  // Under the default limit both rules run, and only the second fails.
  got.clear();
  // The first validate has charged this variable, so it is set back to give the second run a full
  // budget.
  budget = 1'000'000;
  // The errors are returned by value and kept for the loop, but before C++23 the temporary rules
  // and object are destroyed before its body runs. The errors must therefore own their text.
  for (const auto& e : SchemaRules::compile(schema, {})->validate(yaml("{spec: {replicas: 1}}"), nullptr, budget)) {
    got.push_back(e.text());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"spec: Invalid value: \"object\": failed rule: self.replicas > 5"}));
}

TEST(SchemaRules, StringBuildingRulesEndWithTheBudgetMessageAtOnce) {
  // Each rule builds text whose size outgrows any budget; it is charged by the
  // result's size before the result is made, so each ends with the budget
  // message without making it, and the rule after it does not run.
  struct Case {
    // Placed between double quotes in YAML below, so a rule may use single quotes but no double
    // quotes, and a backslash would start an escape.
    const char* rule;
  };
  // With a name of 2,000 characters, split, map and join give 4,000,000 characters; inserting the
  // name at every gap of that would give about eight billion. Mapping 20,000 ports to the list
  // joined with itself would give 800 million elements. The %f case needs no large input, since
  // its precision alone asks for two billion digits.
  const Case cases[] = {
      {"self.name.replace('', self.name).replace('', self.name.replace('', self.name)).size() > 0"},
      {"self.name.split('').map(c, self.name).join('').replace('', self.name).size() > 0"},
      {"self.name.split('').map(c, self.name).join(self.name.split('').map(c, self.name).join('')).size() > 0"},
      {"'%s%s'.format([self.name.replace('', self.name), self.name.replace('', self.name)]).replace('a', self.name).size() > 0"},
      {"'%.2000000000f'.format([1.0]).size() > 0"},
      {"self.name.split('').map(c, self.name.replace('', self.name) + self.name.replace('', self.name)).size() > 0"},
      {"self.ports.map(p, self.ports + self.ports).size() > 0"},
  };
  std::string ports;
  // The separator goes before each entry but the first. Port 1 satisfies the items' own rule, so
  // the ports add no errors to the expected single line.
  for (int i = 0; i < 20000; ++i) ports += (i ? ", " : "") + std::string("{port: 1}");
  const json::Value obj =
      yaml("{spec: {name: '" + std::string(2000, 'a') + "', replicas: 1, ports: [" + ports + "]}}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // The second rule fails for replicas 1, so it would add a line if evaluation went on after the
    // budget was spent.
    const json::Value schema = schema_with("    - rule: \"" + std::string(c.rule) +
                                           "\"\n    - rule: self.replicas > 5\n");
    // The per-call limit equals the budget, and the expected text is the budget's, not the
    // per-call one. This pins which of the two is reported when neither leaves room.
    auto rules = SchemaRules::compile(schema, {.resource_root = true, .per_call_limit = 1'000'000});
    ASSERT_TRUE(rules);
    std::int64_t budget = 1'000'000;
    std::vector<std::string> got;
    for (const auto& e : rules->validate(obj, nullptr, budget)) got.push_back(e.text());
    EXPECT_EQ(got, (std::vector<std::string>{
                       "spec: Invalid value: \"object\": validation failed due to running out of cost "
                       "budget, no further validation rules will be run"}));
  }
}

TEST(SchemaRules, StringBuildingIsChargedByTheResult) {
  // A replacement that makes the text a thousand times longer costs what
  // making the longer text costs; one that keeps its size costs a walk of
  // both.
  const json::Value obj = yaml("{spec: {name: '" + std::string(1000, 'a') + "', replicas: 1}}");
  struct Case {
    const char* rule;
    // Both ends are inclusive. The small gap between them leaves room for the fixed costs of field
    // access, calls and the comparison.
    std::int64_t low, high;  // the cost, within these bounds
  };
  // The bounds fit a tenth of a unit per character read or made. Replacing 1,000 characters by as
  // many costs 100 + 100 = 200; replacing each by the whole name makes 1,000,000, so 100 +
  // 100,000. In the format case the replacement costs 100 + 200, and formatting its 2,000
  // characters 200 more, which gives 500.
  const Case cases[] = {
      {"self.name.replace('a', 'b').size() > 0", 200, 210},
      {"self.name.replace('a', self.name).size() > 0", 100'100, 100'120},
      {"[self.name, self.name].join('-').size() > 0", 410, 425},
      {"'%s'.format([self.name.replace('a', 'bb')]).size() > 0", 500, 520},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto rules = SchemaRules::compile(schema_with("    - rule: \"" + std::string(c.rule) + "\"\n"), {});
    // Set anew for each case, so that the starting amount less what is left is the cost of this
    // rule alone.
    std::int64_t budget = 1'000'000;
    EXPECT_TRUE(rules->validate(obj, nullptr, budget).empty());
    EXPECT_GE(1'000'000 - budget, c.low);
    EXPECT_LE(1'000'000 - budget, c.high);
  }
}

// Rules at the bottom of lists nested as deep as the readers take are
// compiled and run from a thread of an ordinary stack, holding no type name
// per level: the walk goes down on a deep stack.
TEST(SchemaRules, RulesAsDeepAsTheReadersTakeFromAnyThread) {
  constexpr int kLevels = 9990;
  // Only this innermost schema carries a rule, so one error is expected however many levels are
  // wrapped around it.
  json::Value schema = json::Object{
      {"type", "string"},
      {"x-kubernetes-validations", json::Array{json::Object{{"rule", "self == 'x'"}}}}};
  json::Value value = "y";
  // Each level moved in: a braced list would copy the levels below.
  for (int i = 0; i < kLevels; ++i) {
    json::Object list;
    // Schema and value are built from the inside out: each turn makes the previous result the
    // items of a new array type and the sole element of a new array. The last turn makes the root.
    list.append("type", "array");
    list.append("items", std::move(schema));
    schema = std::move(list);
    json::Array holder;
    holder.push_back(std::move(value));
    value = std::move(holder);
  }
  std::vector<std::string> got;
  testing::Held held;
  depth::testing::on_small_stack([&] {
    // Compiling, validating and destroying the rules all happen within the measured call on the
    // small stack. The bound checked at the end, 16 MiB over 9,990 levels, leaves about 1,680
    // bytes a level; spelling out the nested type at each level would grow with the square of the
    // depth and pass it.
    held = testing::held_by([&] {
      auto rules = SchemaRules::compile(schema, {});
      std::int64_t budget = 1'000'000;
      for (const auto& e : rules->validate(value, nullptr, budget)) got.push_back(e.text());
    });
  });
  std::string path;
  // Each array holds one element, so every level adds [0]. The root has no name, so the path
  // starts directly with a bracket.
  for (int i = 0; i < kLevels; ++i) path += "[0]";
  EXPECT_EQ(got, std::vector<std::string>{path +
                                          ": Invalid value: \"string\": failed rule: self == 'x'"});
  // Some kilobytes for each level's node and type; the path of the one error.
  EXPECT_LT(held.most, std::size_t{16} << 20);
}

// Compiled rules of a schema nested as deep as the readers take go from a thread
// whose stack is far smaller than one level of them times the depth: the types of
// the levels, each inside the one above, are freed on a deep stack.
TEST(SchemaRules, DeepRulesGoFromAThreadOfASmallStack) {
  constexpr int kLevels = 9990;
  json::Value schema = json::Object{
      {"type", "string"},
      {"x-kubernetes-validations", json::Array{json::Object{{"rule", "self == 'x'"}}}}};
  for (int i = 0; i < kLevels; ++i) {
    json::Object list;
    list.append("type", "array");
    list.append("items", std::move(schema));
    schema = std::move(list);
  }
  // Compiling gets a deep stack here so that only the release of the rules is put to the test on
  // the small one.
  std::unique_ptr<const SchemaRules> rules =
      depth::on_deep_stack([&] { return SchemaRules::compile(schema, {}); });
  // Stops the test on null, since resetting an empty pointer frees nothing and would let the test
  // pass without checking anything.
  ASSERT_NE(rules, nullptr);
  bool gone = false;
  // The stack of 256 KiB comes to about 26 bytes for each of the 9,990 levels, too little for a
  // destructor that calls itself once a level.
  depth::testing::on_small_stack(
      [&] {
        rules.reset();
        // Set after the reset, so it is true only if the lambda ran and the destructor returned.
        gone = true;
      },
      std::size_t{256} << 10);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace velmora::celrules
