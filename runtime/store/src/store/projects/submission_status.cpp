// The submission statuses and their texts.

#include "kovra/runtime/store/submission_status.hpp"

namespace kovra::runtime::store {

// Finds the status whose text equals the given one by trying them in order up to `interrupted`,
// which must therefore stay the last enumerator.
std::optional<SubmissionStatus> parse_submission_status(std::string_view text) {
  for (int n = 0; n <= static_cast<int>(SubmissionStatus::interrupted); ++n) {
    const auto status = static_cast<SubmissionStatus>(n);
    if (submission_status_text(status) == text) return status;
  }
  return std::nullopt;
}

}  // namespace kovra::runtime::store
