// Attachment import against the loopback relay: the record's checks in their order, the staged
// names and modes, the limits of one import, and no temporary file left behind by any failure.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/sha256.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/remote_host/attachment_import.hpp"
#include "runtime/remote_controller_fixture.hpp"

namespace kovra::runtime::remote_host {
namespace {

namespace fs = std::filesystem;
using kovra::testing::RelayAttachment;
using kovra::testing::RelayRoute;

// Runs import_attachments on a started host and judges each import from three sides: the result,
// the staging folder on disk, and the relay's log of requests. Files are put on the relay first,
// then their ids are passed to the import, which is run to its end before anything is checked. The
// scope path ties these together: the host is started with it and the staging folder is derived
// from it, so a change of scope needs a new start of the host before the next import.
constexpr std::size_t kMiB = 1048576;

// One file a controller staged for this host.
struct Offered {
  // The last extension of this name ends up in the staged file's name; the full name comes back
  // only in the import's result.
  std::string name{};
  std::string content{};
  // A JSON value rather than a number, so that a case can claim a wrong size or one that is a
  // string.
  std::optional<json::Value> size{};    // none: the content's length
  std::optional<std::string> sha256{};  // none: the content's digest
  // "ready" and "imported" are both fetched; "pending" and "expired" are refused before any
  // download.
  std::string status = "ready";
  std::optional<std::string> host{};  // none: this device
  // With false the record passes its checks and the download itself fails with remote_not_found.
  bool uploaded = true;             // false: the relay holds no content yet
};

// A missing folder gives an empty list, since the error code overload yields an end iterator
// instead of throwing; an empty result therefore doesn't prove that the folder exists. Subfolders
// are listed like files. Directory order is unspecified, hence the sort.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits, so a regular file can be compared with plain 0600.
  return st.st_mode & 07777;
}

class AttachmentImport : public remote_control::ControllerFixture {
 protected:
  // The base set-up goes first because the lines after it use its f and host. The random scope
  // gives every test a staging folder that doesn't exist yet.
  void SetUp() override {
    ControllerFixture::SetUp();
    scope = f.dir.path() / ("scope-" + kovra::uuid::v4());
    host->start(f.services, scope.string());
  }

  // Computed anew on each call, so it follows when the table test moves the scope.
  fs::path folder() const { return scope / "remote-attachments"; }

  // Puts each file on the relay; their ids in order.
  std::vector<std::string> offer(const std::vector<Offered>& files) {
    std::vector<std::string> ids;
    for (const auto& file : files) {
      const std::string id = kovra::uuid::v4();
      // The record holds what the controller claims, which may disagree with the content: a
      // claimed size of 4 over the content "abc" is how the integrity case is made.
      json::Object record{{"id", id},
                          {"name", file.name},
                          {"size", file.size.value_or(json::Value(static_cast<std::int64_t>(file.content.size())))},
                          {"sha256", file.sha256.value_or(sha256_hex(file.content))},
                          {"mime", "application/octet-stream"},
                          {"status", file.status},
                          {"host_id", file.host.value_or(identity.id)}};
      // No content and empty content are different things here: an empty string is still a
      // downloadable file.
      std::optional<std::string> content;
      if (file.uploaded) content = file.content;
      relay_->put_attachment(RelayAttachment{id, json::Value(std::move(record)), std::move(content)});
      ids.push_back(id);
    }
    return ids;
  }

  // Takes any JSON value, not a list of ids, so that null, an object or a list of numbers can be
  // passed as well.
  Result<json::Value> import(json::Value ids) { return run(import_attachments(host, std::move(ids))); }

  static json::Value array_of(const std::vector<std::string>& ids) {
    json::Array out;
    for (const auto& id : ids) out.push_back(json::Value(id));
    return out;
  }

  fs::path scope;
};

TEST_F(AttachmentImport, AWrongDigestWritesNothingAndTheRightOneIsStagedPrivately) {
  const std::string content = "quarterly numbers\n";
  // The digest has the usual 64 characters, so the refusal comes from comparing it with the
  // content and not from its form.
  const auto wrong = offer({{.name = "report.final.PDF", .content = content, .sha256 = std::string(64, '0')}});
  EXPECT_EQ(shown(import(array_of(wrong))), "error: remote_attachment_integrity");
  EXPECT_TRUE(files_in(folder()).empty());
  // The relay must not be told of an import that failed, or it would count the file as delivered.
  EXPECT_EQ(relay_->count(RelayRoute::attachment_imported), 0u);

  const auto right = offer({{.name = "report.final.PDF", .content = content}});
  const auto imported = import(array_of(right));
  ASSERT_TRUE(imported) << imported.error().code;
  // The staged name is the id plus the last extension with its case kept: "report.final.PDF" gives
  // ".PDF", not ".final.PDF".
  const fs::path staged = folder() / (right[0] + ".PDF");
  const json::Value expected =
      json::Array{json::Object{{"path", staged.string()}, {"name", "report.final.PDF"}, {"kind", "file"}}};
  EXPECT_EQ(json::to_string(*imported), json::to_string(expected));
  EXPECT_EQ(files_in(folder()), std::vector<std::string>{right[0] + ".PDF"});
  EXPECT_EQ(mode_of(staged), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  std::ifstream in(staged);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  const auto posted = relay_->requests(RelayRoute::attachment_imported);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].path, "/remote/attachments/" + right[0] + "/imported");
  EXPECT_EQ(posted[0].body, "{}");
  EXPECT_TRUE(posted[0].is_signed);
}

TEST_F(AttachmentImport, NamesAndLimitsAsOneTable) {
  // 10485760 bytes, the largest single file accepted.
  const std::string ten_mib(10 * kMiB, 'z');
  struct Case {
    std::string label;
    std::vector<Offered> files;
    std::string error;                  // empty: the import succeeds
    std::vector<std::string> suffixes;  // of the files staged, in order (also after a failure)
    std::size_t downloads = 0;          // content requests expected
  };
  // The suffix starts at the last dot of the last path component, and a leading dot doesn't count:
  // "dir.d/file" and ".profile" give none. It is cut to 12 characters with its dot, and dropped
  // whole if it holds a NUL, a backslash or a control character. Sizes are checked before the
  // download, so 10485761 claimed bytes cost no content request. Files are staged one by one: five
  // of 10 MiB make 52428800 bytes, the sixth is refused for one byte more, and the first five
  // stay.
  std::vector<Case> cases = {
      {"a leading dot only", {{.name = ".profile", .content = "x"}}, "", {""}, 1},
      {"a trailing dot", {{.name = "a.", .content = "x"}}, "", {"."}, 1},
      {"no extension", {{.name = "notes", .content = "x"}}, "", {""}, 1},
      {"a long extension is cut", {{.name = "a.verylongextension", .content = "x"}}, "", {".verylongext"}, 1},
      {"the last component counts", {{.name = "dir.d/file", .content = "x"}}, "", {""}, 1},
      {"NUL in the suffix", {{.name = std::string("x.p\0f", 5), .content = "x"}}, "", {""}, 1},
      {"a backslash in the suffix", {{.name = "x.a\\b", .content = "x"}}, "", {""}, 1},
      {"a tab in the suffix", {{.name = "x.a\tb", .content = "x"}}, "", {""}, 1},
      {"a C1 control in the suffix", {{.name = "x.a\u0085b", .content = "x"}}, "", {""}, 1},
      {"a status of imported is fetched again", {{.name = "a.txt", .content = "x", .status = "imported"}}, "",
       {".txt"}, 1},
      {"exactly 10 MiB", {{.name = "big.bin", .content = ten_mib}}, "", {".bin"}, 1},
      {"10 MiB and one byte", {{.name = "big.bin", .content = "", .size = json::Value(10 * kMiB + 1)}},
       "remote_attachment_limit", {}, 0},
      {"a size that is no integer", {{.name = "a.txt", .content = "x", .size = json::Value("1")}},
       "remote_attachment_limit", {}, 0},
      {"50 MiB in all, then one byte more",
       {{.name = "1", .content = ten_mib}, {.name = "2", .content = ten_mib}, {.name = "3", .content = ten_mib},
        {.name = "4", .content = ten_mib}, {.name = "5", .content = ten_mib}, {.name = "6", .content = "x"}},
       "remote_attachment_limit", {"", "", "", "", ""}, 5},
      {"one byte short", {{.name = "a.txt", .content = "abc", .size = json::Value(4)}},
       "remote_attachment_integrity", {}, 1},
      {"another host", {{.name = "a.txt", .content = "x", .host = "dddddddd-dddd-4ddd-8ddd-dddddddddddd"}},
       "remote_attachment_wrong_host", {}, 0},
      {"still pending", {{.name = "a.txt", .content = "x", .status = "pending"}}, "remote_attachment_unavailable",
       {}, 0},
      {"expired", {{.name = "a.txt", .content = "x", .status = "expired"}}, "remote_attachment_unavailable", {}, 0},
      {"no content on the relay", {{.name = "a.txt", .content = "x", .uploaded = false}}, "remote_not_found", {}, 1},
  };
  // Equal names and contents don't collide, because offer gives each copy its own id.
  std::vector<Offered> twenty(20, Offered{.name = "n.txt", .content = "x"});
  cases.push_back({"20 files", twenty, "", std::vector<std::string>(20, ".txt"), 20});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new scope for each case keeps files staged by earlier cases out of the folder listing.
    scope = f.dir.path() / ("scope-" + kovra::uuid::v4());
    host->start(f.services, scope.string());
    // Without this the request counts below would add up over the cases.
    relay_->clear_log();
    const auto ids = offer(c.files);
    const auto imported = import(array_of(ids));
    if (c.error.empty()) {
      ASSERT_TRUE(imported) << imported.error().code;
      ASSERT_EQ(imported->as_array().size(), c.files.size());
    } else {
      EXPECT_EQ(shown(imported), "error: " + c.error);
    }
    std::vector<std::string> expected;
    // Only the first ids have a suffix in the case: with the 50 MiB row, five of six are expected
    // on disk.
    for (std::size_t i = 0; i < c.suffixes.size(); ++i) expected.push_back(ids[i] + c.suffixes[i]);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(folder()), expected);  // never a temporary file
    for (const auto& name : expected) EXPECT_EQ(mode_of(folder() / name), 0600u) << name;
    EXPECT_EQ(relay_->count(RelayRoute::attachment_download), c.downloads);
    // One notice for each staged file, including those staged before a later file failed.
    EXPECT_EQ(relay_->count(RelayRoute::attachment_imported), c.suffixes.size());
  }
}

TEST_F(AttachmentImport, BadListsFailBeforeAnyRequest) {
  struct Case {
    std::string label;
    json::Value ids;
    std::string outcome;
  };
  // Null asks for nothing and makes no folder; the empty list makes the folder.
  EXPECT_EQ(shown(import(nullptr)), "[]");
  // Must be checked before the empty list is imported, since that call creates the folder.
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(shown(import(json::Array{})), "[]");
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_EQ(relay_->count(RelayRoute::attachment_record), 0u);

  json::Array twenty_one;
  // All 21 are well-formed, so only their number can be the reason for the refusal.
  for (int i = 0; i < 21; ++i) twenty_one.push_back(json::Value(kovra::uuid::v4()));
  const Case cases[] = {
      {"21 ids", twenty_one, "error: remote_attachment_limit"},
      {"not an array", json::Object{}, "error: remote_attachment_limit"},
      {"an id that is no identifier", json::Array{json::Value("../../etc/passwd")}, "error: remote_identifier_invalid"},
      {"an id that is no string", json::Array{json::Value(7)}, "error: remote_identifier_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    relay_->clear_log();
    EXPECT_EQ(shown(import(c.ids)), c.outcome);
    // An invalid id is refused before it could become part of a request path.
    EXPECT_EQ(relay_->count(RelayRoute::attachment_record), 0u);
  }
}

TEST_F(AttachmentImport, AFailedRenameLeavesNoTemporaryFileAndASecondImportReplacesTheFirst) {
  const auto ids = offer({{.name = "a.txt", .content = "first"}});
  // A folder in the staged file's place: the rename onto it fails.
  fs::create_directories(folder() / (ids[0] + ".txt") / "inside");
  EXPECT_FALSE(import(array_of(ids)));
  // The one name left is the obstructing folder itself; a temporary file would show up as a second
  // entry.
  EXPECT_EQ(files_in(folder()), std::vector<std::string>{ids[0] + ".txt"});
  // The notice to the relay comes after the rename, so a failed rename sends none.
  EXPECT_EQ(relay_->count(RelayRoute::attachment_imported), 0u);

  fs::remove_all(folder() / (ids[0] + ".txt"));
  ASSERT_TRUE(import(array_of(ids)));
  ASSERT_TRUE(import(array_of(ids)));  // now "imported": staged again over the first copy
  // The name depends only on the id and the extension, so a repeated import lands on the same
  // path.
  EXPECT_EQ(files_in(folder()), std::vector<std::string>{ids[0] + ".txt"});
}

TEST_F(AttachmentImport, TheFirstImportSweepsTheTemporaryFilesOfAKilledProcess) {
  const auto ids = offer({{.name = "a.txt", .content = "x"}});
  fs::create_directories(folder());
  // The shape of a temporary name: the staged name, a random UUID, then ".tmp".
  const std::string leftover = ids[0] + ".txt." + kovra::uuid::v4() + ".tmp";
  // Ends in ".tmp" too but lacks the rest of that shape, so the sweep must leave it alone.
  const std::string unrelated = "notes.tmp";
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // import starts.
  std::ofstream(folder() / leftover) << "half";
  std::ofstream(folder() / unrelated) << "mine";
  ASSERT_TRUE(import(array_of(ids)));
  // Already in sorted order: a UUID starts with a digit or a to f, which comes before "n".
  EXPECT_EQ(files_in(folder()), (std::vector<std::string>{ids[0] + ".txt", unrelated}));
}

}  // namespace
}  // namespace kovra::runtime::remote_host
