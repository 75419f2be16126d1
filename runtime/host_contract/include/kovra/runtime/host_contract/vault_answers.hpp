#pragma once
// The params of two host methods that are questions and answers between main and the runtime:
// whether a path is attached to a message, and main's answer to a vault request.

#include <optional>
#include <string>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::host_contract {

// `attachment.recorded`: main draws a picture of an attachment only when it is recorded.
struct AttachmentRecorded {
  std::string message_id;
  std::string path;  // compared exactly, never normalised

  static Result<AttachmentRecorded> from_value(const json::Value& params);
};

// `mcp.secret.resolve`: the waiting vault request under `nonce` takes the whole params object.
struct SecretResolve {
  std::string nonce;
  bool ok = false;
  std::optional<json::Value> value;

  static Result<SecretResolve> from_value(const json::Value& params);
};

}  // namespace kovra::runtime::host_contract
