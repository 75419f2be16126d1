#pragma once
// The answers to the requests that need a capture session beyond frames: accessibility evidence
// (S, W, T, R), text reads (E), accessibility operations (A, P) and input (D, I). Each gives the
// reply header the run loop writes; none ends the loop.

#include "kovra/base/json.hpp"
#include "kovra/capture_helper/capture_session.hpp"
#include "kovra/capture_helper/flags.hpp"
#include "kovra/capture_wire/intake.hpp"
#include "kovra/platform/platform.hpp"

namespace kovra::capture_helper {

struct RequestContext {
  platform::Platform& platform;
  Flags& flags;
  CaptureSession& session;
};

json::Object evidence_reply(RequestContext& ctx, bool semantic);
json::Object page_reply(RequestContext& ctx, const capture_wire::pipe::Page& page);
json::Object refresh_reply(RequestContext& ctx, const capture_wire::pipe::Refresh& refresh);
json::Object text_reply(RequestContext& ctx, const capture_wire::pipe::Read& read);
json::Object operation_reply(RequestContext& ctx, const capture_wire::pipe::Operation& operation);
json::Object input_reply(RequestContext& ctx, const capture_wire::pipe::Input& input);

}  // namespace kovra::capture_helper
