/*
 * Sorts nm's lines into used and defined symbols, then reports each use that only archives out of
 * the user's sight, or programs, define. The sets are filled first through add_nm_line;
 * symbols_reaching_out then indexes the definitions by symbol and checks each use's definers
 * against seen_targets.
 */
#include "layers/archive_symbols.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>

namespace kovra::test::layers {

void add_nm_line(std::string_view line, ArchiveSymbols& into,
                 const std::set<std::string, std::less<>>* wanted) {
  const auto space = line.find(' ');
  // A member's heading holds no space; a symbol's line is never shorter than a name and a type.
  if (space == std::string_view::npos || space == 0 || space + 1 >= line.size()) return;
  const auto name = line.substr(0, space);
  const char type = line[space + 1];
  // Case matters: `w` and `v` are unresolved weak references, while `W`, as in `_ZN4high1gEv W 20
  // 4`, falls through as a definition. Uses ignore `wanted`.
  if (type == 'U' || type == 'w' || type == 'v') {
    into.uses.emplace(name);
    return;
  }
  if (wanted == nullptr || wanted->contains(name)) into.defines.emplace(name);
}

namespace {

void add_exported(const Graph& graph, const std::string& name, std::set<std::string>& into) {
  const auto found = graph.find(name);
  // The failed insert ends the walk at a target already reached, so shared dependencies and cycles
  // terminate.
  if (found == graph.end() || !into.insert(name).second) return;
  for (const auto& dep : found->second.deps) add_exported(graph, dep, into);
}

}  // namespace

std::set<std::string> seen_targets(const Graph& graph, const std::string& name) {
  std::set<std::string> out{name};
  const auto found = graph.find(name);
  if (found == graph.end()) return out;
  for (const auto& dep : found->second.deps) add_exported(graph, dep, out);
  // Private dependencies count only for `name` itself, since add_exported follows `deps` alone. If
  // low declares mid, and mid has base in `deps` and hidden in `private_deps`, mid sees hidden but
  // low gets only low, mid and base.
  for (const auto& dep : found->second.private_deps) add_exported(graph, dep, out);
  return out;
}

namespace {

// Whether a program's definition of `symbol` stands in for the system's: the C library's
// allocation functions a program may replace, and the global operator new and delete (any
// overload: `_Znw`, `_Zna`, `_Zdl`, `_Zda` mangle nothing else).
bool replaces_the_systems(std::string_view symbol) {
  static constexpr std::string_view kAllocation[] = {
      "malloc", "free", "calloc", "realloc", "aligned_alloc", "malloc_usable_size", "memalign",
      "posix_memalign", "pvalloc", "valloc"};
  if (std::find(std::begin(kAllocation), std::end(kAllocation), symbol) != std::end(kAllocation)) return true;
  return symbol.starts_with("_Znw") || symbol.starts_with("_Zna") || symbol.starts_with("_Zdl") ||
         symbol.starts_with("_Zda");
}

struct Definers {
  std::vector<std::string> archives;
  std::vector<std::string> programs;
};

}  // namespace

std::vector<ReachedSymbol> symbols_reaching_out(const Graph& graph, const ArchivesSymbols& symbols,
                                                const ProgramsSymbols& programs) {
  // The keys are views into the strings of `symbols` and `programs`, which must stay unchanged
  // while this map lives.
  std::map<std::string_view, Definers> definers;
  for (const auto& [name, archive] : symbols) {
    for (const auto& symbol : archive.defines) definers[symbol].archives.push_back(name);
  }
  for (const auto& [name, program] : programs) {
    for (const auto& symbol : program.defines) {
      if (!replaces_the_systems(symbol)) definers[symbol].programs.push_back(name);
    }
  }
  std::vector<ReachedSymbol> out;
  for (const auto& [user, archive] : symbols) {
    const auto seen = seen_targets(graph, user);
    for (const auto& symbol : archive.uses) {
      const auto found = definers.find(symbol);
      if (found == definers.end()) continue;
      const auto& by = found->second;
      const auto is_seen = [&](const std::string& definer) { return seen.contains(definer); };
      // One seen definer is enough, and the user counts as seen by itself. With programs alone as
      // definers the list is empty, any_of gives false and the use is reported.
      if (std::any_of(by.archives.begin(), by.archives.end(), is_seen)) continue;
      out.push_back({user, symbol, by.archives, by.programs});
    }
  }
  return out;
}

std::string demangled(const std::string& symbol) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence free as the deleter.
  const std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : symbol;
}

}  // namespace kovra::test::layers
