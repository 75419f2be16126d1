#pragma once
// What the archive check reads of the build: the symbols each library's archive uses and defines,
// and those each program's objects define, as `nm -P` lists them, and the targets each library
// sees through the declared graph. A symbol is one name for the whole program whatever spelled it
// (a namespace, `extern "C"` by hand or by macro, an `asm` label, an alias or a weak reference), so
// here every way of reaching another target ends in one question: which archive or program
// defines what this one uses.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/layer_scan.hpp"

namespace kovra::test::layers {

// One archive's symbols. `uses` holds the undefined ones (`U`, and the weak `w` and `v` a weak
// reference leaves, which the linker binds when something else pulls the definer in).
struct ArchiveSymbols {
  std::set<std::string, std::less<>> uses;
  std::set<std::string, std::less<>> defines;
};

// Each archive's symbols, by the name of its library.
using ArchivesSymbols = std::map<std::string, ArchiveSymbols>;

// What the objects of each program define (their `defines`; the uses are not read), by the program's
// folder (`programs/<name>`). A program is above every library: none sees it.
using ProgramsSymbols = std::map<std::string, ArchiveSymbols>;

// Adds one line of `nm -P` output (`name type [value size]`; a member's `archive[member]:` heading
// is skipped) to `into`. A definition is kept only when `wanted` holds its name: an archive defines
// hundreds of thousands of symbols, and only those that some archive uses are asked about.
void add_nm_line(std::string_view line, ArchiveSymbols& into,
                 const std::set<std::string, std::less<>>* wanted);

// The declared graph: each library of runtime/ and libs/ by its name.
using Graph = std::map<std::string, Library, std::less<>>;

// The targets whose definitions a library's code may use: itself, each target it declares (DEPS
// and PRIVATE_DEPS), and what those export through their DEPS, transitively: the targets whose
// headers it sees, whose inline functions and templates it compiles. Names outside `graph` (Boost,
// OpenSSL, the system) are left out.
std::set<std::string> seen_targets(const Graph& graph, const std::string& name);

// A symbol an archive uses that no archive it sees defines, but another archive or a program does.
struct ReachedSymbol {
  std::string user;
  std::string symbol;
  std::vector<std::string> definers;  // archives
  std::vector<std::string> programs;
};

// Every such symbol of every archive in `symbols`, by user and symbol. A symbol neither an archive
// nor a program of ours defines is the system's, the C++ runtime's or another outside library's;
// one defined in several places (a template instantiation, an inline function, a weak definition)
// passes when any one archive of them is seen. A program may define the allocation functions
// (malloc and its kin, the global operator new and delete) in place of the system's for every
// library it links: those definitions are not counted.
std::vector<ReachedSymbol> symbols_reaching_out(const Graph& graph, const ArchivesSymbols& symbols,
                                                const ProgramsSymbols& programs);

// The symbol as the C++ source spells it, or as it is when it names no C++ entity.
std::string demangled(const std::string& symbol);

}  // namespace kovra::test::layers
