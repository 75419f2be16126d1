// A coded failure is made one way, with Error::coded (or the factory of a typed kind that others
// recognise by its fields), so that a reader finds the code and sentence where the failure is
// returned. The compiler holds most of it: Error's constructor from a code and a sentence is
// private, so `Error("x", "y")` and a braced `{"x", "y"}` do not build; there is no empty `Error{}`;
// the members are const, so nothing sets, swaps or appends to them; and a code written where an
// Error::Code is taken is checked to be a snake_case name as the program compiles. These checks keep
// the sources below runtime/, libs/ and programs/ from what it lets through:
// - no file grows error helpers of its own: a function that returns an Error and is the file's own
//   (in an anonymous namespace, static, or declared in no header) fails, unless it maps an Error it
//   is given (a transformer) or is named below with the reason it stays;
// - no code written in the source is taken through Error::Code::read, the road for a code known only
//   at run time, which checks nothing: a literal or a named constant is given as the Code itself;
// - and, a second look at what the compiler now refuses too, no failure is filled in by hand (no
//   member of an Error set or changed after it is made, a transformer's `+=` included, and no empty
//   placeholder returned), and every code written out for Error::coded is a snake_case name.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(KOVRA_SOURCE_DIR);
const std::vector<fs::path> kRoots = {kSource / "runtime", kSource / "libs", kSource / "programs"};

struct Kept {
  const char* where;  // the source below the source tree, then ": " and the function's name
  const char* why;
};

constexpr Kept kKept[] = {
    {"runtime/remote_control/src/remote_control/control_upload.cpp: system_failure",
     "the fd::SystemError wording that the descriptor helpers call back with an errno"},
    {"libs/studio-package/src/package_intake.cpp: unreadable_os",
     "the fd::SystemError wording that the bounded copy calls back with an errno"},
    {"libs/studio-worker-host/src/folder_access.cpp: os_failure", "words an errno as the host's failure"},
    {"libs/git/src/fetch.cpp: at_path", "words an errno with the path it struck at"},
    {"libs/tools-files/src/archive.cpp: zip_failure", "words libzip's error record, which it releases"},
    {"libs/tools-files/src/image_prepare.cpp: failure", "adds libvips' own message, read from its error buffer"},
    {"libs/base/src/unicode.cpp: normalization_failed", "words an ICU status"},
    {"libs/agent-model/src/http_client.cpp: transport_failure", "words a libcurl result code"},
    {"libs/agent-model/src/http_client.cpp: timeout_failure", "words the phase a time limit struck in"},
    {"libs/agent-model/src/http_client.cpp: http_failure",
     "the factory of the HttpFailure kind, which as_http_failure reads back by its fields"},
    {"libs/agent-model/src/http_url.cpp: refused", "the HttpFailure kind of a refused URL, coded by its kind alone"},
    {"libs/agent-model/src/stream_call.cpp: interrupted", "builds the typed provider failure of a cut stream"},
    {"libs/agent-model/src/stream_call.cpp: output_incomplete",
     "builds the typed provider failure of an answer that stopped short"},
    {"libs/github/src/token_check.cpp: check_failure", "words the status and rate headers of GitHub's answer"},
    {"libs/studio-stores/src/store_query.cpp: invalid", "words SQLite's message for the query refusal"},
    {"libs/studio-stores/src/store_query.cpp: refusal", "sorts SQLite's result and the query watch into a refusal"},
    {"libs/studio-stores/src/store_query.cpp: step_failure", "sorts SQLite's result of a step into a refusal"},
    {"libs/base/src/base64.cpp: invalid_symbol", "the decoder's wording of a byte and its offset, from two places"},
    {"libs/studio-package/src/package_intake.cpp: too_large",
     "the size refusal, worded from the limit, two checks give"},
    {"libs/studio-package/src/package_writer.cpp: changed", "the refusal three checks of a packed file give"},
    {"libs/tools-files/src/archive.cpp: destination_exists",
     "the refusal with the path as evidence, given before and at publication"},
    {"libs/tools-computer/src/native_search.cpp: scope_changed", "the refusal two checks of the search scope give"},
    {"libs/tools-computer/src/desktop_pointer.cpp: no_bounds", "the refusal three checks of a control's frame give"},
    {"libs/tools-computer/src/desktop_shot.cpp: outside", "words a point and the screenshot's size, from two places"},
    {"libs/tools-browser/src/step_execution.cpp: stale",
     "the stale kind of DriverError, which 18 checks of a step give"},
    {"libs/tools-browser/src/step_execution.cpp: unsupported",
     "the unsupported kind of DriverError, which 12 checks of a step give"},
    {"libs/capture-helper/src/pointer.cpp: target_changed",
     "the helper's refusal of a changed pointer target, which 8 checks give"},
    {"libs/capture-helper/src/pointer.cpp: target_unavailable",
     "the helper's refusal of an unreachable pointer target, which 4 checks give"},
};

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<fs::path> sources(std::string_view extension) {
  std::vector<fs::path> out;
  for (const auto& root : kRoots) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file() && entry.path().extension() == extension) out.push_back(entry.path());
    }
  }
  return out;
}

std::string where(const fs::path& source) { return fs::relative(source, kSource).string(); }

// The names of the Error-returning functions that some header declares.
std::set<std::string> declared_names() {
  const std::regex declaration(R"((?:^|[\s(])(?:kovra::)?Error\s+(\w+)\s*\()");
  std::set<std::string> out;
  for (const auto& header : sources(".hpp")) {
    for (const auto& line : lines_of(header)) {
      if (line.find("Error") == std::string::npos) continue;
      for (auto it = std::sregex_iterator(line.begin(), line.end(), declaration); it != std::sregex_iterator(); ++it) {
        out.insert((*it)[1].str());
      }
    }
  }
  return out;
}

// The parameter list that opens at `line`'s first '(' after `from`, over as many lines as it takes.
std::string parameters(const std::vector<std::string>& lines, std::size_t line, std::size_t from) {
  std::string out;
  int depth = 0;
  for (std::size_t at = line; at < lines.size(); ++at, from = 0) {
    for (std::size_t i = from; i < lines[at].size(); ++i) {
      const char c = lines[at][i];
      if (c == '(' && depth++ == 0) continue;
      if (c == ')' && --depth == 0) return out;
      if (depth > 0) out += c;
    }
    out += ' ';
  }
  return out;
}

// "file: name" of each file-local function that makes an Error, by the rule above.
std::vector<std::string> own_error_helpers() {
  const std::set<std::string> declared = declared_names();
  const std::regex definition(R"(^(?:\[\[nodiscard\]\]\s*)?(static\s+)?(?:inline\s+)?(?:kovra::)?Error\s+(\w+)\s*\()");
  const std::regex maps_error(R"(\bError\b)");
  std::vector<std::string> out;
  for (const auto& source : sources(".cpp")) {
    const auto lines = lines_of(source);
    bool anonymous = false;
    for (std::size_t at = 0; at < lines.size(); ++at) {
      const std::string& line = lines[at];
      if (line.starts_with("namespace {")) anonymous = true;
      if (anonymous && line == "}  // namespace") anonymous = false;
      if (line.find("Error") == std::string::npos) continue;
      std::smatch match;
      if (!std::regex_search(line, match, definition)) continue;
      const std::string name = match[2].str();
      const bool own = anonymous || match[1].matched || !declared.contains(name);
      if (!own) continue;
      const auto given = parameters(lines, at, static_cast<std::size_t>(match.position(0) + match.length(0) - 1));
      if (std::regex_search(given, maps_error)) continue;
      out.push_back(where(source) + ": " + name);
    }
  }
  return out;
}

// `line` without its string and character literals and its trailing comment.
std::string code_of(const std::string& line) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == '\\') ++i;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      out += "\"\"";
      continue;
    }
    if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
    out += c;
  }
  return out;
}

// The names `lines` give an Error: its variables, parameters and members.
std::set<std::string> error_names(const std::vector<std::string>& lines) {
  static const std::regex declared(
      R"((?:^|[^\w:.])(?:(?:::)?kovra::)?Error\s*&{0,2}\s*\b(\w+)\s*(?=[;,)={\[]|$))");
  std::set<std::string> out;
  for (const auto& line : lines) {
    if (line.find("Error") == std::string::npos) continue;
    const std::string code = code_of(line);
    for (std::sregex_iterator it(code.begin(), code.end(), declared), end; it != end; ++it) {
      out.insert((*it)[1].str());
    }
  }
  return out;
}

// Whether a line of code fills in an Error by hand: sets or changes a member of one of `errors`
// (`=`, `+=` or a changing method; context is added with `with_message`, which makes another), or
// returns the empty placeholder (`return Error{};`, `co_return kovra::Error();`).
bool fills_by_hand(const std::string& line, const std::set<std::string>& errors) {
  static const std::regex codeless(
      R"(\b(?:co_)?return\s+(?:(?:::)?kovra::)?Error\s*(?:\{\s*\}|\(\s*\)))");
  static const std::regex written(
      R"(\b(\w+)\.(code|message|params)\s*(?:(\+?=)(?!=)|)"
      R"(\.(assign|append|insert|replace|clear|swap|erase|resize|push_back)\s*\())");
  const std::string code = code_of(line);
  if (std::regex_search(code, codeless)) return true;
  for (std::sregex_iterator it(code.begin(), code.end(), written), end; it != end; ++it) {
    const auto& match = *it;
    if (errors.contains(match[1].str())) return true;
  }
  return false;
}

std::vector<std::string> hand_filled_errors() {
  std::vector<std::string> out;
  for (const auto* extension : {".cpp", ".hpp"}) {
    for (const auto& source : sources(extension)) {
      const auto lines = lines_of(source);
      const auto errors = error_names(lines);
      for (std::size_t at = 0; at < lines.size(); ++at) {
        const auto& line = lines[at];
        const bool writes = line.find(".code") != std::string::npos ||
                            line.find(".message") != std::string::npos || line.find(".params") != std::string::npos;
        if (!writes && line.find("Error") == std::string::npos) continue;
        if (!fills_by_hand(line, errors)) continue;
        out.push_back(where(source) + ":" + std::to_string(at + 1) + ": " + line);
      }
    }
  }
  return out;
}

// The literal codes given whole to Error::coded that are no snake_case name, each where it stands
// (on the call's line or a later one): a sentence given as the only argument would stand as the
// code. The engine's own marks begin with "__" ("__cancelled").
std::vector<std::string> codes_that_are_no_names() {
  static const std::regex literal(R"re(Error::coded\(\s*"((?:[^"\\]|\\.)*)"\s*[,)])re");
  static const std::regex name(R"(^(?:__)?[a-z][a-z0-9]*(?:_[a-z0-9]+)*$)");
  std::vector<std::string> out;
  for (const auto* extension : {".cpp", ".hpp"}) {
    for (const auto& source : sources(extension)) {
      std::ifstream in(source);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const std::string_view call = "Error::coded(";
      for (auto at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
        const auto from = text.cbegin() + static_cast<std::ptrdiff_t>(at);
        std::smatch match;
        const auto flags = std::regex_constants::match_continuous;
        if (!std::regex_search(from, text.cend(), match, literal, flags)) continue;
        if (std::regex_match(match[1].str(), name)) continue;
        const auto line = 1 + std::count(text.cbegin(), from, '\n');
        out.push_back(where(source) + ":" + std::to_string(line) + ": " + match[1].str());
      }
    }
  }
  return out;
}

// Whether a line takes a code written in the source through Error::Code::read, where the compiler
// would have checked it: a whole literal (`Code::read("run_busy")`) or a named constant
// (`Code::read(kRunBusy)`, `Code::read(studio::kRunBusy)`).
bool reads_a_written_code(const std::string& line) {
  static const std::regex written(R"(\bCode::read\(\s*(?:""|(?:\w+::)*k[A-Z]\w*)\s*\))");
  return std::regex_search(code_of(line), written);
}

std::vector<std::string> written_codes_read() {
  std::vector<std::string> out;
  for (const auto* extension : {".cpp", ".hpp"}) {
    for (const auto& source : sources(extension)) {
      const auto lines = lines_of(source);
      for (std::size_t at = 0; at < lines.size(); ++at) {
        if (lines[at].find("Code::read") == std::string::npos || !reads_a_written_code(lines[at])) continue;
        out.push_back(where(source) + ":" + std::to_string(at + 1) + ": " + lines[at]);
      }
    }
  }
  return out;
}

TEST(ErrorHelperRule, NoFileMakesItsOwnCodedFailures) {
  const auto found = own_error_helpers();
  std::set<std::string> kept;
  for (const auto& entry : kKept) kept.insert(entry.where);
  std::vector<std::string> unexpected;
  for (const auto& where : found) {
    if (!kept.contains(where)) unexpected.push_back(where);
  }
  EXPECT_EQ(unexpected, std::vector<std::string>{}) << "make the failure with Error::coded where it is returned";
  // An entry whose function went away leaves the list too, so that the list stays the true one.
  std::vector<std::string> gone;
  for (const auto& where : kept) {
    if (std::find(found.begin(), found.end(), where) == found.end()) gone.push_back(where);
  }
  EXPECT_EQ(gone, std::vector<std::string>{});
}

TEST(ErrorHelperRule, NoFailureIsFilledInByHand) {
  EXPECT_EQ(hand_filled_errors(), std::vector<std::string>{})
      << "make the failure with Error::coded";
}

TEST(ErrorHelperRule, NoWrittenCodeIsRead) {
  EXPECT_EQ(written_codes_read(), std::vector<std::string>{}) << "give the code as an Error::Code, which is checked";
}

TEST(ErrorHelperRule, TheReadCheckSeesEachForm) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"(  return Error::coded(Error::Code::read("The run failed."));)", true},
      {R"(  return Error::coded(Error::Code::read( "run_busy" ), "busy");)", true},
      {R"(  return Error::coded(Error::Code::read(kRunBusy));)", true},
      {R"(  auto told = Error::Code::read(studio::kRunBusy);)", true},
      {R"(  return Error::coded(Error::Code::read(failure.code), failure.message);)", false},
      {R"(  return Error::coded(Error::Code::read("remote_" + *code));)", false},
      {R"(  return Error::coded(Error::Code::read(code));)", false},
      {R"(  // Error::Code::read("x") in a comment is none.)", false},
  };
  for (const auto& [line, read] : cases) EXPECT_EQ(reads_a_written_code(line), read) << line;
}

TEST(ErrorHelperRule, EveryLiteralCodeIsASnakeCaseName) {
  EXPECT_EQ(codes_that_are_no_names(), std::vector<std::string>{}) << "give the sentence a code of its own";
}

TEST(ErrorHelperRule, TheHandFilledCheckSeesEachForm) {
  struct Case {
    std::string declaration;
    std::string line;
    bool hand_filled;
  };
  const std::vector<Case> cases = {
      {"  Error failure;", R"(  failure.code = "run_failed";)", true},
      {"  Error failure;", R"(  failure.message = "The run failed.";)", true},
      {"  Error error;  // for `read_failed`", R"(  outcome.error.code += "_late";)", true},
      {"Error refine(Error refused) {", R"(  refused.code.assign("x");)", true},
      {"void note(const Error& e);", R"(  e.message.clear();)", true},
      {"", R"(  return Error{};)", true},
      {"", R"(  if (!ok) co_return kovra::Error();)", true},
      {"Error at_path(Error error, const Path& at) {", R"(  error.message += " at path";)", true},
      {"Error at_path(Error error, const Path& at) {", R"(  error.message.append(at);)", true},
      {"Error with_status(Error failure, int status) {", R"(  failure.params = params;)", true},
      {"  const Error& failure = result.error();", R"(  if (failure.code == "x") return;)", false},
      {"  const Error& failure = result.error();", R"(  out.code = failure.code;)", false},
      {"  Error failure;", R"(  // failure.code = "x" in a comment is none.)", false},
      {"  Error failure;", R"(  log("failure.code = x");)", false},
      {"", R"(  Result<json::Value> data = Error{};)", false},
      {"", R"(  return Error::coded("not_found", "Query returned no rows");)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fills_by_hand(c.line, error_names({c.declaration})), c.hand_filled) << c.line;
  }
}

}  // namespace
