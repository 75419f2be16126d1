#pragma once
// Accessibility operations (A acts, P only checks) on what the latest observation published: a
// retained control (invoke, set_selected), a listed window (activate_window) or the focused
// control (invoke, set_value). Every refusal is a result object; nothing is thrown or failed.
// The text read of E is here too: a page of a published control's text, read twice.

#include "kovra/base/json.hpp"
#include "kovra/capture_helper/capture_session.hpp"
#include "kovra/capture_wire/requests.hpp"
#include "kovra/platform/platform.hpp"

namespace kovra::capture_helper {

json::Object perform_operation(platform::Platform& p, const Flags& flags, CaptureSession& session,
                               const capture_wire::OperationRequest& request, bool dispatch);

// The page of text, or the failure whose text the reply carries.
Result<json::Object> read_text(platform::Platform& p, const Flags& flags, CaptureSession& session,
                               const capture_wire::TextRequest& request);

// A page of `text` from `offset` (Unicode scalars), at most `limit` scalars.
Result<json::Object> text_page(std::string_view text, std::string_view source, std::uint64_t offset,
                               std::uint64_t limit);

}  // namespace kovra::capture_helper
