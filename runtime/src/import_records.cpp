/*
 * Reads three Git import records from JSON text, each through a codec that ties JSON names to
 * struct members. The `from_json` functions hand the text to `json::read_text`, which picks the
 * codec by type. The codecs must therefore be declared before those functions use them.
 */
#include "kovra/runtime/import_records.hpp"

#include "kovra/agent_skills/records_codecs.hpp"
#include "kovra/runtime/attachment_codecs.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::GitCandidate> : Record<runtime::GitCandidate> {
  using T = runtime::GitCandidate;
  static constexpr std::string_view name = "GitCandidate";
  static constexpr auto fields() {
    return std::make_tuple(required("path", &T::path), required("revision", &T::revision));
  }
};

template <>
struct Codec<runtime::GitDiagnostic> : Record<runtime::GitDiagnostic> {
  using T = runtime::GitDiagnostic;
  static constexpr std::string_view name = "GitDiagnostic";
  static constexpr auto fields() {
    return std::make_tuple(required("path", &T::path), required("code", &T::code));
  }
};

// `diagnostics` is the one member that may be left out. `candidates` must be present even when
// there is nothing to list.
template <>
struct Codec<runtime::GitResult> : Record<runtime::GitResult> {
  using T = runtime::GitResult;
  static constexpr std::string_view name = "GitResult";
  static constexpr auto fields() {
    return std::make_tuple(required("url", &T::url), required("commit", &T::commit),
                           required("reference", &T::reference), required("candidates", &T::candidates),
                           defaulted("diagnostics", &T::diagnostics));
  }
};

}  // namespace kovra::json

namespace kovra::runtime {

// A failed read comes back in the `Result`, as it does for the other two records.
Result<GitCandidate> GitCandidate::from_json(std::string_view text) { return json::read_text<GitCandidate>(text); }
Result<GitDiagnostic> GitDiagnostic::from_json(std::string_view text) {
  return json::read_text<GitDiagnostic>(text);
}
Result<GitResult> GitResult::from_json(std::string_view text) { return json::read_text<GitResult>(text); }

}  // namespace kovra::runtime
