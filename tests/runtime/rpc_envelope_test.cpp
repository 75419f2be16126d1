// Request parsing and the reply builders of the desktop wire.

#include <gtest/gtest.h>

#include "kovra/runtime/rpc/envelope.hpp"

namespace kovra::runtime::rpc {
namespace {

// Pins the request parser and the reply builders by comparing compact JSON text, so member order
// and the presence of a params member count as much as the values. One table feeds raw lines to
// parse_request, a second sends results of each kind through response_line, and the last test
// calls error_line and code_text directly. The tests share no state, and each table row is traced
// by its line or name when it fails.
TEST(RpcEnvelope, ParsesOnlyTheEnvelopeItKnows) {
  struct Case {
    std::string line;
    bool ok;
    std::string params;  // compact params when ok
  };
  // An accepted line is one object with a string id and a string method, in any member order, with
  // white space or a CRLF around it. An empty id passes, and absent params read as null. An
  // unknown member, a repeated one (even with equal values) or a second value after the object
  // rejects the line.
  const std::vector<Case> cases = {
      {R"({"id":"1","method":"m"})", true, "null"},
      {" \t{\"id\":\"1\",\"method\":\"m\",\"params\":{\"a\":1}}\r\n", true, R"({"a":1})"},
      {R"({"params":[1],"method":"m","id":""})", true, "[1]"},
      {R"({"id":"1"})", false, ""},
      {R"({"method":"m"})", false, ""},
      {R"({"id":1,"method":"m"})", false, ""},
      {R"({"id":"1","method":null})", false, ""},
      {R"({"id":"1","method":"m","other":0})", false, ""},
      {R"({"id":"1","id":"2","method":"m"})", false, ""},
      {R"({"id":"1","method":"m","params":{},"params":{}})", false, ""},
      {R"({"id":"1","method":"m"} {})", false, ""},
      {R"(["1","m"])", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_request(c.line);
    // A mismatch ends the whole test here, so parsed is dereferenced below only when it holds a
    // request.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(json::to_string(parsed->params), c.params);
    }
  }
}

TEST(RpcEnvelope, RepliesByTheKindOfFailure) {
  auto wrapped = service_error("request_id_reused", json::Object{{"id", "x"}});
  struct Case {
    std::string name;
    Result<json::Value> result;
    ErrorCode fallback;
    std::string line;
  };
  // The fallback shows up only for plain errors: the same "disk full" becomes RUNTIME_ERROR or
  // INIT_FAILED, and its "database" code is not sent. The internal row keeps INTERNAL_ERROR
  // although its fallback is init_failed. Service errors repeat their code as the message and
  // carry params in every row, with the non-object 3 replaced by {}.
  const std::vector<Case> cases = {
      {"success", json::Value(json::Object{{"a", 1}}), ErrorCode::runtime_error, R"({"id":"r","result":{"a":1}})"},
      {"null result", json::Value(nullptr), ErrorCode::runtime_error, R"({"id":"r","result":null})"},
      {"service error", service_error("feature_unavailable"), ErrorCode::runtime_error,
       R"({"id":"r","error":{"code":"feature_unavailable","message":"feature_unavailable","params":{}}})"},
      {"service error params", wrapped, ErrorCode::init_failed,
       R"({"id":"r","error":{"code":"request_id_reused","message":"request_id_reused","params":{"id":"x"}}})"},
      {"service error from a non-object", service_error("x", json::Value(3)), ErrorCode::runtime_error,
       R"({"id":"r","error":{"code":"x","message":"x","params":{}}})"},
      {"internal", internal_error(), ErrorCode::init_failed,
       R"({"id":"r","error":{"code":"INTERNAL_ERROR","message":"Runtime gặp lỗi nội bộ; yêu cầu chưa hoàn tất."}})"},
      {"observation", observation_failure("observe_denied", "native", "T", "Denied.", "d"), ErrorCode::runtime_error,
       R"({"id":"r","error":{"code":"observe_denied","message":"Denied."}})"},
      {"plain request failure", Error::coded("database", "disk full"), ErrorCode::runtime_error,
       R"({"id":"r","error":{"code":"RUNTIME_ERROR","message":"disk full"}})"},
      {"plain init failure", Error::coded("database", "disk full"), ErrorCode::init_failed,
       R"({"id":"r","error":{"code":"INIT_FAILED","message":"disk full"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_string(response_line("r", c.result, c.fallback)), c.line);
  }
}

TEST(RpcEnvelope, ErrorLinesCarryTheCodeOfTheirIndex) {
  EXPECT_EQ(json::to_string(error_line("", ErrorCode::invalid_request, "Yêu cầu quá lớn.")),
            R"({"id":"","error":{"code":"INVALID_REQUEST","message":"Yêu cầu quá lớn."}})");
  const std::vector<std::string> texts = {"CLIENT_UPDATE_REQUIRED", "INIT_FAILED",     "INTERNAL_ERROR",
                                          "INVALID_REQUEST",        "NOT_INITIALIZED", "RUNTIME_ERROR"};
  // The position in texts is the numeric value of the enumerator, so 1 must give INIT_FAILED.
  // Reordering ErrorCode or its texts has to be matched here.
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(code_text(static_cast<ErrorCode>(i)), texts[i]);
}

}  // namespace
}  // namespace kovra::runtime::rpc
