// The desktop's publish method.

#include "kovra/runtime/drafts/publish_method.hpp"

#include <utility>

#include "kovra/runtime/drafts/draft_publish.hpp"
#include "kovra/runtime/studios/studio_params.hpp"

namespace kovra::runtime::drafts {

// Decodes the call's parameters, takes the project id from them and leaves the whole publish to
// publish_draft, whose object becomes the JSON answer. An error from either step is returned
// unchanged.
async::Task<Result<json::Value>> publish_draft_method(std::shared_ptr<studios::StudioService> service,
                                                      std::shared_ptr<services::RuntimeServices> services,
                                                      json::Value params) {
  auto decoded = studios::decode_params(studios::Params::draft, params);
  if (!decoded) co_return std::move(decoded).error();
  // Params::draft must decode to StudioDraftParams, as std::get throws on any other alternative.
  auto project = std::get<protocol::StudioDraftParams>(std::move(*decoded)).project_id;
  auto publishing = publish_draft(std::move(service), services, std::move(project), std::nullopt);
  auto published = co_await std::move(publishing);
  if (!published) co_return std::move(published).error();
  co_return json::Value(std::move(*published));
}

}  // namespace kovra::runtime::drafts
