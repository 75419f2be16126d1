/*
 * Lets a test run the model port against a temporary database and a loopback provider. A test
 * seeds its runs, points FakeCredentials at the provider's address and scripts the replies it
 * expects; the port then obtains keys, sessions and clients from those credentials. LineCapture
 * has to be alive while events are written, since it redirects the process's output for its
 * lifetime.
 */
#pragma once
// Helpers of the model port tests: a state database with one conversation and run, credentials
// whose clients all reach the loopback provider, captured event lines and short scripted replies.

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kovra/runtime/model_port/port_services.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "runtime/state_test_support.hpp"
#include "support/fake_provider.hpp"

namespace kovra::runtime::model_port::testing {

using store::testing::open_state;
using store::testing::rows_of;
using store::testing::TempDir;

// The mutex lets a test change keys while the port reads them on runtime threads.
class FakeCredentials final : public PortCredentials {
 public:
  explicit FakeCredentials(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  void save(const std::string& provider, const std::string& key) {
    std::lock_guard guard(lock_);
    keys_[provider] = key;
    // The revision moves on each save and remove, even if the key stays the same or was not there.
    // set_session leaves it alone.
    ++revision_;
  }
  void remove(const std::string& provider) {
    std::lock_guard guard(lock_);
    keys_.erase(provider);
    ++revision_;
  }
  // Until this is called there is no session. An empty map still gives one, with no models in it.
  void set_session(std::map<std::string, std::string> models, std::string endpoint) {
    std::lock_guard guard(lock_);
    session_models_ = std::move(models);
    session_endpoint_ = std::move(endpoint);
  }
  int clients_made() const {
    std::lock_guard guard(lock_);
    return clients_made_;
  }

  std::optional<crypto::SecretBuffer> api_key(std::string_view provider) const override {
    std::lock_guard guard(lock_);
    const auto it = keys_.find(std::string(provider));
    if (it == keys_.end()) return std::nullopt;
    return crypto::SecretBuffer(std::string_view(it->second));
  }
  std::uint64_t revision() const override {
    std::lock_guard guard(lock_);
    return revision_;
  }
  std::optional<services::ManagedSession> managed_session() const override {
    std::lock_guard guard(lock_);
    if (!session_models_) return std::nullopt;
    services::ManagedSession s;
    s.endpoint = session_endpoint_;
    s.token = crypto::SecretBuffer(std::string_view("managed-token"));
    // Fixed, so a test provokes a mismatch by recording another number with its run.
    s.business_id = 7;
    s.models = *session_models_;
    return s;
  }
  // Ignores the provider name: each client goes to endpoint_. It is counted before it is built, so
  // a failed attempt counts too.
  Result<agent_model::provider::Client> make_client(std::string_view, crypto::SecretBuffer key) const override {
    {
      std::lock_guard guard(lock_);
      ++clients_made_;
    }
    return agent_model::provider::client_for(std::move(key), endpoint_);
  }

 private:
  std::string endpoint_;
  mutable std::mutex lock_;
  std::map<std::string, std::string> keys_;
  std::uint64_t revision_ = 0;
  std::optional<std::map<std::string, std::string>> session_models_;
  std::string session_endpoint_;
  mutable int clients_made_ = 0;
};

// Event lines go to a file of the test instead of standard output.
class LineCapture {
 public:
  explicit LineCapture(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    rpc::redirect_output_for_tests(fd_, [] {});
  }
  ~LineCapture() {
    // The redirection ends before the descriptor is closed, or the writer would be left with a
    // closed one.
    rpc::redirect_output_for_tests(-1);
    ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

  // Reads the file anew on each call. "a\nb\n" gives two lines, with no empty one at the end; an
  // unfinished last line is kept.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = kovra::testing::read_file(path_);
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The conversation is shared, so seeding it again is ignored, while the run is a plain insert and
// a repeated id is reported as a failure. The request id is derived from the run id to keep runs
// apart. The id is pasted into the SQL and must not contain a single quote.
inline void seed_run(store::Store& store, std::string_view run_id = "r-1") {
  auto locked = lock_for_test(store);
  auto& db = locked.connection();
  auto done = db.exec("INSERT OR IGNORE INTO conversations VALUES('c','t','x','x',NULL);"
                      "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,"
                      "created_at) VALUES('" +
                      std::string(run_id) + "','c','q-" + std::string(run_id) + "','f','running','p','m','x');");
  // Records the failure without ending the test.
  if (!done) ADD_FAILURE() << done.error().message;
}

// A Responses stream answering `text`.
inline kovra::testing::FakeReply answer(const std::string& text, const std::string& id = "resp_1") {
  // The same text appears in the delta and in the completed message. It is inserted as is, so it
  // must not need JSON escaping.
  return kovra::testing::FakeReply::events({
      R"({"type":"response.created","response":{"id":")" + id + R"(","status":"in_progress","output":[]}})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":")" + text +
          R"("})",
      R"({"type":"response.completed","response":{"id":")" + id +
          R"(","status":"completed","output":[{"type":"message","id":"msg_1","role":"assistant",)"
          R"("content":[{"type":"output_text","text":")" +
          text + R"(","annotations":[]}]}],"usage":{"input_tokens":10,"output_tokens":2}}})",
  });
}

}  // namespace kovra::runtime::model_port::testing
