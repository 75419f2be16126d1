// The compiled-in host contract document.

#include "kovra/runtime/host_contract/schema.hpp"

#include <cstdio>
#include <cstdlib>

#include <kovra/embedded/kovra_runtime_host_contract.hpp>

namespace kovra::runtime::host_contract {

// Exposes the embedded contract JSON as raw text and as a document parsed once, on the first
// host_schema call, then shared by reference with later callers.
std::string_view schema_text() { return embedded::kovra_runtime_host_contract::host_contract_json; }

const json::Value& host_schema() {
  static const json::Value document = [] {
    auto parsed = json::parse(schema_text());
    // Embedded JSON that does not parse ends the process, so callers get no error to handle.
    if (!parsed) {
      std::fprintf(stderr, "Runtime host schema: %s\n", parsed.error().message.c_str());
      std::abort();
    }
    return std::move(parsed).value();
  }();
  return document;
}

}  // namespace kovra::runtime::host_contract
