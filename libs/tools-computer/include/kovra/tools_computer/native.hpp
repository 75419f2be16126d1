#pragma once
// The publication state of one computer session: the shared displays and the live capture
// session, the current observation, what was last shown to the model and the references that
// showing named. Every observation handed to the model passes through it, and every later request
// that names an observation, a page or a reference is checked against it. Its operations block
// on the capture pipe: callers hold the session's lock and run them on the blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_computer/capture_client.hpp"
#include "kovra/tools_computer/image.hpp"
#include "kovra/tools_computer/observation.hpp"

namespace kovra::tools_computer {

// What a machine without a desktop to lend answers a desktop call's device check and a preview.
// Its status says `supported` false and that control is not permitted; a request to share the
// screen fails as a setup that could not open.
inline constexpr std::string_view kUnsupportedText = "Máy này chưa hỗ trợ điều khiển máy tính.";

struct TreeCursor {
  std::string observation_id;
  std::string next_cursor;
  std::uint32_t display = 0;
};

struct PublishedObservation {
  json::Object observation;
  std::set<std::string> targets;
  std::set<std::string> windows;
  std::string format;
  std::uint32_t display = 0;
  std::shared_ptr<const image::Rgba> evidence;
};

class Native {
 public:
  Native();

  // Whether this machine's desktop can be lent at all: the capture helper is installed and the
  // platform layer's X11 session is there (a display with XTest, and the accessibility bus).
  // Asks the display and the session bus, so it may take up to a second.
  static bool available();

  // The status record shown to the person and the runtime's device context. Asks the X display
  // whether it answers: without one the machine is unsupported and not permitted to control.
  json::Object status() const;
  bool connected() const { return session_ && !session_->ended(); }

  // Ends the capture session and forgets everything observed; a new generation starts.
  json::Object reset();
  // Installs a session the person just consented to.
  Result<void> install(std::shared_ptr<CaptureSession> session);
  const std::shared_ptr<CaptureSession>& session() const { return session_; }

  void bind_observation_owner(const std::string& owner);
  const std::optional<std::string>& owner() const { return owner_; }
  void clear_observation();

  // One desktop observation for the model (the `DesktopObserve` arguments), published.
  Result<json::Object> observe(const json::Value& request);
  // The preview of the desktop app: `observe`, recovering once from a stale page request.
  Result<json::Value> preview(const json::Value& request);

  std::optional<json::Object> current_observation() const;
  const std::string& generation() const { return generation_; }

 private:
  Result<json::Object> semantic_path(const json::Object& request, const std::string& projection);
  Result<json::Object> semantic_observation(std::optional<std::string> cursor);
  Result<json::Object> screenshot_path(const json::Object& request, const std::string& projection);
  Result<json::Object> text_read(const json::Object& request, const std::string& projection);
  Result<json::Object> search(const json::Object& request);
  Result<json::Object> visual_text_read(const json::Object& request, json::Object record);
  Result<json::Object> visual_observation(const json::Object& request, bool with_tree);
  Result<json::Object> publish_screenshot(const std::string& projection);
  Result<void> validate_semantic_page(const json::Object& page) const;
  Result<json::Object> publish_semantics(const json::Object& observation, const json::Object& page);
  json::Object visual_publication(json::Object view) const;
  void record_publication(const json::Object& page);
  void annotate_input(json::Object& observation) const;
  void annotate_displays(json::Object& observation, bool capture_ref) const;
  Result<void> check_session() const;
  std::shared_ptr<const PublishedObservation> publication(const std::string& id) const;
  // The source rectangle of the request's region, mapped through the observation it names.
  static Result<image::Rect> crop_bounds(const json::Object& request, const std::optional<json::Object>& observed,
                                         std::uint32_t width, std::uint32_t height);

  std::vector<SharedDisplay> grant_;
  std::string format_ = "png";
  std::string generation_;
  std::shared_ptr<CaptureSession> session_;
  std::optional<std::string> current_id_;
  std::optional<json::Object> current_;
  std::optional<TreeCursor> published_cursor_;
  std::optional<std::string> owner_;
  observation::References references_;
  std::uint32_t display_ = 0;
  std::shared_ptr<const image::Rgba> evidence_;
  std::shared_ptr<const PublishedObservation> visual_;
  std::shared_ptr<const PublishedObservation> semantic_;
};

// "display-N" of the 1-based position N; none unless canonical and inside the grant.
std::optional<std::uint32_t> resolve_display(std::string_view reference, std::size_t displays);

}  // namespace kovra::tools_computer
