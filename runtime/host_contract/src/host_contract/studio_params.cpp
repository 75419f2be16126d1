// Reading the Studio host params.

#include "kovra/runtime/host_contract/studio_params.hpp"

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/studio_params_codecs.hpp"

namespace kovra::json {

// Converts the JSON params of the Studio calls into typed structs. Each Codec lists a record's
// keys and how an absent one is treated, and the functions at the end go through json::read_value,
// which picks the codec from the requested type. The records defined here all refuse keys outside
// their table, so a caller that sends a new key fails until the table knows it. Nothing is kept
// between calls.
template <>
struct Codec<runtime::host_contract::StudioDraftCreate> : Record<runtime::host_contract::StudioDraftCreate> {
  using T = runtime::host_contract::StudioDraftCreate;
  static constexpr std::string_view name = "StudioDraftCreate";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("client_request_id", &T::client_request_id), required("name", &T::name),
                           required("parent", &T::parent));
  }
};

template <>
struct Codec<runtime::host_contract::StudioInvoke> : Record<runtime::host_contract::StudioInvoke> {
  using T = runtime::host_contract::StudioInvoke;
  static constexpr std::string_view name = "StudioInvoke";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // `preview` is the sole key that may be left out, so id, action and arguments are enough for a
    // call, and an undeclared key beside them makes it fail. `arguments` has to be sent even when
    // the action needs none.
    return std::make_tuple(required("id", &T::id), required("action", &T::action),
                           required("arguments", &T::arguments), defaulted("preview", &T::preview));
  }
};

// A partial selection, for example one with kind and id but no label, fails the read of whatever
// value contains it. The type has a codec here but no from_value below.
template <>
struct Codec<runtime::host_contract::StudioSelection> : Record<runtime::host_contract::StudioSelection> {
  using T = runtime::host_contract::StudioSelection;
  static constexpr std::string_view name = "StudioSelection";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("kind", &T::kind), required("id", &T::id), required("label", &T::label));
  }
};

template <>
struct Codec<runtime::host_contract::StudioContextSet> : Record<runtime::host_contract::StudioContextSet> {
  using T = runtime::host_contract::StudioContextSet;
  static constexpr std::string_view name = "StudioContextSet";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // Params with `id` alone are valid and leave `context` unset, so the code that uses the record
  // must handle having no context.
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id), optional("context", &T::context)); }
};

template <>
struct Codec<runtime::host_contract::StudioPage> : Record<runtime::host_contract::StudioPage> {
  using T = runtime::host_contract::StudioPage;
  static constexpr std::string_view name = "StudioPage";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // `open` has no default: a call that names a page must also say this, so a forgotten `open` is
  // an error and is not read as some assumed state.
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id), required("open", &T::open)); }
};

template <>
struct Codec<runtime::host_contract::StudioFolderGrant> : Record<runtime::host_contract::StudioFolderGrant> {
  using T = runtime::host_contract::StudioFolderGrant;
  static constexpr std::string_view name = "StudioFolderGrant";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The table only maps `path` to its member; whether the folder exists is not looked at here.
    return std::make_tuple(required("id", &T::id), required("key", &T::key), required("path", &T::path));
  }
};

template <>
struct Codec<runtime::host_contract::StudioInstall> : Record<runtime::host_contract::StudioInstall> {
  using T = runtime::host_contract::StudioInstall;
  static constexpr std::string_view name = "StudioInstall";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("path", &T::path)); }
};

template <>
struct Codec<runtime::host_contract::StudioRef> : Record<runtime::host_contract::StudioRef> {
  using T = runtime::host_contract::StudioRef;
  static constexpr std::string_view name = "StudioRef";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id)); }
};

template <>
struct Codec<runtime::host_contract::StudioConsoleLine> : Record<runtime::host_contract::StudioConsoleLine> {
  using T = runtime::host_contract::StudioConsoleLine;
  static constexpr std::string_view name = "StudioConsoleLine";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // Level and message are needed; source and line may each be missing without the other, because
    // the table does not tie them together.
    return std::make_tuple(required("level", &T::level), required("message", &T::message),
                           optional("source", &T::source), optional("line", &T::line));
  }
};

template <>
struct Codec<runtime::host_contract::StudioPreviewResolve> : Record<runtime::host_contract::StudioPreviewResolve> {
  using T = runtime::host_contract::StudioPreviewResolve;
  static constexpr std::string_view name = "StudioPreviewResolve";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // Only nonce and ok are mandatory, and the table does not link `ok` to the rest: ok true
    // without image_base64 still reads, as does ok false without error. Code that uses the result
    // has to test the optional members before it relies on them.
    return std::make_tuple(required("nonce", &T::nonce), required("ok", &T::ok), optional("error", &T::error),
                           optional("content_type", &T::content_type), optional("image_base64", &T::image_base64),
                           optional("loaded", &T::loaded), defaulted("console", &T::console));
  }
};

}  // namespace kovra::json

namespace kovra::runtime::host_contract {

Result<StudioDraftCreate> StudioDraftCreate::from_value(const json::Value& params) {
  return json::read_value<StudioDraftCreate>(params);
}
Result<StudioInvoke> StudioInvoke::from_value(const json::Value& params) {
  return json::read_value<StudioInvoke>(params);
}
Result<StudioContextSet> StudioContextSet::from_value(const json::Value& params) {
  return json::read_value<StudioContextSet>(params);
}
Result<StudioPage> StudioPage::from_value(const json::Value& params) { return json::read_value<StudioPage>(params); }
Result<StudioFolderGrant> StudioFolderGrant::from_value(const json::Value& params) {
  return json::read_value<StudioFolderGrant>(params);
}
Result<StudioInstall> StudioInstall::from_value(const json::Value& params) {
  return json::read_value<StudioInstall>(params);
}
Result<StudioRef> StudioRef::from_value(const json::Value& params) { return json::read_value<StudioRef>(params); }
Result<StudioPreviewResolve> StudioPreviewResolve::from_value(const json::Value& params) {
  return json::read_value<StudioPreviewResolve>(params);
}

// Unlike the other readers here, this is a free function and not a static member of the type it
// returns; errors still come back in the Result.
Result<StudioEnvironment> read_studio_environment(const json::Value& params) {
  return json::read_value<StudioEnvironment>(params);
}

}  // namespace kovra::runtime::host_contract
