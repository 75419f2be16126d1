// Run refusals and usable providers.

#include "kovra/runtime/run_host/run_refusals.hpp"

#include <algorithm>

#include "kovra/runtime/failures/failure_records.hpp"
#include "kovra/runtime/model_port/port_services.hpp"

namespace kovra::runtime::run_host {

// Supplies two coded user errors for refused runs, and works out the providers a run may use: the
// asked one first, then those with stored credentials.
Error kovra_credit_required() { return failures::user_error("kovra_credit_required"); }

Error resume_conversation_required() { return failures::user_error("resume_conversation_required"); }

std::vector<std::string> usable_providers(const services::Credentials& credentials, std::string_view provider) {
  std::vector<std::string> stored;
  for (const auto& member : credentials.status()) stored.emplace_back(member.key());
  std::sort(stored.begin(), stored.end());
  // Added after the sort, so the managed provider follows the stored ones.
  if (credentials.has_managed_session()) stored.emplace_back(model_port::kManagedProvider);
  // The asked provider is listed even without a stored credential. Asked "b" with "c", "a" and "b"
  // stored gives b, a, c.
  std::vector<std::string> out{std::string(provider)};
  for (auto& id : stored) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

}  // namespace kovra::runtime::run_host
