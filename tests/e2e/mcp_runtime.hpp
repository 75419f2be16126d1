#pragma once
// The runtime driven over stdio for MCP scenarios, with an in-test vault that answers its
// `secret_request` lines (configure, read, clear, oauth.save and the GitHub account's) and records
// them.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/runtime_process.hpp"

namespace kovra::e2e {

// The app's vault: applies one `secret_request` line to `vault` and answers the params of its
// `mcp.secret.resolve`.
inline json::Object vault_answer(std::map<std::string, json::Value>& vault, const json::Object& secret) {
  const std::string record(secret.at("connection_id").as_string());
  const std::string op(secret.at("op").as_string());
  json::Object params;
  params["nonce"] = secret.at("nonce");
  params["ok"] = true;
  if (op == "configure") vault[record] = secret.at("value").at("secrets");
  if (op == "read") params["value"] = vault.count(record) ? vault[record] : json::Value(nullptr);
  if (op == "clear") vault.erase(record);
  // The GitHub account record: read, written whole, removed.
  if (op == "github.read") params["value"] = vault.count(record) ? vault[record] : json::Value(nullptr);
  if (op == "github.save") vault[record] = secret.at("value");
  if (op == "github.clear") vault.erase(record);
  // A Studio connection's secret: read, written whole, removed.
  if (op == "studio.read") params["value"] = vault.count(record) ? vault[record] : json::Value(nullptr);
  if (op == "studio.save") vault[record] = secret.at("value");
  if (op == "studio.clear") vault.erase(record);
  if (op == "oauth.save") {
    if (!vault[record].is_object()) vault[record] = json::Object{};
    vault[record].as_object()["oauth"] = secret.at("value");
  }
  return params;
}

class McpRuntime {
 public:
  // `env` entries are added to the program's environment, `init` members to `runtime.init`'s params;
  // `program` and `args` start another program than the build's runtime, as RuntimeProcess does.
  explicit McpRuntime(std::vector<std::string> env = {}, json::Object init = {}, std::vector<std::string> args = {},
                      std::string program = {})
      : program_(std::move(args), std::move(env), std::move(program)) {
    json::Object params = init_params(dir_.path() / "data");
    for (auto& member : init) params.insert_or_assign(member.key(), std::move(member.value()));
    program_.send(request("init", "runtime.init", std::move(params)));
    std::optional<json::Value> reply;
    while ((reply = program_.read_json(30s)) && reply->as_object().contains("startup")) {
    }
    EXPECT_TRUE(reply && reply->as_object().contains("result"));
  }
  ~McpRuntime() {
    program_.close_input();
    EXPECT_EQ(program_.wait_exit(30s), 0);
  }

  // The reply to one request; vault lines met on the way are answered (unless `vault_answers` is
  // false) and recorded, other lines kept in `others`.
  json::Value call(std::string_view method, json::Value params = json::Object{},
                   std::chrono::milliseconds timeout = 60s) {
    const std::string id = "q" + std::to_string(++counter_);
    program_.send(request(id, method, std::move(params)));
    auto reply = wait_for([&](const json::Object& line) {
      const auto* reply_id = line.if_contains("id");
      return reply_id != nullptr && *reply_id == json::Value(id);
    }, timeout);
    if (!reply) ADD_FAILURE() << "no reply to " << method;
    return reply ? json::Value(*reply) : json::Value(nullptr);
  }

  // The first line (other than a vault line) that `match` accepts, pumping the vault meanwhile.
  std::optional<json::Object> wait_for(const std::function<bool(const json::Object&)>& match,
                                       std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto line = program_.read_json(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!line || !line->is_object()) break;
      auto& object = line->as_object();
      if (const auto* secret = object.if_contains("secret_request")) {
        vault_lines.push_back(*secret);
        answer(secret->as_object());
        continue;
      }
      if (match(object)) return object;
      others.push_back(*line);
    }
    return std::nullopt;
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string stderr_text() { return program_.stderr_text(); }

  // Whether the vault answers, and what it keeps per record.
  bool vault_answers = true;
  std::map<std::string, json::Value> vault;
  std::vector<json::Value> vault_lines;
  std::vector<json::Value> others;

 private:
  void answer(const json::Object& secret) {
    if (!vault_answers) return;
    program_.send(request("v" + std::to_string(++counter_), "mcp.secret.resolve", vault_answer(vault, secret)));
  }

  TempDir dir_;
  RuntimeProcess program_;
  int counter_ = 0;
};

inline std::string error_text(const json::Value& reply) {
  if (!reply.is_object()) return "no reply";
  const auto* error = reply.as_object().if_contains("error");
  if (error == nullptr) return "no error";
  return std::string(error->at("code").as_string()) + ": " + std::string(error->at("message").as_string());
}

inline json::Object save_params(json::Object config, std::optional<json::Object> secrets = std::nullopt) {
  json::Object params;
  params["config"] = std::move(config);
  if (secrets) params["secrets"] = std::move(*secrets);
  return params;
}

}  // namespace kovra::e2e
