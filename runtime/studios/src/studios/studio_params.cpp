// The params decoders of the Studio methods.

#include "kovra/runtime/studios/studio_params.hpp"

#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"

namespace kovra::runtime::studios {
namespace {

namespace hc = host_contract;
namespace pr = protocol;

// Decodes a request's JSON params into the one StudioParams type, with the Params kind choosing
// the record. Two small wrappers settle what a failed read answers: `desktop` turns the reader's
// error into the reply made by rpc::params_invalid, while `message` passes the decoder's error on
// unchanged. Callers that take a record out of the result must ask for the type their kind
// produces.
template <class T>
Result<StudioParams> desktop(const json::Value& params) {
  auto read = pr::read_record<T>(params);
  if (!read) return rpc::params_invalid(read.error());
  return StudioParams(std::move(read).value());
}

// The decoder's own message is the reply: it names the member at fault.
template <class T>
Result<StudioParams> message(Result<T> read) {
  if (!read) return std::move(read).error();
  return StudioParams(std::move(read).value());
}

}  // namespace

// The wrapper fixes the form of the error a client sees, so moving a kind from one to the other
// changes its replies even though valid params decode as before.
Result<StudioParams> decode_params(Params kind, const json::Value& params) {
  switch (kind) {
    // The empty record is read by the same reader as the `desktop` kinds, yet its error goes out
    // as the reader made it.
    case Params::empty: return message(pr::read_record<pr::Empty>(params));
    case Params::id: return desktop<pr::StudioIdParams>(params);
    case Params::uninstall: return desktop<pr::StudioUninstallParams>(params);
    case Params::restore: return desktop<pr::StudioRestoreParams>(params);
    case Params::version_restore: return desktop<pr::StudioVersionRestoreParams>(params);
    case Params::developer: return desktop<pr::StudioDeveloperParams>(params);
    case Params::folder: return desktop<pr::StudioFolderParams>(params);
    case Params::trust: return desktop<pr::StudioTrustParams>(params);
    case Params::settings_set: return desktop<pr::StudioSettingsSet>(params);
    case Params::github_resolve: return desktop<pr::StudioGithubResolve>(params);
    case Params::plan_install: return desktop<pr::StudioPlanInstall>(params);
    case Params::connection: return desktop<pr::StudioConnectionParams>(params);
    case Params::connection_authorize: return desktop<pr::StudioConnectionAuthorize>(params);
    case Params::draft: return desktop<pr::StudioDraftParams>(params);
    case Params::page: return message(hc::StudioPage::from_value(params));
    case Params::ref: return message(hc::StudioRef::from_value(params));
    case Params::folder_grant: return message(hc::StudioFolderGrant::from_value(params));
    case Params::install: return message(hc::StudioInstall::from_value(params));
    case Params::draft_create: return message(hc::StudioDraftCreate::from_value(params));
    case Params::invoke: return message(hc::StudioInvoke::from_value(params));
    case Params::context_set: return message(hc::StudioContextSet::from_value(params));
    case Params::preview_resolve: return message(hc::StudioPreviewResolve::from_value(params));
    case Params::environment: return message(hc::read_studio_environment(params));
  }
  // Reached only when kind holds a value with no case above. The switch has no default, so a
  // compiler that warns about unhandled enumerators can point out a kind added without a decoder.
  return Error::coded("json", "unknown params record");
}

}  // namespace kovra::runtime::studios
