// The browser's redirect to the loopback listener: its request head, what it means and the pages
// it is answered with.

#include <map>

#include <boost/url/parse.hpp>

#include "kovra/base/unicode.hpp"
#include "kovra/studio_connections/studio_oauth.hpp"
#include "oauth_text.hpp"

namespace kovra::studio_oauth {
namespace {

// Reads the browser's redirect after a sign-in and writes the reply. RequestHead::add gathers
// bytes until the blank line that ends the head, get_target takes the target from the request
// line, and read_callback turns that target into a code, an error or an empty outcome.
// callback_page builds the complete response for the page the caller picks.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The views point into line, so its text must outlive the result. Runs of spaces give no empty
// words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string replacing_invalid_utf8(std::string_view bytes) {
  if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) unicode::append(out, unicode::next(bytes, i));
  return out;
}

}  // namespace

CallbackOutcome read_callback(std::string_view target, std::string_view expected_state) {
  // The target holds just a path and query, so a scheme and host are put in front for the absolute
  // URI parser.
  const std::string address = "http://127.0.0.1" + std::string(target);
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed || parsed->encoded_path() != kRedirectPath) return {};
  std::map<std::string, std::string> params;
  // For a repeated name the last value counts: "state=a&state=b" reads as "b".
  for (auto& [name, value] : form_pairs(parsed->encoded_query())) params.insert_or_assign(name, value);
  const auto state = params.find("state");
  // Compared before error or code is looked at, so a request without the expected state can report
  // neither.
  if (state == params.end() || state->second != expected_state) return {};
  // An error wins when the answer carries a code as well.
  if (const auto error = params.find("error"); error != params.end()) {
    return {CallbackOutcome::Kind::error, first_chars(error->second, kErrorTextChars)};
  }
  if (const auto code = params.find("code"); code != params.end()) {
    return {CallbackOutcome::Kind::code, code->second};
  }
  return {};
}

RequestHead::State RequestHead::add(std::string_view bytes) {
  // Complete and too_large are final: later bytes are dropped and the same state comes back.
  if (state_ != State::reading) return state_;
  buffer_.append(bytes);
  // Searches the whole buffer because the blank line may arrive split between two calls. It is
  // tested before the limit, so a finished head is accepted even when it reaches kHeadLimit.
  if (buffer_.size() >= 4 && buffer_.find("\r\n\r\n") != std::string::npos) {
    state_ = State::complete;
  } else if (buffer_.size() >= kHeadLimit) {
    state_ = State::too_large;
  }
  return state_;
}

std::optional<std::string> RequestHead::get_target() const {
  const std::string text = replacing_invalid_utf8(buffer_);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto parts = words(line);
  if (parts.empty() || parts[0] != "GET") return std::nullopt;
  // "GET /x HTTP/1.1" gives "/x"; a bare "GET" gives an empty string, while another method gives
  // nullopt.
  return parts.size() > 1 ? std::string(parts[1]) : std::string();
}

std::string callback_page(CallbackPage page) {
  std::string_view status = "404 Not Found";
  std::string_view body;
  switch (page) {
    case CallbackPage::connected:
      status = "200 OK";
      body = "Đã kết nối. Quay lại Kovra.\nConnected. Return to Kovra.";
      break;
    case CallbackPage::service_refused:
      status = "400 Bad Request";
      body =
          "Chưa kết nối: dịch vụ không cấp quyền. Quay lại Kovra để thử lại.\n"
          "Not connected: the service did not grant access. Return to Kovra to try again.";
      break;
    case CallbackPage::failed:
      status = "400 Bad Request";
      body = "Chưa kết nối được. Quay lại Kovra để xem lý do.\nNot connected. Return to Kovra to see why.";
      break;
    case CallbackPage::not_found:
      break;
  }
  std::string out = "HTTP/1.1 ";
  out += status;
  // No Content-Length is sent, so the end of the connection marks the end of the body.
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace kovra::studio_oauth
