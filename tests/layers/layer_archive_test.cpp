// The layer rules' last word, read from what the build made: each archive of runtime/ and libs/
// uses only symbols that it or a target it sees defines, never one a program defines. The source rules
// (tests/runtime/layer_rule_test.cpp) know the spellings a use can take, and one they do not know
// (a macro that opens `extern "C"`, an alias, a weak reference to a mangled name) passes them; the
// linker knows one name per symbol however it was spelled, so here no spelling lets a lower target
// use what a higher one defines. A program of its own: it needs every archive and every program's
// objects built but links none of them, so a fault that would also break a program's link is still
// named here.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "layers/archive_symbols.hpp"

namespace kovra::test::layers {
namespace {

namespace fs = std::filesystem;

// Every library the CMakeLists.txt files of runtime/ and libs/ declare, the folder's main one and
// any part built beside it.
Graph declared_graph() {
  Graph out;
  for (const auto* root : {"runtime", "libs"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(KOVRA_SOURCE_DIR) / root)) {
      const auto cmake = entry.path() / "CMakeLists.txt";
      if (!entry.is_directory() || !fs::exists(cmake)) continue;
      for (auto& library : libraries(text_of(cmake))) out.emplace(library.name, std::move(library));
    }
  }
  return out;
}

// The rows `<name> <path>` of a list the build wrote down, by name.
std::multimap<std::string, fs::path> listed(const char* list) {
  std::multimap<std::string, fs::path> out;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos) out.emplace(line.substr(0, space), line.substr(space + 1));
  }
  return out;
}

// The archive of each library this tree builds.
std::map<std::string, fs::path> built_archives() {
  const auto rows = listed(KOVRA_ARCHIVE_LIST);
  return {rows.begin(), rows.end()};
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Whether `text` heads nm's lines of `file`: `<archive>[<member>]:` for each member of an archive,
// `<object>:` for an object file.
bool heads(std::string_view text, std::string_view file) {
  if (!text.starts_with(file)) return false;
  const auto rest = text.substr(file.size());
  return rest == ":" || (rest.starts_with('[') && rest.ends_with("]:"));
}

// Feeds `line` each line that one run of `nm -g -P <which>` prints of the files (archives or
// objects), with the index of the file it belongs to: nm heads each archive member's lines, and
// each object's when it reads more than one (an archive with nothing to list may have none). False
// when nm could not read them all.
bool each_nm_line(const std::vector<fs::path>& files, const char* which,
                  const std::function<void(std::size_t, std::string_view)>& line) {
  std::string command = quoted(KOVRA_NM) + " -g -P --no-sort " + which;
  for (const auto& file : files) command += " " + quoted(file.string());
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return false;
  char* buffer = nullptr;
  std::size_t capacity = 0;
  std::size_t at = files.size() == 1 ? 0 : files.size();  // none before the first heading
  for (ssize_t read = 0; (read = getline(&buffer, &capacity, pipe)) > 0;) {
    std::string_view text(buffer, static_cast<std::size_t>(read));
    if (text.back() == '\n') text.remove_suffix(1);
    if (!text.ends_with(':')) {  // a symbol's line ends with its type, value or size
      if (at < files.size()) line(at, text);
      continue;
    }
    for (std::size_t next = at == files.size() ? 0 : at; next < files.size(); ++next) {
      if (!heads(text, files[next].string())) continue;
      at = next;
      break;
    }
  }
  std::free(buffer);
  return pclose(pipe) == 0;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t at = 0; at < names.size(); ++at) {
    out += (at == 0 ? "" : at + 1 == names.size() ? " and " : ", ") + names[at];
  }
  return out;
}

std::string finding(const ReachedSymbol& reached) {
  const auto spelled = demangled(reached.symbol);
  const auto named = spelled == reached.symbol ? spelled : spelled + " [" + reached.symbol + "]";
  auto definers = reached.definers;
  for (const auto& program : reached.programs) definers.push_back("the program " + program);
  const auto reason = reached.programs.empty()
                          ? reached.user + " neither declares it nor sees it through a target it declares"
                          : std::string("a library never uses what a program defines");
  return reached.user + " uses " + named + ", which " + joined(definers) +
         (definers.size() == 1 ? " defines" : " define") + ": " + reason;
}

::testing::AssertionResult none(const std::vector<std::string>& findings) {
  if (findings.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << findings.size() << " found:";
  for (const auto& line : findings) failure << "\n  " << line;
  return failure;
}

// A library declared but not built, or built but not declared: either would leave archives unread.
void add_unmatched(const Graph& graph, const std::map<std::string, fs::path>& archives,
                   std::vector<std::string>& findings) {
  for (const auto& [name, library] : graph) {
    if (!archives.contains(name)) findings.push_back(name + ": declared, but not built here");
  }
  for (const auto& [name, path] : archives) {
    if (!graph.contains(name)) findings.push_back(name + ": built, but declared in no folder read");
  }
}

// A folder of programs/ whose objects the build did not list: its definitions would go unread.
void add_unlisted(const std::multimap<std::string, fs::path>& objects, std::vector<std::string>& findings) {
  for (const auto& entry : fs::directory_iterator(fs::path(KOVRA_SOURCE_DIR) / "programs")) {
    const auto name = "programs/" + entry.path().filename().string();
    if (entry.is_directory() && fs::exists(entry.path() / "CMakeLists.txt") && !objects.contains(name)) {
      findings.push_back(name + ": a program whose objects are not listed");
    }
  }
}

// What each archive uses, and of what they define only the symbols some archive uses.
ArchivesSymbols read_symbols(const std::map<std::string, fs::path>& archives,
                             std::vector<std::string>& findings) {
  std::vector<std::string> names;
  std::vector<fs::path> paths;
  for (const auto& [name, path] : archives) {
    if (!fs::exists(path)) {
      findings.push_back(name + ": no archive at " + path.string() + " (build the tree first)");
      continue;
    }
    names.push_back(name);
    paths.push_back(path);
  }
  ArchivesSymbols symbols;
  for (const auto& name : names) symbols[name];
  const auto add_use = [&](std::size_t at, std::string_view line) {
    add_nm_line(line, symbols[names[at]], nullptr);
  };
  if (!each_nm_line(paths, "--undefined-only", add_use)) {
    findings.push_back("nm failed on the uses");
  }
  std::set<std::string, std::less<>> used;
  for (const auto& [name, archive] : symbols) used.insert(archive.uses.begin(), archive.uses.end());
  const auto add_definition = [&](std::size_t at, std::string_view line) {
    add_nm_line(line, symbols[names[at]], &used);
  };
  if (!each_nm_line(paths, "--defined-only", add_definition)) {
    findings.push_back("nm failed on the definitions");
  }
  return symbols;
}

// Of what the programs' objects define, the symbols some archive uses.
ProgramsSymbols read_program_symbols(const std::multimap<std::string, fs::path>& objects,
                                     const ArchivesSymbols& archives, std::vector<std::string>& findings) {
  std::vector<std::string> names;
  std::vector<fs::path> paths;
  for (const auto& [name, path] : objects) {
    if (!fs::exists(path)) {
      findings.push_back(name + ": no object at " + path.string() + " (build the tree first)");
      continue;
    }
    names.push_back(name);
    paths.push_back(path);
  }
  std::set<std::string, std::less<>> used;
  for (const auto& [name, archive] : archives) used.insert(archive.uses.begin(), archive.uses.end());
  ProgramsSymbols symbols;
  const auto add_definition = [&](std::size_t at, std::string_view line) {
    add_nm_line(line, symbols[names[at]], &used);
  };
  if (!paths.empty() && !each_nm_line(paths, "--defined-only", add_definition)) {
    findings.push_back("nm failed on the programs' definitions");
  }
  return symbols;
}

TEST(LayerRule, EachSymbolAnArchiveUsesIsOfTheTargetItselfOrOfOneItSees) {
  const auto graph = declared_graph();
  const auto archives = built_archives();
  ASSERT_GE(graph.size(), 40u) << "the declared graph was not read";
  std::vector<std::string> findings;
  add_unmatched(graph, archives, findings);
  const auto symbols = read_symbols(archives, findings);
  const auto objects = listed(KOVRA_PROGRAM_LIST);
  add_unlisted(objects, findings);
  const auto programs = read_program_symbols(objects, symbols, findings);
  for (const auto& reached : symbols_reaching_out(graph, symbols, programs)) {
    findings.push_back(finding(reached));
  }
  EXPECT_TRUE(none(findings));
  std::size_t used = 0;
  std::set<std::string_view> defined;  // by an archive of ours: the uses the check weighs
  for (const auto& [name, archive] : symbols) {
    used += archive.uses.size();
    defined.insert(archive.defines.begin(), archive.defines.end());
  }
  std::cout << symbols.size() << " archives and " << objects.size() << " program objects read, " << used
            << " uses of undefined symbols, " << defined.size() << " symbols used and defined by an archive\n";
}

// ---- The check on small listings ---------------------------------------------------------------

TEST(LayerScan, FindsTheSymbolsAnArchiveTakesFromATargetItDoesNotSee) {
  // base <- mid <- low <- high, mid's private part hidden, and side beside them on base.
  const Graph graph = {
      {"base", {"base", true, {}, {}}},
      {"hidden", {"hidden", true, {}, {}}},
      {"mid", {"mid", true, {"base"}, {"hidden"}}},
      {"low", {"low", true, {"mid"}, {}}},
      {"high", {"high", true, {"low"}, {}}},
      {"side", {"side", true, {"base"}, {}}},
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> listings;  // `nm -g -P` of each archive
    std::vector<std::string> found;               // "<user> <symbol> <definers> <programs>"
    std::map<std::string, std::string> programs = {};  // `nm -g -P --defined-only` of each program's objects
  };
  const std::vector<Case> cases = {
      {"the system's, the C++ runtime's and the sanitizers' symbols are no archive's of ours",
       {{"low",
         "low.a[a.o]:\nmemcpy U\n_ZNSt6thread6_StateD2Ev U\n__asan_report_load8 U\n"
         "__pthread_key_create w\n"},
        {"high", "high.a[b.o]:\n_ZN4high1fEv T 0 10\n"}},
       {}},
      {"a symbol one member uses and another defines is the archive's own",
       {{"low", "low.a[a.o]:\n_ZN3low1fEv U\nlow.a[b.o]:\n_ZN3low1fEv T 0 4\n"},
        {"high", "high.a[c.o]:\n_ZN3low1fEv U\n"}},
       {}},
      {"an instantiation several archives define passes when one of them is seen",
       {{"low", "low.a[a.o]:\n_ZN4base4joinIiEEvv U\n"},
        {"base", "base.a[a.o]:\n_ZN4base4joinIiEEvv W 0 8\n"},
        {"high", "high.a[a.o]:\n_ZN4base4joinIiEEvv W 0 8\n"}},
       {}},
      {"what a declared target exports by DEPS is seen, also through PRIVATE_DEPS",
       {{"low", "low.a[a.o]:\n_ZN4base1gEv U\n"}, {"base", "base.a[a.o]:\n_ZN4base1gEv T 0 4\n"}},
       {}},
      {"a declared target's private part is not seen",
       {{"low", "low.a[a.o]:\n_ZN6hidden1hEv U\n"},
        {"hidden", "hidden.a[a.o]:\n_ZN6hidden1hEv T 0 4\n"}},
       {"low _ZN6hidden1hEv hidden"}},
      {"a higher archive's C name, its mangled name by a weak reference, its weak definition",
       {{"low", "low.a[a.o]:\nstudio_count U\n_ZN4high1fEv w\n_ZN4high1gEv U\n"},
        {"high", "high.a[a.o]:\nstudio_count T 0 4\n_ZN4high1fEv T 10 4\n_ZN4high1gEv W 20 4\n"}},
       {"low _ZN4high1fEv high", "low _ZN4high1gEv high", "low studio_count high"}},
      {"a target beside it, and an instantiation only unseen archives define",
       {{"low", "low.a[a.o]:\n_ZN4side1kEv U\n_ZN4base4joinIcEEvv U\n"},
        {"side", "side.a[a.o]:\n_ZN4side1kEv T 0 4\n_ZN4base4joinIcEEvv W 0 8\n"},
        {"high", "high.a[a.o]:\n_ZN4base4joinIcEEvv W 0 8\n"}},
       {"low _ZN4base4joinIcEEvv high side", "low _ZN4side1kEv side"}},
      {"a function only a program defines, by its C name or mangled, and one a higher archive defines too",
       {{"low", "low.a[a.o]:\nrelay_line U\n_ZN4host5relayEv U\n_ZN4host4stopEv U\n"},
        {"high", "high.a[a.o]:\n_ZN4host4stopEv T 0 4\n"}},
       {"low _ZN4host4stopEv high programs/host", "low _ZN4host5relayEv programs/host",
        "low relay_line programs/host"},
       {{"programs/host", "relay_line T 0 4\n_ZN4host5relayEv T 10 4\n_ZN4host4stopEv T 20 4\nmain T 30 4\n"}}},
      {"a program's allocation functions stand in for the system's; an inline function a seen archive has too",
       {{"low", "low.a[a.o]:\nmalloc U\nfree U\naligned_alloc U\n_Znwm U\n_ZdlPvm U\n_ZnamSt11align_val_t U\n"
                "_ZdaPv U\n_ZN4base4joinIlEEvv U\n"},
        {"base", "base.a[a.o]:\n_ZN4base4joinIlEEvv W 0 8\n"}},
       {},
       {{"programs/worker", "malloc T 0 4\nfree T 10 4\naligned_alloc T 20 4\n_Znwm T 30 4\n_ZdlPvm T 40 4\n"
                            "_ZnamSt11align_val_t T 50 4\n_ZdaPv T 60 4\n_ZN4base4joinIlEEvv W 70 8\n"}}},
  };
  for (const auto& c : cases) {
    ArchivesSymbols symbols;
    ProgramsSymbols programs;
    const auto add = [](const auto& listings, auto& into) {
      for (const auto& [name, listing] : listings) {
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) add_nm_line(line, into[name], nullptr);
      }
    };
    add(c.listings, symbols);
    add(c.programs, programs);
    std::vector<std::string> found;
    for (const auto& reached : symbols_reaching_out(graph, symbols, programs)) {
      std::string row = reached.user + " " + reached.symbol;
      for (const auto& definer : reached.definers) row += " " + definer;
      for (const auto& program : reached.programs) row += " " + program;
      found.push_back(row);
    }
    EXPECT_EQ(found, c.found) << c.what;
  }
}

}  // namespace
}  // namespace kovra::test::layers
