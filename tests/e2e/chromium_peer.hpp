#pragma once
// The one real browser of the test program: headless Chromium (as root, without its sandbox) with
// the test extension loaded and the static test pages open. The extension reaches the runtime
// through the real native messaging manifest and kovra-native-host; each test points the host at
// its own runtime's descriptor, and the extension reconnects to it on its own.

#include <filesystem>
#include <memory>
#include <string>

#include "e2e/runtime_process.hpp"
#include "support/page_server.hpp"

namespace kovra::e2e {

// The test extension's id follows from the key in its manifest.
inline constexpr std::string_view kExtensionOrigin = "chrome-extension://eciiiccfbjpkkbhcmpjcckhifkjjbcll/";

// A form whose submission the page server records.
inline constexpr std::string_view kFormPage =
    "<!doctype html><html><head><title>Sign up</title></head><body><h1>Sign up</h1>"
    "<form action=\"/submitted\" method=\"get\"><label for=\"name\">Name</label><input id=\"name\" name=\"name\">"
    "<label for=\"plan\">Plan</label><select id=\"plan\" name=\"plan\"><option value=\"free\">Free</option>"
    "<option value=\"pro\">Pro</option></select><button type=\"submit\">Send</button></form></body></html>";
inline constexpr std::string_view kSubmittedPage =
    "<!doctype html><html><head><title>Thanks</title></head><body><p>Thanks, we got it.</p></body></html>";

class ChromiumPeer {
 public:
  static bool installed();
  // The program's browser, started on first use with its native host pointed at `descriptor`
  // (later uses point it there); null when it could not be started.
  static ChromiumPeer* shared(const std::filesystem::path& descriptor);
  ~ChromiumPeer();

  // Where the native host finds the runtime from now on.
  void point_at(const std::filesystem::path& descriptor);
  const kovra::testing::PageServer& pages() const { return *pages_; }
  // What the native hosts the browser started wrote on their standard error.
  std::filesystem::path log() const;

 private:
  ChromiumPeer();
  bool start(const std::filesystem::path& descriptor);

  TempDir dir_;
  std::unique_ptr<kovra::testing::PageServer> pages_;
  int pid_ = -1;
};

}  // namespace kovra::e2e
