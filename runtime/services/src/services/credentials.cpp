// The in-memory provider credentials.

#include "kovra/runtime/services/credentials.hpp"

#include "kovra/agent_model/provider.hpp"

namespace kovra::runtime::services {

bool provider_supported(std::string_view provider) { return agent_model::provider::supported(provider); }

// Inserts the key or replaces the one already kept. The revision goes up only after the key is in
// place, so a reader that sees the new number and then asks for the key cannot get the replaced
// one.
void Credentials::save_api_key(std::string provider, crypto::SecretBuffer key) {
  {
    std::lock_guard guard(keys_lock_);
    keys_.insert_or_assign(std::move(provider), std::move(key));
  }
  revision_.fetch_add(1);
}

void Credentials::delete_api_key(std::string_view provider) {
  {
    std::lock_guard guard(keys_lock_);
    if (auto it = keys_.find(provider); it != keys_.end()) keys_.erase(it);
  }
  // Counts up even when the provider had no key, so a new revision does not prove that a key
  // changed.
  revision_.fetch_add(1);
}

std::optional<crypto::SecretBuffer> Credentials::api_key(std::string_view provider) const {
  std::lock_guard guard(keys_lock_);
  auto it = keys_.find(provider);
  if (it == keys_.end()) return std::nullopt;
  // Cloned while the lock is held, so the caller's copy outlasts a later replacement or deletion.
  return it->second.clone();
}

json::Object Credentials::status() const {
  std::lock_guard guard(keys_lock_);
  json::Object out;
  // Tells only whether a key has content: an empty key is listed as false, a provider without an
  // entry is absent.
  for (const auto& [provider, key] : keys_) out[provider] = !key.empty();
  return out;
}

// The two locks are taken one after the other, never nested, so no order between them has to be
// kept.
void Credentials::set_managed_session(ManagedSession session) {
  {
    std::lock_guard guard(managed_lock_);
    managed_ = std::move(session);
  }
  {
    std::lock_guard guard(keys_lock_);
    keys_.insert_or_assign(std::string("kovra"), crypto::SecretBuffer(kManagedSessionKey));
  }
  // Last and under no lock: a waiter it wakes finds the session and its key both in place.
  signed_in_.cancel();
}

bool Credentials::has_managed_session() const {
  std::lock_guard guard(managed_lock_);
  return managed_.has_value();
}

std::optional<ManagedSession> Credentials::managed_session() const {
  std::lock_guard guard(managed_lock_);
  if (!managed_) return std::nullopt;
  return ManagedSession{managed_->endpoint, managed_->token.clone(), managed_->business_id, managed_->models};
}

}  // namespace kovra::runtime::services
