/*
 * Carries typed failures inside the general Error value and reads them back. make() stores the
 * type as a string in the error's params under kTypeKey, and type_of(), is() and field() rely on
 * that entry. A model failure travels as the params "kind" and "diagnostic" written by to_error(),
 * from which as_model_failure() rebuilds it.
 */
#include "kovra/agent_core/failure.hpp"

#include <array>
#include <memory>

#include <boost/json.hpp>

namespace kovra::agent_core::failure {

namespace {

// The order must match the enumerators of ModelFailureKind: name() indexes this table by enum
// value and as_model_failure() casts the index back. A new kind needs its name at the same
// position.
constexpr std::array<std::string_view, 5> kKindNames = {"ContextOverflow", "Connection", "ProviderRejected",
                                                        "OutputIncomplete", "Cancelled"};

}  // namespace

Error make(std::string_view type, std::string code, std::string message, json::Object fields) {
  // Written last, so the type wins over a member of the same key in the caller's fields.
  fields.insert_or_assign(kTypeKey, boost::json::string_view(type.data(), type.size()));
  return Error::coded(Error::Code::read(code), message, std::move(fields));
}

Error run_cancelled() { return Error::coded("run_cancelled", kRunCancelled); }

std::string_view type_of(const Error& error) {
  if (!error.params) return {};
  const auto* type = error.params->if_contains(kTypeKey);
  if (type == nullptr || !type->is_string()) return {};
  const auto& s = type->get_string();
  return {s.data(), s.size()};
}

// An untyped error has an empty type, so an empty type asked for must not match it.
bool is(const Error& error, std::string_view type) { return !type.empty() && type_of(error) == type; }

const json::Value* field(const Error& error, std::string_view name) {
  // Params of an error without a type are not treated as fields, even when they contain the name.
  if (!error.params || type_of(error).empty()) return nullptr;
  return error.params->if_contains(boost::json::string_view(name.data(), name.size()));
}

std::string_view name(ModelFailureKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

Error to_error(const ModelFailure& failure) {
  json::Object fields;
  const auto kind = name(failure.kind);
  fields.emplace("kind", boost::json::string_view(kind.data(), kind.size()));
  fields.emplace("diagnostic", failure.diagnostic);
  return make(kModelFailure, "model_failure", failure.message, std::move(fields));
}

std::optional<ModelFailure> as_model_failure(const Error& error) {
  if (!is(error, kModelFailure)) return std::nullopt;
  const auto* kind = field(error, "kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  ModelFailure out;
  bool known = false;
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kind->get_string() == kKindNames[i]) {
      out.kind = static_cast<ModelFailureKind>(i);
      known = true;
    }
  }
  // An unknown kind name gives nullopt rather than a default kind, so the caller sees it as not
  // being a model failure.
  if (!known) return std::nullopt;
  out.message = error.message;
  if (const auto* diagnostic = field(error, "diagnostic")) out.diagnostic = *diagnostic;
  return out;
}

}  // namespace kovra::agent_core::failure
