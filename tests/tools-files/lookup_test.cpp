// find and search: walk order, limits, cursors that resume exactly, and skipped files.

#include "tools-files/fixture.hpp"
#include "kovra/tools_files/lookup.hpp"
#include "kovra/tools_files/resolve.hpp"

namespace kovra::tools_files::testing {
namespace {

// Adds two helpers to Scratch: paths_of turns a page into short strings so order can be compared
// in one assertion, and pages follows next_cursor until it is null.
class Lookup : public Scratch {
 protected:
  static std::vector<std::string> paths_of(const json::Value& page) {
    std::vector<std::string> out;
    for (const auto& m : page.at("matches").as_array()) {
      std::string p(m.at("path").as_string());
      // A match with a line, as search gives, becomes "a.txt:3"; a find match has no line and
      // stays "a.txt".
      if (const auto* line = m.as_object().if_contains("line")) p += ":" + json::to_string(*line);
      out.push_back(p);
    }
    return out;
  }
  // Every page of a query, each one resumed with the previous page's cursor.
  static std::vector<json::Value> pages(const Workspace& ws, std::string_view tool, std::string args_text) {
    std::vector<json::Value> out;
    json::Value arguments = args(args_text);
    for (;;) {
      auto page = execute(ws, tool, arguments);
      EXPECT_TRUE(page);
      // EXPECT_TRUE does not leave the function, so the loop must stop here before the failed
      // result is dereferenced.
      if (!page) break;
      out.push_back(*page);
      if (page->at("next_cursor").is_null()) break;
      // Path and query stay unchanged because the cursor's fingerprint is bound to them.
      arguments.as_object()["cursor"] = page->at("next_cursor");
    }
    return out;
  }
};

// Entries come in name order within a folder, and b's own entries follow all of the root's. The
// deepest file is created first, so creation order cannot produce the expected list.
TEST_F(Lookup, WalkOrderAndPage) {
  put(root_ / "b" / "d" / "e.txt", "hello\n");
  put(root_ / "b" / "c.txt", "say hello\r\nbye\n");
  put(root_ / "a.txt", "hello\nworld\r\nhello again");
  // The byte 0xff cannot occur in UTF-8: find still lists this file by name, while search skips it
  // although it contains hello.
  put(root_ / "bin.dat", "hello\xff");
  fs::create_symlink("b", root_ / "link");
  const Workspace ws = open();
  auto found = execute(ws, "find", args(R"({"path":".","query":""})"));
  ASSERT_TRUE(found);
  EXPECT_EQ(paths_of(*found), (std::vector<std::string>{"a.txt", "b", "bin.dat", "b/c.txt", "b/d", "b/d/e.txt"}));
  EXPECT_EQ(found->at("visited"), 7);  // the link is examined, never matched or followed

  auto searched = execute(ws, "search", args(R"({"path":".","query":"hello"})"));
  ASSERT_TRUE(searched);
  // The whole text is compared, so member order counts too. The walk reaches its end, hence
  // truncated is false and the cursor null, yet complete is false because bin.dat was not
  // searched. The CR after "say hello" is not part of the returned text.
  EXPECT_EQ(
      json::to_string(*searched),
      R"({"matches":[{"path":"a.txt","line":1,"text":"hello","text_truncated":false},)"
      R"({"path":"a.txt","line":3,"text":"hello again","text_truncated":false},)"
      R"({"path":"b/c.txt","line":1,"text":"say hello","text_truncated":false},)"
      R"({"path":"b/d/e.txt","line":1,"text":"hello","text_truncated":false}],)"
      R"("visited":7,"truncated":false,"next_cursor":null,)"
      R"("skipped":[{"path":"bin.dat","reason":"not_utf8"}],"consistency":"live",)"
      R"("coverage":{"scope":"current_call","complete":false,"skipped_count":1,"skipped_details_truncated":false}})");

  // Before presentation the paths start with the search directory.
  auto resolved = resolve(ws, args(R"({"path":"."})"));
  ASSERT_TRUE(resolved);
  auto raw = lookup(resolved->call, "find", ".", "e.t", nullptr);
  ASSERT_TRUE(raw);
  EXPECT_EQ(paths_of(*raw), std::vector<std::string>{"./b/d/e.txt"});
}

TEST_F(Lookup, MatchTextsAndSizeLimits) {
  // The first line is 1 + 499 = 500 bytes and is returned whole; the second has 501 and is cut.
  put(root_ / "t.txt", "q" + std::string(499, 'x') + "\nq" + std::string(500, 'y') + "\n");
  // 1 + 1,999,999 bytes is exactly the 2,000,000 limit, so this file is searched; over.txt has one
  // byte more and is skipped.
  put(root_ / "exact.txt", "q" + std::string(1'999'999, 'x'));
  put(root_ / "over.txt", "q" + std::string(2'000'000, 'x'));
  const Workspace ws = open();
  auto page = execute(ws, "search", args(R"({"path":"","query":"q"})"));
  ASSERT_TRUE(page);
  const auto& m = page->at("matches").as_array();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].at("path"), "exact.txt");
  EXPECT_EQ(m[0].at("text").as_string().size(), 500u);
  EXPECT_EQ(m[1].at("text_truncated"), false);
  EXPECT_EQ(m[2].at("text_truncated"), true);
  EXPECT_EQ(json::to_string(page->at("skipped")), R"([{"path":"over.txt","reason":"unreadable_or_over_2MB"}])");
}

TEST_F(Lookup, AFullPageInsideAFileResumesAtThatLine) {
  std::string lines;
  for (int i = 1; i <= 250; ++i) lines += "match " + std::to_string(i) + "\n";
  put(root_ / "a.txt", "match\n");
  put(root_ / "m.txt", lines);
  put(root_ / "z.txt", "match\n");
  const Workspace ws = open();
  auto all = pages(ws, "search", R"({"path":".","query":"match"})");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(
      json::to_string(all[0].at("next_cursor")),
      R"({"entry":1,"line":199,"fingerprint":")" + query_fingerprint(root_.string(), "search", ".", "match") + "\"}");
  EXPECT_EQ(all[0].at("matches").as_array().size(), 200u);
  EXPECT_EQ(all[1].at("matches").as_array().front().at("line"), 200);
  EXPECT_EQ(all[1].at("matches").as_array().size(), 52u);
  EXPECT_EQ(all[1].at("visited"), 2);  // m.txt again, then z.txt
}

TEST_F(Lookup, PagingGivesWhatOnePassWould) {
  std::vector<std::string> expected;
  for (int d = 0; d < 3; ++d) {
    const std::string dir = "d" + std::to_string(d);
    expected.push_back(dir);
    for (int f = 0; f < 150; ++f) {
      // Counting from 100 keeps the names equally wide (f100 to f249), so name order equals
      // creation order.
      const std::string name = "f" + std::to_string(100 + f);
      put(root_ / dir / name, "");
      expected.push_back(dir + "/" + name);
    }
  }
  // Pre-order: d0 d1 d2 first (they are the root's entries), then each folder's files.
  std::vector<std::string> order = {"d0", "d1", "d2"};
  // The folder names hold no slash and are in the list already; the filter leaves the 450 files.
  for (const auto& p : expected) {
    if (p.find('/') != std::string::npos) order.push_back(p);
  }
  const Workspace ws = open();
  std::vector<std::string> walked;
  for (const auto& page : pages(ws, "find", R"({"path":".","query":""})")) {
    for (auto& p : paths_of(page)) walked.push_back(p);
  }
  EXPECT_EQ(walked, order);
}

TEST_F(Lookup, CursorsOfOtherQueriesAreRefused) {
  put(root_ / "a.txt", "x\n");
  const Workspace ws = open();
  const std::string fp = query_fingerprint(root_.string(), "find", ".", "x");
  const std::string mismatch = "file_query_cursor_mismatch";
  struct Case {
    std::string tool;
    std::string args;
    std::string expected;  // rejection code, or "ok"
  };
  // The search case differs from the fingerprint in its tool, the next one in its query. A cursor
  // that is no object, or lacks the fingerprint, is a mismatch, while null counts as no cursor.
  // With the right fingerprint, an entry of -4 or a line of 1.5 causes no refusal.
  const std::vector<Case> cases = {
      {"find", R"({"path":".","query":"x","cursor":{"entry":0,"line":0,"fingerprint":")" + fp + "\"}}", "ok"},
      {"search", R"({"path":".","query":"x","cursor":{"entry":0,"line":0,"fingerprint":")" + fp + "\"}}", mismatch},
      {"find", R"({"path":"","query":"y","cursor":{"entry":0,"line":0,"fingerprint":")" + fp + "\"}}", mismatch},
      {"find", R"({"path":".","query":"x","cursor":"abc"})", mismatch},
      {"find", R"({"path":".","query":"x","cursor":5})", mismatch},
      {"find", R"({"path":".","query":"x","cursor":{}})", mismatch},
      {"find", R"({"path":".","query":"x","cursor":null})", "ok"},
      {"find", R"({"path":".","query":"x","cursor":{"entry":-4,"line":1.5,"fingerprint":")" + fp + "\"}}", "ok"},
      {"find", R"({"path":"missing","query":"x"})", "file_not_found"},
      {"find", R"({"path":"a.txt","query":"x"})", "file_not_directory"},
      {"find", R"({"path":"."})", "Missing query"},
  };
  for (const auto& c : cases) {
    auto out = execute(ws, c.tool, args(c.args));
    std::string got = "ok";
    if (!out) {
      auto r = agent_core::invocation::RejectedBeforeDispatch::from(out.error());
      // Refusals made before dispatch are compared by code, other errors such as "Missing query"
      // by message.
      got = r ? r->code : out.error().message;
    }
    EXPECT_EQ(got, c.expected) << c.args;
  }
  // The walk has one entry, so position 99 lies past its end: the result is an empty, complete
  // page, not a mismatch.
  auto beyond = execute(ws, "find", args(R"({"path":".","query":"x","cursor":{"entry":99,"line":0,"fingerprint":")" +
                                         fp + "\"}}"));
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->at("visited"), 0);
  EXPECT_EQ(beyond->at("coverage").at("complete"), true);
}

TEST_F(Lookup, SkippedDetailsAreCapped) {
  for (int i = 0; i < 250; ++i) put(root_ / ("f" + std::to_string(1000 + i)), "\xff");
  const Workspace ws = open();
  auto page = execute(ws, "search", args(R"({"path":".","query":"x"})"));
  ASSERT_TRUE(page);
  // Details stop at 200 files while skipped_count goes on to 250, so the count, not the array's
  // length, tells how much was passed over.
  EXPECT_EQ(page->at("skipped").as_array().size(), 200u);
  EXPECT_EQ(page->at("coverage").at("skipped_count"), 250);
  EXPECT_EQ(page->at("coverage").at("skipped_details_truncated"), true);
}

}  // namespace
}  // namespace kovra::tools_files::testing
