// The "code: sentence" texts of failed outside requests, in English and Vietnamese, and the
// failures whose sentence carries a detail.

#include "kovra/studio_connections/error_text.hpp"

#include <array>

namespace kovra::studio_connections {
namespace {

// Builds the text a core sees for a failed request by picking a sentence by error code and filling
// its "{}" places. The detail travels inside the error's message: detailed_failure writes "<code>:
// <detail>", failure_detail cuts that prefix off again, and error_text puts the rest into the
// sentence. The two ends must therefore agree on the ": " separator.
struct Sentence {
  std::string_view code;
  std::string_view english;
  std::string_view vietnamese;
};

// "{}" is filled first with the connection's name, then with the error's detail.
constexpr std::array<Sentence, 10> kSentences = {{
    {"studio_oauth_refused", "Could not renew access to {}: {}", "Không làm mới được quyền truy cập {}: {}"},
    {"studio_oauth_unreachable", "Could not renew access to {}: {}", "Không làm mới được quyền truy cập {}: {}"},
    {"studio_connection_unknown", "The Studio does not declare this connection.", "Studio không khai kết nối này."},
    {"studio_connection_https_only", "Connections send over HTTPS only.", "Kết nối chỉ gửi qua HTTPS."},
    {"studio_connection_unreachable", "Could not reach {}: {}", "Không gọi được {}: {}"},
    {"studio_connection_reauthorize", "Sign in to {} again. Reconnect it in the Studio's settings.",
     "Cần đăng nhập lại {}. Mở Cài đặt của Studio để kết nối lại."},
    {"studio_connection_host_refused", "The {} connection only sends to the hosts the Studio declares.",
     "Kết nối {} chỉ gửi tới các địa chỉ Studio đã khai."},
    {"studio_connection_not_configured", "No key is set for the {} connection. Enter it in the Studio's settings.",
     "Chưa nhập khoá cho kết nối {}. Mở Cài đặt của Studio để nhập."},
    {"studio_connection_read_only_action",
     "A read action cannot change anything at {}. Declare the action with effect: 'write' to send such a request.",
     "Hành động chỉ đọc không được thay đổi gì ở {}. Khai hành động này là effect: 'write' để gửi yêu cầu ghi."},
    {"studio_connection_response_too_large", "The response is larger than 8 MB.", "Phản hồi lớn quá 8 MB."},
}};

// Chosen when the table has no entry for the code. It has one place, so a detail is dropped here,
// though the real code still leads the text.
constexpr Sentence kDefault = {"", "The request to {} was refused.", "Yêu cầu tới {} bị từ chối."};

// Works in one pass over the pattern and never rescans inserted text, so a name that itself
// contains "{}" appears as written.
std::string fill(std::string_view pattern, std::string_view name, std::string_view detail) {
  std::string out;
  int filled = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // At the last character substr gives a single character, which cannot match, so the pair test
    // needs no bounds check.
    if (pattern.substr(i, 2) == "{}") {
      out += filled++ == 0 ? name : detail;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

Error detailed_failure(Error::Code code, std::string_view detail) {
  std::string message(code.text());
  message += ": ";
  message += detail;
  return Error::coded(code, message);
}

// For code "studio_connection_unreachable" (29 characters) and message
// "studio_connection_unreachable: timed out", the detail starts at 31 and is "timed out". The view
// points into `error.message`, so the error must outlive it.
std::string_view failure_detail(const Error& error) {
  const std::string_view message = error.message;
  // The length test comes first so both substr calls below start within the message; a message
  // that is only the code ends here.
  if (message.size() < error.code.size() + 2 || !message.starts_with(error.code)) return {};
  if (message.substr(error.code.size(), 2) != ": ") return {};
  return message.substr(error.code.size() + 2);
}

std::string error_text(const Error& error, bool english, std::string_view name) {
  const Sentence* chosen = &kDefault;
  for (const auto& sentence : kSentences) {
    if (sentence.code == error.code) chosen = &sentence;
  }
  return error.code + ": " + fill(english ? chosen->english : chosen->vietnamese, name, failure_detail(error));
}

}  // namespace kovra::studio_connections
