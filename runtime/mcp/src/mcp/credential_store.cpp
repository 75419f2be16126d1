// The vault-backed credential store of one connection.

#include "credential_store.hpp"

namespace kovra::runtime::mcp {
namespace {

namespace oauth = tools_mcp::oauth;

constexpr std::string_view kOauthCode = "mcp_oauth";

// Bound to the generation the connection had when the store was made. After a change of
// configuration or account the store refuses for good, and a new one has to be made.
class McpCredentialStore final : public oauth::CredentialStore {
 public:
  McpCredentialStore(std::shared_ptr<McpService> service, std::string id)
      : service_(std::move(service)), id_(std::move(id)), generation_(service_->state.generation(id_)) {}

  async::Task<Result<std::optional<oauth::CredentialRecord>>> load() override {
    if (moved()) co_return Error::coded(kOauthCode, "connection_changed");
    // Held across the vault read, so loads that arrive together share one read. A failed read
    // leaves `loaded_` false, and the next load asks the vault again.
    auto held = co_await cache_lock_.hold();
    if (loaded_) co_return copy(cache_);
    auto reading = vault_call(service_, "read", id_, nullptr);
    auto answer = co_await std::move(reading);
    if (!answer) co_return Error::coded(kOauthCode, "vault_read_failed");
    std::optional<oauth::CredentialRecord> found;
    const auto* object = answer->if_object();
    const auto* member = object != nullptr ? object->if_contains("oauth") : nullptr;
    // A missing or null member means no credentials, which is a successful load and is cached as
    // such; a malformed one is an error.
    if (member != nullptr && !member->is_null()) {
      auto record = oauth::read_record(*member);
      if (!record) co_return Error::coded(kOauthCode, "credential_invalid");
      found = std::move(*record);
    }
    // The connection may have changed while the vault was answering, so the record is not cached
    // or handed out before a second check.
    if (moved()) co_return Error::coded(kOauthCode, "connection_changed");
    cache_ = copy(found);
    loaded_ = true;
    co_return found;
  }

  async::Task<Result<void>> save(oauth::CredentialRecord record) override {
    if (moved()) co_return Error::coded(kOauthCode, "connection_changed");
    auto writing = vault_call(service_, "oauth.save", id_, oauth::record_value(record));
    if (auto written = co_await std::move(writing); !written) co_return Error::coded(kOauthCode, "vault_write_failed");
    // The write may have outlasted the generation; the caller then gets an error and the cache
    // keeps its old content.
    if (moved()) co_return Error::coded(kOauthCode, "connection_changed");
    auto held = co_await cache_lock_.hold();
    cache_ = std::move(record);
    loaded_ = true;
    co_return ok();
  }

  async::Task<Result<void>> clear() override {
    if (moved()) co_return Error::coded(kOauthCode, "connection_changed");
    auto writing = vault_call(service_, "oauth.save", id_, nullptr);
    if (auto written = co_await std::move(writing); !written) co_return Error::coded(kOauthCode, "vault_write_failed");
    auto held = co_await cache_lock_.hold();
    cache_.reset();
    // An empty cache that counts as loaded means "known to be none", so the next load does not ask
    // the vault.
    loaded_ = true;
    co_return ok();
  }

  // A lock apart from `cache_lock_`, since its holder may call `load` and `save`, which take that
  // one; with a single lock the holder would wait for itself.
  async::Task<async::AsyncMutex::Guard> lock() override { co_return co_await refresh_lock_.hold(); }

  // The rejected record stays until the next sign-in replaces it.
  async::Task<Result<void>> refresh_rejected(const oauth::CredentialRecord&) override { co_return ok(); }

 private:
  bool moved() { return service_->state.generation(id_) != generation_; }
  static std::optional<oauth::CredentialRecord> copy(const std::optional<oauth::CredentialRecord>& record) {
    return record;
  }

  std::shared_ptr<McpService> service_;
  std::string id_;
  std::uint64_t generation_;
  async::AsyncMutex refresh_lock_;
  async::AsyncMutex cache_lock_;
  bool loaded_ = false;
  std::optional<oauth::CredentialRecord> cache_;
};

}  // namespace

std::shared_ptr<oauth::CredentialStore> connection_credential_store(std::shared_ptr<McpService> service,
                                                                  std::string connection_id) {
  return std::make_shared<McpCredentialStore>(std::move(service), std::move(connection_id));
}

}  // namespace kovra::runtime::mcp
