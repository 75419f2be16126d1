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

#include "kovra/agent_types/summary.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::failure {

inline constexpr std::string_view kTypeKey = "failure_type";

// A failure of the named type with its fields (the type key is added to them). A failure without a
// type, whose message alone matters to the engine, is a plain Error::coded(code, message).
Error make(std::string_view type, std::string code, std::string message, json::Object fields = {});

// The failure of engine work that ended because its run was cancelled: the model call, the tool
// batches, the dispatch, the lock claim and the approval wait all answer this one.
inline constexpr std::string_view kRunCancelled = "Run cancelled";
Error run_cancelled();

// True when the failure was made by make() with that type.
bool is(const Error& error, std::string_view type);

// The failure's type name, or "" for a failure without one.
std::string_view type_of(const Error& error);

// A field of a typed failure, or null when absent.
const json::Value* field(const Error& error, std::string_view name);

// ---------------------------------------------------------------------------------------------
// A failed model call. The model layer builds it; the engine reads its kind and diagnostic.

using ModelFailureKind = agent_types::ModelFailureKind;
using ModelFailure = agent_types::ModelFailure;

std::string_view name(ModelFailureKind kind);

inline constexpr std::string_view kModelFailure = "ModelFailure";

// The model failure as an error: its message is the display text, its kind and diagnostic (which
// may carry provider_issue, http_status and provider_code) travel as typed fields.
Error to_error(const ModelFailure& failure);

// The model failure inside an error, when it is one.
std::optional<ModelFailure> as_model_failure(const Error& error);

}  // namespace kovra::agent_core::failure
