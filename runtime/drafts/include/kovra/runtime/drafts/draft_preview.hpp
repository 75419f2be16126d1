#pragma once
// The agent's preview of its published Studio: the runtime asks the desktop app's main process,
// with one `studio_preview_request` line {nonce, id, width, height}, to render the installed page
// offscreen, and waits at most 90 seconds for the app's `studio.preview.resolve` of that nonce.
// The waiter is entered before the line is written and removed when the wait ends, whatever ended
// it, so a late answer finds nobody and changes nothing. The state database is reached for the two
// install reads only, never across the wait.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/supervise.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {
struct StudioService;
}

namespace kovra::runtime::drafts {

inline constexpr std::chrono::seconds kPreviewWait{90};
inline constexpr std::string_view kPreviewNotPublished = "studio_preview_not_published";
inline constexpr std::string_view kPreviewTimeout = "studio_preview_timeout";
inline constexpr std::string_view kPreviewUnavailable = "studio_preview_unavailable";
inline constexpr std::string_view kPreviewFailed = "studio_preview_failed";

struct PageSize {
  std::uint64_t width = 1024;
  std::uint64_t height = 720;
};

// `width` taken when it is a non-negative integer, held between 320 and 1600, else 1024; `height`
// likewise between 240 and 1200, else 720. A fraction, a negative number or a text takes the default.
PageSize preview_size(const json::Value& arguments);

// The line to the app: {"studio_preview_request": {nonce, id, width, height}}.
json::Value preview_request_line(std::string_view nonce, std::string_view install_id, PageSize size);

// The preview of the install of `studio_id`: {studio, version, observation_id, content_type,
// image_base64, console, loaded}, the last four copied from the app's answer (null when absent).
// Fails "studio_preview_not_published" (nothing installed under that id), "studio_not_installed"
// (gone before the request), "studio_preview_timeout", "studio_preview_unavailable" (the call or
// the runtime stopped first, or the call's output was closed), or the app's `error` text
// ("studio_preview_failed" without one).
async::Task<Result<json::Object>> run_preview(std::shared_ptr<studios::StudioService> service,
                                              std::shared_ptr<services::RuntimeServices> services,
                                              std::string studio_id, PageSize size, async::CancellationToken cancel,
                                              async::OutputGate gate);

}  // namespace kovra::runtime::drafts
