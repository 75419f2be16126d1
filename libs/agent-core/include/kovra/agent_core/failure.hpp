#pragma once
// Failures the engine must recognise by their type.
//
// Every failure travels as one kovra::Error. A failure of a particular type (a model failure, a
// refusal before dispatch, an exhausted run, ...) carries its type's name in the member
// "failure_type" of its params, next to the type's own fields, so that code reacting to it asks
// for the type and reads the fields, never parses the message. The message is always the
// failure's display text; the code is the stable code the type gives it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::failure {

inline constexpr std::string_view kTypeKey = "failure_type";

// A failure of the named type with its fields (the type key is added to them).
Error make(std::string_view type, std::string code, std::string message, json::Object fields = {});

// A failure without a type: only its message matters to the engine.
Error plain(std::string code, std::string message);

// True when the failure was made by make() with that type.
bool is(const Error& error, std::string_view type);

// The failure's type name, or "" for a failure without one.
std::string_view type_of(const Error& error);

// A field of a typed failure, or null when absent.
const json::Value* field(const Error& error, std::string_view name);

// ---------------------------------------------------------------------------------------------
// A failed model call. The model layer builds it; the engine reads its kind and diagnostic.

enum class ModelFailureKind : std::uint8_t { ContextOverflow, Connection, ProviderRejected, OutputIncomplete, Cancelled };

std::string_view name(ModelFailureKind kind);

struct ModelFailure {
  ModelFailureKind kind = ModelFailureKind::Connection;
  std::string message;      // also the display text
  json::Value diagnostic;   // may carry provider_issue, http_status, provider_code

  Error to_error() const;
};

inline constexpr std::string_view kModelFailure = "ModelFailure";

// The model failure inside an error, when it is one.
std::optional<ModelFailure> as_model_failure(const Error& error);

}  // namespace kovra::agent_core::failure
