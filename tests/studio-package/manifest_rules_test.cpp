// The manifest rules: one row per sentence, each row the smallest manifest and file list that
// breaks exactly that rule (or a near miss that must pass).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kovra/studio_package/manifest_rules.hpp"
#include "kovra/studio_package/parsing.hpp"
#include "package_fixture.hpp"

namespace kovra::studio_package {
namespace {

using testing::outcome;

// A manifest with the given members added after the required ones.
std::string manifest(const std::string& members,
                     const std::string& surface = R"("entry":"index.html","modes":["panel"],"default":"panel")") {
  std::string text = R"({"contract":1,"id":"com.example.notes","name":{"en":"Notes"},"version":"1.0.0",)"
                     R"("surfaces":{"main":{)" + surface + "}}";
  if (!members.empty()) text += "," + members;
  return text + "}";
}

const std::string kWorker =
    R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core")";

std::string with_core(const std::string& members) { return kWorker + "," + members; }

std::string api_key(const std::string& key, const std::string& hosts, const std::string& inject) {
  return R"({"kind":"api_key","key":")" + key + R"(","title":{"en":"T"},"hosts":)" + hosts + R"(,"inject":)" + inject +
         "}";
}

std::string oauth(const std::string& client, const std::string& extra) {
  return R"({"kind":"oauth2","key":"acct","title":{"en":"T"},"hosts":["api.example.com"],"client":")" + client +
         R"(","authorization_url":"https://example.com/a","token_url":"https://example.com/t")" + extra + "}";
}

struct Case {
  const char* name;
  std::string manifest;
  std::vector<std::string> files;  // besides studio.json
  std::string expected;
};

TEST(ManifestRules, FirstBrokenRuleGivesItsSentence) {
  const std::vector<std::string> page{"index.html"};
  const std::vector<std::string> worker{"index.html", "core/core.js"};
  const Case cases[] = {
      {"default outside the modes", manifest("", R"("entry":"index.html","modes":["panel"],"default":"window")"), page,
       "Chế độ mặc định của bề mặt chính phải nằm trong danh sách chế độ."},
      {"default among two modes", manifest("", R"("entry":"index.html","modes":["window","panel"],"default":"window")"),
       page, "ok"},
      {"missing page, reported before its type", manifest("", R"("entry":"a.txt","modes":["panel"],"default":"panel")"),
       page, "Không có trang mở đầu a.txt trong gói."},
      {"page in upper case",
       manifest("", R"("entry":"index.HTML","modes":["panel"],"default":"panel")"),
       {"index.HTML"},
       "Trang mở đầu phải là file HTML."},
      {"page .htm", manifest("", R"("entry":"index.htm","modes":["panel"],"default":"panel")"), {"index.htm"}, "ok"},
      {"missing icon", manifest(R"("icon":"icon.png")"), page, "Không có biểu tượng icon.png trong gói."},
      {"icon of another type",
       manifest(R"("icon":"icon.gif")"),
       {"index.html", "icon.gif"},
       "Biểu tượng phải là PNG, WebP hoặc SVG."},
      {"icon type in any case", manifest(R"("icon":"icon.PNG")"), {"index.html", "icon.PNG"}, "ok"},
      {"core without actions", manifest(R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"})"),
       worker, "Studio có lõi phải khai `\"actions\": \"core\"`, và chỉ Studio có lõi mới khai `actions`."},
      {"actions without core", manifest(R"("actions":"core")"), page,
       "Studio có lõi phải khai `\"actions\": \"core\"`, và chỉ Studio có lõi mới khai `actions`."},
      {"store twice, before the core rule",
       manifest(R"("stores":[{"key":"notes","kind":"sqlite"},{"key":"notes","kind":"folder"}])"), page,
       "Kho notes được khai hai lần."},
      {"folder store with migrations",
       manifest(with_core(R"("stores":[{"key":"files","kind":"folder","migrations":"db"}])")), worker,
       "Kho thư mục files không có migration."},
      {"store without core", manifest(R"("stores":[{"key":"notes","kind":"sqlite"}])"), page,
       "Studio có kho dữ liệu phải có lõi: chỉ lõi ghi vào kho."},
      {"sqlite store with migrations",
       manifest(with_core(R"("stores":[{"key":"notes","kind":"sqlite","migrations":"db"}])")),
       {"index.html", "core/core.js", "db/0001_init.sql"},
       "ok"},
      {"number default off its step",
       manifest(R"("settings":[{"type":"number","key":"x","title":{"en":"X"},"default":0.3,"minimum":0,"maximum":1,)"
                R"("step":0.25}])"),
       page, "Tùy chọn x: default phải theo bước step."},
      {"folder twice",
       manifest(
           with_core(R"("permissions":{"folders":[{"key":"docs","purpose":{"en":"P"},"access":"read"},{"key":"docs",)"
                     R"("purpose":{"en":"P"},"access":"read_write"}]})")),
       worker, "Thư mục docs được khai hai lần."},
      {"folder without core",
       manifest(R"("permissions":{"folders":[{"key":"docs","purpose":{"en":"P"},"access":"read"}]})"), page,
       "Studio xin thư mục phải có lõi: chỉ lõi đọc ghi thư mục."},
      {"connection twice",
       manifest(with_core(R"("connections":[)" + api_key("k", R"(["api.example.com"])", R"({"query":{"name":"key"}})") +
                          "," + api_key("k", R"(["api.example.com"])", R"({"query":{"name":"key"}})") + "]")),
       worker, "Kết nối k được khai hai lần."},
      {"an address after a public name",
       manifest(with_core(R"("connections":[)" +
                          api_key("k", R"(["api.example.com","127.0.0.1"])", R"({"query":{"name":"key"}})") + "]")),
       worker, "Kết nối k: 127.0.0.1 phải là một tên miền công khai, không phải địa chỉ IP hay tên nội bộ."},
      {"user app with a client id",
       manifest(with_core(R"("connections":[)" + oauth("user", R"(,"client_id":"abc")") + "]")), worker,
       "Kết nối acct: ứng dụng công khai (client: public) cần client_id; ứng dụng của người dùng (client: user) không "
       "khai client_id."},
      {"public app without a client id", manifest(with_core(R"("connections":[)" + oauth("public", "") + "]")), worker,
       "Kết nối acct: ứng dụng công khai (client: public) cần client_id; ứng dụng của người dùng (client: user) không "
       "khai client_id."},
      {"reserved parameters in ascending order",
       manifest(with_core(R"("connections":[)" + oauth("user", R"(,"authorization_params":{"state":"x","scope":"y"})") +
                          "]")),
       worker, "Kết nối acct: tham số scope do Kovra đặt."},
      {"reserved header as written",
       manifest(with_core(R"("connections":[)" +
                          api_key("k", R"(["api.example.com"])", R"({"header":{"name":"Content-Length"}})") + "]")),
       worker, "Kết nối k không gắn khoá vào header Content-Length được."},
      {"connection without core",
       manifest(R"("connections":[)" + api_key("k", R"(["api.example.com"])", R"({"query":{"name":"key"}})") + "]"),
       page, "Studio khai kết nối phải có lõi: chỉ lõi gọi dịch vụ ngoài."},
      {"skill without SKILL.md, before the name clash",
       manifest(R"("skills":["a/x","b/x"])"),
       {"index.html", "a/x/SKILL.md"},
       "Không có b/x/SKILL.md trong gói."},
      {"two skills of one folder name",
       manifest(R"("skills":["a/x","b/x"])"),
       {"index.html", "a/x/SKILL.md", "b/x/SKILL.md"},
       "Hai skill cùng tên thư mục x."},
      {"worker source not TypeScript",
       manifest(R"("core":{"kind":"worker","entry":"core/core.js","source":"core/src.js","protocol":"mcp-stdio"},)"
                R"("actions":"core")"),
       {"index.html", "core/core.js", "core/src.js"},
       "Không có mã nguồn lõi core/src.js (.ts) trong gói."},
      {"worker entry with the platform",
       manifest(
           R"("core":{"kind":"worker","entry":"core/{os}-{arch}/core.js","protocol":"mcp-stdio"},"actions":"core")"),
       {"index.html", "core/{os}-{arch}/core.js"},
       "Lõi worker trỏ tới tệp JavaScript đã dựng, ví dụ core/core.js."},
      {"worker entry not built", manifest(kWorker), page,
       "Không có core/core.js trong gói: hãy dựng lõi trước khi đóng gói."},
      {"native core with a source",
       manifest(
           R"("core":{"kind":"native","entry":"core/{os}-{arch}/app","source":"core/a.ts","protocol":"mcp-stdio"},)"
           R"("actions":"core")"),
       {"index.html", "core/a.ts"},
       "Chỉ lõi worker mới có source; lõi native là tệp chạy đã biên dịch."},
      {"native entry without the platform",
       manifest(R"("core":{"kind":"native","entry":"core/app.js","protocol":"mcp-stdio"},"actions":"core")"),
       {"index.html", "core/app.js"},
       "Lõi native phải có {os}-{arch} trong entry, ví dụ core/{os}-{arch}/ten-loi."},
      {"native program for the last platform only",
       manifest(R"("core":{"kind":"native","entry":"core/{os}-{arch}/app","protocol":"mcp-stdio"},"actions":"core")"),
       {"index.html", "core/windows-aarch64/app.exe"},
       "ok"},
      {"windows program without .exe",
       manifest(R"("core":{"kind":"native","entry":"core/{os}-{arch}/app","protocol":"mcp-stdio"},"actions":"core")"),
       {"index.html", "core/windows-aarch64/app"},
       "Không có file chạy của lõi core/{os}-{arch}/app cho nền tảng nào trong gói."},
  };
  for (const auto& c : cases) {
    auto parsed = parse_manifest(c.manifest);
    ASSERT_TRUE(parsed) << c.name << ": " << error_text(parsed.error());
    std::map<std::string, std::string> files{{"studio.json", ""}};
    for (const auto& file : c.files) files.emplace(file, "");
    EXPECT_EQ(outcome(validate_manifest(*parsed, files)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kovra::studio_package
