// The task grant: the checks in their order with their sentences (attachments on disk), the
// effective form, the MCP and browser decisions, shell availability, the model's context and the
// attachment record's reader.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/tools_common/permissions.hpp"

namespace kovra::tools_common::permissions {
namespace {

// Gives a test a fresh folder on the real disk and deletes it with its contents when the test
// ends, since the attachment checks look at actual files, folders and links.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable local
    // string. path_ copies the resulting name before that string goes away.
    std::string pattern = (std::filesystem::temp_directory_path() / "kovra-grant-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // remove_all deletes a symbolic link itself and does not follow it, so link.txt can sit beside
  // its target.
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Only joins the names. Nothing is created, which is how the missing-file case gets a path that
  // is not there.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Starts each test from a grant that passes validate: version 3 is the one asked for, and revision
// 1 is the lowest that passes, since 0 is refused. Everything but the mode keeps its default, so a
// test sets just what it is about.
Permissions grant_of(PermissionMode mode) {
  Permissions p;
  p.version = 3;
  p.revision = 1;
  p.mode = mode;
  return p;
}

// Each row changes a valid grant and names the one sentence validate must answer. Where a row
// breaks several rules at once, the expected sentence also fixes which check comes first.
TEST(Permissions, ValidationRulesInOrder) {
  TempDir dir;
  const std::string file = (dir / "note.txt").string();
  // The unnamed stream closes at the end of this statement, so the file is written out before any
  // check looks at it.
  std::ofstream(file) << "x";
  std::filesystem::create_directories(dir / "folder");
  std::filesystem::create_symlink(file, dir / "link.txt");
  const std::string folder = (dir / "folder").string();

  // Shared by the rows whose URL parses but is not written exactly as its origin. A trailing
  // slash, a path, upper case, the default port 443 or a user name is each enough to be refused,
  // while port 8080 on http is kept because it is not the default.
  const std::string origin_sentence = "Nhập origin đầy đủ, ví dụ https://example.com.";
  struct Case {
    std::string name;
    // Rows capture file, folder and dir by reference, so those locals must be declared before the
    // table and outlive it.
    std::function<void(Permissions&)> change;
    std::string sentence;  // empty: accepted
  };
  // Entries are counted, not merged: 32 copies of one origin pass and 33 are too many.
  const std::vector<Case> cases = {
      {"plain grant", [](auto&) {}, ""},
      {"old version", [](auto& p) { p.version = 2; }, "Cần cấp quyền phiên bản 3 cho tác vụ này."},
      {"revision 0 before anything else",
       [](auto& p) {
         // Breaks two more rules besides the revision, with 40 origins over the limit of 32 and
         // "x" being no URL. The version sentence must still win.
         p.revision = 0;
         p.origins.assign(40, "x");
       },
       "Cần cấp quyền phiên bản 3 cho tác vụ này."},
      {"32 origins", [](auto& p) { p.origins.assign(32, "https://a.example"); }, ""},
      {"33 origins", [](auto& p) { p.origins.assign(33, "https://a.example"); }, "Phạm vi quyền quá lớn."},
      {"1025 MCP tools", [](auto& p) { p.mcp_tools.assign(1025, "t"); }, "Phạm vi quyền quá lớn."},
      // The count is judged before any attachment, even an invalid first one.
      {"21 attachments",
       [](auto& p) {
         p.attachments.assign(21, Attachment{"", "", "x"});
       },
       "Tối đa 20 tệp hoặc thư mục."},
      {"relative attachment",
       [](auto& p) {
         p.attachments = {Attachment{"note.txt", "n", "file"}};
       },
       "Tệp đính kèm không hợp lệ."},
      {"unnamed attachment",
       [&](auto& p) {
         // The file exists and its kind is right, so the empty name is the only thing left to
         // refuse.
         p.attachments = {Attachment{file, "", "file"}};
       },
       "Tệp đính kèm không hợp lệ."},
      {"folder kind",
       [&](auto& p) {
         // The accepted word is "directory". The path is really a file, yet the answer is about
         // the kind, so an unknown kind is refused before it is compared with what is on disk.
         p.attachments = {Attachment{file, "n", "folder"}};
       },
       "Loại tài nguyên không hợp lệ."},
      {"file through a link",
       [&](auto& p) {
         // The link leads to a regular file, so the kind would match. It is refused because the
         // resolved path differs from the one given.
         p.attachments = {Attachment{(dir / "link.txt").string(), "n", "file"}};
       },
       "Tài nguyên đã đổi vị trí; vui lòng đính kèm lại."},
      {"folder given as file",
       [&](auto& p) {
         // The path resolves to itself, so here only the type on disk disagrees with the kind.
         p.attachments = {Attachment{folder, "f", "file"}};
       },
       "Tài nguyên đã thay đổi; vui lòng đính kèm lại."},
      {"missing file",
       [&](auto& p) {
         // A path that cannot be found has no sentence of its own; the system's error text comes
         // through unchanged.
         p.attachments = {Attachment{(dir / "gone").string(), "g", "file"}};
       },
       "No such file or directory"},
      {"folder with a trailing slash",
       [&](auto& p) {
         // The slash makes the text differ from the resolved path, but it still names the same
         // folder and must not count as moved.
         p.attachments = {Attachment{folder + "/", "f", "directory"}};
       },
       ""},
      {"relative workspace", [](auto& p) { p.workspace = "work"; }, "Chọn đường dẫn dự án đầy đủ."},
      {"working directory alone", [](auto& p) { p.working_directory = "/w"; }, "Thư mục làm việc cần phạm vi file."},
      {"relative working directory alone", [](auto& p) { p.working_directory = "w"; },
       "Thư mục làm việc không hợp lệ."},
      {"working directory outside the workspace",
       [](auto& p) {
         // Accepted although neither folder exists and one is not inside the other. For these two
         // fields validate looks at the form of the path, not at the disk or at containment.
         p.workspace = "/nowhere/a";
         p.working_directory = "/nowhere/b";
       },
       ""},
      {"shell without a folder", [](auto& p) { p.shell = ShellMode::sandbox; }, "Chọn dự án trước khi bật shell."},
      {"shell with a workspace",
       [](auto& p) {
         // Setting a workspace is enough to allow the shell here; "/w" need not exist.
         p.shell = ShellMode::sandbox;
         p.workspace = "/w";
       },
       ""},
      {"origin with a trailing slash", [](auto& p) { p.origins = {"https://example.com/"}; }, origin_sentence},
      {"origin with a path", [](auto& p) { p.origins = {"https://example.com/a"}; }, origin_sentence},
      {"origin in upper case", [](auto& p) { p.origins = {"https://Example.com"}; }, origin_sentence},
      {"origin with the default port", [](auto& p) { p.origins = {"https://example.com:443"}; }, origin_sentence},
      {"origin with a user", [](auto& p) { p.origins = {"https://u@example.com"}; }, origin_sentence},
      {"ftp origin", [](auto& p) { p.origins = {"ftp://example.com"}; }, origin_sentence},
      {"no URL", [](auto& p) { p.origins = {"example.com"}; }, "relative URL without a base"},
      {"origin with a port", [](auto& p) { p.origins = {"http://localhost:8080"}; }, ""},
      {"punycode origin", [](auto& p) { p.origins = {"https://xn--bcher-kva.example"}; }, ""},
  };
  for (const auto& c : cases) {
    // A new grant for each row keeps one row's change from leaking into the next.
    auto grant = grant_of(PermissionMode::supervised);
    c.change(grant);
    auto checked = grant.validate();
    if (c.sentence.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
    } else {
      // ASSERT leaves the test here, because the next line reads error(), which a successful
      // result does not have.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message, c.sentence) << c.name;
    }
  }
}

// Builds a Host whose answers all come from the arguments, so the results do not depend on the
// machine running the tests. By default there is neither a sandbox nor a display.
Host host_with(std::map<std::string, std::string> env, bool sandbox = false, bool display = false) {
  Host host;
  // The map is moved into the lambda, which therefore still owns it after this function returns. A
  // name that is absent gives nullopt, while a variable set to nothing gives an empty string; the
  // two stay distinct.
  host.environment = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  host.sandbox_available = [sandbox] { return sandbox; };
  host.display_available = [display] { return display; };
  host.login_shell = [] { return std::string("/bin/bash"); };
  return host;
}

// The effective form is what a mode really grants. Full access widens the workspace to the root
// and turns on the host shell, network, desktop and temporary input source, whatever the stored
// fields say.
TEST(Permissions, FullAccessReachesTheWholeDevice) {
  auto grant = grant_of(PermissionMode::full_access);
  grant.workspace = "/w";
  const auto full = grant.effective();
  EXPECT_EQ(full.workspace, "/");
  // The chosen project is not lost when the workspace becomes "/": it moves to the working
  // directory, where commands start.
  EXPECT_EQ(full.working_directory, "/w");
  EXPECT_EQ(full.shell, ShellMode::host);
  EXPECT_TRUE(full.network && full.desktop && full.temporary_input_source);
  // Applying it twice must change nothing. A second pass sees the workspace "/" and has to keep
  // "/w" rather than replace it with the root.
  EXPECT_EQ(full.effective(), full);

  auto homeless = grant_of(PermissionMode::full_access);
  // With no project chosen, the working directory falls back to HOME from the host, and stays
  // unset when HOME is missing too.
  EXPECT_EQ(homeless.effective(host_with({{"HOME", "/home/person"}})).working_directory, "/home/person");
  EXPECT_EQ(homeless.effective(host_with({})).working_directory, std::nullopt);

  auto scoped = grant_of(PermissionMode::scoped);
  // Other modes are not widened; a scoped grant comes back equal to itself.
  EXPECT_EQ(scoped.effective(), scoped);
}

// Both tables reuse one grant and switch only its mode, so the listed tools and origins are the
// same for every row.
TEST(Permissions, Decisions) {
  using agent_types::Effect;
  auto grant = grant_of(PermissionMode::scoped);
  grant.mcp_tools = {"srv/read", "srv/write"};
  grant.origins = {"https://a.example"};
  struct Mcp {
    PermissionMode mode;
    std::string tool;
    Effect effect;
    GrantDecision decision;
  };
  // The tool must be listed under its exact name, even with full access: "srv/other" and
  // "SRV/READ" are both denied although they only read. For a listed tool the mode then weighs the
  // effect, so in scoped mode a declared write passes and an unknown effect goes to review.
  const std::vector<Mcp> mcp = {
      {PermissionMode::read_only, "srv/read", Effect::read, GrantDecision::Allow},
      {PermissionMode::read_only, "srv/write", Effect::unknown, GrantDecision::Deny},
      {PermissionMode::supervised, "srv/write", Effect::unknown, GrantDecision::Review},
      {PermissionMode::scoped, "srv/write", Effect::unknown, GrantDecision::Review},
      {PermissionMode::scoped, "srv/write", Effect::write, GrantDecision::Allow},
      {PermissionMode::full_access, "srv/write", Effect::unknown, GrantDecision::Allow},
      {PermissionMode::full_access, "srv/other", Effect::read, GrantDecision::Deny},
      {PermissionMode::full_access, "SRV/READ", Effect::read, GrantDecision::Deny},
  };
  for (const auto& c : mcp) {
    grant.mode = c.mode;
    EXPECT_EQ(grant.mcp_effect(c.tool, c.effect), c.decision) << c.tool;
  }
  struct Browser {
    PermissionMode mode;
    std::string kind;
    std::string page;
    GrantDecision decision;
  };
  const std::vector<Browser> browser = {
      {PermissionMode::read_only, "navigate", "", GrantDecision::Allow},
      {PermissionMode::read_only, "hover", "", GrantDecision::Allow},
      {PermissionMode::read_only, "click", "https://a.example/x", GrantDecision::Deny},
      {PermissionMode::supervised, "click", "https://a.example/x", GrantDecision::Review},
      {PermissionMode::scoped, "click", "https://A.example:443/x?q", GrantDecision::Allow},
      {PermissionMode::scoped, "fill", "https://b.example/", GrantDecision::Review},
      {PermissionMode::scoped, "click", "", GrantDecision::Review},
      {PermissionMode::full_access, "drag_at", "", GrantDecision::Allow},
  };
  for (const auto& c : browser) {
    grant.mode = c.mode;
    EXPECT_EQ(grant.browser(c.kind, c.page), c.decision) << c.kind << " " << c.page;
  }
}

TEST(Permissions, ShellAvailability) {
  struct Case {
    PermissionMode mode;
    ShellMode shell;
    bool workspace;
    bool network;
    bool sandbox;
    bool available;
  };
  // The mode and the kind of shell must belong together: host only with full access, sandbox only
  // with supervised or scoped. A sandbox shell also needs a workspace and a working sandbox but no
  // network. A host shell needs the network but neither of the other two.
  const std::vector<Case> cases = {
      {PermissionMode::supervised, ShellMode::disabled, true, true, true, false},
      {PermissionMode::supervised, ShellMode::sandbox, true, false, true, true},
      {PermissionMode::scoped, ShellMode::sandbox, true, false, false, false},
      {PermissionMode::scoped, ShellMode::sandbox, false, false, true, false},
      {PermissionMode::full_access, ShellMode::sandbox, true, true, true, false},
      {PermissionMode::read_only, ShellMode::sandbox, true, true, true, false},
      {PermissionMode::full_access, ShellMode::host, false, true, false, true},
      {PermissionMode::full_access, ShellMode::host, false, false, false, false},
      {PermissionMode::scoped, ShellMode::host, true, true, true, false},
  };
  for (const auto& c : cases) {
    auto grant = grant_of(c.mode);
    grant.shell = c.shell;
    grant.network = c.network;
    if (c.workspace) grant.workspace = "/w";
    EXPECT_EQ(grant.shell_available(host_with({}, c.sandbox)), c.available);
  }
  // Called without a Host. A new grant has its shell disabled, so the answer is false whatever the
  // machine offers.
  EXPECT_FALSE(grant_of(PermissionMode::scoped).shell_available());
}

// Compares the whole text, so the member order, the nulls and the policy wording are all fixed. A
// deliberate change to the context has to be made here as well.
TEST(Permissions, ModelContextGolden) {
  // Pins the length of the policy text, which the comparisons below cannot do because they insert
  // kPolicy itself.
  ASSERT_EQ(kPolicy.size(), 1170u);
  // Taken from the build, so the expected text holds on any architecture.
  const std::string arch(build_architecture());
  // Holds entries that must disappear: "bin" and the empty part of PATH are not absolute, and the
  // empty WAYLAND_DISPLAY must not be listed among the environment keys.
  const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:bin::/opt/tool/bin"},
                                                  {"DISPLAY", ":0"},
                                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                                                  {"WAYLAND_DISPLAY", ""},
                                                  {"HOME", "/home/person"}};

  auto read_only = grant_of(PermissionMode::read_only);
  // Set to show that the model's context leaves the tool list out: the expected grant below has no
  // mcp_tools member.
  read_only.mcp_tools = {"srv/t"};
  // Policy is the last member, hence the closing brace. The text is inserted as it is, so this
  // matches only while it holds nothing that JSON must escape.
  const std::string policy = "\"policy\":\"" + std::string(kPolicy) + "\"}";
  // With the shell disabled, the session bus is reported as unavailable and no keys are listed,
  // although both variables are set. The display is still reported, because that answer comes from
  // the host probe.
  EXPECT_EQ(json::to_string(read_only.model_context(host_with(env, true, true))),
            R"({"grant":{"version":3,"revision":1,"mode":"read_only","origins":[],"desktop":false,)"
            R"("temporary_input_source":false,"keep_preview":false,"workspace":null,"working_directory":null,)"
            R"("attachments":[],"shell":"disabled","network":false},"execution_environment":{"os":"linux",)"
            R"("architecture":")" +
                arch +
                R"(","shell_program":null,"shell_mode":"disabled","interactive_tty":false,)"
                R"("working_directory":null,"file_working_directory":null,"child_path":"/usr/bin:/opt/tool/bin:)"
                R"(/usr/local/bin:/bin:/usr/sbin:/sbin","child_locale":"en_US.UTF-8"},"host_graphical_session":)"
                R"({"available_to_shell":false,"display_available":true,"session_bus_available":false,)"
                R"("environment_keys":[]},)" +
                policy);

  auto full = grant_of(PermissionMode::full_access);
  full.workspace = "/srv/project";
  // The context describes the grant it is called on, so the effective form is taken first. That is
  // why the workspace reads "/" and the project appears as the working directory.
  full = full.effective(host_with(env));
  // This host reports no display, yet DISPLAY is still listed: the keys come from the environment,
  // not from the probe. They appear in sorted order.
  EXPECT_EQ(json::to_string(full.model_context(host_with(env))),
            R"({"grant":{"version":3,"revision":1,"mode":"full_access","origins":[],"desktop":true,)"
            R"("temporary_input_source":true,"keep_preview":false,"workspace":"/","working_directory":"/srv/project",)"
            R"("attachments":[],"shell":"host","network":true},"execution_environment":{"os":"linux",)"
            R"("architecture":")" +
                arch +
                R"(","shell_program":"/bin/bash","shell_mode":"host","interactive_tty":false,)"
                R"("working_directory":"/srv/project","file_working_directory":"/srv/project","child_path":"/usr/bin:)"
                R"(/opt/tool/bin:/usr/local/bin:/bin:/usr/sbin:/sbin","child_locale":"en_US.UTF-8"},)"
                R"("host_graphical_session":{"available_to_shell":true,"display_available":false,)"
                R"("session_bus_available":true,"environment_keys":["DBUS_SESSION_BUS_ADDRESS","DISPLAY"]},)" +
                policy);
}

TEST(Permissions, RecordsReadWithTheProtocolsDefaults) {
  // Only these three members are given; the others must be filled in with defaults.
  auto read = Permissions::from_value(json::parse(R"({"version":3,"revision":2,"mode":"scoped"})").value());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->origins.empty());
  EXPECT_EQ(read->shell, ShellMode::disabled);
  // The stored record keeps mcp_tools and puts keep_preview last, unlike the grant inside the
  // model's context, so the two forms are written separately.
  EXPECT_EQ(json::to_string(read->to_value()),
            R"({"version":3,"revision":2,"mode":"scoped","origins":[],"desktop":false,"temporary_input_source":false,)"
            R"("mcp_tools":[],"workspace":null,"working_directory":null,"attachments":[],"shell":"disabled",)"
            R"("network":false,"keep_preview":false})");
  // Variant names are case-sensitive, and the message ends with the path of the faulty member.
  EXPECT_EQ(Permissions::from_value(json::parse(R"({"version":3,"revision":2,"mode":"scoped","shell":"Host"})").value())
                .error()
                .message,
            "unknown variant `Host`, expected one of `disabled`, `sandbox`, `host` at $.shell");
  // 4294967296 is 2^32, one more than a u32 can hold. It must be refused and not wrap round to 0.
  EXPECT_EQ(Permissions::from_value(json::parse(R"({"version":3,"revision":4294967296,"mode":"scoped"})").value())
                .error()
                .message,
            "invalid value: integer `4294967296`, expected u32 at $.revision");
}

// The attachment record as a grant stores it: text or value, object or array form, every member
// required and no other.
TEST(Permissions, AttachmentReader) {
  // Reading checks the shape, not the meaning: members may come in any order and an empty name is
  // let through here, though validate refuses it.
  auto any_order = Attachment::from_json(R"({"kind":"symlink","name":"","path":"/tmp/a b"})");
  ASSERT_TRUE(any_order) << any_order.error().message;
  EXPECT_EQ(*any_order, (Attachment{"/tmp/a b", "", "symlink"}));
  // The array form has no names, so position decides: path, name, kind.
  auto array = Attachment::from_json(R"(["p","n","file"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (Attachment{"p", "n", "file"}));
  auto value = Attachment::from_value(json::parse(R"({"path":"","name":"n","kind":"directory"})").value());
  ASSERT_TRUE(value);
  EXPECT_EQ(value->kind, "directory");

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"path":"p","name":"n","kind":"file","size":3})",
       "unknown field `size`, expected one of `path`, `name`, `kind` at $"},
      {"{}", "missing field `path` at $"},
      {R"({"path":"p"})", "missing field `name` at $"},
      {R"({"path":"p","name":null,"kind":"file"})", "invalid type: null, expected a string at $.name"},
      {R"({"path":"p","path":"p","name":"n","kind":"file"})", "duplicate field `path` at $"},
      // Text order: a bad member comes before the missing ones.
      {R"({"kind":1})", "invalid type: integer `1`, expected a string at $.kind"},
      {R"(["p","n"])", "invalid length 2, expected struct Attachment with 3 elements at $"},
      {R"(["p","n","file","x"])", "invalid length 4, expected fewer elements in array at $"},
      {R"("p")", "invalid type: string \"p\", expected struct Attachment at $"},
  };
  for (const auto& c : cases) {
    // Adds the input text to any failure in this pass, including the ASSERT that carries no
    // message of its own.
    SCOPED_TRACE(c.text);
    auto r = Attachment::from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // An already parsed value must be as strict about extra members as the text reader.
  auto unknown_in_value = Attachment::from_value(json::parse(R"({"path":"p","name":"n","kind":"file","x":0})").value());
  ASSERT_FALSE(unknown_in_value);
  EXPECT_EQ(unknown_in_value.error().message, "unknown field `x`, expected one of `path`, `name`, `kind` at $");
}

}  // namespace
}  // namespace kovra::tools_common::permissions
