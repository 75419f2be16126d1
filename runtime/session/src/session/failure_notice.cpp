// The notice the person sees for a failed run: a fixed title and message per kind of failure, in
// Vietnamese or English, with the failure's own text as detail.

#include <array>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/recovery.hpp"
#include "kovra/agent_model/failure.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/run_host/run_records.hpp"
#include "kovra/runtime/session/runs.hpp"

namespace kovra::runtime::session {
namespace {

// Turns a failed run's Error into a code and a JSON notice. choose tests the failure against its
// known kinds in a fixed order and yields a row with the code to report; model_row refines that
// choice for model calls, with provider_row as its lookup by code. failure_code hands out the code
// alone, while failure_notice also fills the row in through build. Both start from choose, so they
// work from the same code for the same failure. The rows are constants, so pointers and references
// to them stay valid for the whole program.
struct NoticeRow {
  // Empty in the rows whose code depends on the failure; choose supplies it there, so read the
  // code from Choice and not from the row.
  std::string_view code;
  std::string_view source;
  // Decides whether the notice offers the model settings as its action.
  bool settings_action;
  std::string_view vi_title, vi_message, en_title, en_message;
};

// Has no code of its own: the notice keeps the code of the capability failure that led here.
constexpr NoticeRow kSearchRow{
    "", "model", false, "Cấu hình tìm kiếm chưa phù hợp",
    "Model hoặc kết nối hiện tại chưa hỗ trợ cấu hình tìm kiếm này. Bạn có thể chọn model khác hoặc đổi Tìm kiếm web "
    "trong Cài đặt.",
    "Search configuration unavailable",
    "This model or connection does not support the selected search configuration. Choose another model or adjust "
    "Web search in Settings."};
// The code is left empty because it comes from the summary issue that choose finds in the failure.
constexpr NoticeRow kSummaryRow{
    "", "context", false, "Cần thu gọn lịch sử để tiếp tục",
    "Chưa tạo được bản tóm tắt hoàn chỉnh. Hội thoại và kết quả đã ghi vẫn được giữ. Bạn có thể đổi model rồi gửi "
    "tiếp yêu cầu.",
    "History needs preparation",
    "A complete summary could not be created. Your conversation and recorded results are saved. You can select "
    "another model and continue."};
constexpr NoticeRow kExhaustedRow{
    "", "model", false, "Phản hồi chưa hoàn tất",
    "Kovra đã thử tiếp tục nhưng chưa nhận được phản hồi hoàn chỉnh. Nội dung và kết quả đã ghi vẫn được giữ.",
    "Response unfinished",
    "Kovra tried to continue but could not obtain a complete response. Your content and recorded results are saved."};
// Reached by two paths, the overflow test in choose and the ContextOverflow kind in model_row;
// both report context_overflow.
constexpr NoticeRow kOverflowRow{
    "context_overflow", "context", false, "Lịch sử cần thêm dung lượng",
    "Nhà cung cấp vẫn từ chối kích thước yêu cầu sau khi thu gọn. Bạn có thể chọn model có dung lượng lớn hơn; lịch "
    "sử vẫn được giữ.",
    "More context capacity needed",
    "The provider still rejected the request size after compaction. You can choose a model with more context "
    "capacity; your history is saved."};
constexpr NoticeRow kIncompleteRow{
    "provider_response_incomplete",
    "provider",
    true,
    "Nhà cung cấp chưa hoàn tất phản hồi",
    "Bạn có thể điều chỉnh yêu cầu để tiếp tục. Lịch sử và công việc đã ghi vẫn được giữ.",
    "Provider response unfinished",
    "You can adjust your request to continue. Your history and recorded work are saved."};
// The code is also compared in model_row, where a diagnostic that yields this same code selects
// the row.
constexpr NoticeRow kUncertainRow{
    "model_response_uncertain", "provider", true, "Kết quả chưa xác định",
    "Yêu cầu đã gửi chưa xác định đầy đủ kết quả. Kovra giữ lịch sử và không tự gửi lại để tránh thực hiện trùng.",
    "Response outcome unresolved",
    "The sent request has an unresolved outcome. History is saved and the request was not automatically replayed."};
// The fallback of model_row, for a rejection code that has no row in kProviderRows.
constexpr NoticeRow kRejectedRow{
    "provider_request_rejected", "provider", true, "Nhà cung cấp từ chối yêu cầu",
    "Nhà cung cấp từ chối yêu cầu hiện tại. Lịch sử và kết quả đã ghi vẫn được giữ; kiểm tra model hoặc kết nối trong "
    "Cài đặt.",
    "Provider rejected the request",
    "The provider rejected this request. Your history and results are saved; check the model or connection in "
    "Settings."};
// The last resort of choose, for a failure that none of its tests recognise. The failure's own
// code is replaced by run_interrupted, while its message still reaches the notice as detail.
constexpr NoticeRow kInterruptedRow{
    "run_interrupted", "runtime", false, "Lượt xử lý đã gián đoạn",
    "Kovra chưa thể tiếp tục an toàn ở bước này. Nội dung và kết quả đã ghi vẫn được giữ để đối chiếu khi bạn gửi tiếp "
    "yêu cầu.",
    "Run interrupted",
    "Kovra could not safely continue this step. Your content and recorded results are saved for reconciliation when "
    "you continue."};

// Rows looked up by the diagnostic's rejection code. Keep the array size equal to the number of
// rows: a larger size would leave trailing rows with an empty code, which an empty rejection code
// would then match.
constexpr std::array<NoticeRow, 11> kProviderRows = {{
    {"provider_rate_limited", "provider", true, "Đang bị giới hạn tần suất",
     "Nhà cung cấp đang giới hạn số yêu cầu. Chờ một lúc rồi gửi tiếp, hoặc chọn kết nối khác. Công việc đã ghi vẫn "
     "được giữ.",
     "Provider rate limit reached",
     "The provider is limiting requests. Wait before continuing, or choose another connection. Recorded work is "
     "saved."},
    {"provider_spending_limit", "provider", true, "Đã chạm giới hạn chi tiêu API",
     "Tài khoản hoặc dự án API đã chạm giới hạn chi tiêu. Điều chỉnh hạn mức ở nhà cung cấp hoặc chọn kết nối khác, "
     "rồi gửi tiếp yêu cầu.",
     "API spending limit reached",
     "Your API account or project reached its spending limit. Adjust the limit with your provider or choose another "
     "connection, then continue."},
    {"provider_model_unavailable", "provider", true, "Model chưa khả dụng",
     "Model hiện tại không có hoặc tài khoản chưa được dùng. Kiểm tra cấu hình hoặc chọn model khác trong Model & kết "
     "nối.",
     "Model unavailable",
     "This model is unavailable or not accessible to your account. Check its configuration or choose another model "
     "in Models & connections."},
    {"provider_access_denied", "provider", true, "Cần kiểm tra kết nối nhà cung cấp",
     "Nhà cung cấp chưa cho phép sử dụng model này. Kiểm tra tài khoản hoặc API key trong Cài đặt.",
     "Provider access needed",
     "The provider did not allow access to this model. Check your account or API key in Settings."},
    {"provider_service_unavailable", "provider", true, "Dịch vụ model bị gián đoạn",
     "Dịch vụ model đang lỗi. Kovra chỉ tự gửi lại khi chắc chắn yêu cầu chưa được xử lý, và lần này chưa thành công. "
     "Công việc đã ghi vẫn được giữ; gửi tiếp sau ít phút.",
     "Model service interrupted",
     "The model service is failing. Kovra sends a request again only when it is certain the request was not "
     "processed, and that did not succeed this time. Recorded work is saved; continue in a few minutes."},
    {"provider_authentication_failed", "provider", true, "Cần xác thực lại kết nối model",
     "Kiểm tra đăng nhập hoặc API key của kết nối model trong Model & kết nối trước khi gửi tiếp. Công việc đã ghi vẫn "
     "được giữ.",
     "Model authentication needed",
     "Check the sign-in or API key for your model connection in Models & connections before continuing. Recorded "
     "work is saved."},
    {"provider_credit_exhausted", "provider", true, "Nhà cung cấp đã hết credit",
     "Số dư API không đủ để xử lý yêu cầu. Nạp thêm credit ở nhà cung cấp hoặc chọn model từ kết nối khác, rồi gửi "
     "tiếp yêu cầu. Công việc đã ghi vẫn được giữ.",
     "Provider credits exhausted",
     "Your API balance is insufficient. Add credits with your provider or choose a model from another connection, "
     "then continue. Recorded work is saved."},
    {"provider_billing_required", "provider", true, "Cần kiểm tra thanh toán API",
     "Nhà cung cấp yêu cầu bổ sung số dư hoặc thiết lập thanh toán. Kiểm tra tài khoản API hoặc chọn kết nối khác "
     "trước khi gửi tiếp yêu cầu.",
     "API billing required",
     "Your provider requires funds or a billing setup. Check your API account or choose another connection before "
     "continuing."},
    {"managed_model_unavailable", "provider", true, "Model Kovra chưa sẵn sàng",
     "Dịch vụ chưa thể xử lý model này. Bạn có thể chọn model khác; công việc đã ghi vẫn được giữ.",
     "Kovra model unavailable",
     "The service cannot process this model yet. You can choose another model; recorded work is saved."},
    {"provider_temporarily_unavailable", "provider", true, "Nhà cung cấp đang bận",
     "Bạn có thể tiếp tục sau ít phút. Công việc đã ghi vẫn được giữ.", "Provider temporarily busy",
     "You can continue shortly. Recorded work is saved."},
    {"provider_quota_exhausted", "provider", true, "Đã hết hạn mức hoặc credit API",
     "Kiểm tra hạn mức và số dư API ở nhà cung cấp, hoặc chọn kết nối khác trước khi gửi tiếp. Công việc đã ghi vẫn "
     "được giữ.",
     "API quota or credits exhausted", "Check your provider quota or balance to continue. Recorded work is saved."},
}};

// Matches the whole code exactly and gives null when there is no such row, which lets model_row
// fall back. The codes in the table are distinct, so the order of its rows does not matter.
const NoticeRow* provider_row(std::string_view code) {
  for (const auto& row : kProviderRows) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// The row of a failed model call, by its kind and the diagnostic's rejection code.
const NoticeRow& model_row(const agent_core::failure::ModelFailure& failure) {
  using Kind = agent_types::ModelFailureKind;
  // These two kinds settle the row by themselves, whatever the diagnostic says.
  if (failure.kind == Kind::ContextOverflow) return kOverflowRow;
  if (failure.kind == Kind::OutputIncomplete) return kIncompleteRow;
  const auto rejection = agent_core::recovery::provider_rejection_code(failure.diagnostic);
  // A connection failure counts as uncertain unless the diagnostic names a provider issue. A
  // diagnostic that is not an object, a missing provider_issue and a null one all end in
  // kUncertainRow. With an issue present and the rejection code provider_rate_limited, the check
  // passes and the table below gives the rate limit row.
  if (failure.kind == Kind::Connection) {
    const auto* diagnostic = failure.diagnostic.if_object();
    const auto* issue = diagnostic != nullptr ? diagnostic->if_contains("provider_issue") : nullptr;
    if (issue == nullptr || issue->is_null() || rejection == kUncertainRow.code) return kUncertainRow;
  }
  if (const auto* row = provider_row(rejection)) return *row;
  return kRejectedRow;
}

// The code is passed separately from the row because some rows leave theirs empty.
json::Object build(const NoticeRow& row, std::string_view code, std::string_view locale, std::string_view detail) {
  // Only the exact text "en" selects English; "en-US", an empty locale or any other value gets the
  // Vietnamese texts.
  const bool english = locale == "en";
  json::Object notice;
  if (row.settings_action) {
    notice["action"] = "model_settings";
  } else {
    // The key is written even without an action, so a reader of the notice finds it in both cases.
    notice["action"] = nullptr;
  }
  notice["code"] = code;
  notice["source"] = row.source;
  notice["title"] = english ? row.en_title : row.vi_title;
  notice["message"] = english ? row.en_message : row.vi_message;
  notice["detail"] = detail;
  return notice;
}

// Gives an empty text when the error has no params, lacks the name or holds something other than a
// string there. The view points into the error's params, so copy it if it must outlast the error.
std::string_view param_text(const Error& error, std::string_view name) {
  if (error.params == nullptr) return {};
  const auto* value = error.params->if_contains(name);
  if (value == nullptr || !value->is_string()) return {};
  return value->as_string();
}

// The row a failure's notice is made from and the code it carries; an observation failure has no
// row, for it brings its own texts.
struct Choice {
  // Null tells failure_notice to build the notice from the failure's own params instead of a row.
  const NoticeRow* row;
  std::string code;
};

// The first test that matches wins, so moving a test changes the notice of a failure that meets
// more than one. The final return catches everything else, so each failure gets a code.
Choice choose(const Error& failure) {
  namespace failures = agent_core::failure;
  if (rpc::is_observation_failure(failure)) return {nullptr, failure.code};
  if (failures::is(failure, agent_model::failure::kCapabilityFailure)) return {&kSearchRow, failure.code};
  if (auto issue = agent_core::recovery::summary_issue(failure)) {
    // The code names the summary issue and not the failure that carried it.
    return {&kSummaryRow, std::string(agent_core::recovery::code(*issue))};
  }
  if (agent_core::recovery::is_exhausted(failure)) return {&kExhaustedRow, failure.code};
  if (agent_model::failure::is_context_overflow(failure)) return {&kOverflowRow, std::string(kOverflowRow.code)};
  // Comes after the more specific tests, since the view covers model failures of several kinds.
  if (auto model = agent_model::failure::model_failure_view(failure)) {
    const auto& row = model_row(*model);
    // Reports the row's code, not the raw rejection code: one without a row comes out as
    // provider_request_rejected.
    return {&row, std::string(row.code)};
  }
  return {&kInterruptedRow, std::string(kInterruptedRow.code)};
}

}  // namespace

std::string failure_code(const Error& failure) { return choose(failure).code; }

// The locale matters only for a notice made from a row; an observation failure's texts are passed
// on as they are, in whatever language they came.
json::Object failure_notice(const Error& failure, std::string_view locale) {
  const Choice choice = choose(failure);
  if (choice.row != nullptr) return build(*choice.row, choice.code, locale, failure.message);
  // The message is the failure's own, while source, title and detail come from its params and are
  // empty where those lack them. The copies into strings keep the record independent of the views
  // that param_text returns.
  const run_host::RunFailure ready{choice.code, std::string(param_text(failure, "source")),
                                   std::string(param_text(failure, "title")), failure.message,
                                   std::string(param_text(failure, "detail"))};
  return ready.to_json();
}

}  // namespace kovra::runtime::session
