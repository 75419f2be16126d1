// The publication state: status, reset, owner binding and the routing of one observation.

#include "kovra/tools_computer/native.hpp"

#include <charconv>
#include <string_view>

#include "kovra/capture_wire/protocol.hpp"
#include "kovra/platform/accessibility_bus.hpp"
#include "kovra/tools_common/contract.hpp"
#include "kovra/tools_common/device_error.hpp"
#include "kovra/tools_common/process.hpp"
#include "kovra/tools_computer/helper_locator.hpp"
#include "json_reads.hpp"

namespace kovra::tools_computer {
namespace {

namespace de = tools_common::device_error;



}  // namespace

// Turns the one-based reference written by annotate_displays into a zero-based index. With 3
// displays, "display-2" gives 1, while "display-0", "display-02", "display-2x" and "display-4"
// give nothing. Requiring a first digit of 1 to 9 leaves one spelling per display and keeps
// position - 1 from wrapping below zero.
std::optional<std::uint32_t> resolve_display(std::string_view reference, std::size_t displays) {
  constexpr std::string_view prefix = "display-";
  if (!reference.starts_with(prefix)) return std::nullopt;
  const auto digits = reference.substr(prefix.size());
  if (digits.empty() || digits[0] < '1' || digits[0] > '9') return std::nullopt;
  std::uint32_t position = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), position);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (position > displays) return std::nullopt;
  return position - 1;
}

Native::Native() : generation_(tools_common::id()) {}

bool Native::available() { return desktop_reachable() && platform::accessibility_bus_answers(); }

// Computed afresh from the session and the desktop on each call. The scope, display count and
// generation are filled in only while connected, so a status never offers a generation that
// belongs to an ended session.
json::Object Native::status() const {
  const bool live = connected();
  const bool supported = desktop_reachable();
  // Nothing is controlled without a display that answers: such a machine is not permitted to
  // control, and says so with the status's own text for that.
  const bool trusted = supported && display_available();
  std::string_view detail = !trusted ? "Chưa có quyền Trợ năng"
                            : live   ? "Đang chia sẻ màn hình"
                                     : "Chọn màn hình để chia sẻ";
  return json::Object{{"supported", supported},
                      {"connected", live},
                      {"platform", "macos"},
                      {"driver", "screen-capture-kit"},
                      {"control_permitted", trusted},
                      {"semantic_scope", live},
                      {"scope", live ? json::Value("display") : json::Value(nullptr)},
                      {"display_count", live ? grant_.size() : 0},
                      {"session_generation", live ? json::Value(generation_.c_str()) : json::Value(nullptr)},
                      {"detail", detail}};
}

// The new generation sets later observations apart from those made under the dropped session. The
// status is taken last, so it describes the emptied state. owner_ is not touched, so the same run
// stays bound.
json::Object Native::reset() {
  session_.reset();
  clear_observation();
  display_ = 0;
  generation_ = tools_common::id();
  grant_.clear();
  return status();
}

Result<void> Native::install(std::shared_ptr<CaptureSession> session) {
  // The whole catalog is checked before anything is assigned, so one display without a positive
  // width and height rejects the session and leaves the present state as it was.
  for (const auto& display : session->displays()) {
    if (display.width < 1 || display.height < 1) {
      return Error::coded("computer_session", "Invalid shared display catalog");
    }
  }
  // The displays are copied before the move on the next line, which leaves the session parameter
  // empty.
  grant_ = session->displays();
  session_ = std::move(session);
  return {};
}

// Binding the same owner again keeps the observation. A different owner starts with none, so
// references published to one run cannot be used by the next.
void Native::bind_observation_owner(const std::string& owner) {
  if (owner_ == owner) return;
  clear_observation();
  owner_ = owner;
}

// Drops everything tied to published observations, including the reference table, so earlier
// targets, windows and cursors no longer validate. The session, the grant, the chosen display and
// the owner remain.
void Native::clear_observation() {
  published_cursor_.reset();
  current_id_.reset();
  current_.reset();
  evidence_.reset();
  visual_.reset();
  semantic_.reset();
  references_ = observation::References();
}

// The record counts as current only while the id inside it equals current_id_; callers treat a
// mismatch like having no observation.
std::optional<json::Object> Native::current_observation() const {
  if (!current_id_ || !current_) return std::nullopt;
  const auto id = reads::text_of(*current_, "observation_id");
  if (!id || *id != *current_id_) return std::nullopt;
  return current_;
}

Result<void> Native::check_session() const {
  if (!session_) return Error::coded("computer_session", "No macOS surface was shared");
  return session_->check();
}

// An observation can sit in either slot, or in both, so both are searched by id. The shared_ptr
// keeps the snapshot alive for the caller even if record_publication replaces the slot afterwards.
std::shared_ptr<const PublishedObservation> Native::publication(const std::string& id) const {
  for (const auto& slot : {visual_, semantic_}) {
    if (slot && reads::text_of(slot->observation, "observation_id") == id) return slot;
  }
  return nullptr;
}

Result<json::Object> Native::observe(const json::Value& request) {
  if (!request.is_object() || !tools_common::protocol::valid_desktop_observation(request)) {
    return observation::failure("invalid_observation_arguments",
                                "Choose a projection compatible with the requested evidence");
  }
  const auto& args = request.get_object();
  // Search is routed first and ignores the projection. After it come text reads, then requests
  // that need an image, and last the semantic path.
  if (reads::object_of(args, "semantic_search") != nullptr) return search(args);
  std::string projection;
  // An explicit projection wins. Otherwise naming a display implies an image and read_text implies
  // semantics; anything else is "auto".
  if (auto p = reads::text_of(args, "projection")) projection = *p;
  else if (args.contains("display_ref") && args.at("display_ref").is_string()) projection = "visual";
  else if (reads::object_of(args, "read_text") != nullptr) projection = "semantic";
  else projection = "auto";
  if (auto reference = reads::text_of(args, "display_ref")) {
    const Error invalid = observation::failure(
        "display_reference_invalid", "Select a display from the current observation and request a fresh image");
    const auto current = current_observation();
    bool listed = false;
    if (current) {
      if (const auto* displays = observation::collection(*current, "displays"); displays && displays->is_array()) {
        for (const auto& d : displays->get_array()) {
          listed = listed || (d.is_object() && reads::text_of(d.get_object(), "display_ref") == reference);
        }
      }
    }
    const auto id = current ? reads::text_of(*current, "observation_id") : std::nullopt;
    // A display reference must pass three tests: the current observation lists it, that
    // observation was actually published, and its number still falls inside the grant.
    if (!listed || !id || !publication(*id) || !resolve_display(*reference, grant_.size())) return invalid;
  }
  if (reads::object_of(args, "read_text") != nullptr) return text_read(args, projection);
  if (args.contains("region") || (projection != "auto" && projection != "semantic")) {
    return screenshot_path(args, projection);
  }
  auto page = semantic_path(args, projection);
  // Only "auto" without a semantic page falls back to a screenshot when semantics fail. A caller
  // who asked for semantics or for a particular page gets the error, since an image could not
  // answer that request.
  if (page || projection == "semantic" || (args.contains("semantic_page") && !args.at("semantic_page").is_null())) {
    return page;
  }
  return screenshot_path(args, projection);
}

Result<json::Value> Native::preview(const json::Value& request) {
  auto first = observe(request);
  if (first) return json::Value(std::move(*first));
  const auto rejected = de::ObservationRejected::from(first.error());
  const bool paged = request.is_object() && request.get_object().contains("semantic_page");
  // A stale page request is answered with the rejection plus a fresh semantic observation, which
  // spares the caller a round trip. If the fresh one fails too, the original error is reported
  // below.
  if (rejected && rejected->code == "semantic_cursor_stale" && paged) {
    auto fresh = observe(json::Object{{"projection", "semantic"}});
    if (fresh) {
      json::Value answer = rejected->response();
      auto& out = answer.get_object();
      // The id and generation are copied out first, because fresh is moved into the answer a few
      // lines later.
      const json::Value id = fresh->contains("observation_id") ? fresh->at("observation_id") : json::Value(nullptr);
      const json::Value generation =
          fresh->contains("session_generation") ? fresh->at("session_generation") : json::Value(nullptr);
      out["observation_id"] = id;
      out["session_generation"] = generation;
      out["observation"] = std::move(*fresh);
      out["retry_requires_observation"] = false;
      out["instruction"] =
          "The requested page is stale. Use the fresh semantic observation returned here and choose a currently "
          "published target.";
      return answer;
    }
  }
  // Errors that already have one of the two device forms pass unchanged; any other is wrapped as a
  // failed desktop observation that keeps its message.
  if (rejected || de::ObservationFailed::from(first.error())) return std::move(first).error();
  return de::ObservationFailed{"desktop", first.error().message}.error();
}

}  // namespace kovra::tools_computer
