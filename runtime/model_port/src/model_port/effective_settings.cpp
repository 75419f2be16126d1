// Effective settings of a model call.

#include "kovra/runtime/model_port/effective_settings.hpp"

#include "kovra/agent_model/hosted_capability.hpp"
#include "kovra/runtime/failures/failure_records.hpp"
#include "kovra/runtime/model_port/port_services.hpp"

namespace kovra::runtime::model_port {

// The one source of options for a search nobody asked for: effective_settings and prepare_snapshot
// both take them from here, so the two cannot drift apart.
agent_types::hosted::WebSearchOptions default_web_search() { return {}; }

// A missing session and a model the session does not list give the same error, so callers need not
// tell the two apart.
Result<std::string> managed_upstream(const std::optional<services::ManagedSession>& session, std::string_view model) {
  if (!session) return failures::user_error(failures::kModelUnavailable);
  const auto it = session->models.find(std::string(model));
  if (it == session->models.end()) return failures::user_error(failures::kModelUnavailable);
  return it->second;
}

Result<agent_types::settings::Settings> effective_settings(agent_types::settings::Settings s,
                                                           const EffectiveInputs& in, bool& auto_web_search) {
  // Decided once, up front: the last step overwrites s.provider with the upstream's name, after
  // which this test would no longer hold.
  const bool managed = s.provider == kManagedProvider;
  if (!managed) s.provider_account.reset();
  const bool web_search_on = !in.title_mode && in.web_search_allowed;
  if (!web_search_on) {
    s.web_search.reset();
  } else if (auto_web_search && !s.web_search) {
    s.web_search = default_web_search();
  }
  if (!managed && s.web_search) {
    const auto capability = agent_model::hosted::capability(s.provider, s.model);
    // Clearing the flag along with the options stops the next call from adding the same search
    // again.
    if (!capability.verified) {
      s.web_search.reset();
      auto_web_search = false;
    } else {
      if (!capability.supports_domain_filters) {
        s.web_search->allowed_domains.clear();
        s.web_search->blocked_domains.clear();
      }
      if (!capability.supports_max_uses) s.web_search->max_uses.reset();
    }
  }
  if (managed) {
    static const std::optional<services::ManagedSession> kNone;
    // A null in.managed counts as no session and ends in kModelUnavailable.
    KOVRA_TRY(s.provider, managed_upstream(in.managed ? *in.managed : kNone, s.model));
  }
  return s;
}

}  // namespace kovra::runtime::model_port
