#pragma once
// Whether a token is one GitHub takes: its text first (20 to 255 printable ASCII bytes without a
// space, after trimming), then GitHub's own answer for "/user", cached for 600 seconds.

#include <optional>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/result.hpp"
#include "kovra/github/state.hpp"

namespace kovra::github::account {

// The trimmed token, or "github_token_invalid".
Result<crypto::SecretBuffer> token_text_check(std::string_view text);

// Whether an x-oauth-scopes value grants more than reading.
bool scopes_are_broad(std::optional<std::string_view> scopes);

// GitHub's check of `token` ({login, broad}) or its failure code.
async::Task<Result<TokenCheck>> check_token(std::shared_ptr<GithubState> state, client::Token token);

}  // namespace kovra::github::account
