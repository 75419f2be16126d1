// The contract schema document and its validators: the document's shape, the validators judging
// good and faulty files, and the keyword coverage the document relies on.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract_fixtures.hpp"
#include "kovra/studio_contract/contract_schema.hpp"

namespace kovra::studio_contract {
namespace {

using fixtures::parsed;

// Walks the value depth first and stops at the first "format" member whose string starts with
// "int" or "uint". In {"a":[{"format":"uint32"}]} it goes through the object and the array to the
// inner object and returns true; "double" does not match.
bool holds_integer_format(const json::Value& v) {
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      if (holds_integer_format(e)) return true;
    return false;
  }
  const auto* o = v.if_object();
  // Numbers, strings, booleans and null are neither array nor object and end the recursion here.
  if (o == nullptr) return false;
  for (const auto& m : *o) {
    // A member named "format" may also hold something other than a string, for instance a schema
    // for a property of that name. It then falls through to the recursion below like any other
    // member.
    if (m.key() == "format" && m.value().is_string()) {
      const std::string_view f(m.value().get_string().data(), m.value().get_string().size());
      if (f.starts_with("int") || f.starts_with("uint")) return true;
    }
    // Returns only on a hit; returning the result directly would leave the later members unseen.
    if (holds_integer_format(m.value())) return true;
  }
  return false;
}

TEST(StudioContractSchema, DocumentHoldsTheNineteenDefinitionsAndNoIntegerFormat) {
  const json::Value doc = contract_schema_document();
  const auto& o = doc.as_object();
  std::vector<std::string> members;
  for (const auto& m : o) members.emplace_back(m.key());
  // Compared as a vector, so the order of the root members is fixed as well as their names.
  EXPECT_EQ(members, (std::vector<std::string>{"$schema", "$id", "title", "description", "contract", "$ref", "$defs"}));
  EXPECT_EQ(o.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  // Only the end of the address is checked, so its host may change without breaking this test.
  EXPECT_TRUE(std::string_view(o.at("$id").as_string()).ends_with("/schemas/desktop/studio-package/v1"));
  EXPECT_EQ(o.at("contract"), 1);
  EXPECT_EQ(o.at("$ref"), "#/$defs/StudioManifest");
  std::set<std::string> defs;
  for (const auto& d : o.at("$defs").as_object()) defs.emplace(d.key());
  // Compared as a set: the definitions may stand in any order, but one missing or one too many
  // fails.
  EXPECT_EQ(defs, (std::set<std::string>{"StudioManifest", "StudioIntegrity", "StudioSurfaces", "StudioSurface",
                                         "StudioSurfaceMode", "StudioPermissions", "StudioFolder",
                                         "StudioFolderAccess", "StudioStore", "StudioStoreKind", "StudioCore",
                                         "StudioCoreKind", "StudioCoreProtocol", "StudioActionSource",
                                         "StudioSetting", "StudioSettingOption", "StudioConnection",
                                         "StudioOauthClient", "StudioConnectionInject"}));
  EXPECT_FALSE(holds_integer_format(doc));
  // Floating-point formats are annotations that stay.
  EXPECT_NE(json::to_string(doc).find(R"("format":"double")"), std::string::npos);
  // Every keyword the document uses is one the validator judges; the root `contract` is the
  // document's own annotation.
  const auto unsupported = json_schema::unsupported_keywords(doc);
  // ASSERT rather than EXPECT, since the next line reads element 0 and must not run on an empty
  // list.
  ASSERT_EQ(unsupported.size(), 1u);
  EXPECT_EQ(unsupported[0].location, "/contract");
  // A nullable reference is an alternative with null.
  EXPECT_EQ(json::to_string(o.at("$defs").at("StudioManifest").at("properties").at("core").at("anyOf")),
            R"([{"$ref":"#/$defs/StudioCore"},{"type":"null"}])");
}

// Gives each error as its location, a blank and the keyword, for example "/id maxLength". A fault
// at the root has an empty location, so its text starts with the blank: " additionalProperties".
// An empty result means the text was accepted. The text must be valid JSON, as parsed() requires.
std::vector<std::string> faults(ContractRoot root, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& e : contract_validator(root).validate(parsed(text))) {
    out.push_back(e.instance_location + " " + std::string(json_schema::kind_name(e.kind)));
  }
  return out;
}

// The minimal manifest with `extra` members added (text without braces).
std::string minimal_with(std::string_view extra) {
  // Cuts the closing brace, adds a comma and the new members, and closes the object again. With
  // "icon":"/x" the text ends in ,"icon":"/x"}. An empty `extra` would leave a comma before the
  // brace, which is not valid JSON.
  std::string text(fixtures::kMinimalManifest);
  text.pop_back();
  text += ',';
  text += extra;
  text += '}';
  return text;
}

TEST(StudioContractSchema, ManifestValidatorAcceptsGoodManifestsAndNamesEachFault) {
  EXPECT_TRUE(faults(ContractRoot::manifest, fixtures::kFullManifest).empty());
  EXPECT_TRUE(faults(ContractRoot::manifest, fixtures::kMinimalManifest).empty());
  // These three members may be null, whereas a null description is a type fault, as one of the
  // rows below shows.
  EXPECT_TRUE(faults(ContractRoot::manifest, minimal_with(R"("core":null,"actions":null,"icon":null)")).empty());

  struct SchemaFaultRow {
    std::string text;
    std::vector<std::string> faults;  // instance location and keyword of each
  };
  const std::string surfaces = R"("surfaces":{"main":{"entry":"i.html","modes":["panel"],"default":"panel"}})";
  // Leaves out the id and ends with a comma, so a row adds its own id and the closing brace.
  const std::string head = R"({"contract":1,"name":{"en":"N"},"version":"1.0.0",)" + surfaces + ",";
  auto folder = [](std::string_view key) {
    return R"({"key":")" + std::string(key) + R"(","purpose":{"en":"p"},"access":"read"})";
  };
  std::string nine_folders;
  // The keys run from f0 to f8, so the folders differ and only their number is at fault. The comma
  // goes before each folder but the first.
  for (int i = 0; i < 9; ++i) nine_folders += (i ? "," : "") + folder("f" + std::to_string(i));
  // This prefix and the next stop right after a member's colon. A row supplies the value and then
  // closes what is open: "}" for the core, "}]" for the connection and its list.
  const std::string worker = R"("core":{"kind":"worker","protocol":"mcp-stdio","entry":)";
  const std::string api_key =
      R"("connections":[{"kind":"api_key","key":"w","title":{"en":"W"},"inject":{"query":{"name":"k"}},"hosts":)";
  // Each row is built to break one rule, except the one with four modes, which is both too long
  // and has a repeat. A bad map key is reported at the map, so the tag "vi-vn" gives "/name". A
  // fault inside a core, setting or connection is reported at that alternative, not at the member:
  // "core/.js" gives "/core anyOf", and an upper-case host gives "/connections/0 oneOf_not_valid".
  const std::vector<SchemaFaultRow> rows = {
      {head + R"("id":")" + std::string(129, 'a') + R"(.b"})", {"/id maxLength"}},
      {head + R"("id":"Com.example"})", {"/id pattern"}},
      {R"({"contract":2,"id":"a.b","name":{"en":"N"},"version":"1.0.0",)" + surfaces + "}", {"/contract const"}},
      {R"({"contract":1,"id":"a.b","name":{"en":"N"},"version":"1.0",)" + surfaces + "}", {"/version pattern"}},
      {R"({"contract":1,"id":"a.b","name":{},"version":"1.0.0",)" + surfaces + "}", {"/name minProperties"}},
      {R"({"contract":1,"id":"a.b","name":{"vi-vn":"x"},"version":"1.0.0",)" + surfaces + "}", {"/name propertyNames"}},
      {R"({"contract":1,"id":"a.b","name":{"en":")" + std::string(121, 'x') + R"("},"version":"1.0.0",)" + surfaces +
           "}",
       {"/name/en maxLength"}},
      {minimal_with(R"("description":null)"), {"/description type"}},
      {minimal_with(R"("icon":"/x")"), {"/icon pattern"}},
      {minimal_with(R"("author":"me")"), {" additionalProperties"}},
      {minimal_with(R"("locales":["EN"])"), {"/locales/0 pattern"}},
      {minimal_with(R"("locales":["en","en"])"), {"/locales uniqueItems"}},
      {minimal_with(R"("skills":["../x"])"), {"/skills/0 pattern"}},
      {R"({"contract":1,"id":"a.b","name":{"en":"N"},"version":"1.0.0",)"
       R"("surfaces":{"main":{"entry":"i.html","modes":["panel","window","detached","panel"],"default":"panel"}}})",
       {"/surfaces/main/modes maxItems", "/surfaces/main/modes uniqueItems"}},
      {R"({"contract":1,"id":"a.b","name":{"en":"N"},"version":"1.0.0",)"
       R"("surfaces":{"main":{"entry":"i.html","modes":["panel","panel"],"default":"panel"}}})",
       {"/surfaces/main/modes uniqueItems"}},
      {minimal_with(R"("permissions":{"folders":[)" + nine_folders + "]}"), {"/permissions/folders maxItems"}},
      {minimal_with(R"("permissions":{"folders":[)" + folder("Photos") + "]}"), {"/permissions/folders/0/key pattern"}},
      {minimal_with(R"("stores":[{"key":"a","kind":"sqlite","migrations":"db//up"}])"),
       {"/stores/0/migrations pattern"}},
      {minimal_with(worker + R"("core/{os}-{arch}/bin/tool"})"), {"/core anyOf"}},
      {minimal_with(worker + R"("core/macos-x86_64/tool"})"), {"/core anyOf"}},
      {minimal_with(worker + R"("core/.js"})"), {"/core anyOf"}},
      {minimal_with(R"("settings":[{"type":"text","key":"t","title":{"en":"T"},"default":"","max_length":0}])"),
       {"/settings/0 oneOf_not_valid"}},
      {minimal_with(api_key + R"(["Api.example.com"]}])"), {"/connections/0 oneOf_not_valid"}},
      {minimal_with(api_key + R"(["example"]}])"), {"/connections/0 oneOf_not_valid"}},
  };
  for (const auto& row : rows) {
    const auto found = faults(ContractRoot::manifest, row.text);
    // The lists must match exactly and in order, so a row that raises a second, unplanned fault
    // fails too.
    EXPECT_EQ(found, row.faults) << row.text;
  }
  // Lengths count code points: "ọ" is three bytes.
  std::string dots;
  // 120 of these letters take 360 bytes but count as 120 characters, which is just accepted. One
  // more makes 121 and breaks maxLength; a count of bytes would already refuse the first text.
  for (int i = 0; i < 120; ++i) dots += "ọ";
  // Ends inside the open "vi" string, so the texts below add the letters and then close the
  // string, the name and the manifest.
  const std::string named = R"({"contract":1,"id":"a.b","version":"1.0.0",)" + surfaces + R"(,"name":{"vi":")";
  EXPECT_TRUE(faults(ContractRoot::manifest, named + dots + "\"}}").empty());
  EXPECT_EQ(faults(ContractRoot::manifest, named + dots + "ọ\"}}"), std::vector<std::string>{"/name/vi maxLength"});
  // The OAuth alternative's patterns: an https address, scope tokens without blanks or quotes.
  const std::string oauth =
      R"("connections":[{"kind":"oauth2","key":"d","title":{"en":"D"},"hosts":["a.example"],"client":"user",)"
      R"("token_url":"https://a.example/token","authorization_url":)";
  EXPECT_TRUE(
      faults(ContractRoot::manifest, minimal_with(oauth + R"("https://a.example/auth","scopes":["a:b"]}])")).empty());
  // The first address is not https, the second has a blank in it.
  for (std::string_view bad : {R"("http://a.example/auth")", R"("https://a.example/ auth")"}) {
    EXPECT_EQ(faults(ContractRoot::manifest, minimal_with(oauth + std::string(bad) + "}]")),
              std::vector<std::string>{"/connections/0 oneOf_not_valid"})
        << bad;
  }
  // A blank, an escaped quote and an empty scope. As with the addresses, the fault is reported at
  // the connection and not at the scope.
  for (std::string_view scope : {R"("a b")", R"("a\"b")", R"("")"}) {
    EXPECT_EQ(faults(ContractRoot::manifest,
                     minimal_with(oauth + R"("https://a.example/auth","scopes":[)" + std::string(scope) + "]}]")),
              std::vector<std::string>{"/connections/0 oneOf_not_valid"})
        << scope;
  }
  // Entries of both forms pass.
  for (std::string_view entry : {"core/core.js", "main.js", "core/{os}-{arch}/studio-core", "{os}-{arch}/tool",
                                 "a/b/{os}-{arch}/tool.bin"}) {
    // The core here is of kind "worker", yet entries with {os}-{arch} pass, so the schema does not
    // tie the form of an entry to the kind. After the placeholder exactly one file name may
    // follow: "{os}-{arch}/tool" passes, while "core/{os}-{arch}/bin/tool" is among the refused
    // rows above.
    EXPECT_TRUE(faults(ContractRoot::manifest, minimal_with(worker + "\"" + std::string(entry) + "\"}")).empty())
        << entry;
  }
}

TEST(StudioContractSchema, IntegrityValidatorJudgesOnlyIntegrityRecords) {
  // The letter a is a lower-case hex digit, so 64 of them have the form of a SHA-256 digest
  // without being the hash of anything.
  const std::string digest(64, 'a');
  EXPECT_TRUE(
      faults(ContractRoot::integrity, R"({"algorithm":"sha256","files":{"studio.json":")" + digest + "\"}}").empty());
  // A manifest that its own validator accepts must fail here, which shows that the two roots do
  // not share one set of rules.
  EXPECT_FALSE(faults(ContractRoot::integrity, fixtures::kMinimalManifest).empty());
  struct IntegrityFaultRow {
    std::string text;
    std::string fault;
  };
  // A digest must be exactly 64 characters in lower case: 64 capitals and 63 small letters both
  // fail. The path "/a" is a fault of the member's name, so it is reported at "/files" and not
  // below it.
  const std::vector<IntegrityFaultRow> rows = {
      {R"({"algorithm":"sha512","files":{"a":")" + digest + "\"}}", "/algorithm const"},
      {R"({"algorithm":"sha256","files":{}})", "/files minProperties"},
      {R"({"algorithm":"sha256","files":{"a":")" + std::string(64, 'A') + "\"}}", "/files/a pattern"},
      {R"({"algorithm":"sha256","files":{"a":")" + std::string(63, 'a') + "\"}}", "/files/a pattern"},
      {R"({"algorithm":"sha256","files":{"/a":")" + digest + "\"}}", "/files propertyNames"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(faults(ContractRoot::integrity, row.text), std::vector<std::string>{row.fault});
  // Compiled once: the same validator every time.
  EXPECT_EQ(&contract_validator(ContractRoot::integrity), &contract_validator(ContractRoot::integrity));
}

}  // namespace
}  // namespace kovra::studio_contract
