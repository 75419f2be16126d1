#pragma once
// The failure codes of GitHub access. Each is a plain failure whose text is the code, so the
// desktop wire answers it as a runtime failure with the code as its message.

#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::github {

inline constexpr std::string_view kUnreachable = "github_unreachable";
inline constexpr std::string_view kTokenInvalid = "github_token_invalid";
inline constexpr std::string_view kMachineInvalid = "github_machine_invalid";
inline constexpr std::string_view kRateLimited = "github_rate_limited";
inline constexpr std::string_view kNoAccess = "github_no_access";
inline constexpr std::string_view kRepositoryInvalid = "github_repository_invalid";
inline constexpr std::string_view kRepositoryNotFound = "github_repository_not_found";
inline constexpr std::string_view kReferenceInvalid = "github_reference_invalid";
inline constexpr std::string_view kReferenceNotFound = "github_reference_not_found";
inline constexpr std::string_view kNoRelease = "github_no_release";
inline constexpr std::string_view kAssetsAmbiguous = "github_assets_ambiguous";
inline constexpr std::string_view kTooLarge = "github_too_large";
inline constexpr std::string_view kArchiveInvalid = "github_archive_invalid";
inline constexpr std::string_view kRedirectRefused = "github_redirect_refused";

// The failure of an exchange that got no answer. The transport's own error is dropped unread: its
// text can hold addresses, and it is neither returned nor logged.
Error unreachable(const Error& transport);
Error unreachable();

}  // namespace kovra::github
