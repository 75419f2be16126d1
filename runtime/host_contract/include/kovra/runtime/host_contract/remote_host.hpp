#pragma once
// The params of the host methods that manage this device as a remote host of the account. The
// objects they carry (a grant, permissions, drafts) are taken whole and passed on unchanged: the
// services that receive them judge their members.

#include <string>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::host_contract {

// `remote.host.enable`.
struct RemoteEnable {
  json::Object grant;

  static Result<RemoteEnable> from_value(const json::Value& params);
};

// `remote.host.tools`: the permissions under which this device lends its tools.
struct RemoteTools {
  json::Object permissions;

  static Result<RemoteTools> from_value(const json::Value& params);
};

// `remote.drafts.import`: drafts kept in main's vault before they moved to the runtime, by draft
// key, for the remote side and the local side.
struct RemoteDraftsImport {
  json::Object remote;
  json::Object local;

  static Result<RemoteDraftsImport> from_value(const json::Value& params);
};

// `resources.backfill`; the handler reads `host_id` as a UUID.
struct ResourcesBackfill {
  std::string host_id;

  static Result<ResourcesBackfill> from_value(const json::Value& params);
};

}  // namespace kovra::runtime::host_contract
