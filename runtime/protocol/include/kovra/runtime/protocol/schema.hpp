#pragma once
// The desktop protocol schema: the one document that declares every request the desktop app may
// send (its method, its params record and the shared records those refer to), compiled into the
// program and checked before anything else handles a request.
//
// A request names its method, so only that method's branch of the document can accept it. The
// validator finds the branch by name and checks the request against a document that holds that
// branch alone with the records it reaches; the answer is the one the whole document gives,
// without trying the other branches.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::protocol {

// The document as compiled in: pretty JSON text ending in a newline.
std::string_view schema_text();

// Where a refused request breaks the document: the first keyword that fails, followed down through
// a single alternative (the method's own branch) to the rule of the record that refused it. For
// the log only: the reply to a refused request names none of it.
struct Refusal {
  std::string at;       // JSON Pointer of the refused value in the request ("/params")
  std::string keyword;  // JSON Pointer of the failing keyword in the document ("/$defs/Settings/required")
  std::string member;   // the member that is missing or not admitted there, when the keyword names one
};

// Where `schema` refuses `request`; none when it accepts it. A member not admitted is preferred to
// the other failures beside it: a misspelt name is both that and a missing member.
std::optional<Refusal> refusal(const json_schema::Schema& schema, const json::Value& request);

// Whether `ProtocolValidator::build` compiles the whole document or leaves that to its first
// need; each method's branch is compiled on its first request either way.
enum class WholeDocument { compile_now, compile_on_first_use };

class ProtocolValidator {
 public:
  // Compiles a protocol document and indexes its branches by method. Fails with code
  // "protocol_schema" when it does not compile (checked only with `compile_now`) or a branch is
  // not one method's `const` with a `$ref` to its params record, or two branches name one method.
  static Result<ProtocolValidator> build(json::Value document, WholeDocument whole = WholeDocument::compile_now);
  // The same from the document's text, which must outlive the validator (a text compiled in).
  static Result<ProtocolValidator> build_from_text(std::string_view text,
                                                   WholeDocument whole = WholeDocument::compile_now);

  // Whether a request object ({"id", "method", "params"}) satisfies the document.
  bool accepts(const json::Value& request) const;
  // Where the document refuses the request; none when it accepts it.
  std::optional<Refusal> refusal(const json::Value& request) const;

  // Compiles the branch of `method` now rather than at its first request; a name the document
  // lacks is left alone.
  void prepare(std::string_view method) const;

  // The method names in the document's order.
  std::span<const std::string> methods() const;
  // The params record of a method (its `$defs` name), or "" for a name the document lacks.
  std::string_view params_record(std::string_view method) const;

  // The document as a tree, parsed on the first call and kept from then on.
  const json::Value& document() const;
  // The whole document compiled; what `accepts` answers always equals its answer.
  const json_schema::Schema& compiled() const;

  struct Impl;

 private:
  explicit ProtocolValidator(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The validator of the compiled-in document, built on first use under a once-only guard. A
// document that does not parse stops the process with "Protocol JSON", one that does not compile
// with "Protocol schema": both are defects of the build.
const ProtocolValidator& validator();

}  // namespace kovra::runtime::protocol
