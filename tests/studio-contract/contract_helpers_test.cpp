// The pure helpers other subsystems take from the contract: a core's entry for a platform, where a
// connection's secret goes, which hosts are public, and the choice of a Studio language and of the
// text shown in it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/studio_contract/locales.hpp"
#include "kovra/studio_contract/localized_text.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::studio_contract {
namespace {

TEST(StudioContractHelpers, NativeEntryNamesThePlatformsExecutable) {
  StudioCore native{StudioCoreKind::native, "core/{os}-{arch}/studio-core", std::nullopt,
                    StudioCoreProtocol::mcp_stdio};
  EXPECT_EQ(native.entry_for("macos-x86_64"), "core/macos-x86_64/studio-core");
  EXPECT_EQ(native.entry_for("windows-aarch64"), "core/windows-aarch64/studio-core.exe");
  EXPECT_EQ(native.entry_for(current_platform_key()), "core/linux-x86_64/studio-core");
  native.entry = "{os}-{arch}/{os}-{arch}";
  EXPECT_EQ(native.entry_for("linux-aarch64"), "linux-aarch64/linux-aarch64");
  const StudioCore worker{StudioCoreKind::worker, "core/core.js", "core/main.ts", StudioCoreProtocol::mcp_stdio};
  for (auto key : kPlatformKeys) EXPECT_EQ(worker.entry_for(key), "core/core.js");
}

TEST(StudioContractHelpers, SecretGoesWhereTheConnectionSays) {
  ConnectionDecl api_key{ConnectionDecl::ApiKey{"k", {}, {}, {"a.example"}, Inject{Inject::Query{"key"}}}};
  EXPECT_EQ(inject_target(api_key), (Inject{Inject::Query{"key"}}));
  ConnectionDecl oauth{ConnectionDecl::Oauth2{}};
  EXPECT_EQ(inject_target(oauth), (Inject{Inject::Header{"Authorization", "Bearer "}}));
}

TEST(StudioContractHelpers, PublicHostsAreDomainNamesWithAPublicLastLabel) {
  struct HostRow {
    std::string host;
    bool public_host;
  };
  const std::vector<HostRow> rows = {
      {"api.example.com", true},
      {"127.0.0.1.nip.io", true},  // the name alone is judged; its address is the client's to check
      {"localhost", false},
      {"example", false},
      {"127.0.0.1", false},
      {"169.254.169.254", false},
      {"::1", false},
      {"[::1]", false},
      {"fe80::1", false},
      {"printer.local", false},
      {"nas.home", false},
      {"router.lan", false},
      {"svc.internal", false},
      {"a.localhost", false},
      {"box.localdomain", false},
      {"box.LOCAL", false},
      {"host.123", false},
      {"host.1a", true},
  };
  for (const auto& row : rows) EXPECT_EQ(is_public_host(row.host), row.public_host) << row.host;
}

TEST(StudioContractHelpers, LocaleResolvesExactlyThenByPrimarySubtagThenFirst) {
  struct LocaleRow {
    std::vector<std::string> locales;
    LocalizedText name;
    std::string requested;
    std::string resolved;
  };
  const std::vector<LocaleRow> rows = {
      {{"en", "vi"}, {}, "vi", "vi"},
      {{"en", "vi"}, {}, "fr", "en"},
      {{"vi-VN", "en"}, {}, "vi", "vi-VN"},
      {{"vi-VN", "en"}, {}, "en-US", "en"},
      {{"en-GB", "en-US"}, {}, "en-AU", "en-GB"},
      {{}, {{"vi", "Ghi chú"}, {"en", "Notes"}}, "fr", "en"},  // the name's tags in byte order
      {{"vi", "en"}, {{"en", "Notes"}}, "fr", "vi"},
      {{}, {{"en", "Notes"}, {"vi", "x"}}, "EN", "en"},  // bytes: no case folding
      {{}, {}, "de", "de"},
  };
  for (const auto& row : rows) {
    StudioManifest m;
    m.locales = row.locales;
    m.name = row.name;
    EXPECT_EQ(Locales::resolve(m, row.requested), row.resolved) << row.requested;
  }
  StudioManifest m;
  m.name = {{"vi", "x"}, {"en", "y"}};
  EXPECT_EQ(Locales::keys(m), (std::vector<std::string>{"en", "vi"}));
}

TEST(StudioContractHelpers, LocalizedTextFallsBackToTheFirstTagThenNothing) {
  struct PickRow {
    LocalizedText text;
    bool english;
    std::string picked;
  };
  const std::vector<PickRow> rows = {
      {{{"vi", "Ghi chú"}, {"en", "Notes"}}, false, "Ghi chú"},
      {{{"vi", "Ghi chú"}}, true, "Ghi chú"},
      {{{"zh", "笔记"}, {"en", "Notes"}}, false, "Notes"},  // wanted vi: the first tag in byte order
      {{}, true, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(localized_pick(row.text, row.english), row.picked);

  // The wanted code goes through the Studio's own locales: "en" finds "en-US".
  StudioManifest m;
  m.locales = {"vi", "en-US"};
  m.name = {{"vi", "Ghi chú"}, {"en-US", "Notes"}};
  EXPECT_EQ(localized_text(m, true), "Notes");
  EXPECT_EQ(localized_text(m, false), "Ghi chú");
  m.locales = {"fr"};
  m.name = {{"de", "Notizen"}, {"fr", "Notes FR"}};
  EXPECT_EQ(localized_text(m, true), "Notes FR");
}

}  // namespace
}  // namespace kovra::studio_contract
