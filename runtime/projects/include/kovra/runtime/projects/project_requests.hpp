#pragma once
// The five changing project requests: their decoding, their fingerprint and the idempotent
// carrying out of one request, with the creation of a folder recorded in steps around it.

#include <string>
#include <string_view>
#include <variant>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/project_params.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::projects {

inline constexpr std::string_view kNameInvalid = "Tên dự án phải là một tên thư mục hợp lệ.";
inline constexpr std::string_view kRevisionStale = "Dự án đã thay đổi. Tải lại trước khi lưu.";
inline constexpr std::string_view kCreateInterrupted =
    "Yêu cầu tạo thư mục bị gián đoạn. Kiểm tra thư mục rồi dùng Mở thư mục; ứng dụng không tự tạo lại "
    "hoặc xóa dữ liệu.";
inline constexpr std::string_view kUpdateNameInvalid = "Nhập tên dự án tối đa 120 ký tự.";
inline constexpr std::string_view kInstructionsTooLong = "Chỉ dẫn dự án tối đa 16.000 ký tự.";

using ProjectRequest = std::variant<protocol::ProjectCreateParams, protocol::ProjectOpenParams,
                                    protocol::ProjectUpdateParams, protocol::ProjectArchiveParams,
                                    protocol::ProjectRelocateParams>;

// The params read as `Record`, one of the five records a changing request's method reads.
template <class Record>
Result<ProjectRequest> decode_request(const json::Value& params);
using RequestDecoder = Result<ProjectRequest> (*)(const json::Value& params);

// SHA-256 of the compact ["method",params] with the params' members in their arrival order.
std::string request_fingerprint(std::string_view method, const json::Value& params);

// Carries out one changing request under the caller's store hold and answers the project: its
// params read by `decode`, its fingerprint over its own method name `method`. The caller's job
// opens no transaction: the steps commit on their own.
Result<json::Value> apply_request(store::Store::Locked& store, std::string_view method, const json::Value& params,
                                  RequestDecoder decode);

}  // namespace kovra::runtime::projects
