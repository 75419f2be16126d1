// The process methods over the runtime's owned-process table.

#include "kovra/runtime/transport/process_methods.hpp"

#include "kovra/runtime/protocol/browser_params_codecs.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

namespace processes = tools_shell::processes;

const json::String* text_member(const json::Value& item, std::string_view key) {
  const auto* object = item.if_object();
  const auto* value = object ? object->if_contains(key) : nullptr;
  return value != nullptr && value->is_string() ? &value->get_string() : nullptr;
}

}  // namespace

async::Task<Result<json::Value>> process_list(Context context) {
  auto table = context.services->processes;
  if (!table) co_return json::Value(json::Array());
  json::Array listed = co_await table->list();
  for (auto& item : listed) {
    const auto* run_id = text_member(item, "run_id");
    const auto* id = text_member(item, "id");
    if (run_id == nullptr || id == nullptr) continue;
    auto command = co_await table->command_of(std::string(*id), std::string(*run_id));
    if (command) item.get_object()["command"] = *command;
  }
  co_return json::Value(std::move(listed));
}

async::Task<Result<json::Value>> process_log(Context context) {
  auto params = rpc::read_params<protocol::ProcessLogParams>(context.params);
  if (!params) co_return std::move(params).error();
  auto table = context.services->processes;
  if (!table) co_return Error::coded("unknown_process", "Unknown process");
  const json::Array listed = co_await table->list();
  std::optional<std::string> run_id;
  for (const auto& item : listed) {
    const auto* id = text_member(item, "id");
    if (id == nullptr || *id != params->id) continue;
    if (const auto* run = text_member(item, "run_id")) run_id = std::string(*run);
    break;
  }
  if (!run_id) co_return Error::coded("unknown_process", "Unknown process");
  auto page =
      co_await processes::owned_process_lookup(*table, std::move(*run_id), params->id, params->offset.value_or(0));
  co_return page;
}

async::Task<Result<json::Value>> process_stop(Context context) {
  auto params = rpc::read_params<protocol::ProcessStopParams>(context.params);
  if (!params) co_return std::move(params).error();
  auto table = context.services->processes;
  if (!table) co_return Error::coded("unknown_process", "Unknown process");
  co_return co_await table->stop(params->id, std::nullopt);
}

}  // namespace kovra::runtime::transport::handlers
