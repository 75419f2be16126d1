#pragma once
// The params of the `device.` host methods: the Cloud relay's frames about the tools this device
// lends to cloud runs of the same account, as the desktop app's main process passes them on.
// Records read from the relay tolerate members they do not know (newer relay fields); the
// others refuse them.

#include <cstdint>
#include <optional>
#include <string>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::host_contract {

// `device.tools.approve`: a decision on one invocation, tied to what it was shown with.
struct DeviceApprove {
  std::string id;
  std::string fingerprint;
  std::uint32_t grant_revision = 0;
  bool approved = false;

  static Result<DeviceApprove> from_value(const json::Value& params);
};

// `device.tools.bind` and `device.tools.suspend`.
struct Generation {
  std::uint64_t generation = 0;

  static Result<Generation> from_value(const json::Value& params);
};

// `device.tools.cancel`.
struct InvocationId {
  std::string id;

  static Result<InvocationId> from_value(const json::Value& params);
};

// `device.tools.configure`: the Cloud grant of a host, judged later by the permissions model.
struct DeviceConfigure {
  std::string host_id;
  json::Object permissions;

  static Result<DeviceConfigure> from_value(const json::Value& params);
};

// `device.tools.reconcile`: the fields compared with the active device scope.
struct DeviceScope {
  std::string id;
  std::string host_id;
  std::uint64_t generation = 0;
  std::uint32_t grant_revision = 0;
  std::string fingerprint;

  static Result<DeviceScope> from_value(const json::Value& params);
};

// `device.tools.execute`: one Cloud invocation, or only a reconciliation. The scope's fields stand
// beside the invocation's own, not nested.
struct DeviceExecute {
  std::string id;
  std::string host_id;
  std::uint64_t generation = 0;
  std::uint32_t grant_revision = 0;
  std::string fingerprint;
  bool reconcile_only = false;
  bool cancel = false;  // cancellation itself arrives as `device.tools.cancel`
  std::optional<std::string> cloud_run_id;
  std::optional<std::string> expires_at;
  std::optional<json::Value> tool;  // the exact tool contract, part of the fingerprint
  std::optional<json::Value> arguments;
  std::optional<std::string> fingerprint_scheme;

  DeviceScope scope() const { return {id, host_id, generation, grant_revision, fingerprint}; }

  static Result<DeviceExecute> from_value(const json::Value& params);
};

// `device.tools.release`.
struct CloudRun {
  std::string cloud_run_id;

  static Result<CloudRun> from_value(const json::Value& params);
};

}  // namespace kovra::runtime::host_contract
