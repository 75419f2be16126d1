// The methods around durable submissions (submit, read, cancel, retry), the bound context of
// relayed commands, and the stored resources and attachments of a conversation. Database work
// runs as jobs of the store, one operation at a time.

#include <boost/asio/this_coro.hpp>

#include "kovra/base/ascii.hpp"
#include "kovra/runtime/host_contract/host_call.hpp"
#include "kovra/runtime/host_contract/remote_host.hpp"
#include "kovra/runtime/host_contract/vault_answers.hpp"
#include "kovra/runtime/protocol/submission_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/session/submissions.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/store/message_attachments.hpp"
#include "kovra/runtime/store/remote_context.hpp"
#include "kovra/runtime/store/resources.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

namespace subs = store::submissions;
using ServicesPtr = std::shared_ptr<services::RuntimeServices>;

// Starts `work` as a plain store job and returns the awaitable. Work that needs a transaction
// opens it itself, as `backfill` does. The callable is moved into the job, so the handlers below
// capture their parameters by value instead of pointing into their own frame.
template <class F>
auto on_store(const ServicesPtr& services, F work) {
  return store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(work));
}

json::Value receipt_value(const subs::Receipt& receipt) { return receipt.to_value(); }

// Acceptance is checked in the same job that writes the binding, so both steps run under one hold
// of the store. A command that was not accepted leaves nothing written.
Result<json::Value> bind_remote(store::Store::Locked& store, std::string_view command_id, const json::Value& command) {
  auto& db = store.connection();
  KOVRA_TRY(const bool accepted, store::remote_command_accepted(db, command_id));
  if (!accepted) return Error::coded("remote_command_unavailable");
  // The whole command is stored as JSON text; `remote_context` parses that text back when the
  // context is asked for.
  const std::string text = json::to_string(command);
  KOVRA_TRY_VOID(store::bind_remote_context(db, command_id, text));
  return json::Value(json::Object{{"bound", true}});
}

// Reverse of `bind_remote`, but looked up by submission id. A submission without a bound command
// answers null, which is not an error; stored text that does not parse fails with the code "json"
// and the parser's message.
Result<json::Value> remote_context(store::Store::Locked& store, std::string_view submission_id) {
  KOVRA_TRY(const auto command, store::remote_context_of(store.connection(), submission_id));
  if (!command) return json::Value(nullptr);
  auto parsed = json::parse(*command);
  if (!parsed) return Error::coded("json", parsed.error().message);
  return std::move(*parsed);
}

// Hyphenated lower-case text of a UUID, or the reason it is none.
Result<std::string> uuid_text(std::string_view text) {
  // Collects the 32 digits without hyphens first. Hyphens are skipped wherever they stand, so the
  // plain and the hyphenated spelling of a UUID give the same text.
  std::string out;
  for (char c : text) {
    if (c == '-') continue;
    // The cast matters: `isxdigit` is undefined for negative values, which a plain `char` can hold
    // for non-ASCII bytes.
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
      return Error::coded("uuid_invalid", "invalid character in UUID");
    }
    out.push_back(ascii::to_lower(c));
  }
  if (out.size() != 32) return Error::coded("uuid_invalid", "invalid length of UUID");
  // Inserts from the back so that the earlier offsets stay valid, giving groups of 8-4-4-4-12.
  // Going forwards, the hyphen put at 8 would shift the next cut from 12 to 13.
  for (std::size_t at : {20, 16, 12, 8}) out.insert(at, "-");
  return out;
}

// Queues one snapshot per conversation with resources for a host that has not had them yet.
Result<json::Value> backfill(store::Store::Locked& store, std::string_view host_id) {
  // The id is normalised before the transaction opens, so a malformed one fails without taking the
  // write lock.
  KOVRA_TRY(const std::string host, uuid_text(host_id));
  auto& db = store.connection();
  // An immediate transaction takes SQLite's write lock at the start, so the enabled flag cannot be
  // changed by another connection between its check and the queueing.
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  KOVRA_TRY(const bool enabled, store::remote_enabled(db));
  if (!enabled) return rpc::service_error("remote_disabled");
  KOVRA_TRY(const std::int64_t queued, store::queue_resource_snapshots(db, host));
  // The count is answered only once the commit has succeeded.
  KOVRA_TRY_VOID(store::detail::commit(tx));
  return json::Value(json::Object{{"queued", queued}});
}

}  // namespace

// Stores the submission through `handle_submit`, then schedules it. Scheduling comes after the
// error check, so a submission that failed is never scheduled, and the reply is the receipt, not
// the outcome of the run.
async::Task<Result<json::Value>> conversation_submit(Context context) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto services = context.services;
  // Moves the params out of `context`; nothing below may read them.
  auto submitting = session::handle_submit(services, context.subsystems, std::move(context.params));
  auto receipt = co_await std::move(submitting);
  if (!receipt) co_return receipt.error();
  session::schedule_received(services, context.subsystems, *receipt, executor);
  co_return receipt_value(*receipt);
}

// An unknown submission id answers null instead of an error, so callers must tell the two apart.
async::Task<Result<json::Value>> conversation_submission_get(Context context) {
  auto params = rpc::read_params<protocol::SubmissionIdParams>(context.params);
  if (!params) co_return params.error();
  auto read = [id = params->submission_id](store::Store::Locked& store) -> Result<json::Value> {
    KOVRA_TRY(auto found, subs::receipt(store.connection(), id));
    if (!found) return json::Value(nullptr);
    return receipt_value(*found);
  };
  auto work = on_store(context.services, std::move(read));
  co_return co_await std::move(work);
}

// Cancels and reads the resulting change in one job, so no other store job can slip a newer change
// in between. The pair carries the receipt for the reply and the change for the event line.
async::Task<Result<json::Value>> conversation_submission_cancel(Context context) {
  auto params = rpc::read_params<protocol::SubmissionIdParams>(context.params);
  if (!params) co_return params.error();
  auto change = [id = params->submission_id](store::Store::Locked& store)
      -> Result<std::pair<subs::Receipt, json::Object>> {
    KOVRA_TRY(auto cancelled, subs::cancel(store.connection(), id));
    KOVRA_TRY(auto latest, subs::latest_change(store.connection(), id));
    return std::make_pair(std::move(cancelled), std::move(latest));
  };
  auto work = on_store(context.services, std::move(change));
  auto done = co_await std::move(work);
  // Leaves before the line is written, so a failed cancel announces nothing.
  if (!done) co_return done.error();
  // The cancel's own change goes out once more as a line; it is not stored again.
  rpc::write_line(store::event_line(std::move(done->second)));
  co_return receipt_value(done->first);
}

// Takes the same second half as `conversation_submit`: once the store has accepted the retry, its
// receipt is scheduled on this coroutine's executor and returned.
async::Task<Result<json::Value>> conversation_submission_retry(Context context) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto params = rpc::read_params<protocol::SubmissionRetryParams>(context.params);
  if (!params) co_return params.error();
  auto change = [p = *params](store::Store::Locked& store) {
    return subs::retry(store.connection(), p.submission_id, p.attempt_id);
  };
  auto work = on_store(context.services, std::move(change));
  auto receipt = co_await std::move(work);
  if (!receipt) co_return receipt.error();
  session::schedule_received(context.services, context.subsystems, *receipt, executor);
  co_return receipt_value(*receipt);
}

// The lookup takes the conversation id together with the resource id, so a caller has to name
// both.
async::Task<Result<json::Value>> conversation_resource_get(Context context) {
  auto params = rpc::read_params<protocol::ResourceGetParams>(context.params);
  if (!params) co_return params.error();
  auto read = [p = *params](store::Store::Locked& store) -> Result<json::Value> {
    KOVRA_TRY(auto resource, store::resources::get(store, p.conversation_id, p.id));
    return json::Value(std::move(resource));
  };
  auto work = on_store(context.services, std::move(read));
  co_return co_await std::move(work);
}

// The command is decoded only to check its shape and to get its id. What gets stored is the whole
// value as received, not the decoded record.
async::Task<Result<json::Value>> submission_remote_bind(Context context) {
  auto params = host_contract::RemoteBind::from_value(context.params);
  if (!params) co_return params.error();
  auto command = host_contract::RemoteCommand::from_value(params->command);
  if (!command) co_return command.error();
  // Decoding must come before this line, since the capture moves `params->command` away.
  auto bind = [id = command->command_id, whole = std::move(params->command)](store::Store::Locked& store) {
    return bind_remote(store, id, whole);
  };
  auto work = on_store(context.services, std::move(bind));
  co_return co_await std::move(work);
}

// Answers the bound command itself, or null when none is bound, by way of `remote_context`.
async::Task<Result<json::Value>> submission_remote_get(Context context) {
  auto params = host_contract::SubmissionRef::from_value(context.params);
  if (!params) co_return params.error();
  auto read = [id = params->submission_id](store::Store::Locked& store) {
    return remote_context(store, id);
  };
  auto work = on_store(context.services, std::move(read));
  co_return co_await std::move(work);
}

// Only reads: the reply says whether this path is recorded for this message, and false is a normal
// answer.
async::Task<Result<json::Value>> attachment_recorded(Context context) {
  auto params = host_contract::AttachmentRecorded::from_value(context.params);
  if (!params) co_return params.error();
  auto read = [p = *params](store::Store::Locked& store) -> Result<json::Value> {
    KOVRA_TRY(const bool recorded, store::message_attachments::contains(store.connection(), p.message_id, p.path));
    return json::Value(json::Object{{"recorded", recorded}});
  };
  auto work = on_store(context.services, std::move(read));
  co_return co_await std::move(work);
}

// The host id is checked inside the job by `uuid_text`, so a malformed one comes back as
// "uuid_invalid" from the awaited work, not from the params check above it.
async::Task<Result<json::Value>> resources_backfill(Context context) {
  auto params = host_contract::ResourcesBackfill::from_value(context.params);
  if (!params) co_return params.error();
  auto run = [host = params->host_id](store::Store::Locked& store) {
    return backfill(store, host);
  };
  auto work = on_store(context.services, std::move(run));
  co_return co_await std::move(work);
}

}  // namespace kovra::runtime::transport::handlers
