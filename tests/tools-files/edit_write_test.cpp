// Edit and write: preflight refusals, atomic publication, races and interruptions.

#include <sys/stat.h>
#include <utime.h>

#include "tools-files/fixture.hpp"
#include "kovra/tools_files/edit_write.hpp"
#include "kovra/tools_files/preview.hpp"

namespace kovra::tools_files::testing {
namespace {

// Runs edit, write and preview calls in a scratch root and checks the answer, the bytes on disk
// and, in most write tests, that no staging file is left. Races and interruptions are not left to
// timing: tests inject them through shared hooks that the write path calls between its steps. A
// refusal made before anything is written is a different kind of error from a plain failure, and
// outcome turns both into comparable text. Calls that replace an existing file carry the hash of
// the bytes they expect to find there.
class EditWrite : public Scratch {
 protected:
  void TearDown() override {
    // The hooks outlive the fixture, and some tests install lambdas that capture it. Without this
    // reset a later test would call into a destroyed object.
    detail::write_hooks() = {};
    Scratch::TearDown();
  }
  // "ok", "rejected:<code>:<detail or current_hash>" or the message.
  static std::string outcome(const Result<json::Value>& out) {
    if (out) return "ok";
    if (auto r = agent_core::invocation::RejectedBeforeDispatch::from(out.error())) {
      std::string text = "rejected:" + r->code;
      if (const auto* d = r->evidence.as_object().if_contains("detail")) text += ":" + std::string(d->get_string());
      // The hash is printed as JSON, so an absent file shows as a bare null and a real hash keeps
      // its quotes. The base fixture's outcome, hidden by this one, leaves the hash out.
      if (const auto* h = r->evidence.as_object().if_contains("current_hash")) text += ":" + json::to_string(*h);
      return text;
    }
    return out.error().message;
  }
  // Splices the hash in before the last character, so json_args must be an object with at least
  // one member and end exactly in its closing brace. For example {"path":"a"} becomes
  // {"path":"a","expected_hash":"..."}, while {} would give invalid JSON.
  static std::string with_hash(std::string_view json_args, std::string_view bytes) {
    std::string out(json_args);
    out.insert(out.size() - 1, R"(,"expected_hash":")" + hash(bytes) + "\"");
    return out;
  }
};

TEST_F(EditWrite, Preflight) {
  put(root_ / "a.txt", "one two one\n");
  put(root_ / "bin.dat", "\xff\n");
  fs::create_directories(root_ / "folder");
  // The target is relative to the link's own folder, so the link leads to a.txt. Its case passes
  // the correct hash for those bytes, which leaves the link itself as the only ground for refusal.
  fs::create_symlink("a.txt", root_ / "link.txt");
  const std::string a = hash("one two one\n");
  const std::string nothing = "Nothing was written. Check the path and the file's current contents.";
  struct Case {
    std::string tool;
    std::string args;
    std::string expected;
  };
  // An edit under a missing folder gives file_not_found, but a missing file in an existing folder
  // gives file_preflight_failed. Leaving out the hash for an existing file is a conflict, just
  // like a wrong one. In the edits of a.txt the hash matches, so the refusal comes from the text
  // arguments: "one" occurs twice, and an empty old_text is not a unique match either.
  const std::vector<Case> cases = {
      {"edit", R"({"path":"missing/x.txt","old_text":"a","new_text":"b"})",
       "rejected:file_not_found:No such file or directory"},
      {"write", R"({"path":"new.txt","content":"x","expected_hash":")" + a + "\"}",
       "rejected:file_hash_conflict:null"},
      {"write", R"({"path":"a.txt","content":"x"})", "rejected:file_hash_conflict:\"" + a + "\""},
      {"write", R"({"path":"a.txt","content":"x","expected_hash":")" + std::string(a.size(), 'A') + "\"}",
       "rejected:file_hash_conflict:\"" + a + "\""},
      {"write", with_hash(R"({"path":"link.txt","content":"x"})", "one two one\n"),
       "rejected:file_preflight_failed:Không sửa đè symlink; chọn file đích trong dự án."},
      {"write", R"({"path":"folder","content":"x"})",
       "rejected:file_preflight_failed:Chỉ đọc file thường; không đọc thiết bị hoặc pipe."},
      {"write", R"({"path":".","content":"x"})", "rejected:file_preflight_failed:Missing filename"},
      {"write", R"({"path":"","content":"x"})", "rejected:file_preflight_failed:Missing filename"},
      {"edit", R"({"path":"new.txt","old_text":"a","new_text":"b"})",
       "rejected:file_preflight_failed:File không tồn tại."},
      {"edit", with_hash(R"({"path":"a.txt","old_text":"one","new_text":"1"})", "one two one\n"),
       "rejected:file_preflight_failed:Đoạn sửa phải khớp duy nhất."},
      {"edit", with_hash(R"({"path":"a.txt","old_text":"","new_text":"1"})", "one two one\n"),
       "rejected:file_preflight_failed:Đoạn sửa phải khớp duy nhất."},
      {"edit", with_hash(R"({"path":"a.txt","old_text":7,"new_text":"1"})", "one two one\n"),
       "rejected:file_preflight_failed:Missing old_text"},
      {"edit", with_hash(R"({"path":"a.txt","old_text":"two"})", "one two one\n"),
       "rejected:file_preflight_failed:Missing new_text"},
      {"write", R"({"path":"new.txt"})", "rejected:file_preflight_failed:Missing content"},
      {"write", with_hash(R"({"path":"bin.dat","content":"x"})", "\xff\n"),
       "rejected:file_preflight_failed:invalid utf-8 sequence of 1 bytes from index 0"},
  };
  const Workspace ws = open();
  for (const auto& c : cases) {
    auto out = execute(ws, c.tool, args(c.args));
    EXPECT_EQ(outcome(out), c.expected) << c.tool << " " << c.args;
    if (!out) {
      auto r = agent_core::invocation::RejectedBeforeDispatch::from(out.error());
      // Conflicts are left out because the fixed sentence is only expected for the other rejection
      // codes.
      if (r && r->code != "file_hash_conflict") {
        EXPECT_EQ(r->reason, nothing);
      }
    }
  }
  EXPECT_EQ(get(root_ / "a.txt"), "one two one\n");
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
  // A refused call must not create parent folders either.
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_TRUE(no_staging_files());
}

TEST_F(EditWrite, WritesPublishAndVerify) {
  put(root_ / "a.txt", "keep\ncut me\nkeep\n");
  const Workspace ws = open();
  // The \n inside the raw string is a JSON escape that the parser turns into a newline, while the
  // second argument holds real newlines. Both must describe the same bytes or the hash would not
  // match.
  auto edited = execute(ws, "edit", args(with_hash(R"({"path":"a.txt","old_text":"cut me\n","new_text":""})",
                                                   "keep\ncut me\nkeep\n")));
  ASSERT_TRUE(edited) << outcome(edited);
  EXPECT_EQ(get(root_ / "a.txt"), "keep\nkeep\n");
  // Comparing the serialised text also fixes the order of the keys, not just their values.
  EXPECT_EQ(json::to_string(*edited),
            R"({"path":"a.txt","before_hash":")" + hash("keep\ncut me\nkeep\n") + R"(","after_hash":")" +
                hash("keep\nkeep\n") +
                R"(","diff":"--- a.txt\n+++ a.txt\n@@ -1,3 +1,2 @@\n keep\n-cut me\n keep\n","diff_truncated":false,)"
                R"("verified":true})");

  // The file does not exist yet, so no expected_hash is given and before_hash comes back null.
  // Both parent folders are made by the call.
  auto created = execute(ws, "write", args(R"({"path":"deep/er/new.txt","content":"hi"})"));
  ASSERT_TRUE(created) << outcome(created);
  EXPECT_EQ(get(root_ / "deep" / "er" / "new.txt"), "hi");
  EXPECT_EQ(created->at("before_hash"), nullptr);
  EXPECT_EQ(created->at("diff"),
            "--- deep/er/new.txt\n+++ deep/er/new.txt\n@@ -0,0 +1 @@\n+hi\n\\ No newline at end of file\n");
  // umask can only be read by setting it, so it is put back at once. With a mask of 022 the new
  // file must have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(root_ / "deep" / "er" / "new.txt").permissions(), static_cast<fs::perms>(0666 & ~mask));

  // Writing identical bytes is still a success, with an empty diff and equal hashes.
  auto same = execute(ws, "write", args(with_hash(R"({"path":"deep/er/new.txt","content":"hi"})", "hi")));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->at("diff"), "");
  EXPECT_EQ(same->at("before_hash"), same->at("after_hash"));
  EXPECT_TRUE(no_staging_files());
}

TEST_F(EditWrite, ModesAreKeptWithoutSetuidOrSetgid) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  const Workspace ws = open();
  // The last case shows that the sticky bit is dropped too. With a umask such as 022 it would also
  // fail if the kept permission bits were masked again.
  for (const Case c : {Case{0755, 0755}, Case{0640, 0640}, Case{04755, 0755}, Case{02750, 0750}, Case{01777, 0777}}) {
    // The previous round left "y" in the file, so the content is reset to match the hash sent
    // below.
    put(root_ / "m.sh", "x");
    ASSERT_EQ(::chmod((root_ / "m.sh").c_str(), c.before), 0);
    auto out = execute(ws, "write", args(with_hash(R"({"path":"m.sh","content":"y"})", "x")));
    ASSERT_TRUE(out) << outcome(out);
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "m.sh").c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison; 0777 would hide
    // them.
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
  }
}

TEST_F(EditWrite, ARacingWriterMakesAConflictAndLeavesNoStagingFile) {
  put(root_ / "a.txt", "mine\n");
  const Workspace ws = open();
  // The call starts with a hash that matches "mine", and the hook then changes the file. The
  // conflict must report the hash of the bytes found at the second check, not of those seen first.
  detail::write_hooks().before_recheck = [&] { put(root_ / "a.txt", "theirs\n"); };
  auto out = execute(ws, "write", args(with_hash(R"({"path":"a.txt","content":"new\n"})", "mine\n")));
  EXPECT_EQ(outcome(out), "rejected:file_hash_conflict:\"" + hash("theirs\n") + "\"");
  EXPECT_EQ(get(root_ / "a.txt"), "theirs\n");
  // A new file that someone else created meanwhile is not overwritten either.
  detail::write_hooks().before_recheck = [&] { put(root_ / "b.txt", "theirs\n"); };
  // b.txt is absent when the call starts, so no hash is sent. The file the hook creates turns that
  // absence into a conflict.
  auto created = execute(ws, "write", args(R"({"path":"b.txt","content":"new\n"})"));
  EXPECT_EQ(outcome(created), "rejected:file_hash_conflict:\"" + hash("theirs\n") + "\"");
  EXPECT_EQ(get(root_ / "b.txt"), "theirs\n");
  EXPECT_TRUE(no_staging_files());
}

TEST_F(EditWrite, AnInterruptedWriteNeverLeavesAHalfWrittenTarget) {
  put(root_ / "a.txt", "whole old text\n");
  const Workspace ws = open();
  // Really writes the first half of the bytes, 11 of 23 in the first call, and then reports a full
  // disk. If the target were written in place, it would now hold a fragment.
  detail::write_hooks().write_staged = [](int fd, std::string_view bytes) -> Result<void> {
    KOVRA_TRY_VOID(write_all(fd, bytes.substr(0, bytes.size() / 2)));
    return system_error(ENOSPC);
  };
  auto out = execute(ws, "write", args(with_hash(R"({"path":"a.txt","content":"a much longer new text\n"})",
                                                 "whole old text\n")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "No space left on device");
  EXPECT_EQ(get(root_ / "a.txt"), "whole old text\n");
  // The hook is still installed, so this creation fails halfway too. With no old file to keep, the
  // name must not appear at all.
  auto fresh = execute(ws, "write", args(R"({"path":"fresh.txt","content":"new\n"})"));
  ASSERT_FALSE(fresh);
  EXPECT_FALSE(fs::exists(root_ / "fresh.txt"));
  EXPECT_TRUE(no_staging_files());
}

TEST_F(EditWrite, AStagingNameLeftAfterPublicationIsReportedNotFailed) {
  const Workspace ws = open();
  // Makes removal of the staging name fail after the target is in place. The call must still
  // succeed and flag the leftover, so this test does not check for staging files.
  detail::write_hooks().remove_staged = [](int, const char*) { return -1; };
  auto out = execute(ws, "write", args(R"({"path":"n.txt","content":"new\n"})"));
  ASSERT_TRUE(out) << outcome(out);
  EXPECT_EQ(get(root_ / "n.txt"), "new\n");
  EXPECT_EQ(out->at("verified"), true);
  EXPECT_EQ(out->at("cleanup_pending"), true);
}

TEST_F(EditWrite, CrashLeftoversAreHiddenAndRemovedWhenOld) {
  const std::string old_name = ".kovra-0b3f1c8e-4a1d-4f6e-9a7b-2c5d8e9f0a1b.tmp";
  const std::string new_name = ".kovra-1b3f1c8e-4a1d-4f6e-9a7b-2c5d8e9f0a1b.tmp";
  put(root_ / old_name, "half written");
  put(root_ / new_name, "in progress");
  // Sets access and modification time back by 7200 seconds. The second file keeps its fresh time,
  // so age is what tells the two apart.
  const utimbuf two_hours_ago{::time(nullptr) - 7200, ::time(nullptr) - 7200};
  ASSERT_EQ(::utime((root_ / old_name).c_str(), &two_hours_ago), 0);
  const Workspace ws = open();
  // These calls run while both leftovers still exist. The find query matches their names and the
  // search query matches the old one's content, so empty results show that they are hidden.
  EXPECT_EQ(call(ws, "list", R"({"path":"."})").at("entries").as_array().size(), 0u);
  EXPECT_EQ(call(ws, "find", R"({"path":".","query":"kovra"})").at("matches").as_array().size(), 0u);
  EXPECT_EQ(call(ws, "search", R"({"path":".","query":"written"})").at("matches").as_array().size(), 0u);
  // Writing an unrelated file is enough to clear the old leftover.
  ASSERT_TRUE(execute(ws, "write", args(R"({"path":"x.txt","content":"x"})")));
  EXPECT_FALSE(fs::exists(root_ / old_name));
  EXPECT_TRUE(fs::exists(root_ / new_name));  // may belong to a write still running
}

TEST_F(EditWrite, PreviewComputesWithoutWriting) {
  put(root_ / "a.txt", "aaa\n");
  const Workspace ws = open();
  struct Case {
    std::string tool;
    std::string args;
    std::string expected;
  };
  const std::string h = hash("aaa\n");
  // "aa" fits "aaa" at offsets 0 and 1, but the overlap is not counted, so the match is unique and
  // the first two letters are replaced. Preview takes a missing new_text as empty, where edit
  // refuses it, and reports a missing file as text that does not match.
  const std::vector<Case> cases = {
      {"edit", with_hash(R"({"path":"a.txt","old_text":"aa"})", "aaa\n"),
       R"({"before_hash":")" + h + R"(","after_hash":")" + hash("a\n") +
           R"(","diff":"--- a.txt\n+++ a.txt\n@@ -1 +1 @@\n-aaa\n+a\n","truncated":false})"},
      {"edit", with_hash(R"({"path":"a.txt","old_text":"aa","new_text":"b"})", "aaa\n"),
       R"({"before_hash":")" + h + R"(","after_hash":")" + hash("ba\n") +
           R"(","diff":"--- a.txt\n+++ a.txt\n@@ -1 +1 @@\n-aaa\n+ba\n","truncated":false})"},
      {"edit", R"({"path":"gone.txt","old_text":"aa","new_text":"b"})", R"("Đoạn sửa phải khớp duy nhất.")"},
      {"write", R"({"path":"n.txt","content":"1\n2\n"})",
       R"({"before_hash":null,"after_hash":")" + hash("1\n2\n") +
           R"(","diff":"--- n.txt\n+++ n.txt\n@@ -0,0 +1,2 @@\n+1\n+2\n","truncated":false})"},
      {"write", R"({"path":"a.txt","content":"x","expected_hash":null})", "rejected"},
      {"write", R"({"content":"x"})", R"("Missing path")"},
      {"write", R"({"path":"a.txt"})", "rejected"},
  };
  for (const auto& c : cases) {
    auto out = preview(ws, c.tool, args(c.args));
    // A plain message is serialised with its quotes, so it cannot be confused with the bare word
    // used for a rejection.
    const std::string got = out ? json::to_string(*out)
                                : (agent_core::invocation::RejectedBeforeDispatch::from(out.error())
                                       ? "rejected"
                                       : json::to_string(json::Value(out.error().message)));
    EXPECT_EQ(got, c.expected) << c.args;
  }
  EXPECT_EQ(get(root_ / "a.txt"), "aaa\n");
  EXPECT_FALSE(fs::exists(root_ / "n.txt"));

  std::string big;
  // The diff body alone would be 228,890 bytes, well over the limit. The text is ASCII, so the cut
  // cannot fall inside a character and the size can be checked exactly.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  auto cut = preview(ws, "write", args(json::to_string(json::Value{{"path", "big.txt"}, {"content", big}})));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->at("truncated"), true);
  EXPECT_EQ(cut->at("diff").as_string().size(), 64'000u);
}

}  // namespace
}  // namespace kovra::tools_files::testing
