#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"

namespace kovra::json_schema {
namespace {

json::Value J(std::string_view text) {
  auto v = json::parse(text);
  if (!v) ADD_FAILURE() << "bad fixture " << text << ": " << v.error().message;
  return v ? std::move(v).value() : json::Value();
}

Schema compiled(std::string_view schema) {
  auto s = Schema::compile(J(schema));
  if (!s) ADD_FAILURE() << "schema " << schema << " does not compile: " << s.error().message;
  return std::move(s).value();
}

struct Case {
  const char* schema;
  const char* instance;
  bool valid;
};

// Both walks must agree: the yes-or-no check and the collecting one.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " <- " + c.instance);
    auto schema = Schema::compile(J(c.schema));
    ASSERT_TRUE(schema) << schema.error().message;
    EXPECT_EQ(schema->is_valid(J(c.instance)), c.valid);
    EXPECT_EQ(schema->validate(J(c.instance)).empty(), c.valid);
  }
}

TEST(JsonSchema, TypesAndLiterals) {
  expect_cases({
      {R"({"type":"integer"})", "1", true},
      {R"({"type":"integer"})", "-9223372036854775808", true},
      {R"({"type":"integer"})", "18446744073709551615", true},
      {R"({"type":"integer"})", "1.0", true},  // a zero fraction is still an integer
      {R"({"type":"integer"})", "1.5", false},
      {R"({"type":"integer"})", "\"1\"", false},
      {R"({"type":"number"})", "1", true},
      {R"({"type":"number"})", "true", false},
      {R"({"type":["string","null"]})", "null", true},
      {R"({"type":["string","null"]})", "\"\"", true},
      {R"({"type":["string","null"]})", "0", false},
      {R"({"type":"object"})", "[]", false},
      {R"({"type":"array"})", "[]", true},
      {R"({"type":"boolean"})", "0", false},
      {R"({"enum":["terms","phrase","literal"]})", "\"terms\"", true},
      {R"({"enum":["terms","phrase","literal"]})", "\"Terms\"", false},
      {R"({"enum":[1,{"a":1,"b":[2]}]})", "1.0", true},  // numbers compare by value
      {R"({"enum":[1,{"a":1,"b":[2]}]})", "{\"b\":[2],\"a\":1}", true},  // member order is free
      {R"({"enum":[1,{"a":1,"b":[2]}]})", "{\"b\":[2.5],\"a\":1}", false},
      {R"({"enum":[1]})", "true", false},
      {R"({"const":true})", "true", true},
      {R"({"const":true})", "1", false},
      {R"({"const":null})", "null", true},
      {R"({"const":null})", "false", false},
      {"true", "{\"anything\":1}", true},
      {"false", "null", false},
      {"{}", "[1,2]", true},
  });
}

TEST(JsonSchema, NumericBoundsAreExact) {
  expect_cases({
      {R"({"minimum":0})", "0", true},
      {R"({"minimum":0})", "-1", false},
      {R"({"minimum":0})", "-0.0", true},
      {R"({"minimum":1,"maximum":50})", "50", true},
      {R"({"minimum":1,"maximum":50})", "51", false},
      {R"({"minimum":1,"maximum":50})", "50.5", false},
      {R"({"minimum":1,"maximum":50})", "\"100\"", true},  // bounds only judge numbers
      {R"({"exclusiveMinimum":0})", "0", false},
      {R"({"exclusiveMinimum":0})", "0.001", true},
      {R"({"exclusiveMaximum":10})", "10", false},
      {R"({"exclusiveMaximum":10})", "9", true},
      // Beyond 2^53 a double comparison would call these equal.
      {R"({"maximum":9007199254740992})", "9007199254740993", false},
      {R"({"maximum":9007199254740992.0})", "9007199254740993", false},
      {R"({"maximum":9223372036854775807})", "18446744073709551615", false},
      {R"({"minimum":-9223372036854775808})", "-9223372036854775808", true},
      {R"({"minimum":18446744073709551615})", "-1", false},
      {R"({"multipleOf":5})", "10", true},
      {R"({"multipleOf":5})", "-15", true},
      {R"({"multipleOf":5})", "12", false},
      {R"({"multipleOf":2.5})", "7.5", true},
      {R"({"multipleOf":2.5})", "7", false},
      {R"({"multipleOf":0.5})", "4", true},
  });
}

// Divisibility is decided on the decimal numbers written, where a binary division errs.
TEST(JsonSchema, MultipleOfIsDecimal) {
  expect_cases({
      {R"({"multipleOf":0.1})", "1.1", true},
      {R"({"multipleOf":0.1})", "-0.3", true},
      {R"({"multipleOf":0.01})", "0.07", true},
      {R"({"multipleOf":0.01})", "19.99", true},
      {R"({"multipleOf":0.0001})", "0.00751", false},
      {R"({"multipleOf":0.1})", "1.15", false},
      {R"({"multipleOf":1e-8})", "12391239123", true},
      {R"({"multipleOf":3})", "1e300", false},
      {R"({"multipleOf":0.123456789})", "1e308", false},
      {R"({"multipleOf":1e-300})", "1e-299", true},
      {R"({"multipleOf":1e300})", "1e-5", false},
      {R"({"multipleOf":7})", "18446744073709551614", true},
      {R"({"multipleOf":7})", "18446744073709551615", false},
      {R"({"multipleOf":0.5})", "-9223372036854775808", true},
      {R"({"multipleOf":2})", "0", true},
  });
}

TEST(JsonSchema, StringLengthsCountCodePoints) {
  expect_cases({
      {R"({"maxLength":2})", "\"\u00e9\u00e9\"", true},   // four bytes, two characters
      {R"({"maxLength":2})", "\"\u00e9\u00e9\u00e9\"", false},
      {R"({"minLength":2})", "\"\u00e9\"", false},         // two bytes, one character
      {R"({"minLength":1})", "\"\\ud83d\\ude00\"", true},  // one character outside the BMP
      {R"({"maxLength":1})", "\"\\ud83d\\ude00\"", true},
      {R"({"minLength":1})", "\"\"", false},
      {R"({"minLength":1})", "5", true},
  });
}

TEST(JsonSchema, PatternsSearchLikeEcmaScript) {
  std::string hex(64, 'a');
  expect_cases({
      {R"({"pattern":"b"})", "\"abc\"", true},  // unanchored
      {R"({"pattern":"^b"})", "\"abc\"", false},
      {R"({"pattern":"^[a-f0-9]{64}$"})", ("\"" + hex + "\"").c_str(), true},
      {R"({"pattern":"^[a-f0-9]{64}$"})", ("\"" + hex + "\\n\"").c_str(), false},  // "$" is the end
      {R"({"pattern":"^[a-f0-9]{64}$"})", ("\"" + std::string(64, 'A') + "\"").c_str(), false},
      {R"({"pattern":"^(|/.*)$"})", "\"\"", true},
      {R"({"pattern":"^(|/.*)$"})", "\"/data/text\"", true},
      {R"({"pattern":"^(|/.*)$"})", "\"data\"", false},
      {R"({"pattern":"^.$"})", "\"\u00e9\"", true},  // one character, not one byte
      {R"({"pattern":"^\\d+$"})", "\"\u0663\"", false},  // \d is ASCII only
      {R"({"pattern":"^\\u0041$"})", "\"A\"", true},
      {R"({"pattern":"^\\u{1F600}$"})", "\"\\ud83d\\ude00\"", true},
      {R"({"pattern":"x"})", "7", true},
      // \s is the ECMA-262 white space and line terminator set, inside classes too.
      {R"({"pattern":"^\\s$"})", "\"\u00a0\"", true},
      {R"({"pattern":"^\\s$"})", "\"\ufeff\"", true},
      {R"({"pattern":"^\\s$"})", "\"\u2029\"", true},
      {R"({"pattern":"^\\s$"})", "\"\u2013\"", false},
      {R"({"pattern":"^\\S$"})", "\"\u2003\"", false},
      {R"({"pattern":"^\\S$"})", "\"\\ud83d\\ude00\"", true},
      {R"({"pattern":"^[\\s,]+$"})", "\", \u3000\"", true},
      {R"({"pattern":"^[\\S]$"})", "\"\u3000\"", false},
      {R"({"pattern":"^[^\\s]$"})", "\"a\"", true},
      {R"({"pattern":"^\\\\s$"})", "\"\\\\s\"", true},  // an escaped backslash, then "s"
      {R"({"pattern":"^\\w$"})", "\"\u00e9\"", false},  // \w is ASCII only
      // Long Unicode property names.
      {R"({"pattern":"^\\p{Letter}+$"})", "\"\u00e9cole\"", true},
      {R"({"pattern":"^\\p{Letter}+$"})", "\"l'ecole\"", false},
      {R"({"pattern":"^\\p{Script=Greek}+$"})", "\"\u03b1\u03b2\"", true},
      {R"({"pattern":"^\\p{Script=Greek}+$"})", "\"ab\"", false},
      {R"({"pattern":"^\\p{digit}+$"})", "\"\u09ea\u09e8\"", true},
      {R"({"pattern":"^\\P{General_Category=Uppercase_Letter}$"})", "\"a\"", true},
      {R"({"pattern":"^\\P{General_Category=Uppercase_Letter}$"})", "\"A\"", false},
  });
}

TEST(JsonSchema, ObjectKeywords) {
  const char* closed = R"({"properties":{"a":{"type":"integer"}},"patternProperties":{"^x-":{"type":"string"}},)"
                       R"("additionalProperties":false})";
  expect_cases({
      {R"({"required":["a","b"]})", R"({"a":1,"b":null})", true},
      {R"({"required":["a","b"]})", R"({"a":1})", false},
      {R"({"required":["a"]})", "[1]", true},
      {R"({"properties":{"a":{"type":"integer"}}})", R"({"a":"x"})", false},
      {R"({"properties":{"a":{"type":"integer"}}})", R"({"b":"x"})", true},
      {closed, R"({"a":1,"x-y":"z"})", true},
      {closed, R"({"a":1,"x-y":2})", false},
      {closed, R"({"a":1,"b":2})", false},
      // additionalProperties judges by its siblings wherever they stand.
      {R"({"additionalProperties":false,"properties":{"a":true}})", R"({"a":1})", true},
      {R"({"properties":{"a":true},"additionalProperties":{"type":"string"}})", R"({"a":1,"b":"s"})", true},
      {R"({"properties":{"a":true},"additionalProperties":{"type":"string"}})", R"({"a":1,"b":2})", false},
      {R"({"propertyNames":{"pattern":"^[a-z]{2,3}(-[A-Z]{2})?$"}})", R"({"vi":1,"en-US":2})", true},
      {R"({"propertyNames":{"pattern":"^[a-z]{2,3}(-[A-Z]{2})?$"}})", R"({"vi":1,"EN":2})", false},
      {R"({"minProperties":1,"maxProperties":2})", "{}", false},
      {R"({"minProperties":1,"maxProperties":2})", R"({"a":1,"b":2})", true},
      {R"({"minProperties":1,"maxProperties":2})", R"({"a":1,"b":2,"c":3})", false},
      {R"({"dependentRequired":{"page_hash":["sequence","entry_offset"]}})", R"({"page_hash":"h","sequence":1})",
       false},
      {R"({"dependentRequired":{"page_hash":["sequence","entry_offset"]}})",
       R"({"page_hash":"h","sequence":1,"entry_offset":0})", true},
      {R"({"dependentRequired":{"page_hash":["sequence","entry_offset"]}})", R"({"sequence":1})", true},
      {R"({"dependentSchemas":{"a":{"required":["b"]}}})", R"({"a":1})", false},
      {R"({"dependentSchemas":{"a":{"required":["b"]}}})", R"({"c":1})", true},
  });
}

TEST(JsonSchema, ArrayKeywords) {
  expect_cases({
      {R"({"items":{"type":"string"}})", R"(["a","b"])", true},
      {R"({"items":{"type":"string"}})", R"(["a",1])", false},
      {R"({"prefixItems":[{"type":"integer"},{"type":"string"}],"items":false})", R"([1,"a"])", true},
      {R"({"prefixItems":[{"type":"integer"},{"type":"string"}],"items":false})", R"([1])", true},
      {R"({"prefixItems":[{"type":"integer"},{"type":"string"}],"items":false})", R"([1,"a",null])", false},
      {R"({"prefixItems":[{"type":"integer"}]})", R"(["a"])", false},
      {R"({"minItems":1,"maxItems":4})", "[]", false},
      {R"({"minItems":1,"maxItems":4})", "[1,2,3,4]", true},
      {R"({"minItems":1,"maxItems":4})", "[1,2,3,4,5]", false},
      {R"({"uniqueItems":true})", R"(["a","A"])", true},  // exact comparison
      {R"({"uniqueItems":true})", R"(["a","a"])", false},
      {R"({"uniqueItems":true})", "[1,1.0]", false},
      {R"({"uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1}])", false},
      {R"({"uniqueItems":true})", "[[1,2],[2,1]]", true},
      {R"({"uniqueItems":false})", "[1,1]", true},
      // Long lists take the hashed path.
      {R"({"uniqueItems":true})", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]", true},
      {R"({"uniqueItems":true})", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,7.0]", false},
      {R"({"uniqueItems":true})", R"([0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,{"x":[1]},{"x":[1.0]}])", false},
      {R"({"contains":{"const":2}})", "[1,2,3]", true},
      {R"({"contains":{"const":2}})", "[1,3]", false},
      {R"({"contains":{"const":2}})", "[]", false},
      {R"({"contains":{"const":2},"minContains":2})", "[2,1,2]", true},
      {R"({"contains":{"const":2},"minContains":2})", "[2,1]", false},
      {R"({"contains":{"const":2},"maxContains":1})", "[2,2]", false},
      {R"({"contains":{"const":2},"minContains":0})", "[]", true},
  });
}

TEST(JsonSchema, Applicators) {
  const char* selector = R"({"oneOf":[{"required":["query"]},{"required":["queries"]}]})";
  expect_cases({
      {selector, R"({"query":"a"})", true},
      {selector, R"({"queries":["a"]})", true},
      {selector, R"({"query":"a","queries":["a"]})", false},
      {selector, "{}", false},
      {R"({"anyOf":[{"type":"string"},{"minimum":3}]})", "5", true},
      {R"({"anyOf":[{"type":"string"},{"minimum":3}]})", "1", false},
      {R"({"allOf":[{"minimum":1},{"maximum":3}]})", "2", true},
      {R"({"allOf":[{"minimum":1},{"maximum":3}]})", "4", false},
      {R"({"not":{"anyOf":[{"required":["a"]},{"required":["b"]}]}})", R"({"c":1})", true},
      {R"({"not":{"anyOf":[{"required":["a"]},{"required":["b"]}]}})", R"({"b":false})", false},
      {R"({"if":{"required":["a"],"properties":{"a":{"const":true}}},"then":{"required":["s"]}})", R"({"a":false})",
       true},
      {R"({"if":{"required":["a"],"properties":{"a":{"const":true}}},"then":{"required":["s"]}})", R"({"a":true})",
       false},
      {R"({"if":{"required":["a"],"properties":{"a":{"const":true}}},"then":{"required":["s"]}})",
       R"({"a":true,"s":1})", true},
      {R"({"if":{"type":"string"},"then":{"minLength":2},"else":{"minimum":5}})", "\"ab\"", true},
      {R"({"if":{"type":"string"},"then":{"minLength":2},"else":{"minimum":5}})", "\"a\"", false},
      {R"({"if":{"type":"string"},"then":{"minLength":2},"else":{"minimum":5}})", "4", false},
      {R"({"then":{"minimum":5}})", "4", true},  // then without if does nothing
  });
}

// Branches that pin one member with a string const are looked up by that text; the answers
// must not change.
TEST(JsonSchema, PinnedBranches) {
  const char* methods = R"({"oneOf":[
      {"properties":{"method":{"const":"a.list"},"params":{"maxProperties":0}}},
      {"properties":{"method":{"const":"a.get"},"params":{"required":["id"]}}},
      {"properties":{"method":{"const":"b.get"},"params":{"required":["id"]}}},
      {"properties":{"method":{"const":"b.get"},"params":{"required":["key"]}}},
      {"properties":{"method":{"const":"c.put"},"params":{"type":"object"}}}]})";
  const char* any = R"({"anyOf":[
      {"properties":{"kind":{"const":"click"},"x":{"type":"integer"}},"required":["x"]},
      {"properties":{"kind":{"const":"type"}},"required":["text"]},
      {"properties":{"kind":{"const":"key"}},"required":["key"]},
      {"properties":{"kind":{"const":"wait"}}}]})";
  expect_cases({
      {methods, R"({"method":"a.get","params":{"id":1}})", true},
      {methods, R"({"method":"a.get","params":{}})", false},
      {methods, R"({"method":"a.list","params":{}})", true},
      {methods, R"({"method":"z.none","params":{}})", false},
      {methods, R"({"method":7,"params":{}})", false},
      {methods, R"({"method":"b.get","params":{"id":1}})", true},
      {methods, R"({"method":"b.get","params":{"id":1,"key":2}})", false},  // two branches hold
      {methods, R"({"params":{}})", false},  // no method: a.list, c.put (and more) all hold
      {methods, "[]", false},
      {any, R"({"kind":"click","x":1})", true},
      {any, R"({"kind":"click","text":"t"})", false},
      {any, R"({"kind":"wait"})", true},
      {any, R"({"kind":"scroll"})", false},
      {any, R"({"text":"t"})", true},  // without kind the const does not apply
      {any, "5", true},
  });
}

TEST(JsonSchema, ReferencesKeepTheirSiblings) {
  const char* defs = R"({"$defs":{"Id":{"type":"string","pattern":"^[0-9a-f-]{36}$"},
    "Node":{"type":"object","properties":{"kids":{"type":"array","items":{"$ref":"#/$defs/Node"}},
    "id":{"$ref":"#/$defs/Id"}},"additionalProperties":false}},
    "$ref":"#/$defs/Node","required":["id"]})";
  const std::string id = "\"" + std::string(36, 'a') + "\"";
  expect_cases({
      {defs, ("{\"id\":" + id + "}").c_str(), true},
      {defs, ("{\"kids\":[{\"id\":" + id + ",\"kids\":[{\"id\":" + id + "}]}]}").c_str(),
       false},  // the root sibling requires id
      {defs, ("{\"id\":" + id + ",\"kids\":[{\"kids\":[{\"id\":\"x\"}]}]}").c_str(), false},
      {defs, ("{\"id\":" + id + ",\"kids\":[{\"kids\":[{\"id\":" + id + "}]}]}").c_str(), true},
      {R"({"definitions":{"a b":{"minimum":2}},"properties":{"x":{"$ref":"#/definitions/a%20b"}}})", R"({"x":1})",
       false},
      {R"({"$defs":{"a/b":{"minimum":2}},"properties":{"x":{"$ref":"#/$defs/a~1b"}}})", R"({"x":1})", false},
      {R"({"prefixItems":[{"minimum":2}],"items":{"$ref":"#/prefixItems/0"}})", "[2,1]", false},
      {R"({"$id":"https://example.com/s","$defs":{"a":{"minimum":2}},)"
       R"("properties":{"x":{"$ref":"https://example.com/s#/$defs/a"}}})",
       R"({"x":1})", false},
      {R"({"properties":{"x":{"$ref":"#"}},"type":"object"})", R"({"x":{"x":1}})", false},
      // An "$id" where no keyword reads a schema (an unknown keyword, a literal) names nothing.
      {R"({"$defs":{"u":{"x-list":[{"$id":"https://e.com/s","type":"null"}],"const":{"$id":"https://e.com/s"}},
          "real":{"$id":"https://e.com/s","type":"string"}},"$ref":"https://e.com/s"})",
       "\"a\"", true},
      {R"({"$defs":{"u":{"x-list":[{"$id":"https://e.com/s","type":"null"}],"const":{"$id":"https://e.com/s"}},
          "real":{"$id":"https://e.com/s","type":"string"}},"$ref":"https://e.com/s"})",
       "null", false},
  });
}

TEST(JsonSchema, UnknownKeywordsAndFormatsAreIgnored) {
  expect_cases({
      {R"({"format":"uuid"})", "\"not a uuid\"", true},
      {R"({"x-kovra-sequence":true,"x-kovra-deadline-seconds":60,"maxItems":1})", "[1]", true},
      {R"({"additionalPropertes":false,"protocol_version":3})", R"({"a":1})", true},
      {R"({"title":"t","description":"d","default":5,"examples":[1],"$comment":"c"})", "null", true},
  });
}

TEST(JsonSchema, OlderDraftsByTheirSchemaMember) {
  expect_cases({
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[{"type":"integer"}],"additionalItems":false})",
       "[1]", true},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[{"type":"integer"}],"additionalItems":false})",
       "[1,2]", false},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[{"type":"integer"}]})", "[\"a\"]", false},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","dependencies":{"a":["b"],"c":{"required":["d"]}}})",
       R"({"a":1})", false},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","dependencies":{"a":["b"],"c":{"required":["d"]}}})",
       R"({"c":1})", false},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","dependencies":{"a":["b"],"c":{"required":["d"]}}})",
       R"({"a":1,"b":2,"c":3,"d":4})", true},
      // Draft 7 ignores the siblings of "$ref"; 2020-12 applies them.
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"s":{"type":"string"}},)"
       R"("$ref":"#/definitions/s","maxLength":1})",
       "\"abc\"", true},
      {R"({"$defs":{"s":{"type":"string"}},"$ref":"#/$defs/s","maxLength":1})", "\"abc\"", false},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","minimum":5,"exclusiveMinimum":true})", "5", false},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","minimum":5,"exclusiveMinimum":false})", "5", true},
      {R"({"additionalItems":false,"items":true})", "[1]", true},  // 2020-12 has no additionalItems
  });
}

struct Located {
  const char* schema;
  const char* instance;
  ErrorKind kind;
  const char* instance_location;
  const char* keyword_location;
  const char* schema_location;
};

TEST(JsonSchema, ErrorsNameTheValueAndTheKeyword) {
  const char* with_ref =
      R"({"$defs":{"Limit":{"type":"integer","minimum":1}},"properties":{"limit":{"$ref":"#/$defs/Limit"}}})";
  const Located cases[] = {
      {R"({"required":["path"]})", "{}", ErrorKind::required, "", "/required", "/required"},
      {R"({"properties":{"a/b":{"properties":{"c~d":{"type":"string"}}}}})", R"({"a/b":{"c~d":1}})",
       ErrorKind::type, "/a~1b/c~0d", "/properties/a~1b/properties/c~0d/type",
       "/properties/a~1b/properties/c~0d/type"},
      {R"({"items":{"maximum":3}})", "[1,2,9]", ErrorKind::maximum, "/2", "/items/maximum", "/items/maximum"},
      {with_ref, R"({"limit":0})", ErrorKind::minimum, "/limit", "/properties/limit/$ref/minimum",
       "/$defs/Limit/minimum"},
      {R"({"$defs":{"A":{"$ref":"#/$defs/B"},"B":{"maxLength":1}},"items":{"$ref":"#/$defs/A"}})", R"(["ab"])",
       ErrorKind::max_length, "/0", "/items/$ref/$ref/maxLength", "/$defs/B/maxLength"},
      {R"({"properties":{"a":false}})", R"({"a":1})", ErrorKind::false_schema, "/a", "/properties/a", "/properties/a"},
      {R"({"additionalProperties":false})", R"({"a":1})", ErrorKind::additional_properties, "",
       "/additionalProperties", "/additionalProperties"},
      {R"({"allOf":[{"if":{"required":["i"]},"then":{"required":["s"]}}]})", R"({"i":1})", ErrorKind::required,
       "", "/allOf/0/then/required", "/allOf/0/then/required"},
      {R"({"dependentRequired":{"o":["r"]}})", R"({"o":1})", ErrorKind::dependent_required, "",
       "/dependentRequired", "/dependentRequired"},
      {R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", "null", ErrorKind::one_of_not_valid, "", "/oneOf",
       "/oneOf"},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "1", ErrorKind::one_of_multiple_valid, "", "/oneOf",
       "/oneOf"},
      {R"({"not":{"required":["a"]}})", R"({"a":1})", ErrorKind::not_, "", "/not", "/not"},
      {R"({"propertyNames":{"maxLength":2}})", R"({"abc":1})", ErrorKind::property_names, "", "/propertyNames",
       "/propertyNames"},
      {R"({"contains":{"const":1}})", "[]", ErrorKind::contains, "", "/contains", "/contains"},
      {R"({"uniqueItems":true})", "[1,1]", ErrorKind::unique_items, "", "/uniqueItems", "/uniqueItems"},
      {R"({"maxProperties":0})", R"({"a":1})", ErrorKind::max_properties, "", "/maxProperties", "/maxProperties"},
      {R"({"properties":{"a":true},"unevaluatedProperties":false})", R"({"a":1,"b":2})",
       ErrorKind::unevaluated_properties, "", "/unevaluatedProperties", "/unevaluatedProperties"},
      {R"({"prefixItems":[true],"unevaluatedItems":false})", "[1,2]", ErrorKind::unevaluated_items, "",
       "/unevaluatedItems", "/unevaluatedItems"},
      {R"({"$defs":{"s":{"$dynamicAnchor":"s","type":"string"}},"items":{"$dynamicRef":"#s"}})", "[1]",
       ErrorKind::type, "/0", "/items/$dynamicRef/type", "/$defs/s/type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " <- " + c.instance);
    auto errors = compiled(c.schema).validate(J(c.instance));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(kind_name(errors[0].kind), kind_name(c.kind));
    EXPECT_EQ(errors[0].instance_location, c.instance_location);
    EXPECT_EQ(errors[0].keyword_location, c.keyword_location);
    EXPECT_EQ(errors[0].schema_location, c.schema_location);
  }
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(JsonSchema, MessagesNameTheValueAndTheRule) {
  const struct {
    std::string schema;
    std::string instance;
    std::string message;
  } cases[] = {
      {R"({"type":"integer"})", "\"x\"", R"("x" is not of type "integer")"},
      {R"({"type":["string","null"]})", "1", R"(1 is not of types "string", "null")"},
      {R"({"enum":["a","b"]})", "\"c\"", R"("c" is not one of ["a","b"])"},
      {R"({"const":true})", "false", "true was expected"},
      {R"({"minimum":1})", "0", "0 is less than the minimum of 1"},
      {R"({"maximum":50})", "51", "51 is greater than the maximum of 50"},
      {R"({"exclusiveMinimum":0})", "0", "0 is less than or equal to the minimum of 0"},
      {R"({"minLength":1})", "\"\"", R"("" is shorter than 1 character)"},
      {R"({"maxLength":2})", "\"abc\"", R"("abc" is longer than 2 characters)"},
      {R"({"pattern":"^[a-f0-9]{64}$"})", "\"X\"", R"("X" does not match "^[a-f0-9]{64}$")"},
      {R"({"required":["path"]})", "{}", R"("path" is a required property)"},
      {R"({"dependentRequired":{"offset":["output_ref"]}})", R"({"offset":1})",
       R"("output_ref" is required when "offset" is present)"},
      {R"({"additionalProperties":false})", R"({"b":1,"a":2})",
       R"(Additional properties are not allowed ("b", "a" were unexpected))"},
      {R"({"maxItems":1})", "[1,2]", "[1,2] has more than 1 item"},
      {R"({"minItems":2})", "[1]", "[1] has fewer than 2 items"},
      {R"({"uniqueItems":true})", "[1,1]", "[1,1] has non-unique elements"},
      {R"({"anyOf":[{"type":"string"}]})", "1", "1 is not valid under any of the schemas listed in anyOf"},
      {R"({"oneOf":[{},{}]})", "1", "1 is valid under more than one of the schemas listed in oneOf"},
      {R"({"not":{}})", "1", "1 must not be valid under the not schema"},
      {"false", "1", "False schema does not allow 1"},
      {R"({"unevaluatedProperties":false})", R"({"b":1})",
       R"(Unevaluated properties are not allowed ("b" was unexpected))"},
      {R"({"prefixItems":[true],"unevaluatedItems":false})", R"([1,"x",null])",
       R"(Unevaluated items are not allowed ("x", null were unexpected))"},
      {R"({"propertyNames":{"maxLength":1}})", R"({"ab":1})",
       R"(Property name "ab" is not valid: "ab" is longer than 1 character)"},
      // Long values are cut so that a message stays short.
      {R"({"type":"integer"})", "\"" + std::string(200, 'a') + "\"",
       "\"" + std::string(99, 'a') + "... is not of type \"integer\""},
      {R"({"maxLength":2})", "\"" + std::string(5000, 'a') + "\"",
       "\"" + std::string(99, 'a') + "... is longer than 2 characters"},
      {R"({"maxLength":2})", "\"" + repeat("\u00e9", 300) + "\"",
       "\"" + repeat("\u00e9", 99) + "... is longer than 2 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto errors = compiled(c.schema).validate(J(c.instance));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, c.message);
  }
}

TEST(JsonSchema, ErrorsCarryTheirDetails) {
  auto schema = compiled(R"({"properties":{"a":true,"c":true},"additionalProperties":false,
      "required":["x","y"],
      "items":{"anyOf":[{"properties":{"kind":{"const":"click"},"x":{"type":"integer"}},"required":["x"]},
                        {"properties":{"kind":{"const":"type"}},"required":["text"]}]}})");
  auto errors = schema.validate(J(R"({"z":1,"a":1,"b":2})"));
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].kind, ErrorKind::additional_properties);
  EXPECT_EQ(errors[0].unexpected, (std::vector<std::string>{"z", "b"}));  // in the value's order
  EXPECT_EQ(json::to_string(*errors[0].keyword_value), "false");
  EXPECT_EQ(errors[1].property, "x");
  EXPECT_EQ(errors[2].property, "y");
  EXPECT_EQ(json::to_string(*errors[2].keyword_value), R"(["x","y"])");

  errors = schema.validate(J(R"([{"kind":"click","x":"1"}])"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, ErrorKind::any_of);
  EXPECT_EQ(errors[0].instance_location, "/0");
  EXPECT_EQ(errors[0].keyword_value->as_array().size(), 2u);
  ASSERT_EQ(errors[0].branches.size(), 2u);
  ASSERT_EQ(errors[0].branches[0].size(), 1u);
  EXPECT_EQ(errors[0].branches[0][0].kind, ErrorKind::type);
  EXPECT_EQ(errors[0].branches[0][0].instance_location, "/0/x");
  EXPECT_EQ(errors[0].branches[0][0].keyword_location, "/items/anyOf/0/properties/x/type");
  ASSERT_EQ(errors[0].branches[1].size(), 2u);
  EXPECT_EQ(errors[0].branches[1][0].kind, ErrorKind::const_);
  EXPECT_EQ(errors[0].branches[1][1].property, "text");
}

TEST(JsonSchema, KeywordValueOutlivesTheSchema) {
  std::shared_ptr<const json::Value> kept;
  {
    auto failing = compiled(R"({"properties":{"actions":{"maxItems":1}}})").validate(J(R"({"actions":[1,2]})"));
    ASSERT_EQ(failing.size(), 1u);
    kept = failing[0].keyword_value;
  }
  EXPECT_EQ(json::to_string(*kept), "1");
}

TEST(JsonSchema, CollectionStopsAtTheCap) {
  std::string schema = R"({"properties":{)";
  std::string instance = "{";
  for (int i = 0; i < 10; ++i) {
    schema += (i ? "," : "") + std::string("\"p") + std::to_string(i) + "\":{\"type\":\"string\"}";
    instance += (i ? "," : "") + std::string("\"p") + std::to_string(i) + "\":" + std::to_string(i);
  }
  schema += "},\"required\":[\"q\"]}";
  instance += "}";
  auto s = compiled(schema);
  auto all = s.validate(J(instance));
  ASSERT_EQ(all.size(), 11u);
  auto capped = s.validate(J(instance), 6);
  ASSERT_EQ(capped.size(), 6u);
  for (std::size_t i = 0; i < capped.size(); ++i) EXPECT_EQ(capped[i].instance_location, all[i].instance_location);
  EXPECT_EQ(capped.back().instance_location, "/p5");
  EXPECT_EQ(s.validate(J(instance), 1).front().message, all.front().message);
}

TEST(JsonSchema, RefusesMalformedSchemas) {
  const struct {
    const char* schema;
    const char* message;
  } cases[] = {
      {"5", "invalid schema at the root: a schema must be an object or a boolean"},
      {R"({"type":"int"})", "invalid schema at /type: unknown type name"},
      {R"({"type":[]})", "invalid schema at /type: must be a type name or a non-empty list of type names"},
      {R"({"properties":{"a":{"minLength":-1}}})",
       "invalid schema at /properties/a/minLength: must be a non-negative integer"},
      {R"({"maxItems":1.5})", "invalid schema at /maxItems: must be a non-negative integer"},
      {R"({"minimum":"1"})", "invalid schema at /minimum: must be a number"},
      {R"({"multipleOf":0})", "invalid schema at /multipleOf: must be a number above zero"},
      {R"({"enum":"a"})", "invalid schema at /enum: must be a list"},
      {R"({"required":"a"})", "invalid schema at /required: must be a list of names"},
      {R"({"required":[1]})", "invalid schema at /required: must be a list of names"},
      {R"({"dependentRequired":{"a":"b"}})", "invalid schema at /dependentRequired/a: must be a list of names"},
      {R"({"anyOf":[]})", "invalid schema at /anyOf: must be a non-empty list of schemas"},
      {R"({"allOf":[{"not":3}]})", "invalid schema at /allOf/0/not: a schema must be an object or a boolean"},
      {R"({"uniqueItems":"yes"})", "invalid schema at /uniqueItems: must be a boolean"},
      {R"({"items":[{}]})", "invalid schema at /items: a schema must be an object or a boolean"},
      {R"({"$ref":1})", "invalid schema at /$ref: must be a string"},
      {R"({"$ref":"#/$defs/Missing"})",
       R"(invalid schema at /$ref: the reference "#/$defs/Missing" points to nothing)"},
      {R"({"$ref":"#/$defs/A","$defs":{"A":3}})",
       R"(invalid schema at /$ref: the reference "#/$defs/A" does not point to a schema)"},
      {R"({"$ref":"https://other.example/s.json"})",
       R"(invalid schema at /$ref: cannot resolve the reference "https://other.example/s.json")"},
      {R"({"$ref":"#anchor"})", R"(invalid schema at /$ref: the reference "#anchor" names no anchor)"},
      {R"({"$defs":{"A":{"$ref":"#/$defs/B"},"B":{"anyOf":[{"$ref":"#/$defs/A"}]}},"$ref":"#/$defs/A"})",
       "invalid schema at /$defs/B/anyOf/0/$ref: references loop without consuming any part of the value"},
      {R"({"$ref":"#"})", "invalid schema at /$ref: references loop without consuming any part of the value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto s = Schema::compile(J(c.schema));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, "invalid_schema");
    EXPECT_EQ(s.error().message, c.message);
  }
  // A pattern that does not compile is refused with PCRE2's reason.
  auto bad = Schema::compile(J(R"({"properties":{"a":{"pattern":"(ab"}}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("invalid schema at /properties/a/pattern: invalid regular expression: ", 0), 0u)
      << bad.error().message;
  bad = Schema::compile(J(R"({"patternProperties":{"[":true}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("invalid schema at /patternProperties/[: invalid regular expression: ", 0), 0u)
      << bad.error().message;
}

TEST(JsonSchema, DocumentsComeFromTheCallersResolver) {
  std::vector<std::string> asked;
  DocumentResolver resolver = [&](std::string_view uri) -> std::optional<json::Value> {
    asked.emplace_back(uri);
    if (uri == "https://example.com/defs.json") return J(R"({"$defs":{"id":{"type":"string","maxLength":3}}})");
    return std::nullopt;
  };
  auto schema = Schema::compile(J(R"({"$id":"https://example.com/root.json",
      "properties":{"a":{"$ref":"defs.json#/$defs/id"},"b":{"$ref":"defs.json#/$defs/id"}}})"), resolver);
  ASSERT_TRUE(schema) << schema.error().message;
  EXPECT_EQ(asked, std::vector<std::string>{"https://example.com/defs.json"});
  auto errors = schema->validate(J(R"({"a":"abcd"})"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].keyword_location, "/properties/a/$ref/maxLength");
  EXPECT_EQ(errors[0].schema_location, "https://example.com/defs.json#/$defs/id/maxLength");
  EXPECT_EQ(json::to_string(*errors[0].keyword_value), "3");

  auto missing = Schema::compile(J(R"({"$ref":"https://example.com/none.json"})"), resolver);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            R"(invalid schema at /$ref: cannot resolve the reference "https://example.com/none.json")");
  // A document whose relative reference names a new document each time is not followed forever.
  auto endless = Schema::compile(J(R"({"$id":"https://example.com/0/d.json","$ref":"1/d.json"})"),
                                 [](std::string_view) { return std::optional(J(R"({"$ref":"1/d.json"})")); });
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().message.find(": references reach more than 64 documents"), std::string::npos)
      << endless.error().message;
  // The draft 2020-12 meta-schemas are built in.
  asked.clear();
  auto meta = Schema::compile(J(R"({"$ref":"https://json-schema.org/draft/2020-12/schema"})"), resolver);
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(meta->is_valid(J(R"({"properties":{"a":{"minLength":-1}}})")));
  EXPECT_TRUE(meta->is_valid(J(R"({"properties":{"a":{"minLength":1}}})")));
}

TEST(JsonSchema, RecursionThroughValuesIsNotALoop) {
  auto s = compiled(R"({"$defs":{"T":{"type":"array","items":{"$ref":"#/$defs/T"}}},"$ref":"#/$defs/T"})");
  EXPECT_TRUE(s.is_valid(J(std::string(100, '[') + std::string(100, ']'))));
  EXPECT_FALSE(s.is_valid(J(std::string(50, '[') + "1" + std::string(50, ']'))));
}

TEST(JsonSchema, ListsKeywordsItIgnores) {
  auto found = unsupported_keywords(J(R"({
    "$schema":"https://json-schema.org/draft/2020-12/schema","$id":"https://example.com/x",
    "title":"t","x-kovra-sequence":true,"format":"uuid",
    "properties":{"a":{"type":"string","minLenght":1},"unevaluatedProperties":{"type":"integer"}},
    "$defs":{"B":{"items":{"$recursiveRef":"#"},"anyOf":[{"dependencies":{}}]}},
    "enum":[{"notAKeyword":1}],
    "additionalItems":false
  })"));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& k : found) got.emplace_back(k.location, k.keyword);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"/properties/a/minLenght", "minLenght"},
                     {"/$defs/B/items/$recursiveRef", "$recursiveRef"},
                     {"/$defs/B/anyOf/0/dependencies", "dependencies"},
                     {"/additionalItems", "additionalItems"},
                 }));
  // Older drafts know their own keywords.
  EXPECT_TRUE(unsupported_keywords(J(R"({"$schema":"http://json-schema.org/draft-07/schema#",
      "items":[{"minimum":1}],"additionalItems":false,"dependencies":{"a":["b"]}})")).empty());
}

}  // namespace
}  // namespace kovra::json_schema

namespace kovra::json_schema {
namespace {

// Tool servers still write draft 7 schemas and point at draft 7's meta-schema.
TEST(JsonSchema, DraftSevenMetaSchemaIsKnown) {
  expect_cases({
      {R"({"$ref":"http://json-schema.org/draft-07/schema#"})", R"({"definitions":{"foo":{"type":"integer"}}})", true},
      {R"({"$ref":"http://json-schema.org/draft-07/schema#"})", R"({"definitions":{"foo":{"type":1}}})", false},
      {R"({"$ref":"http://json-schema.org/draft-07/schema"})", R"({"minLength":-1})", false},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","properties":{"a":{"type":"string"}},)"
       R"("required":["a"]})",
       R"({"a":"x"})", true},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","required":["a"]})", R"({})", false},
  });
}

}  // namespace
}  // namespace kovra::json_schema
