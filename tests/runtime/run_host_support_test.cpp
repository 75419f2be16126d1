// Run host support: the resources a tool call must hold, the providers a run may use and the
// refusals of a run start.

#include <gtest/gtest.h>

#include "kovra/runtime/failures/failure_records.hpp"
#include "kovra/runtime/run_host/run_refusals.hpp"
#include "kovra/runtime/services/admission_keys.hpp"

namespace kovra::runtime::run_host {
namespace {

using services::AdmissionKey;
using services::admission_keys;

using tools::ToolFamily;

// Builds a tool that differs between rows only by family. The Mcp family also gets a selected
// server tool, which the other families leave unset.
tools::ToolSpec spec(ToolFamily family) {
  auto s = tools::ToolSpec::make("tool", "A tool.", json::Object{}, {}, agent_types::Effect::write, family);
  if (family == ToolFamily::Mcp) s.mcp = tools::SelectedMcpTool{"srv", "Server", "tool", nullptr, nullptr};
  return s;
}

// Joins the keys with commas in the order given. An empty list gives "", which is how a row below
// says that a call holds nothing.
std::string shown(const std::vector<AdmissionKey>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ",") + k.text();
  return out;
}

TEST(RunHostSupport, AdmissionKeysOfACall) {
  protocol::Permissions none;
  protocol::Permissions named;
  named.workspace = "/work/w";
  struct Case {
    const char* name;
    ToolFamily family;
    bool extension;
    const protocol::Permissions* grant;
    const char* keys;
  };
  // Files and processes hold the named workspace, or "project:host" when the grant names none. A
  // browser driven through the extension holds "display", the same key as a desktop action, while
  // the one in the pane has its own. An app's tool holds no key even though its grant names a
  // workspace.
  const std::vector<Case> cases = {
      {"files without a workspace", ToolFamily::Files, false, &none, "project:host"},
      {"files in a workspace", ToolFamily::Files, false, &named, "project:/work/w"},
      {"process", ToolFamily::Process, false, &named, "project:/work/w"},
      {"desktop", ToolFamily::DesktopAction, false, &none, "display"},
      {"browser in the pane", ToolFamily::BrowserAction, false, &none, "browser:dedicated"},
      {"browser through the extension", ToolFamily::BrowserObserve, true, &none, "display"},
      {"an app's tool", ToolFamily::Mcp, false, &named, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(admission_keys(c.extension, spec(c.family), *c.grant)), c.keys);
  }
  // Keys sort by kind before name: display, then browser, then project. Sorting their text would
  // put "browser:z" first.
  std::vector<AdmissionKey> sorted = {AdmissionKey::project("a"), AdmissionKey::browser("z"), AdmissionKey::display()};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(shown(sorted), "display,browser:z,project:a");
}

TEST(RunHostSupport, UsableProvidersAndRefusals) {
  services::Credentials credentials;
  credentials.save_api_key("openai", crypto::SecretBuffer(std::string_view("sk")));
  // An empty key still counts as a stored one, so "anthropic" appears in every list below.
  credentials.save_api_key("anthropic", crypto::SecretBuffer(std::string_view("")));
  // The chosen provider comes first and is not repeated; the other stored ones follow in
  // alphabetical order. "groq" below leads its list without having a stored key.
  EXPECT_EQ(usable_providers(credentials, "openai"), (std::vector<std::string>{"openai", "anthropic"}));
  credentials.set_managed_session(services::ManagedSession{});
  EXPECT_EQ(usable_providers(credentials, "kovra"), (std::vector<std::string>{"kovra", "anthropic", "openai"}));
  // A managed session stores the "kovra" placeholder key, so it sorts among the stored keys.
  EXPECT_EQ(usable_providers(credentials, "groq"), (std::vector<std::string>{"groq", "anthropic", "kovra", "openai"}));

  EXPECT_EQ(kovra_credit_required().message, "kovra_credit_required");
  EXPECT_TRUE(failures::is_user_error(resume_conversation_required(), "resume_conversation_required"));
}

}  // namespace
}  // namespace kovra::runtime::run_host
