// Provider model lists.

#include "kovra/base/form_urlencoded.hpp"
#include "kovra/agent_model/model_listing.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "kovra/agent_model/hosted_cache.hpp"
#include "kovra/agent_model/http_client.hpp"
#include "kovra/agent_model/reasoning.hpp"

namespace kovra::agent_model::provider {

namespace {

// The listing URL is host followed directly by path with no separator added, so a host ends in "/"
// and a path does not begin with one. The views point at string literals and own nothing.
struct Endpoint {
  std::string_view provider;
  std::string_view host;
  std::string_view path;
  std::string_view cursor_key;  // empty: no paging
};

// A path may already carry a fixed query, which page_url extends instead of replacing. The rows
// with a cursor_key must match the provider names that list_impl accepts a cursor for and that
// parse_models extracts one for; adding paging to another provider means changing all three
// places.
constexpr Endpoint kEndpoints[] = {
    {"xai", "https://api.x.ai/", "v1/models", ""},
    {"groq", "https://api.groq.com/", "openai/v1/models", ""},
    {"openai", "https://api.openai.com/", "v1/models", ""},
    {"gemini", "https://generativelanguage.googleapis.com/", "v1beta/models?pageSize=1000", "pageToken"},
    {"mistral", "https://api.mistral.ai/", "v1/models", ""},
    {"deepseek", "https://api.deepseek.com/", "models", ""},
    {"anthropic", "https://api.anthropic.com/", "v1/models?limit=100", "after_id"},
    {"openrouter", "https://openrouter.ai/", "api/v1/models", ""},
};

// Returns null both for an absent member and for a value that is not an object, so nested lookups
// need no type check of their own. The pointer borrows from `v`.
const json::Value* member(const json::Value& v, std::string_view name) {
  return v.is_object() ? v.get_object().if_contains(name) : nullptr;
}

// Tries both integer representations, since a JSON number may be held as signed or unsigned. A
// negative number, a floating-point number or a numeric string gives none; casting -1 instead
// would report a limit of 2^64-1.
std::optional<std::uint64_t> count(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// The match is exact and case-sensitive; elements that are not strings are passed over, and a
// missing or non-array value counts as not holding the text.
bool holds(const json::Value* array, std::string_view text) {
  if (array == nullptr || !array->is_array()) return false;
  const auto& a = array->get_array();
  return std::any_of(a.begin(), a.end(), [&](const json::Value& v) { return v.is_string() && v.get_string() == text; });
}

json::Array effort_names(const std::vector<reasoning::ReasoningEffort>& efforts) {
  json::Array out;
  for (auto e : efforts) out.emplace_back(agent_types::settings::name(e));
  return out;
}

// One element of the provider's list; none when it has no usable id member.
std::optional<json::Object> normalise(std::string_view provider, const json::Value& element) {
  const auto* id_member = member(element, provider == "gemini" ? "name" : "id");
  if (id_member == nullptr || !id_member->is_string()) return std::nullopt;
  std::string_view id = id_member->get_string();
  // Strips a leading "models/", so "models/abc" is listed as "abc". The length limit, the default
  // display name and the reasoning lookup below work on the stripped id.
  if (id.size() >= 7 && id.substr(0, 7) == "models/") id.remove_prefix(7);
  // This marker object differs from the empty result above: parse_models skips an element without
  // an id, but fails the whole page when it sees the marker. The limit counts bytes, so 128 is
  // accepted and 129 is not.
  if (id.size() > 128 || id.find("::") != std::string_view::npos) return json::Object{{"unsupported_id", true}};
  json::Object out;
  out.emplace("id", id);
  std::string_view name = id;
  if (const auto* n = member(element, "display_name"); n && n->is_string()) {
    name = n->get_string();
  } else if (const auto* dn = member(element, "displayName"); dn && dn->is_string()) {
    name = dn->get_string();
  }
  out.emplace("name", name);
  std::optional<std::uint64_t> window;
  // The first key with a usable count wins, and a malformed value falls through to the next key.
  // The test is for presence, so a reported 0 also ends the search. When no key matches, `window`
  // is none and the entry carries null.
  for (const char* key : {"inputTokenLimit", "max_input_tokens", "context_length"}) {
    if ((window = count(member(element, key)))) break;
  }
  out.emplace("context_window", window ? json::Value(*window) : json::Value(nullptr));
  const auto caps = reasoning::model_metadata(provider, id, element);
  out.emplace("supported_efforts", effort_names(caps.supported_efforts));
  out.emplace("default_effort", caps.default_effort ? json::Value(agent_types::settings::name(*caps.default_effort))
                                                    : json::Value(nullptr));
  out.emplace("reasoning_source", caps.source);
  // The same first-match search over three places, the last one nested under "top_provider". A
  // reported 0 stops the search and is then dropped. Unlike context_window, an unknown value
  // leaves the key out of the entry altogether.
  std::optional<std::uint64_t> max_out = count(member(element, "max_tokens"));
  if (!max_out) max_out = count(member(element, "outputTokenLimit"));
  if (!max_out) {
    if (const auto* top = member(element, "top_provider")) max_out = count(member(*top, "max_completion_tokens"));
  }
  if (max_out && *max_out != 0) out.emplace("max_output_tokens", *max_out);
  // An explicit boolean at capabilities.image_input.supported takes precedence over the modality
  // list. Without either source the key is left out, so a reader can tell "unknown" from false;
  // input_modalities of ["text"] gives false.
  const json::Value* image_input = nullptr;
  if (const auto* caps_member = member(element, "capabilities")) {
    if (const auto* input = member(*caps_member, "image_input")) image_input = member(*input, "supported");
  }
  if (image_input != nullptr && image_input->is_bool()) {
    out.emplace("supports_vision", image_input->get_bool());
  } else if (const auto* arch = member(element, "architecture")) {
    if (const auto* modalities = member(*arch, "input_modalities"); modalities && modalities->is_array()) {
      out.emplace("supports_vision", holds(modalities, "image"));
    }
  }
  // An absent list likewise means unknown and adds no key, while a list that lacks "tools" gives
  // false.
  if (const auto* params = member(element, "supported_parameters"); params && params->is_array()) {
    out.emplace("supports_tools", holds(params, "tools"));
  }
  return out;
}

}  // namespace

// Without a cursor the base comes back with its query untouched, after being checked as an
// absolute URL. With one, the encoded pair is appended: a base ending in "?pageSize=1000" with key
// "pageToken" and cursor "a b" ends in "?pageSize=1000&pageToken=a+b".
Result<std::string> page_url(std::string_view base, std::string_view query_key,
                             const std::optional<std::string>& cursor) {
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return Error::coded("invalid_url", parsed.error().message());
  boost::urls::url url(*parsed);
  if (cursor) {
    // application/x-www-form-urlencoded: a space is "+", every other reserved byte %XX.
    const std::string pair = form_urlencoded::encoded(query_key) + "=" + form_urlencoded::encoded(*cursor);
    // Copied into a string first, because the view returned by encoded_query points into the
    // buffer that set_encoded_query rewrites.
    std::string query(url.encoded_query());
    url.set_encoded_query(url.has_query() && !query.empty() ? query + "&" + pair : pair);
  }
  return std::string(url.buffer());
}

// Turns one provider page into the common form: normalise converts the elements, the entries are
// sorted, and the paging fields are reduced to has_more and next_cursor. An element without a
// usable id is dropped silently; a page that promises more without a way to fetch it is an error.
Result<json::Object> parse_models(std::string_view provider, const json::Value& body) {
  const auto* list = member(body, provider == "gemini" ? "models" : "data");
  if (list == nullptr || !list->is_array()) {
    return Error::coded("model_list_invalid", "Provider trả về danh sách không hợp lệ.");
  }
  std::vector<json::Object> entries;
  for (const auto& element : list->get_array()) {
    auto entry = normalise(provider, element);
    if (!entry) continue;
    if (entry->contains("unsupported_id")) {
      return Error::coded("model_id_unsupported", "Catalog có model ID chưa hỗ trợ; danh sách chưa đầy đủ.");
    }
    entries.push_back(std::move(*entry));
  }
  // Orders by the bytes of the id, so uppercase letters come before lowercase ones. The stable
  // sort keeps entries with equal ids in the provider's order; duplicates are not removed. The
  // order holds within this page only.
  std::stable_sort(entries.begin(), entries.end(), [](const json::Object& a, const json::Object& b) {
    return std::string_view(a.at("id").get_string()) < std::string_view(b.at("id").get_string());
  });
  // Either signal is enough: a true "has_more", or a non-empty "nextPageToken". An empty token
  // string does not announce another page.
  bool has_more = false;
  const auto* more = member(body, "has_more");
  const auto* token = member(body, "nextPageToken");
  if (more && more->is_bool() && more->get_bool()) {
    has_more = true;
  } else if (token && token->is_string() && !token->get_string().empty()) {
    has_more = true;
  }
  const Error no_cursor =
      Error::coded("model_cursor_missing", "Provider báo thêm model nhưng không cung cấp cursor hợp lệ.");
  // The 4096-byte bound is the one list_impl applies to an incoming cursor, so a cursor handed out
  // here passes that check when it comes back.
  auto valid_cursor = [](const json::Value* v) {
    return v && v->is_string() && !v->get_string().empty() && v->get_string().size() <= 4096;
  };
  std::optional<std::string> cursor;
  if (provider == "gemini") {
    if (token && token->is_string()) {
      if (has_more) {
        if (!valid_cursor(token)) return no_cursor;
        cursor = std::string(token->get_string());
      }
    } else if (has_more) {
      return no_cursor;
    }
  } else if (provider == "anthropic") {
    // The cursor is read from the body's own "last_id" and not from the last entry, which after
    // sorting need not be the last one the provider sent.
    if (has_more) {
      const auto* last = member(body, "last_id");
      if (!valid_cursor(last)) return no_cursor;
      cursor = std::string(last->get_string());
    }
  } else if (has_more) {
    // For the remaining providers there is no cursor to continue with, so a page that announces
    // more is refused and a partial list is not passed off as complete.
    return no_cursor;
  }
  json::Array models;
  for (auto& e : entries) models.emplace_back(std::move(e));
  json::Object page;
  page.emplace("models", std::move(models));
  page.emplace("source", "provider");
  page.emplace("has_more", has_more);
  page.emplace("next_cursor", cursor ? json::Value(*cursor) : json::Value(nullptr));
  return page;
}

namespace {

// Checks the arguments, builds the request, reads the body within its limit and hands the JSON to
// parse_models. The parameters are taken by value because the coroutine frame must own them across
// its suspensions; a reference could outlive the caller's object.
async::Task<Result<json::Object>> list_impl(std::string provider, crypto::SecretBuffer key,
                                            std::optional<std::string> cursor, async::CancellationToken token,
                                            std::optional<std::string> host) {
  if (cursor && (cursor->empty() || cursor->size() > 4096)) {
    co_return Error::coded("model_cursor_invalid", "Curseur model không hợp lệ.");
  }
  if (cursor && provider != "gemini" && provider != "anthropic") {
    co_return Error::coded("model_paging_unsupported", "Provider không hỗ trợ phân trang này.");
  }
  if (key.empty() || key.size() > 8192) {
    co_return Error::coded("model_key_missing", "Thêm API key để lấy danh sách model.");
  }
  const Endpoint* endpoint = nullptr;
  for (const auto& e : kEndpoints) {
    if (e.provider == provider) endpoint = &e;
  }
  if (endpoint == nullptr) co_return Error::coded("provider_invalid", "Provider không hợp lệ.");
  // A given host replaces the table's host but keeps its path, so it needs the same trailing "/".
  const std::string base = std::string(host ? *host : endpoint->host) + std::string(endpoint->path);
  http::Request request;
  request.method = "GET";
  if (!endpoint->cursor_key.empty()) {
    KOVRA_CO_TRY(request.url, page_url(base, endpoint->cursor_key, cursor));
  } else {
    request.url = base;
  }
  // Assembles the header value inside a SecretBuffer, so no ordinary string holds the key here.
  // The buffer is sized exactly: "Bearer " is 7 bytes, so a 40-byte key makes 47 bytes and is
  // copied in at offset 7. It writes into `request` and must therefore run before the request is
  // moved into open.
  auto secret = [&](std::string name, std::string_view prefix) {
    crypto::SecretBuffer value(prefix.size() + key.size());
    std::copy(prefix.begin(), prefix.end(), value.data());
    std::copy(key.data(), key.data() + key.size(), value.data() + prefix.size());
    request.secret_headers.push_back({std::move(name), std::move(value)});
  };
  if (provider == "gemini") {
    secret("x-goog-api-key", "");
  } else if (provider == "anthropic") {
    secret("x-api-key", "");
    request.headers.push_back({"anthropic-version", "2023-06-01"});
  } else {
    secret("Authorization", "Bearer ");
  }
  // The three limits are equal, so the total is the one that bounds a slow but steadily arriving
  // response.
  request.total_timeout = std::chrono::seconds(20);
  request.header_timeout = std::chrono::seconds(20);
  request.idle_timeout = std::chrono::seconds(20);
  request.max_body_bytes = kListBodyLimit;
  const Error unreachable =
      Error::coded("model_list_unreachable", "Không thể kết nối provider để lấy danh sách model.");
  auto opened = co_await http::open(std::move(request), token);
  if (!opened) co_return unreachable;
  http::Response response = std::move(opened).value();
  const int status = response.status();
  // Anything outside 2xx ends here, redirects included, and the response body is not read.
  if (status < 200 || status > 299) {
    co_return Error::coded("model_list_refused", "Provider chưa cho phép lấy model (HTTP " + std::to_string(status) +
                                                     "). Kiểm tra API key và quyền của tài khoản.");
  }
  const Error too_large = Error::coded("model_list_too_large", "Danh sách model vượt giới hạn.");
  // Refuses an oversized list before reading it. The header counts only when its whole text is a
  // number that fits 64 bits; otherwise it is ignored and the limit set in max_body_bytes still
  // applies while reading.
  if (const auto length = response.header("content-length")) {
    std::uint64_t announced = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    if (ec == std::errc() && end == length->data() + length->size() && announced > kListBodyLimit) {
      response.close();
      co_return too_large;
    }
  }
  std::string body;
  while (true) {
    // A failed result is an error, an empty optional is the end of the body, and anything else is
    // the next run of bytes. Only the failure kind "body_too_large" is told apart; other failures,
    // a cancellation among them, share one message.
    auto chunk = co_await response.next(token);
    if (!chunk) {
      const auto info = http::as_http_failure(chunk.error());
      if (info && info->kind == "body_too_large") co_return too_large;
      co_return Error::coded("model_list_unreadable", "Không đọc được danh sách model.");
    }
    if (!*chunk) break;
    body += **chunk;
  }
  auto parsed = json::parse(body);
  if (!parsed) co_return Error::coded("model_list_invalid_json", "Danh sách model không hợp lệ.");
  // Runs before parse_models, so the catalog is handed over even when the page is then refused,
  // for example for an unsupported id.
  hosted::remember_catalog(provider, key.view(), *parsed);
  co_return parse_models(provider, *parsed);
}

}  // namespace

// Not a coroutine itself: it moves the arguments into list_impl's by-value parameters and returns
// that task.
async::Task<Result<json::Object>> list_models(std::string provider, crypto::SecretBuffer key,
                                              std::optional<std::string> cursor, async::CancellationToken token,
                                              std::optional<std::string> host) {
  return list_impl(std::move(provider), std::move(key), std::move(cursor), std::move(token), std::move(host));
}

}  // namespace kovra::agent_model::provider
