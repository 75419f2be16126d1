// The state database's statements live in the store's target, behind functions named for what
// they do, so a table's rows have one owner and a schema change is found in one place. A string
// literal anywhere else under runtime/ that holds a statement, a savepoint or a pragma fails this
// check, and so does a data file compiled into a runtime target (data/ is embedded as one text).

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/layer_scan.hpp"

namespace {
namespace store_sql_rule {

namespace fs = std::filesystem;
namespace layers = kovra::test::layers;

const fs::path kRuntime = fs::path(KOVRA_SOURCE_DIR) / "runtime";

// Files under runtime/ that hold statements for another database than the state database.
struct Exemption {
  std::string_view path;  // relative to runtime/; a folder ends with '/'
  std::string_view why;
};
constexpr std::array kExemptions{
    Exemption{"drafts/data/", "a new Studio's starter files: the schema and queries of the Studio's own data"},
    Exemption{"skills/data/create_studio_skill.md", "the skill that shows a model how a Studio writes its own data"},
};

// One word of these is in every statement the pattern below matches: a file or a literal without
// any is not searched, which spares nearly all of them the regular expression, the slow part.
constexpr std::array<std::string_view, 11> kWords{"SELECT", "INSERT",   "UPDATE",  "DELETE", "WITH RECURSIVE", "CREATE",
                                                  "SAVEPOINT", "ROLLBACK", "RELEASE", "PRAGMA", "R\"sql("};

// A statement in a literal's text. SELECT counts at the start of a literal or with its FROM, so a
// tool description that only names SELECT is prose.
const std::regex kStatement(
    R"(\bSELECT\b[\s\S]*?\bFROM\b|^\s*SELECT\b|\bINSERT (OR [A-Z]+|INTO)\b|\bUPDATE [A-Za-z_]+ SET\b|)"
    R"(\bDELETE FROM\b|\bWITH RECURSIVE\b|\bCREATE (TEMP |TEMPORARY |UNIQUE )?(TABLE|INDEX|TRIGGER|VIEW)\b|)"
    R"(\b(SAVEPOINT|ROLLBACK|RELEASE|PRAGMA)\b)");

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// One string literal as the compiler sees it: adjacent pieces ("a" "b") joined, each piece with
// the line it starts on and its offset in the joined text.
struct Literal {
  struct Piece {
    std::size_t offset;
    std::size_t line;
  };
  std::string text;
  std::vector<Piece> pieces;
  bool raw_sql = false;  // a raw literal with the delimiter `sql`

  std::size_t line_at(std::size_t at) const {
    auto piece = pieces.begin();
    while (piece + 1 != pieces.end() && (piece + 1)->offset <= at) ++piece;
    const auto from = text.begin() + static_cast<std::ptrdiff_t>(piece->offset);
    const auto to = text.begin() + static_cast<std::ptrdiff_t>(at);
    return piece->line + static_cast<std::size_t>(std::count(from, to, '\n'));
  }
};

// The string literals of a C++ source, cut by the layer rules' scanner (comments and preprocessor
// lines set aside); character literals are left out.
std::vector<Literal> literals_of(std::string_view source) {
  const auto scanned = layers::scan(source);
  std::vector<Literal> out;
  bool joining = false;  // the token before was a string literal
  for (const auto& token : scanned.tokens) {
    const auto offset = static_cast<std::size_t>(token.text.data() - source.data());
    const char opening = offset > 0 ? source[offset - 1] : '\0';
    if (token.kind != layers::Token::Kind::literal || opening == '\'') {
      joining = false;
      continue;
    }
    if (!joining) out.emplace_back();
    auto& literal = out.back();
    literal.pieces.push_back({literal.text.size(), static_cast<std::size_t>(token.line)});
    literal.text += token.text;
    literal.raw_sql = literal.raw_sql || (offset >= 6 && source.substr(offset - 6, 6) == "R\"sql(");
    joining = true;
  }
  return out;
}

bool holds_a_word(std::string_view text) {
  return std::any_of(kWords.begin(), kWords.end(),
                     [text](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// Each line of a data file as a text of its own: a statement's first line shows it, and the
// regular expression never runs over a whole protocol document.
std::vector<Literal> lines_of(const std::string& text) {
  std::vector<Literal> out;
  std::istringstream lines(text);
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line);) out.push_back({line, {{0, ++number}}});
  return out;
}

// "line: text" for each statement in `source`, a C++ source or, with `data`, a data file.
std::vector<std::string> statements_in(const std::string& source, bool data) {
  if (!holds_a_word(source)) return {};
  const std::vector<Literal> literals = data ? lines_of(source) : literals_of(source);
  std::vector<std::string> out;
  for (const auto& literal : literals) {
    std::smatch match;
    if (literal.raw_sql) {
      out.push_back(std::to_string(literal.line_at(0)) + ": R\"sql(");
    } else if (holds_a_word(literal.text) && std::regex_search(literal.text, match, kStatement)) {
      const auto at = static_cast<std::size_t>(match.position(0));
      out.push_back(std::to_string(literal.line_at(at)) + ": " + literal.text.substr(at, 60));
    }
  }
  return out;
}

bool exempt(const std::string& relative) {
  return std::any_of(kExemptions.begin(), kExemptions.end(), [&relative](const Exemption& e) {
    return e.path.back() == '/' ? relative.rfind(e.path, 0) == 0 : relative == e.path;
  });
}

TEST(StoreSqlRule, NoStatementsOutsideTheStore) {
  std::size_t scanned = 0;
  std::string found;
  for (const auto& entry : fs::recursive_directory_iterator(kRuntime)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), kRuntime).generic_string();
    const auto ext = entry.path().extension();
    const bool source = ext == ".cpp" || ext == ".hpp";
    // A target's data/ files are compiled in, each as one text.
    const auto slash = relative.find('/');
    const bool data = slash != std::string::npos && relative.compare(slash, 6, "/data/") == 0;
    if ((!source && !data) || relative.rfind("store/", 0) == 0 || exempt(relative)) continue;
    ++scanned;
    for (const auto& statement : statements_in(text_of(entry.path()), !source)) {
      found += "\n  runtime/" + relative + ":" + statement;
    }
  }
  ASSERT_GT(scanned, 100u);
  EXPECT_TRUE(found.empty()) << "SQL outside the store: the state database's statements belong in runtime/store, "
                                "behind a function named for what it does (a savepoint: store::savepoint)"
                             << found;
}

// The check itself: it must see the statement forms the runtime writes, on the right line, and
// not prose, identifiers or comments.
TEST(StoreSqlRule, TheCheckSeesStatementsAndNotProse) {
  struct Case {
    std::string source;
    std::vector<std::string> statements;
  };
  const std::vector<Case> cases{
      {R"x(detail::bound(db, "SELECT status FROM runs WHERE id=?1", id))x", {"1: SELECT status FROM runs WHERE id=?1"}},
      {"auto s = bound(db,\n  \"SELECT a, b \"\n  \"FROM t\");", {"2: SELECT a, b FROM t"}},
      {R"x(std::string("SELECT ") + columns)x", {"1: SELECT "}},
      {R"x(exec(db, "UPDATE runs SET status=?2 WHERE id=?1"))x", {"1: UPDATE runs SET status=?2 WHERE id=?1"}},
      {R"x(exec(db, "INSERT OR IGNORE INTO t VALUES(?1)"))x", {"1: INSERT OR IGNORE INTO t VALUES(?1)"}},
      {R"x(exec(db, "DELETE FROM t"); exec(db, "CREATE UNIQUE INDEX i ON t(a)"))x",
       {"1: DELETE FROM t", "1: CREATE UNIQUE INDEX i ON t(a)"}},
      {"\n\n  db.exec(\"SAVEPOINT x\");\n  db.exec(\"ROLLBACK TO x\");", {"3: SAVEPOINT x", "4: ROLLBACK TO x"}},
      {R"x(db.exec(u8"RELEASE x"); db.exec("PRAGMA user_version"))x", {"1: RELEASE x", "1: PRAGMA user_version"}},
      {"constexpr auto kSteps = R\"sql(\nCREATE TABLE t(a);\n)sql\";", {"1: R\"sql("}},
      {"constexpr auto kText = R\"x(\n\nPRAGMA foreign_keys)x\";", {"3: PRAGMA foreign_keys"}},
      {R"x(// Select the newest run, then update its row: "SELECT id FROM runs".)x", {}},
      {"/* db.exec(\"SAVEPOINT x\") */ int n = 1'000; char q = '\"'; auto kind = Kind::RELEASE;", {}},
      {R"x(reply["status"] = "selected"; code = "CLIENT_UPDATE_REQUIRED";)x", {}},
      {R"x("Run one read-only SQL SELECT on a Studio's own data and get the rows (at most ")x", {}},
      {R"x(quoted("\"", "SELECT a FROM t"))x", {"1: SELECT a FROM t"}},
  };
  for (const auto& c : cases) EXPECT_EQ(statements_in(c.source, false), c.statements) << c.source;
  EXPECT_EQ(statements_in("-- a schema\nCREATE TABLE items (id INTEGER);\n", true),
            std::vector<std::string>{"2: CREATE TABLE items (id INTEGER);"});
}

}  // namespace store_sql_rule
}  // namespace
