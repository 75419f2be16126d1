#pragma once
// The validation of a Studio folder or package, stage by stage: the folder packed exactly as
// publishing packs it, the package unpacked exactly as an install unpacks it, then its integrity
// record, skills, stores and migrations, core, the skills' mentions of actions and the interface.
// It never fails as a whole: whatever goes wrong is a finding of the report. The draft check and
// `--validate-studio` both run it, each in a temporary folder of its own that it removes afterwards.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/runtime/drafts/validation_report.hpp"
#include "kovra/runtime/studios/store_sql_road.hpp"
#include "kovra/tools_mcp/client_events.hpp"

namespace kovra::runtime::drafts {

inline constexpr std::string_view kNoCoreReason = "Studio không có lõi.";
inline constexpr std::string_view kNoStoresReason =
    "Kho dữ liệu chưa chuẩn bị được nên chưa chạy lõi.";
inline constexpr std::string_view kNativeNotAllowedReason =
    "Lõi native chỉ chạy thử khi bật chế độ nhà phát triển hoặc đã tin cậy gói.";
inline constexpr std::string_view kMentionsNotCheckedReason =
    "Chưa kiểm hành động skill nhắc tới vì lõi chưa chạy.";
inline constexpr std::string_view kInterfaceReason =
    "Trang Studio được kiểm khi xem thử (studio.preview): nạp trang, lỗi console, yêu cầu mạng.";

struct ValidateInputs {
  std::filesystem::path path;              // a Studio folder (links followed) or a package file
  std::filesystem::path temporary_folder;  // exists, empty, the check's alone
  std::optional<std::filesystem::path> existing_data;  // the installed Studio's data folder
  bool native_allowed = false;             // a native core may be tried whatever the package
  // A native core may also be tried when the package checked has exactly this digest: the one the
  // person trusted for the installed Studio of the same id.
  std::optional<std::string> trusted_digest;
  std::filesystem::path studio_root;       // handed to the core's trial run
  std::shared_ptr<tools_mcp::ServerRequests> fetcher;  // null: the check-time fetcher
  studios::StoreSqlRoad store_sql = studios::StoreSqlRoad::sandboxed_child;  // where the migrations run
};

async::Task<ValidationReport> validate(ValidateInputs inputs);

}  // namespace kovra::runtime::drafts
