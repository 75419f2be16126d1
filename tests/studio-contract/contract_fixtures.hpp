/*
 * Holds two manifest texts as compile-time constants and a helper that turns such a text into a
 * JSON value. The full text serves as input and as expected output: the record tests read it,
 * write it again and compare the bytes, so a changed blank, member order or number form (0.0
 * against 0) makes them fail. The smaller text is also a base that the schema tests extend with
 * further members. Readers of text take the constants directly, while the validators and the
 * readers of values go through the helper.
 */
#pragma once
// Manifests shared by the contract tests: one that uses every member and every kind of setting and
// connection, written in the writer's own form, and the smallest one the contract accepts.

#include <string>
#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::studio_contract::fixtures {

// Every member, in declaration order, maps in tag order: the exact text the writer gives.
inline constexpr std::string_view kFullManifest =
    R"({"contract":1,"id":"com.example.notes","name":{"en":"Notes","vi":"Ghi chú"},)"
    R"("description":{"en":"Keeps \"notes\"\n","vi":"Giữ ghi chú"},"version":"1.2.3-beta.1","icon":"ui/icon.png",)"
    R"("surfaces":{"main":{"entry":"ui/index.html","modes":["panel","window","detached"],"default":"window"}},)"
    R"("core":{"kind":"worker","entry":"core/core.js","source":"core/main.ts","protocol":"mcp-stdio"},)"
    R"("actions":"core","stores":[{"key":"notes","kind":"sqlite","migrations":"db/migrations"},)"
    R"({"key":"files","kind":"folder"}],"skills":["skills/review"],"locales":["vi","en"],)"
    R"("settings":[{"type":"boolean","key":"dark","title":{"en":"Dark"},"default":true},)"
    R"({"type":"number","key":"size","title":{"en":"Size"},"description":{"en":"Font size"},)"
    R"("default":0.3,"minimum":0.0,"maximum":1.0,"step":0.1,"unit":"mm"},)"
    R"({"type":"text","key":"greeting","title":{"vi":"Lời chào"},"default":"chào","max_length":10},)"
    R"({"type":"choice","key":"sort","title":{"en":"Sort"},"default":"name",)"
    R"("options":[{"value":"name","title":{"en":"Name"}},{"value":"date","title":{"en":"Date"}}]}],)"
    R"("permissions":{"folders":[{"key":"photos","purpose":{"en":"To show your photos"},"access":"read_write"}]},)"
    R"("connections":[{"kind":"api_key","key":"weather","title":{"en":"Weather"},"hosts":["api.weather.example"],)"
    R"("inject":{"header":{"name":"Authorization","prefix":"Token "}}},)"
    R"({"kind":"api_key","key":"maps","title":{"en":"Maps"},"description":{"en":"Get a key"},)"
    R"("hosts":["maps.example.com","tiles.example.com"],"inject":{"query":{"name":"api_key"}}},)"
    R"({"kind":"oauth2","key":"drive","title":{"en":"Drive"},"hosts":["www.googleapis.com"],"client":"public",)"
    R"("client_id":"abc.apps","authorization_url":"https://accounts.example.com/o/auth",)"
    R"("token_url":"https://oauth2.example.com/token","scopes":["drive.readonly","openid"],)"
    R"("authorization_params":{"access_type":"offline","prompt":"consent"}}]})";

// Holds five members: contract, id, name, version and surfaces. The last character must stay the
// root object's closing brace, because minimal_with in the schema tests cuts off one character and
// appends members there. A member added here would appear twice in any text that appends the same
// one.
inline constexpr std::string_view kMinimalManifest =
    R"({"contract":1,"id":"com.example.notes","name":{"en":"Notes","vi":"Ghi chú"},"version":"1.0.0",)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}}})";

// The text must be valid JSON: the value is taken without a look at whether parsing succeeded.
// Faults of syntax therefore cannot be tested through this helper.
inline json::Value parsed(std::string_view text) { return json::parse(text).value(); }

}  // namespace kovra::studio_contract::fixtures
