#pragma once
// What a batch of browser steps asks of the person. Each step is judged on the site it acts on
// itself, following the navigations before it from the page the conversation last worked on, so a
// batch that leaves a granted site and then clicks asks, however it began. The question the person
// sees lists the steps, their labels and the sites they would act on.

#include <cstdint>

#include "kovra/agent_core/ports.hpp"
#include "kovra/base/json.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/tools_common/surface_step.hpp"

namespace kovra::runtime::run_host {

enum class BrowserVerdict : std::uint8_t { allow, ask, deny };

// The strictest answer of the grant over the batch's steps; `page` is the conversation's page
// record, or null when it has none.
BrowserVerdict browser_verdict(const protocol::Permissions& grant, const tools_common::surface::Batch& batch,
                               const json::Value* page);

// The browser's policy for a batch: allow, ask, or deny with "Task permission denied".
agent_core::ports::PolicyDecision browser_decision(BrowserVerdict verdict);

// The approval request of a browser batch, without `needs` and `rememberable`.
json::Object browser_request(const tools_common::surface::Batch& batch, const json::Value* page);

}  // namespace kovra::runtime::run_host
