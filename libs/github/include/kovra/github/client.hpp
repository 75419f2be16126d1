#pragma once
// The HTTP side of GitHub: every request is a GET over HTTPS to the REST endpoint, redirects are
// followed by hand (at most 4, only to the six GitHub hosts), the token goes only to the REST
// host, and the whole exchange, body included, has one time limit. Answers that came are mapped
// to failure codes by one status table; exchanges that got none are "github_unreachable".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_model/http_client.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/github/endpoints.hpp"

namespace kovra::github::client {

namespace http = agent_model::http;

inline constexpr std::string_view kJsonAccept = "application/vnd.github+json";
inline constexpr std::string_view kAssetAccept = "application/octet-stream";
inline constexpr std::string_view kApiVersion = "2022-11-28";
inline constexpr std::chrono::milliseconds kTimeout{120000};

// A token shared by the tasks of one operation; its bytes are wiped when the last holder lets go.
using Token = std::shared_ptr<const crypto::SecretBuffer>;

// The settings every request of the process shares.
struct Client {
  std::string user_agent;
  std::chrono::milliseconds timeout = kTimeout;
  Endpoints endpoints = kEndpoints;
  // Test builds only: where the GitHub hosts are reached, and the CA that signs the test server.
  std::vector<std::string> connect_to;
  std::string ca_file;
};

// The client of a runtime of this version ("Kovra-Desktop/" + version). Test builds read
// KOVRA_TEST_CONNECT_TO (entries "host:443:127.0.0.1:PORT", comma separated) and
// KOVRA_TEST_CA_FILE here.
Result<Client> make_client(std::string_view version, std::chrono::milliseconds timeout = kTimeout);

// A GET of `url`, which must be https on the REST host; anything else is "github_unreachable".
Result<http::Request> request(const Client& client, std::string_view url, const Token& token, std::string_view accept);

// Whether a redirect to `next` is followed after `visited` URLs (the first request's included).
Result<void> allow_redirect(const Client& client, std::string_view next, std::size_t visited);

// The final answer of a GET and its redirects: status and headers known, body still to read.
async::Task<Result<http::Response>> send(std::shared_ptr<const Client> client, std::string url, Token token,
                                         std::string accept);

// The failure a status other than a success gives (the table of REST reads and downloads).
Error status_failure(const http::Response& response, bool with_token);

// A REST read: the answer's JSON, none for 404, or a failure code.
async::Task<Result<std::optional<json::Value>>> get_json(std::shared_ptr<const Client> client, std::string path,
                                                         Token token);

// Streams `url`'s body into `destination` (created or truncated, 0666 before the umask), refused
// with "github_too_large" once more than `limit` bytes are announced or arrive. File work runs
// on `blocking`. What was written stays on a failure: the caller removes the file.
async::Task<Result<void>> download(std::shared_ptr<const Client> client, std::string url, Token token,
                                   std::filesystem::path destination, std::uint64_t limit, std::string accept,
                                   async::Executor blocking);

}  // namespace kovra::github::client
