// The runtime's layers hold by construction as far as the build can see: a target sees only the
// headers of its own DEPS and PRIVATE_DEPS and of what those export, so most includes that reach up
// or sideways do not compile. These checks close what the build lets through, reading the declared
// graph from the runtime's CMakeLists.txt files and the sources on disk, with no target named here:
// - the graph: no cycle (CMake accepts one between static libraries), and runtime/CMakeLists.txt
//   adds the targets in an order where each comes after what it uses;
// - includes: every header of a runtime target or a library that a target includes is its own or
//   of a target it declares, and a public header includes only what it declares in DEPS (the build
//   would let a header of a dep's PUBLIC dep through);
// - no more than that: every target a runtime target declares is used by it, and a DEPS entry by a
//   public header;
// - forward declarations, which no build sees: a class (or class template) declared at namespace
//   scope is its own or of a declared target, so a lower target cannot hold a higher one's class;
// - macros, which the scan does not expand: none of ours declares a class or opens a namespace, and
//   no class or namespace a runtime file declares is named by one;
// - one method table: product code matches no method name outside it;
// - one name: a runtime target is its folder runtime/<m>, its headers include/kovra/runtime/<m>/,
//   its sources src/<m>/, and every namespace it defines in is kovra::runtime::<m> or within it,
//   but for the specializations of base's json Codec, which the language wants in kovra::json;
// - no name given to the linker (`extern "C"`, `__BEGIN_DECLS`, an `asm` label, an `alias` or
//   `weakref` attribute), which stands outside every namespace and so outside the graph, but in the
//   few files listed here with the reason they need one;
// - and no include walks out of its folder by a relative path.
// These read spellings, in every branch of an `#if`; tests/layers/layer_archive_test.cpp reads the
// built archives' symbols, whatever spelled them, and is the last word on what the build compiles.
// A known finding that another change removes is listed in a pending file under data/: a listed
// finding passes, and an entry that no longer occurs fails, so each list only shrinks. A list that
// is missing fails too: read as empty, its loss would pass unseen.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/transport/routes.hpp"
#include "runtime/layer_scan.hpp"

namespace kovra::test::layers {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(KOVRA_SOURCE_DIR);
const fs::path kRuntime = kSource / "runtime";

// The layers in the order runtime/CMakeLists.txt adds them, lowest first.
std::vector<std::string> layers() {
  const std::string text = text_of(kRuntime / "CMakeLists.txt");
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(R"(foreach\(layer ([a-z_\s]+)\))"))) return {};
  std::vector<std::string> out;
  std::istringstream words(match[1].str());
  for (std::string word; words >> word;) out.push_back(word);
  return out;
}

TEST(LayerRule, EachTargetDependsOnEarlierLayersOnly) {
  const auto order = layers();
  ASSERT_GE(order.size(), 9u);
  const std::regex target(R"(kovra_runtime_([a-z_]+))");
  std::vector<std::string> findings;
  for (std::size_t at = 0; at < order.size(); ++at) {
    const std::string text = text_of(kRuntime / order[at] / "CMakeLists.txt");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), target); it != std::sregex_iterator(); ++it) {
      const std::string named = (*it)[1].str();
      if (named == order[at]) continue;
      const auto found = std::find(order.begin(), order.end(), named);
      if (found == order.end() || static_cast<std::size_t>(found - order.begin()) > at) {
        findings.push_back(order[at] + " depends on " + named);
      }
    }
  }
  EXPECT_EQ(findings, std::vector<std::string>{});
}


// ---- The tree as the rules read it -------------------------------------------------------------

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A folder's main library: runtime/<folder> or libs/<folder>, whose include/ it owns.
struct Target {
  std::string folder;  // relative to the source tree
  std::string name;
  bool runtime = false;
  std::vector<std::string> deps;
  std::vector<std::string> private_deps;
};

struct File {
  std::size_t target;
  std::string path;  // relative to the source tree
  bool public_header;
  std::string text;
  Scanned scanned;
  std::vector<NamespaceClass> classes;
};

// One use of another target by a runtime target's file: an include or a forward declaration.
struct Use {
  std::size_t target;
  std::size_t owner;
  const File* file;
  int line;
  std::string what;  // the header, or the class declared
  bool forward;
};

struct Tree {
  std::vector<std::string> order;  // runtime/CMakeLists.txt's list of folders
  std::vector<Target> targets;
  std::map<std::string, std::size_t, std::less<>> by_name;
  std::map<std::string, std::size_t, std::less<>> runtime_headers;  // kovra/runtime/<m>/<f>.hpp -> target
  std::map<std::string, std::size_t, std::less<>> lib_folders;      // <lib> of kovra/<lib>/ -> target
  std::map<std::string, std::set<std::size_t>, std::less<>> classes;  // a runtime class -> definers
  std::vector<File> files;                                             // the runtime targets' sources
  std::vector<std::pair<std::string, Macro>> macros;  // of those and of the libraries' headers, by path
  std::vector<Use> uses;
  std::vector<std::string> unknown_headers;  // kovra/runtime/ includes no target holds

  std::size_t find(std::string_view name) const {
    const auto found = by_name.find(name);
    return found == by_name.end() ? kNone : found->second;
  }
  bool declares(std::size_t target, std::size_t dep, bool publicly) const {
    const auto& t = targets[target];
    const auto named = [&](const std::vector<std::string>& list) {
      return std::find(list.begin(), list.end(), targets[dep].name) != list.end();
    };
    return named(t.deps) || (!publicly && named(t.private_deps));
  }
};

bool is_source(const fs::path& path) { return path.extension() == ".cpp" || path.extension() == ".hpp"; }

std::vector<fs::path> sources_under(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && is_source(entry.path())) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The main library of each folder under `parent` that declares one.
void add_targets(Tree& tree, const fs::path& parent, bool runtime) {
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(parent)) {
    if (entry.is_directory() && fs::exists(entry.path() / "CMakeLists.txt")) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    const auto found = libraries(text_of(folder / "CMakeLists.txt"));
    if (found.empty()) continue;
    const auto main = std::find_if(found.begin(), found.end(), [](const Library& l) { return l.globbed; });
    const auto& library = main == found.end() ? found.front() : *main;
    tree.by_name.emplace(library.name, tree.targets.size());
    tree.targets.push_back({folder.lexically_relative(kSource).string(), library.name, runtime, library.deps,
                            library.private_deps});
  }
}

void add_classes(Tree& tree, std::size_t target, const std::vector<NamespaceClass>& classes) {
  for (const auto& found : classes) {
    if (found.defined) tree.classes[found.qualified].insert(target);
  }
}

// The owner of an included header, or kNone for a header of none of ours.
std::size_t owner_of(Tree& tree, std::string_view header) {
  if (header.starts_with("kovra/runtime/")) {
    const auto found = tree.runtime_headers.find(header);
    if (found != tree.runtime_headers.end()) return found->second;
    tree.unknown_headers.emplace_back(header);
    return kNone;
  }
  if (header.starts_with("kovra/embedded/") && header.ends_with(".hpp")) {
    header.remove_prefix(std::string_view("kovra/embedded/").size());
    header.remove_suffix(4);
    return tree.find(header);
  }
  if (!header.starts_with("kovra/")) return kNone;
  header.remove_prefix(6);
  const auto found = tree.lib_folders.find(header.substr(0, header.find('/')));
  return found == tree.lib_folders.end() ? kNone : found->second;
}

// A library's namespace is named for its header folder (`kovra::tools_shell::processes` is of the
// library holding include/kovra/tools_shell/): the library of a class so named, or kNone.
std::size_t lib_of_namespace(const Tree& tree, std::string_view qualified) {
  if (!qualified.starts_with("kovra::")) return kNone;
  qualified.remove_prefix(7);
  const auto found = tree.lib_folders.find(qualified.substr(0, qualified.find("::")));
  return found == tree.lib_folders.end() ? kNone : found->second;
}

Tree read_tree() {
  Tree tree;
  tree.order = layers();
  add_targets(tree, kRuntime, true);
  add_targets(tree, kSource / "libs", false);
  for (std::size_t t = 0; t < tree.targets.size(); ++t) {
    const fs::path include = kSource / tree.targets[t].folder / "include";
    if (tree.targets[t].runtime) {
      for (const auto& header : sources_under(include)) {
        tree.runtime_headers.emplace(header.lexically_relative(include).string(), t);
      }
      continue;
    }
    if (!fs::is_directory(include / "kovra")) continue;
    for (const auto& entry : fs::directory_iterator(include / "kovra")) {
      if (entry.is_directory()) tree.lib_folders.emplace(entry.path().filename().string(), t);
    }
  }
  for (std::size_t t = 0; t < tree.targets.size(); ++t) {
    if (!tree.targets[t].runtime) continue;
    const fs::path folder = kSource / tree.targets[t].folder;
    for (const auto& path : sources_under(folder)) {
      const bool public_header = path.lexically_relative(folder).begin()->string() == "include";
      tree.files.push_back({t, path.lexically_relative(kSource).string(), public_header, text_of(path), {}, {}});
    }
  }
  for (auto& file : tree.files) {  // after the last push: the tokens view the texts in place
    file.scanned = scan(file.text);
    file.classes = namespace_classes(file.scanned.tokens);
    add_classes(tree, file.target, file.classes);
    for (const auto& macro : file.scanned.macros) tree.macros.emplace_back(file.path, macro);
  }
  // A library's header can hand a runtime file a macro, too. Most define none: only those that
  // spell the word are scanned.
  for (const auto& target : tree.targets) {
    if (target.runtime) continue;
    for (const auto& path : sources_under(kSource / target.folder / "include")) {
      const std::string text = text_of(path);
      if (text.find("define") == std::string::npos) continue;
      for (const auto& macro : scan(text).macros)
        tree.macros.emplace_back(path.lexically_relative(kSource).string(), macro);
    }
  }
  for (const auto& file : tree.files) {
    for (const auto& include : file.scanned.includes) {
      const auto owner = owner_of(tree, include.path);
      if (owner != kNone && owner != file.target) {
        tree.uses.push_back({file.target, owner, &file, include.line, include.path, false});
      }
    }
    for (const auto& found : file.classes) {
      if (found.defined) continue;
      const auto lib = lib_of_namespace(tree, found.qualified);
      if (lib != kNone) {
        tree.uses.push_back({file.target, lib, &file, found.line, found.qualified, true});
        continue;
      }
      const auto definers = tree.classes.find(found.qualified);
      if (definers == tree.classes.end() || definers->second.contains(file.target)) continue;
      // A class two targets define (a namespace split between them) is a use of the declared one.
      auto owner = *definers->second.begin();
      for (const auto definer : definers->second) {
        if (tree.declares(file.target, definer, false)) owner = definer;
      }
      tree.uses.push_back({file.target, owner, &file, found.line, found.qualified, true});
    }
  }
  return tree;
}

const Tree& tree() {
  static const Tree read = read_tree();
  return read;
}

// ---- Findings and the pending lists -----------------------------------------------------------

// A finding's key names what a pending list lists: a path and the thing found, with no line.
struct Finding {
  std::string key;
  std::string why;
};

// The entries of a pending list, or none when the list is missing.
std::optional<std::set<std::string>> pending(const std::string& name) {
  std::ifstream in(fs::path(KOVRA_TEST_DATA_DIR) / name);
  if (!in) return std::nullopt;
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) {
    line.erase(0, line.find_first_not_of(" \t"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (!line.empty() && line.front() != '#') out.insert(line);
  }
  return out;
}

// The findings that fail: those not pending, and the pending entries no longer found.
std::vector<std::string> failing(const std::vector<Finding>& findings, const std::string& list) {
  const auto listed = pending(list);
  if (!listed) return {"data/" + list + " -- missing: the pending list must exist, empty when nothing is pending"};
  const auto& known = *listed;
  std::vector<std::string> out;
  std::set<std::string> found;
  for (const auto& finding : findings) {
    found.insert(finding.key);
    if (!known.contains(finding.key)) out.push_back(finding.key + " -- " + finding.why);
  }
  for (const auto& entry : known) {
    if (!found.contains(entry)) out.push_back(entry + " -- no longer found: remove it from data/" + list);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Passes on no findings, and fails with one line for each: a list cut short would hide the rest.
::testing::AssertionResult none(const std::vector<std::string>& findings) {
  if (findings.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << findings.size() << " found:";
  for (const auto& finding : findings) failure << "\n  " << finding;
  return failure;
}

std::vector<std::size_t> runtime_deps(const Tree& tree, std::size_t target, bool with_private) {
  std::vector<std::size_t> out;
  const auto add = [&](const std::vector<std::string>& names) {
    for (const auto& name : names) {
      const auto dep = tree.find(name);
      if (dep != kNone && tree.targets[dep].runtime) out.push_back(dep);
    }
  };
  add(tree.targets[target].deps);
  if (with_private) add(tree.targets[target].private_deps);
  return out;
}

// ---- The rules ---------------------------------------------------------------------------------

TEST(LayerRule, NoIncludeWalksOutOfItsFolder) {
  std::vector<std::string> findings;
  for (const auto& file : tree().files) {
    const auto& includes = file.scanned.includes;
    if (std::any_of(includes.begin(), includes.end(), [](const Include& i) { return i.path.starts_with("../"); })) {
      findings.push_back(file.path);
    }
  }
  EXPECT_EQ(findings, std::vector<std::string>{});
}

// A path through the declared graph that comes back to its start, or nothing.
std::vector<std::size_t> cycle_of(const Tree& tree) {
  enum class Mark { fresh, open, done };
  std::vector<Mark> marks(tree.targets.size(), Mark::fresh);
  std::vector<std::size_t> path;
  std::vector<std::size_t> cycle;
  const auto visit = [&](const auto& self, std::size_t at) -> bool {
    marks[at] = Mark::open;
    path.push_back(at);
    for (const auto dep : runtime_deps(tree, at, true)) {
      if (marks[dep] == Mark::open) {
        cycle.assign(std::find(path.begin(), path.end(), dep), path.end());
        cycle.push_back(dep);
        return true;
      }
      if (marks[dep] == Mark::fresh && self(self, dep)) return true;
    }
    path.pop_back();
    marks[at] = Mark::done;
    return false;
  };
  for (std::size_t t = 0; t < tree.targets.size(); ++t) {
    if (tree.targets[t].runtime && marks[t] == Mark::fresh && visit(visit, t)) return cycle;
  }
  return {};
}

std::string folder_name(const Target& target) { return fs::path(target.folder).filename().string(); }

// The runtime targets in the list's order, each with its level: one above its highest dep.
std::vector<std::string> listing(const Tree& tree, const std::vector<std::size_t>& in_order) {
  std::map<std::size_t, int> level;
  std::map<std::size_t, std::set<std::size_t>> reaches;
  std::size_t declared = 0;
  std::size_t reduced = 0;
  std::vector<std::string> lines;
  for (const auto t : in_order) {
    int own = 0;
    for (const auto dep : runtime_deps(tree, t, true)) {
      own = std::max(own, level[dep] + 1);
      reaches[t].insert(dep);
      reaches[t].insert(reaches[dep].begin(), reaches[dep].end());
      ++declared;
    }
    level[t] = own;
    const auto names = [&](bool with_private, bool only_private) {
      std::string out;
      const auto publics = runtime_deps(tree, t, false);
      for (const auto dep : runtime_deps(tree, t, with_private)) {
        const bool is_public = std::find(publics.begin(), publics.end(), dep) != publics.end();
        if (only_private && is_public) continue;
        out += " " + folder_name(tree.targets[dep]);
      }
      return out;
    };
    std::string line = "  " + std::to_string(own) + " " + folder_name(tree.targets[t]) + ":" + names(false, false);
    const auto privates = names(true, true);
    if (!privates.empty()) line += " | private:" + privates;
    lines.push_back(line);
  }
  for (const auto t : in_order) {  // the edges no other edge of the target already implies
    for (const auto dep : runtime_deps(tree, t, true)) {
      const auto others = runtime_deps(tree, t, true);
      if (std::none_of(others.begin(), others.end(),
                       [&](std::size_t o) { return o != dep && reaches[o].contains(dep); })) {
        ++reduced;
      }
    }
  }
  std::size_t pairs = 0;
  for (const auto& [t, reached] : reaches) pairs += reached.size();
  const std::size_t all = in_order.size() * (in_order.size() - 1) / 2;
  lines.insert(lines.begin(), std::to_string(in_order.size()) +
                                  " runtime targets, lowest first (level, folder: DEPS | PRIVATE_DEPS); " +
                                  std::to_string(declared) + " declared dependencies, " + std::to_string(reduced) +
                                  " not implied by the others; " + std::to_string(pairs) + " of " +
                                  std::to_string(all) + " pairs linked, " + std::to_string(all - pairs) + " unrelated");
  return lines;
}

TEST(LayerRule, TheDeclaredGraphIsADagInTheOrderOfTheLayerList) {
  const auto& t = tree();
  std::vector<std::string> findings;
  std::vector<std::size_t> in_order;
  for (const auto& folder : t.order) {
    const auto found = std::find_if(t.targets.begin(), t.targets.end(),
                                    [&](const Target& target) { return target.folder == "runtime/" + folder; });
    if (found == t.targets.end()) {
      findings.push_back("runtime/CMakeLists.txt adds " + folder + ", which declares no library");
      continue;
    }
    in_order.push_back(static_cast<std::size_t>(found - t.targets.begin()));
  }
  for (std::size_t at = 0; at < t.targets.size(); ++at) {
    if (t.targets[at].runtime && std::find(in_order.begin(), in_order.end(), at) == in_order.end()) {
      findings.push_back(t.targets[at].folder + " is missing from runtime/CMakeLists.txt's list");
    }
  }
  for (const auto& folder : t.order) {
    for (const auto& linked : linked_outside_deps(text_of(kRuntime / folder / "CMakeLists.txt"))) {
      findings.push_back("runtime/" + folder + "/CMakeLists.txt links " + linked +
                         " outside kovra_library: declare what it uses in DEPS or PRIVATE_DEPS");
    }
  }
  const auto cycle = cycle_of(t);
  if (!cycle.empty()) {
    std::string path;
    for (const auto at : cycle) path += (path.empty() ? "" : " -> ") + t.targets[at].name;
    findings.push_back("the declared dependencies form a cycle: " + path);
  }
  for (std::size_t at = 0; at < in_order.size(); ++at) {
    for (const auto dep : runtime_deps(t, in_order[at], true)) {
      const auto place = std::find(in_order.begin(), in_order.end(), dep);
      if (static_cast<std::size_t>(place - in_order.begin()) > at) {
        findings.push_back("runtime/CMakeLists.txt adds " + t.targets[in_order[at]].name + " before " +
                           t.targets[dep].name + ", which it depends on");
      }
    }
  }
  EXPECT_TRUE(none(findings));
  if (findings.empty()) {  // the graph, for a reader: cmake --graphviz draws the libraries' too
    for (const auto& line : listing(t, in_order)) std::cout << line << '\n';
  }
}

TEST(LayerRule, EachIncludeIsOfTheTargetItselfOrOfADeclaredOne) {
  const auto& t = tree();
  std::vector<std::string> findings = t.unknown_headers;
  for (auto& header : findings) header = "no runtime target holds " + header;
  for (const auto& use : t.uses) {
    if (use.forward) continue;
    const auto& target = t.targets[use.target].name;
    const auto& owner = t.targets[use.owner].name;
    const auto at = use.file->path + ":" + std::to_string(use.line) + ": includes " + use.what + " of " + owner;
    if (!t.declares(use.target, use.owner, false)) {
      findings.push_back(at + ", which " + target + " does not declare");
    } else if (use.file->public_header && !t.declares(use.target, use.owner, true)) {
      findings.push_back(at + " from a public header: " + target + " must name it in DEPS, not PRIVATE_DEPS");
    }
  }
  EXPECT_TRUE(none(findings));
}

bool has_headers(const Tree& tree, std::size_t target) {
  return tree.targets[target].runtime || std::any_of(tree.lib_folders.begin(), tree.lib_folders.end(),
                                                     [&](const auto& folder) { return folder.second == target; });
}

TEST(LayerRule, EachDeclaredTargetIsUsedAndEachPublicOneByAPublicHeader) {
  const auto& t = tree();
  std::vector<std::string> findings;
  for (std::size_t at = 0; at < t.targets.size(); ++at) {
    const auto& target = t.targets[at];
    if (!target.runtime) continue;
    const auto check = [&](const std::string& name, bool publicly) {
      const auto dep = t.find(name);
      if (dep == kNone || !has_headers(t, dep)) return;  // not one of ours, or nothing to include
      bool used = false;
      bool used_publicly = false;
      for (const auto& use : t.uses) {
        if (use.target != at || use.owner != dep) continue;
        used = true;
        used_publicly = used_publicly || use.file->public_header;
      }
      if (!used) {
        findings.push_back(target.name + " declares " + name + " but includes or declares nothing of it");
      } else if (publicly && !used_publicly) {
        findings.push_back(target.name + " has " + name + " in DEPS, but only its sources use it: PRIVATE_DEPS");
      }
    };
    for (const auto& name : target.deps) check(name, true);
    for (const auto& name : target.private_deps) {
      check(name, false);
      if (std::find(target.deps.begin(), target.deps.end(), name) != target.deps.end()) {
        findings.push_back(target.name + " names " + name + " in DEPS and PRIVATE_DEPS");
      }
    }
  }
  EXPECT_TRUE(none(findings));
}

TEST(LayerRule, EachForwardDeclarationIsOfTheTargetItselfOrOfADeclaredOne) {
  const auto& t = tree();
  std::vector<Finding> findings;
  for (const auto& use : t.uses) {
    if (!use.forward) continue;
    const auto& target = t.targets[use.target].name;
    const auto& owner = t.targets[use.owner].name;
    const auto why = "line " + std::to_string(use.line) + ": a class of " + owner;
    if (!t.declares(use.target, use.owner, false)) {
      findings.push_back({use.file->path + ": " + use.what, why + ", which " + target + " does not declare"});
    } else if (use.file->public_header && !t.declares(use.target, use.owner, true)) {
      findings.push_back(
          {use.file->path + ": " + use.what, why + ", in a public header: " + target + " must name it in DEPS"});
    }
  }
  EXPECT_TRUE(none(failing(findings, "layer_pending_forward.txt")));
}

// A module's json codecs specialize base's codec template, which the language wants in the
// template's own namespace; nothing else of a module may go there.
constexpr std::string_view kCodecNamespace = "kovra::json";

// What a folder holds beside its one module: its build file and the data files it compiles in.
const std::set<std::string, std::less<>> kFolderFiles = {"CMakeLists.txt", "data", "include", "src"};

// The entries under `folder` that are not the one path `only` (relative to it) or within it.
void add_others(std::vector<std::string>& findings, const fs::path& folder, const fs::path& only,
                const std::string& why) {
  if (!fs::is_directory(folder)) return;
  fs::path at = folder;
  for (const auto& part : only) {
    for (const auto& entry : fs::directory_iterator(at)) {
      if (entry.path().filename() != part) findings.push_back(entry.path().lexically_relative(kSource).string() + why);
    }
    at /= part;
    if (!fs::is_directory(at)) return;
  }
}

TEST(LayerRule, EachTargetIsOneModuleNamedForItsFolder) {
  const auto& t = tree();
  std::vector<std::string> findings;
  for (std::size_t at = 0; at < t.targets.size(); ++at) {
    const auto& target = t.targets[at];
    if (!target.runtime) continue;
    const std::string name = folder_name(target);
    const std::string why =
        ": runtime/" + name + " holds include/kovra/runtime/" + name + "/ and src/" + name + "/ alone";
    if (target.name != "kovra_runtime_" + name) findings.push_back(target.folder + " builds " + target.name + why);
    const fs::path folder = kSource / target.folder;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!kFolderFiles.contains(entry.path().filename().string())) {
        findings.push_back(entry.path().lexically_relative(kSource).string() + why);
      }
    }
    add_others(findings, folder / "include", fs::path("kovra") / "runtime" / name, why);
    add_others(findings, folder / "src", name, why);
  }
  for (const auto& file : t.files) {
    const std::string name = folder_name(t.targets[file.target]);
    const std::string own = "kovra::runtime::" + name;
    for (const auto& block : namespace_blocks(file.scanned.tokens)) {
      if (!block.defines || block.qualified == own || block.qualified.starts_with(own + "::")) continue;
      if (block.qualified == kCodecNamespace) {
        if (block.other_line == 0) continue;
        findings.push_back(file.path + ":" + std::to_string(block.other_line) + ": namespace " +
                           std::string(kCodecNamespace) + " holds more than specializations of Codec; runtime/" +
                           name + " defines in " + own + " alone");
        continue;
      }
      findings.push_back(file.path + ":" + std::to_string(block.line) + ": namespace " +
                         (block.qualified.empty() ? "(global)" : block.qualified) + " holds definitions; runtime/" +
                         name + " defines in " + own + " alone");
    }
  }
  EXPECT_TRUE(none(findings));
}

// What a macro declares, or a class or namespace it names, no rule here sees where it is used.
TEST(LayerRule, NoMacroDeclaresAClassOrNamesOne) {
  const auto& t = tree();
  std::vector<std::string> findings;
  std::set<std::string, std::less<>> names;
  for (const auto& [path, macro] : t.macros) {
    names.insert(macro.name);
    if (macro.declares) {
      findings.push_back(path + ":" + std::to_string(macro.line) + ": macro " + macro.name +
                         " declares a class or opens a namespace: write it out where it is used");
    }
  }
  for (const auto& file : t.files) {
    for (const auto& found : file.classes) {
      std::string_view rest = found.qualified;
      for (auto cut = rest.find("::");; cut = rest.find("::")) {
        const auto part = rest.substr(0, cut);
        if (names.contains(part)) {
          findings.push_back(file.path + ":" + std::to_string(found.line) + ": " + found.qualified + " names macro " +
                             std::string(part) + ": spell the name out");
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 2);
      }
    }
  }
  EXPECT_TRUE(none(findings));
}

TEST(LayerRule, NoMethodNameIsMatchedOutsideTheMethodTable) {
  std::set<std::string, std::less<>> names;
  for (const auto& route : kovra::runtime::transport::routes()) names.emplace(route.method);
  ASSERT_GT(names.size(), 100u);
  std::vector<Finding> findings;
  bool table_found = false;
  for (const auto& file : tree().files) {
    const auto matches = name_matches(file.scanned.tokens, names);
    std::set<std::string> listed;
    for (const auto& match : matches) {
      if (match.how == NameMatch::How::lists) listed.insert(match.name);
    }
    if (listed.size() == names.size()) {  // the method table itself: the one file that lists every name
      table_found = true;
      continue;
    }
    for (const auto& match : matches) {
      findings.push_back({file.path + ": " + std::string(how_text(match.how)) + " \"" + match.name + "\"",
                          "line " + std::to_string(match.line) + ": reach the handler from the method's row instead"});
    }
  }
  EXPECT_TRUE(table_found) << "no file lists every method: the rule no longer knows where the table is";
  EXPECT_TRUE(none(failing(findings, "layer_pending_names.txt")));
}

// The files of runtime/ and libs/ that give names to the linker, and why. Each defines or declares
// the entry points of one outside library and nothing of ours.
struct LinkerNames {
  const char* path;
  const char* why;
};
constexpr LinkerNames kLinkerNames[] = {
    {"libs/agent-model/src/curl_loader.cpp",
     "defines libcurl's entry points, each calling the library opened on first use"},
    {"libs/tools-computer/src/jpeg_loader.cpp",
     "defines libjpeg's entry points, each calling the library opened on first use"},
    {"libs/tools-computer/src/png_loader.cpp",
     "defines libpng's entry points, each calling the library opened on first use"},
    {"libs/tools-computer/src/webp_loader.cpp",
     "defines libwebp's entry points, each calling the library opened on first use"},
    {"libs/zip-loader/src/zip_loader.cpp",
     "defines libzip's entry points, each calling the library opened on first use"},
    {"libs/tokenizer/src/registry.cpp", "declares the rank tables the build embeds with an asm block of its own"},
};

TEST(LayerRule, NoNameIsGivenToTheLinkerButByTheListedFiles) {
  std::set<std::string> listed;
  for (const auto& entry : kLinkerNames) listed.insert(entry.path);
  std::vector<std::string> findings;
  std::set<std::string> found;
  for (const auto* root : {"runtime", "libs"}) {
    for (const auto& path : sources_under(kSource / root)) {
      const std::string text = text_of(path);
      const auto lines = linker_names(scan(text).tokens);
      if (lines.empty()) continue;
      const std::string where = path.lexically_relative(kSource).string();
      found.insert(where);
      if (listed.contains(where)) continue;
      findings.push_back(where + ":" + std::to_string(lines.front()) +
                         ": a name for the linker stands outside every namespace, so a lower target can declare "
                         "what a higher one defines: call through a port, or list the file with its reason");
    }
  }
  for (const auto& entry : listed) {
    if (!found.contains(entry)) findings.push_back(entry + ": listed, but gives the linker no name: remove it");
  }
  EXPECT_TRUE(none(findings));
}

// ---- The scanner on small texts ------------------------------------------------------------------

TEST(LayerScan, FindsTheClassesAndNameMatchesTheRulesReadAndNothingElse) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> found;  // "declares X", "defines X", "compares n", "lists n", "cases n"
  };
  const std::set<std::string, std::less<>> names = {"run.start", "run.cancel", "bootstrap"};
  const std::vector<Case> cases = {
      {"declarations and definitions at namespace scope",
       "namespace a::b {\nstruct X;\nclass Y final {};\nnamespace c { struct Z : X {}; }\n}",
       {"declares a::b::X", "defines a::b::Y", "defines a::b::c::Z"}},
      {"not at namespace scope: in a class, a function, an anonymous namespace; friends, enums",
       "namespace a {\nstruct Outer { struct Inner; friend class F; };\nvoid f() { struct Local; }\n"
       "namespace { struct Hidden; }\nenum class E { x };\n}",
       {"defines a::Outer"}},
      {"a class template declared and defined; a specialization is no class of its own",
       "namespace a {\ntemplate <class T> struct Tmpl;\ntemplate <typename T, int N = 2> class Def final {};\n"
       "template <> struct Codec<Def<int, 1>>;\ntemplate <class T> struct Tmpl<T*> {};\n}",
       {"declares a::Tmpl", "defines a::Def"}},
      {"a raw string's braces and quotes do not end a scope",
       "namespace a {\nconst char* q = R\"sql(SELECT \"}\" FROM t WHERE x = '{')sql\";\nstruct After;\n}",
       {"declares a::After"}},
      {"comments and preprocessor lines are not code; a macro is seen with what its body could declare",
       "// struct A;\n/* namespace x { struct B; } */\n#define C struct D;\n"
       "#define FORWARD(ns, c) namespace ns { \\\n  class c; }\n#define NAME Session\n#define TRY(x) if (!(x)) return "
       "\"class\"\n",
       {"macro C declares", "macro FORWARD declares", "macro NAME", "macro TRY"}},
      {"a comparison of a method name, on either side",
       "bool f(std::string_view method) { return method == \"run.start\" || \"run.cancel\" != method; }",
       {"compares run.start", "compares run.cancel"}},
      {"a case and a table of rows and of names",
       "case \"bootstrap\":\nconstexpr Row kRows[] = {{\"run.start\", start}, {\"run.cancel\", cancel}};\n"
       "constexpr std::array kNames = {\"run.start\", \"bootstrap\"};",
       {"cases bootstrap", "lists run.start", "lists run.cancel", "lists run.start", "lists bootstrap"}},
      {"a name passed to a call, as a record's value or alone is no match",
       "call(host, \"run.start\", params);\njson::Object{{\"method\", \"run.cancel\"}};\nconstexpr auto k = "
       "\"bootstrap\";",
       {}},
      {"names for the linker: a declaration, a block and asm labels; the words in a comment or a text are none",
       "extern \"C\" int f();\nextern \"C\" {\nvoid g();\n}\nint h() asm(\"other\");\n__asm__(\".section x\");\n"
       "// extern \"C\" void hidden();\nconst char* t = \"extern \\\"C\\\" asm\";\nextern int plain;",
       {"linker 1", "linker 2", "linker 5", "linker 6"}},
      {"glibc's block macro and the attributes that name a symbol; a call or variable so named is none",
       "__BEGIN_DECLS\nvoid c();\n__END_DECLS\n"
       "static void w() __attribute__((weakref(\"_ZN1a1fEv\")));\n"
       "void v() __attribute__((weak, __alias__(\"b\")));\n[[gnu::alias(\"b\")]] void u();\n"
       "Result<void> r = alias(text_of(anchor));\nbool weakref = false;",
       {"linker 1", "linker 4", "linker 5", "linker 6"}},
      {"a relay command's kind spelled like a method is the relay's word",
       "if (kind == \"run.cancel\") {}\nif (text_member(command, \"kind\") == \"run.start\") {}\n"
       "if (kind_text != \"run.start\") {}\nif (one_of(kind, {\"run.start\", \"run.cancel\"})) {}",
       {}},
  };
  for (const auto& c : cases) {
    const auto scanned = scan(c.text);
    std::vector<std::string> found;
    for (const auto& named : namespace_classes(scanned.tokens)) {
      found.push_back((named.defined ? "defines " : "declares ") + named.qualified);
    }
    for (const auto& macro : scanned.macros)
      found.push_back("macro " + macro.name + (macro.declares ? " declares" : ""));
    for (const auto& match : name_matches(scanned.tokens, names)) {
      found.push_back(std::string(how_text(match.how)) + " " + match.name);
    }
    for (const int line : linker_names(scanned.tokens)) found.push_back("linker " + std::to_string(line));
    EXPECT_EQ(found, c.found) << c.what;
  }
}

TEST(LayerScan, FindsTheNamespacesThatHoldDefinitions) {
  struct Case {
    const char* what;
    const char* text;
    // "defines X" or "declares X": a block holding definitions or not; "specializes X": holding no
    // definition but specializations of Codec.
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"a block of forward declarations, one of a template, beside one that defines",
       "namespace a::b {\nstruct X;\ntemplate <class T, int N> class Y;\n}\nnamespace a::c {\nint f();\n}",
       {"declares a::b", "defines a::c"}},
      {"nested blocks take their outer names; an anonymous namespace defines in its enclosing one",
       "namespace a {\nnamespace b { struct X {}; }\nnamespace {\nstruct Hidden;\n}\n}",
       {"defines a", "defines a::b"}},
      {"braces inside a class or function open no namespace",
       "namespace a {\nstruct S { void f() { if (true) {} } };\n}\nnamespace b {\nclass T;\n}",
       {"defines a", "declares b"}},
      {"a definition outside any namespace",
       "struct Global {};\nnamespace a { struct X; }",
       {"defines (global)", "declares a"}},
      {"specializations of Codec, declared and defined",
       "namespace kovra::json {\ntemplate <>\nstruct Codec<a::X> : Record<a::X> {\n  using T = a::X;\n  static void "
       "f() {}\n};\n"
       "template <> struct Codec<std::pair<int, int>>;\nstruct Later;\n}",
       {"specializes kovra::json"}},
      {"beside them an alias, a helper, an anonymous namespace or another template",
       "namespace kovra::json {\nnamespace hc = a::b;\ntemplate <> struct Codec<hc::X> {};\n}\n"
       "namespace kovra::json {\ntemplate <> struct Codec<int> {};\nnamespace {\nint helper();\n}\n}\n"
       "namespace kovra::json {\ntemplate <class T> struct Codec<std::vector<T>> {};\n}\n"
       "namespace kovra::json {\ntemplate <> Result<a::X> read_value<a::X>(const Value&);\n}",
       {"defines kovra::json", "defines kovra::json", "defines kovra::json", "defines kovra::json"}},
  };
  for (const auto& c : cases) {
    const auto scanned = scan(c.text);
    std::vector<std::string> found;
    for (const auto& block : namespace_blocks(scanned.tokens)) {
      const char* what = !block.defines ? "declares " : block.other_line == 0 ? "specializes " : "defines ";
      found.push_back(what + (block.qualified.empty() ? "(global)" : block.qualified));
    }
    std::sort(found.begin(), found.end());
    auto expected = c.found;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << c.what;
  }
}

}  // namespace
}  // namespace kovra::test::layers
