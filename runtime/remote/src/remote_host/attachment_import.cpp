// Attachment import from the relay.

#include "kovra/runtime/remote_host/attachment_import.hpp"

#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {

// Answers by the shape of `ids` alone: null or an empty array gives an empty array, and anything
// else fails with "remote_attachment_unavailable".
async::Task<Result<json::Value>> import_attachments(std::shared_ptr<RemoteHost> host, json::Value ids) {
  (void)host;
  if (ids.is_null() || (ids.is_array() && ids.as_array().empty())) co_return json::Value(json::Array{});
  co_return Error::coded("remote_attachment_unavailable");
}

}  // namespace kovra::runtime::remote_host
