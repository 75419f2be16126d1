// The project methods over the stdio wire against real folders: idempotent creates and opens keyed
// by the client's request id, refused names and paths that leave nothing behind, stale revisions,
// the paged and searched list, and relocation.

#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/project_wire.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

// Names refused here report only the general code RUNTIME_ERROR, so the message text is what shows
// that the name check was the one that refused.
constexpr std::string_view kProjectNameInvalid = "Tên dự án phải là một tên thư mục hợp lệ.";
constexpr std::string_view kProjectRevisionStale = "Dự án đã thay đổi. Tải lại trước khi lưu.";

// Keeps the order in which the object yields its members, so comparing two of these lists checks
// order as well as content.
std::vector<std::string> project_members(const json::Value& value) {
  std::vector<std::string> names;
  for (const auto& [name, member] : value.as_object()) names.emplace_back(name);
  return names;
}

// Counts direct children only, files and folders alike, and throws if the folder does not exist.
std::size_t folder_entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Two calls with the same arguments build the same members in the same order. The replay check
// needs that, because a request id is tied to the params as they were sent.
json::Object project_create(std::string_view request_id, std::string_view name, const fs::path& parent) {
  return json::Object{{"client_request_id", request_id}, {"name", name}, {"parent", parent.string()}};
}

// The member order here must match the text spelled out by hand in the fingerprint check of
// OpenIsKeyedByTheRequestAsItArrived; swapping the two members would change the digest.
json::Object project_open(std::string_view request_id, const fs::path& path) {
  return json::Object{{"client_request_id", request_id}, {"path", path.string()}};
}

TEST(ProjectStdio, CreateIsOneFolderPerRequestAndRefusedNamesLeaveNothing) {
  TempDir dir;
  // Resolved first because the reported root is compared as text, and a symlink in the temporary
  // path could make two spellings of one folder differ.
  const fs::path parent = fs::canonical(dir.path()) / "parent";
  fs::create_directories(parent);
  const fs::path data = dir.path() / "data";
  json::Value first;
  {
    // Lives in an inner scope so that its destructor closes the runtime's input and waits for the
    // exit before the database is queried below.
    ProjectWire wire(data);
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    auto created = wire.call("project.create", project_create("c1", "  Alpha ", parent));
    ASSERT_TRUE(created.ok()) << json::to_string(created.reply);
    first = created.result();
    // Pins the exact member list and its order, so adding, dropping or moving a member of a
    // project fails here.
    EXPECT_EQ(project_members(first),
              (std::vector<std::string>{"id", "name", "root", "directory_identity", "revision", "instructions",
                                        "archived", "created_at", "updated_at", "last_opened_at"}));
    // The padding in "  Alpha " is trimmed before the name is stored and before the folder is
    // made, so both read "Alpha".
    EXPECT_EQ(first.at("name"), json::Value("Alpha"));
    EXPECT_EQ(first.at("root"), json::Value((parent / "Alpha").string()));
    EXPECT_EQ(identity_text(first), stat_identity(parent / "Alpha"));
    EXPECT_EQ(first.at("revision"), json::Value(1));
    // Stops the test on a wrong count, because the next lines index the first event.
    ASSERT_EQ(created.events.size(), 1u);
    EXPECT_EQ(created.events[0].at("kind"), json::Value("project.changed"));
    EXPECT_EQ(created.events[0].at("conversation_id"), json::Value(""));
    EXPECT_EQ(created.events[0].at("run_id"), json::Value(""));
    // The event carries the whole project, equal to the reply, not just its id.
    EXPECT_EQ(created.events[0].at("data"), (json::Value(json::Object{{"project", first}})));

    // A repeat is answered from its record, announced again, and makes no second folder.
    auto again = wire.call("project.create", project_create("c1", "  Alpha ", parent));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.result(), first);
    EXPECT_EQ(again.events.size(), 1u);
    EXPECT_EQ(folder_entries(parent), 1u);

    // The id c1 is bound to its first params: with the name "Beta" it is neither answered from the
    // record nor run as a new request.
    EXPECT_EQ(wire.call("project.create", project_create("c1", "Beta", parent)).code(), "request_id_reused");
    // A fresh id gets past the replay check and then meets the folder that c1 made. An existing
    // folder is a failure for create, not something it adopts.
    auto exists = wire.call("project.create", project_create("c2", "Alpha", parent));
    EXPECT_EQ(exists.code(), "project_folder_create_failed");
    EXPECT_TRUE(exists.events.empty());

    // The name is a std::string, not a C string, so that a row can hold a NUL byte inside it.
    struct Refused {
      const char* request_id;
      std::string name;
      fs::path parent;
      std::string code;
      std::string message;
    };
    // Each row has its own request id, so no row can be answered as a reuse of another. The
    // explicit length 3 keeps the bytes after the NUL: "a\0b" stays three bytes, where a plain
    // literal would be read as "a".
    const std::vector<Refused> refused = {
        {"n1", "..", parent, "RUNTIME_ERROR", std::string(kProjectNameInvalid)},
        {"n2", "   ", parent, "RUNTIME_ERROR", std::string(kProjectNameInvalid)},
        {"n3", "a/b", parent, "RUNTIME_ERROR", std::string(kProjectNameInvalid)},
        {"n4", "a\\b", parent, "RUNTIME_ERROR", std::string(kProjectNameInvalid)},
        // C calls would cut the name at the NUL and make "a".
        {"n5", std::string("a\0b", 3), parent, "RUNTIME_ERROR", std::string(kProjectNameInvalid)},
        // ... and the parent at its NUL, naming the folder before it.
        {"n6", "Gamma", fs::path(parent.string() + std::string("\0/x", 3)), "project_folder_unavailable",
         "project_folder_unavailable"},
        {"n7", "Gamma", parent / "missing", "project_folder_unavailable", "project_folder_unavailable"},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.request_id);
      auto answer = wire.call("project.create", project_create(c.request_id, c.name, c.parent));
      EXPECT_EQ(answer.code(), c.code);
      // For an unusable parent the message is the code itself; only the name refusals carry a
      // sentence for the user.
      EXPECT_EQ(answer.message(), c.message);
      EXPECT_TRUE(answer.events.empty());
    }
    // Still only "Alpha" after seven refusals, so none of them made a folder before failing.
    EXPECT_EQ(folder_entries(parent), 1u);
    // A params object the schema refuses never reaches the service.
    auto unknown = wire.call("project.create", json::Object{{"client_request_id", "u1"}, {"name", "X"},
                                                            {"parent", parent.string()}, {"extra", 1}});
    EXPECT_EQ(unknown.code(), "INVALID_REQUEST");
    EXPECT_EQ(unknown.message(), "Thông tin gửi tới runtime chưa hợp lệ.");
  }
  // Only c1 and c2 have rows. The refused names and parents (n1 to n7) and the schema refusal (u1)
  // leave no record, while c2, which failed at making the folder, is kept as not_created.
  EXPECT_EQ(stored_rows(data, "SELECT id,state FROM project_requests ORDER BY id"),
            (std::vector<std::string>{"c1|completed", "c2|not_created"}));
  // The failed request still records the full path it was aiming for.
  EXPECT_EQ(stored_rows(data, "SELECT json_extract(payload,'$.root') FROM project_requests WHERE id='c2'"),
            (std::vector<std::string>{(parent / "Alpha").string()}));
  EXPECT_EQ(stored_rows(data, "SELECT count(*) FROM projects"), (std::vector<std::string>{"1"}));
}

TEST(ProjectStdio, OpenIsKeyedByTheRequestAsItArrived) {
  TempDir dir;
  const fs::path folder = fs::canonical(dir.path()) / "Work";
  fs::create_directories(folder);
  const fs::path data = dir.path() / "data";
  {
    ProjectWire wire(data);
    ASSERT_TRUE(wire.initialised());
    auto opened = wire.call("project.open", project_open("o1", folder));
    ASSERT_TRUE(opened.ok()) << json::to_string(opened.reply);
    // Open takes no name, so the project is named after the folder's last component.
    EXPECT_EQ(opened.result().at("name"), json::Value("Work"));
    EXPECT_EQ(identity_text(opened.result()), stat_identity(folder));
    // The same members in another order are another request.
    auto swapped =
        wire.call("project.open", json::Object{{"path", folder.string()}, {"client_request_id", "o1"}});
    // The members and values are equal, but the fingerprint covers the text as sent, so a new
    // order counts as different params under o1.
    EXPECT_EQ(swapped.code(), "request_id_reused");
    // Opening the folder again under a new id reopens the same project at the same revision.
    auto reopened = wire.call("project.open", project_open("o2", folder.string() + "/"));
    // The path was sent as ".../Work/" this time, so a trailing slash does not lead to a second
    // project.
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened.result().at("id"), opened.result().at("id"));
    EXPECT_EQ(reopened.result().at("revision"), json::Value(1));
    // Opening moves last_opened_at without raising the revision. The check relies on timestamps
    // fine enough to differ between two calls made close together.
    EXPECT_NE(reopened.result().at("last_opened_at"), opened.result().at("last_opened_at"));
  }
  // Rebuilds the hashed text byte for byte: method and params in one array, with no spaces. The
  // path goes in unescaped, so it must not contain quotes or backslashes.
  const std::string sent = R"(["project.open",{"client_request_id":"o1","path":")" + folder.string() + R"("}])";
  // printf '%s' adds no line break, which would change the hash, and cut drops the file name
  // column that sha256sum prints.
  const std::string digest = shell_output("printf '%s' '" + sent + "' | sha256sum | cut -d' ' -f1");
  EXPECT_EQ(stored_rows(data, "SELECT fingerprint FROM project_requests WHERE id='o1'"),
            (std::vector<std::string>{digest}));
}

TEST(ProjectStdio, ChangesCheckTheRevisionAndTheListPagesAndSearches) {
  TempDir dir;
  const fs::path parent = fs::canonical(dir.path()) / "parent";
  fs::create_directories(parent);
  ProjectWire wire(dir.path() / "data");
  ASSERT_TRUE(wire.initialised());
  std::vector<json::Value> projects;
  // One more than a page of 30, so the list needs exactly two pages. Only project 0 has a name
  // containing "alp"; the rest are p1 to p30.
  for (int i = 0; i < 31; ++i) {
    const std::string name = i == 0 ? "alpha" : "p" + std::to_string(i);
    auto created = wire.call("project.create", project_create("k" + std::to_string(i), name, parent));
    ASSERT_TRUE(created.ok()) << json::to_string(created.reply);
    projects.push_back(created.result());
  }
  const std::string alpha(projects[0].at("id").as_string());

  auto updated = wire.call("project.update", json::Object{{"id", alpha},
                                                          {"expected_revision", 1},
                                                          {"client_request_id", "u1"},
                                                          {"name", " Alpha Two "},
                                                          {"instructions", "  keep  "}});
  ASSERT_TRUE(updated.ok()) << json::to_string(updated.reply);
  // The name is trimmed but the instructions keep their outer spaces.
  EXPECT_EQ(updated.result().at("name"), json::Value("Alpha Two"));
  EXPECT_EQ(updated.result().at("instructions"), json::Value("  keep  "));
  EXPECT_EQ(updated.result().at("revision"), json::Value(2));
  EXPECT_EQ(project_members(updated.result()), project_members(projects[0]));
  EXPECT_EQ(updated.events.size(), 1u);

  // The update above raised the revision from 1 to 2, so a second change that still expects 1 must
  // be refused.
  auto stale = wire.call("project.update", json::Object{{"id", alpha}, {"expected_revision", 1},
                                                        {"client_request_id", "u2"}, {"name", "Late"}});
  EXPECT_EQ(stale.message(), kProjectRevisionStale);
  EXPECT_TRUE(stale.events.empty());
  auto missing = wire.call("project.get", json::Object{{"id", "nope"}});
  EXPECT_EQ(missing.code(), "project_not_found");
  EXPECT_TRUE(missing.events.empty());

  auto first_page = wire.call("project.list", json::Object{});
  ASSERT_TRUE(first_page.ok());
  ASSERT_EQ(first_page.result().at("items").as_array().size(), 30u);
  ASSERT_TRUE(first_page.result().at("next_cursor").is_string());
  auto second_page = wire.call("project.list", json::Object{{"cursor", first_page.result().at("next_cursor")}});
  ASSERT_TRUE(second_page.ok());
  ASSERT_EQ(second_page.result().at("items").as_array().size(), 1u);
  // A null cursor marks the last page.
  EXPECT_TRUE(second_page.result().at("next_cursor").is_null());
  // Newest opened first: the oldest project comes last.
  EXPECT_EQ(second_page.result().at("items").as_array()[0].at("id"), json::Value(alpha));

  // An empty code means success, matching what code() returns for a good reply; the item count is
  // compared only then.
  struct Listing {
    const char* name;
    json::Object params;
    std::string code;
    std::size_t items;
  };
  // "ALP" finds the project now named "Alpha Two", so search ignores case. The bad cursors fail at
  // different depths: "x" is not JSON, the next is an array of one element, and the last has two
  // but starts with a number.
  const std::vector<Listing> listings = {
      {"a search in capitals", json::Object{{"search", "ALP"}}, "", 1},
      {"a search that matches nothing", json::Object{{"search", "zzz"}}, "", 0},
      {"a cursor that is not one", json::Object{{"cursor", "x"}}, "cursor_invalid", 0},
      {"a cursor of one text", json::Object{{"cursor", R"(["t"])"}}, "cursor_invalid", 0},
      {"a cursor of a number and a text", json::Object{{"cursor", R"([1,"t"])"}}, "cursor_invalid", 0},
  };
  for (const auto& c : listings) {
    SCOPED_TRACE(c.name);
    auto page = wire.call("project.list", c.params);
    EXPECT_EQ(page.code(), c.code);
    if (page.ok()) {
      EXPECT_EQ(page.result().at("items").as_array().size(), c.items);
    }
  }

  // Expects 2 because the stale update changed nothing.
  auto archived = wire.call("project.archive", json::Object{{"id", alpha}, {"expected_revision", 2},
                                                            {"client_request_id", "a1"}, {"archived", true}});
  ASSERT_TRUE(archived.ok()) << json::to_string(archived.reply);
  EXPECT_EQ(archived.result().at("revision"), json::Value(3));
  // The same text found one project before archiving, so the default list leaves archived projects
  // out.
  EXPECT_EQ(wire.call("project.list", json::Object{{"search", "alp"}}).result().at("items").as_array().size(), 0u);
  // Returns the archived project alone, not all 31: the flag selects archived projects instead of
  // adding them to the others.
  auto only_archived = wire.call("project.list", json::Object{{"archived", true}});
  ASSERT_EQ(only_archived.result().at("items").as_array().size(), 1u);
  EXPECT_EQ(only_archived.result().at("items").as_array()[0].at("id"), json::Value(alpha));
}

TEST(ProjectStdio, RelocateMovesTheRootButNeverOntoAnotherProjectsFolder) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "one");
  fs::create_directories(base / "two");
  fs::create_directories(base / "moved");
  const fs::path data = dir.path() / "data";
  ProjectWire wire(data);
  ASSERT_TRUE(wire.initialised());
  auto one = wire.call("project.open", project_open("o1", base / "one"));
  auto two = wire.call("project.open", project_open("o2", base / "two"));
  ASSERT_TRUE(one.ok() && two.ok());
  const std::string id(one.result().at("id").as_string());

  auto taken = wire.call("project.relocate", json::Object{{"id", id}, {"expected_revision", 1},
                                                          {"client_request_id", "r1"},
                                                          {"path", (base / "two").string()}});
  EXPECT_EQ(taken.code(), "project_folder_taken");
  EXPECT_TRUE(taken.events.empty());
  // The whole project is compared, so the refusal left root and revision alone. That is why the
  // next relocate can expect revision 1 again.
  EXPECT_EQ(wire.call("project.get", json::Object{{"id", id}}).result(), one.result());

  auto moved = wire.call("project.relocate", json::Object{{"id", id}, {"expected_revision", 1},
                                                          {"client_request_id", "r2"},
                                                          {"path", (base / "moved").string()}});
  ASSERT_TRUE(moved.ok()) << json::to_string(moved.reply);
  EXPECT_EQ(moved.result().at("root"), json::Value((base / "moved").string()));
  // The identity must be read again from the new folder; keeping the old device and inode would
  // fail here.
  EXPECT_EQ(identity_text(moved.result()), stat_identity(base / "moved"));
  EXPECT_EQ(moved.result().at("revision"), json::Value(2));
  // The name stays "one" although the folder is now "moved": relocating does not derive it again.
  EXPECT_EQ(moved.result().at("name"), one.result().at("name"));
  EXPECT_EQ(moved.events.size(), 1u);
}

}  // namespace
}  // namespace kovra::e2e
