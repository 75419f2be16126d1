#pragma once
// The handlers of the methods this build serves, one function per method; the run control,
// approval, native and process families declare theirs in headers of their own.

#include "kovra/runtime/transport/routes.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> bootstrap(Context context);
async::Task<Result<json::Value>> browser_connect(Context context);
async::Task<Result<json::Value>> browser_disconnect(Context context);
async::Task<Result<json::Value>> browser_observe(Context context);
async::Task<Result<json::Value>> capabilities_save(Context context);
async::Task<Result<json::Value>> credential_delete(Context context);
async::Task<Result<json::Value>> credential_save(Context context);
async::Task<Result<json::Value>> credential_status(Context context);
async::Task<Result<json::Value>> managed_session(Context context);
async::Task<Result<json::Value>> events_list(Context context);
async::Task<Result<json::Value>> provider_capabilities(Context context);
async::Task<Result<json::Value>> provider_models(Context context);
async::Task<Result<json::Value>> settings_save(Context context);
async::Task<Result<json::Value>> updates_guard(Context context);
async::Task<Result<json::Value>> run_start(Context context);
async::Task<Result<json::Value>> run_lookup(Context context);
async::Task<Result<json::Value>> run_cancel(Context context);
async::Task<Result<json::Value>> run_grant(Context context);
async::Task<Result<json::Value>> conversation_get(Context context);
async::Task<Result<json::Value>> conversation_results(Context context);
async::Task<Result<json::Value>> result_reveal(Context context);
async::Task<Result<json::Value>> conversation_delete(Context context);
async::Task<Result<json::Value>> conversation_update(Context context);
async::Task<Result<json::Value>> conversation_compact(Context context);
async::Task<Result<json::Value>> conversation_fork(Context context);
async::Task<Result<json::Value>> conversation_execution(Context context);
async::Task<Result<json::Value>> conversation_list(Context context);
async::Task<Result<json::Value>> conversation_page(Context context);
async::Task<Result<json::Value>> conversation_submit(Context context);
async::Task<Result<json::Value>> conversation_submission_get(Context context);
async::Task<Result<json::Value>> conversation_submission_cancel(Context context);
async::Task<Result<json::Value>> conversation_submission_retry(Context context);
async::Task<Result<json::Value>> conversation_resource_get(Context context);
async::Task<Result<json::Value>> submission_remote_bind(Context context);
async::Task<Result<json::Value>> submission_remote_get(Context context);
async::Task<Result<json::Value>> attachment_recorded(Context context);
async::Task<Result<json::Value>> resources_backfill(Context context);
async::Task<Result<json::Value>> skills_system(Context context);

}  // namespace kovra::runtime::transport::handlers
