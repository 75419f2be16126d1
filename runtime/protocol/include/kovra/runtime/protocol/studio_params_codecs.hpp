/*
 * Describes the Studio records to the shared Record base as tuples of key and pointer to member.
 * Three kinds of entry occur: required keys must be sent, optional ones leave a std::optional
 * empty, and a defaulted one falls back to the struct's initialiser. Records nested in others are
 * decoded through their own specialisation, so StudioDesktopSettings comes before
 * StudioSettingsSet. Two of the records, StudioDesktopSettings and StudioEnvironment, are also
 * kept in this form, so changing their keys affects stored data as well as requests.
 */
#pragma once
// Field tables of the records in studio_params.hpp. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/studio_params.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::protocol::Empty> : Record<runtime::protocol::Empty> {
  using T = runtime::protocol::Empty;
  static constexpr std::string_view name = "Empty";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // The empty tuple together with refuse_unknown leaves {} as the one accepted object; without
  // that option any members would pass unnoticed.
  static constexpr auto fields() { return std::make_tuple(); }
};

template <>
struct Codec<runtime::protocol::StudioIdParams> : Record<runtime::protocol::StudioIdParams> {
  using T = runtime::protocol::StudioIdParams;
  static constexpr std::string_view name = "StudioIdParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id)); }
};

template <>
struct Codec<runtime::protocol::StudioUninstallParams> : Record<runtime::protocol::StudioUninstallParams> {
  using T = runtime::protocol::StudioUninstallParams;
  static constexpr std::string_view name = "StudioUninstallParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // keep_data is a defaulted entry over a plain bool: {"id": "a"} gives false, the struct's
  // initialiser, and {"id": "a", "keep_data": true} gives true. Changing that initialiser would
  // change what an uninstall request without the key means.
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), defaulted("keep_data", &T::keep_data));
  }
};

template <>
struct Codec<runtime::protocol::StudioRestoreParams> : Record<runtime::protocol::StudioRestoreParams> {
  using T = runtime::protocol::StudioRestoreParams;
  static constexpr std::string_view name = "StudioRestoreParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id), required("backup", &T::backup)); }
};

template <>
struct Codec<runtime::protocol::StudioDeveloperParams> : Record<runtime::protocol::StudioDeveloperParams> {
  using T = runtime::protocol::StudioDeveloperParams;
  static constexpr std::string_view name = "StudioDeveloperParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // Required, unlike keep_data above: a request without enabled is an error and is not read as
  // false.
  static constexpr auto fields() { return std::make_tuple(required("enabled", &T::enabled)); }
};

template <>
struct Codec<runtime::protocol::StudioFolderParams> : Record<runtime::protocol::StudioFolderParams> {
  using T = runtime::protocol::StudioFolderParams;
  static constexpr std::string_view name = "StudioFolderParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // id and key together name the folder entry, so neither can be left out.
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id), required("key", &T::key)); }
};

template <>
struct Codec<runtime::protocol::StudioTrustParams> : Record<runtime::protocol::StudioTrustParams> {
  using T = runtime::protocol::StudioTrustParams;
  static constexpr std::string_view name = "StudioTrustParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // trusted has to be explicit, so an incomplete request can't pass for one that withdraws trust.
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id), required("trusted", &T::trusted)); }
};

template <>
struct Codec<runtime::protocol::StudioDesktopSettings> : Record<runtime::protocol::StudioDesktopSettings> {
  using T = runtime::protocol::StudioDesktopSettings;
  static constexpr std::string_view name = "StudioDesktopSettings";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // Each setting has an unset state besides its values: context may be absent, false or true.
  // Reading an absent context as false would lose the difference between a setting left alone and
  // one switched off.
  static constexpr auto fields() {
    return std::make_tuple(optional("mode", &T::mode), optional("context", &T::context));
  }
};

template <>
struct Codec<runtime::protocol::StudioSettingsSet> : Record<runtime::protocol::StudioSettingsSet> {
  using T = runtime::protocol::StudioSettingsSet;
  static constexpr std::string_view name = "StudioSettingsSet";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // values is held as a raw JSON tree, so refuse_unknown covers the keys of this record but not
  // those inside values. desktop is a typed record and refuses unknown keys itself. Both may be
  // absent, so {"id": "a"} decodes with nothing to set.
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), optional("values", &T::values), optional("desktop", &T::desktop));
  }
};

template <>
struct Codec<runtime::protocol::StudioGithubResolve> : Record<runtime::protocol::StudioGithubResolve> {
  using T = runtime::protocol::StudioGithubResolve;
  static constexpr std::string_view name = "StudioGithubResolve";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // An absent ref stays empty, so the code that resolves the repository can tell it from a ref
  // that was named.
  static constexpr auto fields() {
    return std::make_tuple(required("repository", &T::repository), optional("ref", &T::ref));
  }
};

template <>
struct Codec<runtime::protocol::StudioPlanInstall> : Record<runtime::protocol::StudioPlanInstall> {
  using T = runtime::protocol::StudioPlanInstall;
  static constexpr std::string_view name = "StudioPlanInstall";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("plan", &T::plan)); }
};

template <>
struct Codec<runtime::protocol::StudioConnectionParams> : Record<runtime::protocol::StudioConnectionParams> {
  using T = runtime::protocol::StudioConnectionParams;
  static constexpr std::string_view name = "StudioConnectionParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // An absent secret stays distinct from an empty string; code using the record must handle both.
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), required("key", &T::key), optional("secret", &T::secret));
  }
};

template <>
struct Codec<runtime::protocol::StudioConnectionAuthorize> : Record<runtime::protocol::StudioConnectionAuthorize> {
  using T = runtime::protocol::StudioConnectionAuthorize;
  static constexpr std::string_view name = "StudioConnectionAuthorize";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // The two client members are independent: the table admits client_id without client_secret and
  // the reverse. A rule that ties them together has to be enforced elsewhere.
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), required("key", &T::key), optional("client_id", &T::client_id),
                           optional("client_secret", &T::client_secret));
  }
};

template <>
struct Codec<runtime::protocol::StudioDraftParams> : Record<runtime::protocol::StudioDraftParams> {
  using T = runtime::protocol::StudioDraftParams;
  static constexpr std::string_view name = "StudioDraftParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("project_id", &T::project_id)); }
};

template <>
struct Codec<runtime::protocol::StudioVersionRestoreParams> : Record<runtime::protocol::StudioVersionRestoreParams> {
  using T = runtime::protocol::StudioVersionRestoreParams;
  static constexpr std::string_view name = "StudioVersionRestoreParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // seq is required because the struct's 0 lies below the permitted minimum and so is no usable
  // fallback.
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id), required("seq", &T::seq)); }
};

template <>
struct Codec<runtime::protocol::StudioEnvironment> : Record<runtime::protocol::StudioEnvironment> {
  using T = runtime::protocol::StudioEnvironment;
  static constexpr std::string_view name = "StudioEnvironment";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // Neither enum has an initialiser in the struct, so both keys are required; an optional entry
  // would have no value to fall back on. The accepted spellings come from the name arrays beside
  // the enums and must stay in enumerator order.
  static constexpr auto fields() {
    return std::make_tuple(required("locale", &T::locale), required("theme", &T::theme));
  }
};

}  // namespace kovra::json
