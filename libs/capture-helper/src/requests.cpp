// Evidence, text, operation and input replies. Each evidence and text read is bracketed by the
// screen-sharing evidence check, so nothing is answered from a display the person stopped sharing.

#include "kovra/capture_helper/requests.hpp"

#include "kovra/capture_helper/failure.hpp"
#include "kovra/capture_helper/input.hpp"
#include "kovra/capture_helper/observe.hpp"
#include "kovra/capture_helper/operations.hpp"

namespace kovra::capture_helper {
namespace {

// Builds the JSON replies for requests that read from or act on the session in the RequestContext.
// Evidence, page and refresh replies differ only in the ObserveRequest they pass to
// bracketed_evidence, while text_reply makes the same two checks around its own read. Operation
// and input replies wrap the result of the call they forward to. Failures are turned into replies
// with a code and a message, so the caller gets an object in either case.
json::Object evidence_failure(const Error& failure) {
  return json::Object{{"bytes", 0},
                      {"code", is_plain(failure) ? std::string("macos_accessibility_unavailable") : failure.code},
                      {"error", failure.message}};
}

// Uses one fixed code for whatever went wrong, unlike evidence_failure, which keeps the code of an
// error that is not plain.
json::Object text_failure(const Error& failure) {
  return json::Object{{"bytes", 0}, {"code", "text_read_unavailable"}, {"error", failure.message}};
}

json::Object bracketed_evidence(RequestContext& ctx, const ObserveRequest& request) {
  if (auto ok = current_evidence(ctx.session, ctx.platform.clock, ctx.flags); !ok) return evidence_failure(ok.error());
  auto evidence = observe_accessibility(ctx.platform, ctx.flags, ctx.session, request);
  if (!evidence) return evidence_failure(evidence.error());
  // If sharing evidence lapsed during the read, what was read is dropped and only the failure is
  // returned.
  if (auto ok = current_evidence(ctx.session, ctx.platform.clock, ctx.flags); !ok) return evidence_failure(ok.error());
  return json::Object{{"bytes", 0}, {"evidence", std::move(evidence).value()}};
}

}  // namespace

json::Object evidence_reply(RequestContext& ctx, bool semantic) {
  return bracketed_evidence(ctx, ObserveRequest{semantic, std::nullopt, {}});
}

// Continues a semantic listing from the given cursor; semantic is fixed to true here, while
// evidence_reply leaves it to the caller.
json::Object page_reply(RequestContext& ctx, const capture_wire::pipe::Page& page) {
  return bracketed_evidence(ctx, ObserveRequest{true, page.cursor, {}});
}

// Starts without a cursor and limits the request to the references given.
json::Object refresh_reply(RequestContext& ctx, const capture_wire::pipe::Refresh& refresh) {
  return bracketed_evidence(ctx, ObserveRequest{true, std::nullopt, refresh.references});
}

json::Object text_reply(RequestContext& ctx, const capture_wire::pipe::Read& read) {
  if (auto ok = current_evidence(ctx.session, ctx.platform.clock, ctx.flags); !ok) return text_failure(ok.error());
  auto page = read_text(ctx.platform, ctx.flags, ctx.session, read.request);
  if (!page) return text_failure(page.error());
  // As with evidence, text already read is discarded if this second check fails.
  if (auto ok = current_evidence(ctx.session, ctx.platform.clock, ctx.flags); !ok) return text_failure(ok.error());
  return json::Object{{"bytes", 0}, {"text", std::move(page).value()}};
}

// A refused operation still gives a normal reply: the refusal sits inside "result", not in a code
// at the top level.
json::Object operation_reply(RequestContext& ctx, const capture_wire::pipe::Operation& operation) {
  return json::Object{
      {"bytes", 0},
      {"result", perform_operation(ctx.platform, ctx.flags, ctx.session, operation.request, operation.dispatch)}};
}

json::Object input_reply(RequestContext& ctx, const capture_wire::pipe::Input& input) {
  return json::Object{
      {"bytes", 0}, {"result", handle_input(ctx.platform, ctx.flags, ctx.session, input.request, input.dispatch)}};
}

}  // namespace kovra::capture_helper
