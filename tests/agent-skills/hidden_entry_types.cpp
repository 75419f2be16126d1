// readdir in front of the C library's, for HiddenEntryTypes.

#include "agent-skills/hidden_entry_types.hpp"

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>

namespace kovra::testing {
namespace {

std::atomic<bool> hidden{false};

template <class Entry>
Entry* pass_through(const char* name, DIR* dir) {
  using Next = Entry* (*)(DIR*);
  // The next definition in lookup order: the sanitizer's interceptor, or the C library's own.
  auto* next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, name));
  Entry* entry = next(dir);
  if (entry != nullptr && hidden.load()) entry->d_type = DT_UNKNOWN;
  return entry;
}

}  // namespace

HiddenEntryTypes::HiddenEntryTypes() { hidden.store(true); }
HiddenEntryTypes::~HiddenEntryTypes() { hidden.store(false); }

}  // namespace kovra::testing

extern "C" {

struct dirent* readdir(DIR* dir) { return kovra::testing::pass_through<struct dirent>("readdir", dir); }
struct dirent64* readdir64(DIR* dir) { return kovra::testing::pass_through<struct dirent64>("readdir64", dir); }

}
