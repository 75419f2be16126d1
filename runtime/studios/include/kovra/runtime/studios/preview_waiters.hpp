#pragma once
// The previews the agent is waiting for: a preview call enters a waiter under its nonce before it
// asks the desktop app for the rendering, and the app's answer (`studio.preview.resolve`) is
// handed to that waiter at most once. The map's mutex is held for one insert or removal only; the
// answer travels through the waiter, so the method never waits for the tool.

#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::runtime::studios {

struct StudioService;
struct PreviewWait;

// A fresh waiter entered under `nonce` (replacing none: nonces are fresh UUIDs).
std::shared_ptr<PreviewWait> enter_preview_wait(StudioService& service, const std::string& nonce);

// Removes the entry of `nonce`, whatever its state; an entry already taken is fine.
void leave_preview_wait(StudioService& service, std::string_view nonce);

// `studio.preview.resolve`: hands `params` (as received) to the waiter of its nonce, when one is
// still waiting, and replies {}; an unknown or already answered nonce changes nothing.
json::Value resolve_preview(StudioService& service, std::string_view nonce, json::Value params);

// A `studio.preview.resolve` the request check refused: the waiter of the nonce it names, when one
// is still waiting, is woken with no answer to read, so the preview fails now rather than at its
// time limit. Params without a text `nonce` wake nobody.
void refuse_preview(StudioService& service, const json::Value& params);

}  // namespace kovra::runtime::studios
