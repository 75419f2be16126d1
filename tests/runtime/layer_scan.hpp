#pragma once
// What the layer rules read of the sources, without a compiler: a C++ file cut into tokens (its
// comments, preprocessor lines and the insides of its string literals set aside), the classes it
// declares or defines at namespace scope, the macros it defines, the method names it matches, and
// the `kovra_library` calls of a CMakeLists.txt. Fast and approximate where the code base never
// needs more: it takes every branch of an `#if` and does not expand macros, so the rules refuse a
// macro that could declare what they look for.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::test::layers {

struct Token {
  enum class Kind : std::uint8_t { word, literal, punct };
  // A word or punctuator as written; a string or character literal's contents without its quotes.
  std::string_view text;
  int line;
  Kind kind;
};

struct Include {
  std::string path;  // as written between the quotes or angle brackets
  int line;
};

// A `#define`: its name, and whether its body holds a class key or `namespace`, so that where it
// is used it may declare a class or open a namespace the scan does not see.
struct Macro {
  std::string name;
  int line;
  bool declares;
};

// A scanned file. The tokens are views into the text scanned, which must outlive them.
struct Scanned {
  std::vector<Token> tokens;
  std::vector<Include> includes;
  std::vector<Macro> macros;
};

// The whole text of a file; empty when it cannot be read.
std::string text_of(const std::filesystem::path& file);

Scanned scan(std::string_view text);

// A `class X;` or `class X {...}` (struct alike, and a class template's `template <...> class X;`)
// at namespace scope, named with its namespaces (`kovra::runtime::services::RuntimeServices`).
// Friends, specializations and classes inside a class, a function or an anonymous namespace are
// left out: no other file can name them as their own.
struct NamespaceClass {
  std::string qualified;
  bool defined;
  int line;
};

std::vector<NamespaceClass> namespace_classes(const std::vector<Token>& tokens);

// A named namespace block, named with the blocks around it (`kovra::runtime::store::detail`), and
// whether it holds more than declarations of classes: a definition, a function's declaration, a
// using, an alias, an anonymous namespace. A block of forward declarations names another module's
// classes and belongs to none; the global namespace is listed only when it holds a definition.
// `other_line` is the line of its first such thing that is no specialization of `Codec` (0: none),
// which is all a module may add to the json namespace.
struct NamespaceBlock {
  std::string qualified;
  bool defines;
  int line;
  int other_line = 0;
};

std::vector<NamespaceBlock> namespace_blocks(const std::vector<Token>& tokens);

// A literal from `names` matched against something: compared with `==` or `!=`, after a `case`,
// or as an entry of a braced table (a row that begins with it, or a list holding two or more of
// them). A literal passed as a call's argument or a record member's value is none of these. A
// comparison or table that names a relay command's `kind` or `action` (an identifier or a member
// name holding one of those words) matches the relay contract's vocabulary, not a method: skipped.
struct NameMatch {
  enum class How : std::uint8_t { compares, cases, lists };
  How how;
  std::string name;
  int line;
};

std::vector<NameMatch> name_matches(const std::vector<Token>& tokens, const std::set<std::string, std::less<>>& names);

std::string_view how_text(NameMatch::How how);

// Where a file names a symbol for the linker rather than in a C++ namespace: an `extern "C"`
// declaration or block (glibc's `__BEGIN_DECLS` alike), an `asm` label or block (`asm`, `__asm`,
// `__asm__`), or the `alias` or `weakref` attribute, whose text names a symbol. Such a name is one
// name for the whole program whatever namespace it stands in, so a lower target could declare it
// and a higher one define it, a use no include or class shows. The line of each.
std::vector<int> linker_names(const std::vector<Token>& tokens);

// A `kovra_library(<name> ...)` call: its DEPS and PRIVATE_DEPS, and whether it takes its sources
// by the folder's glob (the folder's main library, which owns its include/) or names them.
struct Library {
  std::string name;
  bool globbed = true;
  std::vector<std::string> deps;
  std::vector<std::string> private_deps;
};

std::vector<Library> libraries(std::string_view cmake);

// The names of `target_link_libraries` calls, which add dependencies beside a library's DEPS.
std::vector<std::string> linked_outside_deps(std::string_view cmake);

}  // namespace kovra::test::layers
