// The journal's operations that the state database does not carry yet: each answers
// "journal_operation_unavailable" with its name, so an engine that reaches one fails plainly
// instead of running on without a record.

#include "kovra/runtime/journal/runtime_journal.hpp"

namespace kovra::runtime::journal {
namespace {

template <class T>
Task<Result<T>> unavailable(std::string_view operation) {
  co_return Error(std::string(kOperationUnavailable), std::string(operation) + " is not available in this journal");
}

}  // namespace

Task<Result<json::Value>> RuntimeJournal::run_skill_tool(std::string, std::string, std::string, json::Value,
                                                         ports::SkillBudgetCheck) {
  return unavailable<json::Value>("run_skill_tool");
}

}  // namespace kovra::runtime::journal
