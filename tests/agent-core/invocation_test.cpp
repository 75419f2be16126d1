#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "kovra/agent_core/invocation.hpp"

namespace kovra::agent_core::invocation {
namespace {

using agent_types::Effect;
using agent_types::ToolDefinition;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

ToolDefinition with_schema(std::string_view schema) {
  ToolDefinition d;
  d.id = "act";
  d.version = 1;
  d.schema = parse(schema);
  d.effect = Effect::write;
  d.timeout_ms = 1000;
  return d;
}

std::string data_of(const ToolResult& r) { return json::to_string(r.data); }

// ---------------------------------------------------------------------------------------------
// Argument validation

TEST(ArgumentValidation, ViolationsNameThePlaceTheRuleAndWhatTheSchemaExpects) {
  constexpr const char* kSteps = R"({"type":"object","properties":{"actions":{"type":"array","items":{"anyOf":[
      {"type":"object","properties":{"kind":{"const":"click"},"x":{"type":"integer"}},"required":["kind","x"]},
      {"type":"object","properties":{"kind":{"const":"type"},"text":{"type":"string"}},"required":["kind","text"]}
    ]}}}})";
  struct Case {
    const char* name;
    const char* schema;
    const char* arguments;
    const char* violations;  // compact JSON list, or nullptr when valid
  };
  const Case cases[] = {
      {"valid arguments", R"({"type":"object","properties":{"path":{"type":"string"}}})", R"({"path":"a"})", nullptr},
      {"missing required member", R"({"type":"object","required":["path"]})", "{}",
       R"([{"path":"","rule":"/required","expected":{"required_property":"path"}}])"},
      {"unexpected members", R"({"type":"object","properties":{"a":{}},"additionalProperties":false})",
       R"({"a":1,"b":2,"c":3})",
       R"([{"path":"","rule":"/additionalProperties","expected":{"unexpected_properties":["b","c"]}}])"},
      {"type list is copied", R"({"properties":{"n":{"type":["string","number"]}}})", R"({"n":true})",
       R"([{"path":"/n","rule":"/properties/n/type","expected":["string","number"]}])"},
      {"number rule is copied", R"({"properties":{"n":{"minimum":3}}})", R"({"n":1})",
       R"([{"path":"/n","rule":"/properties/n/minimum","expected":3}])"},
      {"maxItems without the sequence marker",
       R"({"x-kovra-sequence":"true","properties":{"actions":{"maxItems":16}}})",
       R"({"actions":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]})",
       R"([{"path":"/actions","rule":"/properties/actions/maxItems","expected":16}])"},
      {"object-valued rule gives the constraint text", R"({"properties":{"n":{"not":{"type":"integer"}}}})",
       R"({"n":1})",
       R"([{"path":"/n","rule":"/properties/n/not","expected":{"constraint":"refer to advertised schema"}}])"},
      {"rule behind a reference does not resolve",
       R"({"$defs":{"n":{"minimum":1}},"properties":{"a":{"$ref":"#/$defs/n"}}})", R"({"a":0})",
       R"([{"path":"/a","rule":"/properties/a/$ref/minimum","expected":null}])"},
      {"matching variant reports its own violations", kSteps, R"({"actions":[{"kind":"click"}]})",
       R"([{"path":"/actions/0","rule":"/properties/actions/items/anyOf/0/required",)"
       R"("expected":{"required_property":"x"}}])"},
      {"no matching variant lists the accepted ones", kSteps, R"({"actions":[{"kind":"drag"}]})",
       R"([{"path":"/actions/0","rule":"/properties/actions/items/anyOf",)"
       R"("expected":{"accepted_variants":[{"kind":{"const":"click"}},{"kind":{"const":"type"}}]}}])"},
      {"variants without discriminator list empty objects",
       R"({"properties":{"v":{"oneOf":[{"type":"string"},{"properties":{"a":{"type":"integer"}},"type":"object"}]}}})",
       R"({"v":1})", R"([{"path":"/v","rule":"/properties/v/oneOf","expected":{"accepted_variants":[{},{}]}}])"},
      {"enum discriminators match by value",
       R"({"anyOf":[{"properties":{"k":{"enum":["a","b"]},"n":{"type":"integer"}},"required":["n"]},
                    {"properties":{"k":{"enum":["c"]},"s":{"type":"string"}},"required":["s"]}]})",
       R"({"k":"b"})", R"([{"path":"","rule":"/anyOf/0/required","expected":{"required_property":"n"}}])"},
      {"an integer never matches a float discriminator",
       R"({"anyOf":[{"properties":{"k":{"const":1.0},"n":{"type":"integer"}},"required":["n"]},
                    {"properties":{"k":{"const":2},"s":{"type":"string"}},"required":["s"]}]})",
       R"({"k":1})",
       R"([{"path":"","rule":"/anyOf","expected":{"accepted_variants":[{"k":{"const":1.0}},{"k":{"const":2}}]}}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_arguments(with_schema(c.schema), parse(c.arguments));
    if (c.violations == nullptr) {
      EXPECT_TRUE(result) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result);
    auto invalid = InvalidArguments::from(result.error());
    ASSERT_TRUE(invalid) << result.error().message;
    json::Array got;
    for (const auto& v : invalid->violations) got.push_back(v.to_value());
    EXPECT_EQ(json::to_string(got), json::to_string(parse(c.violations)));
  }
}

TEST(ArgumentValidation, AtMostSixViolations) {
  std::string schema = R"({"type":"object","properties":{)";
  std::string arguments = "{";
  for (int i = 0; i < 10; ++i) {
    const std::string name = "p" + std::to_string(i);
    schema += (i ? "," : "") + ("\"" + name + "\":{\"type\":\"string\"}");
    arguments += (i ? "," : "") + ("\"" + name + "\":" + std::to_string(i));
  }
  schema += "}}";
  arguments += "}";
  auto result = validate_arguments(with_schema(schema), parse(arguments));
  ASSERT_FALSE(result);
  auto invalid = InvalidArguments::from(result.error());
  ASSERT_TRUE(invalid);
  ASSERT_EQ(invalid->violations.size(), 6u);
  EXPECT_EQ(invalid->violations[5].path, "/p5");
}

TEST(ArgumentValidation, SequenceLimitIsCheckedBeforeTheSchema) {
  constexpr const char* kSchema =
      R"({"x-kovra-sequence":true,"type":"object","properties":{"actions":{"type":"array","maxItems":16,)"
      R"("items":{"type":"string"}}}})";
  struct Case {
    const char* name;
    const char* schema;
    int actions;
    bool limited;
  };
  const Case cases[] = {
      {"seventeen of sixteen", kSchema, 17, true},
      {"exactly the limit", kSchema, 16, false},
      {"float limit is left to the validator",
       R"({"x-kovra-sequence":true,"properties":{"actions":{"maxItems":16.0}}})", 17, false},
      {"negative limit is left to the validator",
       R"({"x-kovra-sequence":true,"properties":{"actions":{"maxItems":-1}}})", 17, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Array actions;
    // Numbers, not strings: a schema error would show if the sequence check did not stop first.
    for (int i = 0; i < c.actions; ++i) actions.emplace_back(i);
    json::Object arguments;
    arguments.emplace("actions", actions);
    auto limit = validate_sequence_limit(parse(c.schema), arguments);
    EXPECT_EQ(limit.has_value(), c.limited);
    if (c.limited) {
      auto result = validate_arguments(with_schema(c.schema), arguments);
      ASSERT_FALSE(result);
      EXPECT_EQ(SequenceLimit::from(result.error()), (SequenceLimit{17, 16}));
      EXPECT_FALSE(InvalidArguments::from(result.error()));
    }
  }
}

TEST(ArgumentRejection, ResultsForEachKindOfFailure) {
  const auto sequence = argument_rejection(SequenceLimit{17, 16}.error());
  EXPECT_EQ(sequence.outcome, Outcome::rejected);
  EXPECT_TRUE(sequence.evidence.is_null());
  EXPECT_FALSE(sequence.execution);
  EXPECT_EQ(data_of(sequence), R"({"status":"rejected","outcome":"rejected","executed":false,"dispatch":false,)"
                               R"("code":"sequence_limit_exceeded","reason":"sequence_limit_exceeded: received 17, )"
                               R"(limit 16; no action dispatched",)"
                               R"("received_steps":17,"limit":16,"dispatched_steps":0})");

  auto invalid = validate_arguments(with_schema(R"({"required":["path"]})"), json::Object());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message,
            R"(Invalid tool arguments; no action dispatched: {"code":"invalid_arguments","dispatch":false,)"
            R"("violations":[{"path":"","rule":"/required","expected":{"required_property":"path"}}]})");
  EXPECT_EQ(data_of(argument_rejection(invalid.error())),
            R"({"status":"rejected","outcome":"rejected","executed":false,"dispatch":false,"code":"invalid_arguments",)"
            R"("reason":"Arguments do not match the advertised tool schema; no action was dispatched.",)"
            R"("violations":[{"path":"","rule":"/required","expected":{"required_property":"path"}}]})");

  // A schema that does not compile refuses the call with the validator's own text.
  auto broken = validate_arguments(with_schema(R"({"minimum":"three"})"), json::Object());
  ASSERT_FALSE(broken);
  EXPECT_FALSE(InvalidArguments::from(broken.error()));
  const auto refused = argument_rejection(broken.error());
  EXPECT_EQ(refused.data.at("code"), "invalid_arguments");
  EXPECT_EQ(refused.data.at("reason"), json::Value(broken.error().message));
  EXPECT_EQ(refused.data.as_object().size(), 6u);
}

// ---------------------------------------------------------------------------------------------
// Refusals and failure results

TEST(FailureResults, InterruptedCalls) {
  struct Case {
    bool dispatched;
    Effect effect;
    Outcome outcome;
    const char* data;
  };
  const Case cases[] = {
      {false, Effect::write, Outcome::rejected,
       R"({"outcome":"rejected","status":"rejected","code":"interrupted_before_dispatch",)"
       R"("reason":"Interrupted before dispatch; no action was sent.","executed":false})"},
      {true, Effect::read, Outcome::failed,
       R"({"outcome":"failed","status":"failed","code":"outcome_unknown",)"
       R"("reason":"Read interrupted; obtain a fresh result."})"},
      {true, Effect::unknown, Outcome::uncertain,
       R"({"outcome":"uncertain","status":"uncertain","code":"outcome_unknown",)"
       R"("reason":"Dispatch may have occurred. Reconcile the action receipt before retrying."})"},
  };
  for (const Case& c : cases) {
    const auto r = interrupted(c.dispatched, c.effect);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(data_of(r), c.data);
  }
}

TEST(FailureResults, ExecutionErrors) {
  const auto unconfirmed = from_execution_error(WorkerUnconfirmed{"tool_deadline_exceeded"}.error(), Effect::write);
  ASSERT_TRUE(unconfirmed);
  EXPECT_EQ(unconfirmed->outcome, Outcome::uncertain);
  EXPECT_EQ(data_of(*unconfirmed),
            R"({"outcome":"uncertain","status":"uncertain","code":"tool_deadline_exceeded",)"
            R"("reason":"Dispatch may have occurred. Reconcile the action receipt before retrying.",)"
            R"("worker_unconfirmed":true})");

  const RejectedBeforeDispatch rejection{"resource_cleanup_pending",
                                         "A previous invocation may still affect this resource.",
                                         parse(R"({"held":"files"})")};
  for (Effect effect : {Effect::read, Effect::write}) {
    const auto r = from_execution_error(rejection.error(), effect);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, rejection.result());
  }
  EXPECT_EQ(data_of(rejection.result()),
            R"({"outcome":"rejected","status":"rejected","executed":false,"code":"resource_cleanup_pending",)"
            R"("reason":"A previous invocation may still affect this resource."})");
  EXPECT_EQ(json::to_string(rejection.result().evidence), R"({"held":"files"})");

  const auto journal = from_execution_error(JournalUnavailable::error(), Effect::write);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().message, "Unable to commit invocation evidence");
  EXPECT_TRUE(JournalUnavailable::is(journal.error()));

  // An error of no known kind never becomes a success.
  const auto plain = from_execution_error(Error::coded("boom", "the tool broke"), Effect::read);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->outcome, Outcome::failed);
  EXPECT_EQ(plain->data.at("code"), "outcome_unknown");
  EXPECT_FALSE(plain->data.as_object().contains("worker_unconfirmed"));
}

TEST(FailureResults, FileAndObservationFailures) {
  const auto denied = FileSystemError{std::make_error_code(std::errc::permission_denied), "denied"}.error();
  const auto missing = FileSystemError{std::make_error_code(std::errc::no_such_file_or_directory), "gone"}.error();
  const Error plain = Error::coded("x", "not a file error");

  const auto refused = file_preflight(denied);
  EXPECT_EQ(refused.outcome, Outcome::rejected);
  EXPECT_EQ(data_of(refused),
            R"({"outcome":"rejected","status":"rejected","executed":false,"code":"file_access_denied",)"
            R"("reason":"Check the file path, permissions and current contents."})");
  EXPECT_EQ(file_preflight(missing).data.at("code"), "file_not_found");
  EXPECT_EQ(file_preflight(plain).data.at("code"), "file_preflight_failed");
  const RejectedBeforeDispatch own{"file_locked", "Close the file first.", nullptr};
  EXPECT_EQ(file_preflight(own.error()), own.result());

  EXPECT_EQ(data_of(file_read_failure(missing)), R"({"executed":true,"code":"file_not_found"})");
  EXPECT_EQ(file_read_failure(missing).outcome, Outcome::failed);
  EXPECT_EQ(data_of(file_read_failure(denied)), R"({"executed":true,"code":"file_access_denied"})");
  EXPECT_EQ(data_of(file_read_failure(plain)), R"({"executed":true,"code":"file_read_failed"})");

  EXPECT_EQ(data_of(observation_failure("browser")),
            R"({"status":"failed","outcome":"failed","code":"observation_failed","source":"browser",)"
            R"("instruction":"Check the live device readiness. This observation returned no evidence."})");
}

// ---------------------------------------------------------------------------------------------
// Step receipts

std::vector<json::Value> evidence(std::string_view list) {
  const json::Value parsed = parse(list);
  return std::vector<json::Value>(parsed.as_array().begin(), parsed.as_array().end());
}

TEST(StepReceipts, MergeFailuresLeaveDataUntouched) {
  struct Case {
    const char* name;
    const char* evidence;
    std::uint64_t total;
    const char* message;
  };
  const Case cases[] = {
      {"more evidence than steps", R"([{"index":0},{"index":1},{"index":2}])", 2, "Invalid step evidence"},
      {"indexes out of order", R"([{"index":0},{"index":2},{"index":1}])", 3, "Step evidence out of order"},
      {"float index", R"([{"index":0.0}])", 1, "Step evidence out of order"},
      {"missing index", R"([{"receipt":null}])", 1, "Step evidence out of order"},
      {"receipt of another step", R"([{"index":0,"receipt":{"index":5}}])", 1, "Step receipt identity mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value data = parse(R"({"a":1})");
    auto merged = merge_step_receipts(data, evidence(c.evidence), c.total);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message, c.message);
    EXPECT_EQ(json::to_string(data), R"({"a":1})");
  }
  json::Value text = "not an object";
  EXPECT_EQ(merge_step_receipts(text, evidence(R"([{"index":0}])"), 1).error().message, "Invalid step evidence");
}

TEST(StepReceipts, MergedStepsAndCounts) {
  struct Case {
    const char* name;
    const char* data;
    const char* evidence;
    std::uint64_t total;
    const char* merged;
  };
  const Case cases[] = {
      {"journal step without receipt", R"({"outcome":"succeeded","status":"succeeded"})",
       R"([{"index":0,"step_id":"s0","receipt":{"outcome":"succeeded","result":{"executed":true}}},
           {"index":1,"step_id":"s1","action":{"kind":"click"},"state":"dispatching","receipt":null}])",
       2,
       R"({"outcome":"uncertain","status":"uncertain","executed":null,"attempted_steps":2,"completed_steps":1,)"
       R"("executed_steps":1,"unknown_dispatch_steps":1,"total_steps":2,"unexecuted_steps":0,"steps":[)"
       R"({"outcome":"succeeded","result":{"executed":true},"index":0,"step_id":"s0"},)"
       R"({"index":1,"step_id":"s1","outcome":"uncertain","result":{"executed":null,"outcome":"uncertain"},)"
       R"("action":{"kind":"click"},"state":"dispatching"}]})"},
      {"journal receipt gains index and result", R"({"outcome":"failed"})",
       R"([{"index":0,"receipt":{"executed":false,"outcome":"failed"}}])", 1,
       R"({"outcome":"failed","executed":false,"attempted_steps":1,"completed_steps":0,"executed_steps":0,)"
       R"("unknown_dispatch_steps":0,"total_steps":1,"unexecuted_steps":1,"steps":[)"
       R"({"executed":false,"outcome":"failed","index":0,"result":{"executed":false}}]})"},
      {"receipt form gains nothing", R"({"outcome":"failed"})", R"([{"index":0,"executed":false,"outcome":"failed"}])",
       1,
       R"({"outcome":"uncertain","executed":null,"attempted_steps":1,"completed_steps":0,"executed_steps":0,)"
       R"("unknown_dispatch_steps":1,"total_steps":1,"unexecuted_steps":0,"steps":[)"
       R"({"index":0,"executed":false,"outcome":"failed"}]})"},
      {"two of three steps sent", R"({"outcome":"succeeded"})",
       R"([{"index":0,"outcome":"succeeded","result":{"executed":true}},
           {"index":1,"outcome":"succeeded","result":{"executed":true}}])",
       3,
       R"({"outcome":"succeeded","executed":true,"attempted_steps":2,"completed_steps":2,"executed_steps":2,)"
       R"("unknown_dispatch_steps":0,"total_steps":3,"unexecuted_steps":1,"steps":[)"
       R"({"index":0,"outcome":"succeeded","result":{"executed":true}},{"index":1,"outcome":"succeeded",)"
       R"("result":{"executed":true}}]})"},
      // The tool's entries for steps that never reached the journal follow, reasons and all.
      {"a step stopped before it was sent and one skipped",
       R"({"outcome":"failed","steps":[{"step":0,"status":"done"},)"
       R"({"step":1,"status":"stopped","reason":"not approved"},{"step":2,"status":"skipped"},{"step":9}]})",
       R"([{"index":0,"outcome":"succeeded","result":{"executed":true}}])", 1,
       R"({"outcome":"failed","steps":[{"index":0,"outcome":"succeeded","result":{"executed":true}},)"
       R"({"step":1,"status":"stopped","reason":"not approved"},{"step":2,"status":"skipped"}],"executed":true,)"
       R"("attempted_steps":1,"completed_steps":1,"executed_steps":1,"unknown_dispatch_steps":0,"total_steps":3,)"
       R"("unexecuted_steps":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value data = parse(c.data);
    auto merged = merge_step_receipts(data, evidence(c.evidence), c.total);
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(json::to_string(data), c.merged);
  }
}

TEST(StepReceipts, WithStepReceiptsOnResults) {
  ToolResult text;
  text.outcome = Outcome::succeeded;
  text.data = "done";
  // No evidence: unchanged, even when data is not an object.
  auto same = with_step_receipts(text, {}, json::Value());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, text);

  // Data that is not an object is wrapped; the step count comes from `actions`.
  auto wrapped = with_step_receipts(text, evidence(R"([{"index":0,"outcome":"succeeded","result":{"executed":true}}])"),
                                    parse(R"({"actions":[1,2]})"));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->outcome, Outcome::succeeded);
  EXPECT_EQ(json::to_string(wrapped->data),
            R"({"content":"done","outcome":"succeeded","executed":true,"attempted_steps":1,"completed_steps":1,)"
            R"("executed_steps":1,"unknown_dispatch_steps":0,"total_steps":2,"unexecuted_steps":1,)"
            R"("steps":[{"index":0,"outcome":"succeeded","result":{"executed":true}}]})");

  // An unknown dispatch makes the whole result uncertain.
  auto uncertain = with_step_receipts(text, evidence(R"([{"index":0,"receipt":null}])"), json::Value());
  ASSERT_TRUE(uncertain);
  EXPECT_EQ(uncertain->outcome, Outcome::uncertain);

  auto mismatch = with_step_receipts(text, evidence(R"([{"index":1}])"), json::Value());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "Step evidence out of order");
}

TEST(StepReceipts, OutcomeReadsTheOlderObjectForm) {
  EXPECT_EQ(*outcome_from_value(parse(R"("pending")")), Outcome::pending);
  EXPECT_EQ(*outcome_from_value(parse(R"({"uncertain":null})")), Outcome::uncertain);
  EXPECT_FALSE(outcome_from_value(parse(R"({"uncertain":1})")));
  EXPECT_FALSE(outcome_from_value(parse(R"({"uncertain":null,"failed":null})")));
  EXPECT_FALSE(outcome_from_value(parse(R"("done")")));
}

// ---------------------------------------------------------------------------------------------
// Execution record

TEST(ExecutionRecord, DispatchFaultVerificationAndPreconditions) {
  const std::string long_code(81, 'a');
  struct Case {
    const char* name;
    Outcome outcome;
    std::string data;
    const char* execution;
  };
  const Case cases[] = {
      {"succeeded not sent", Outcome::succeeded, R"({"executed":false})",
       R"({"dispatch":"not_sent","verification":"not_applicable"})"},
      {"succeeded and verified", Outcome::succeeded, R"({"executed":true,"verified":true})",
       R"({"dispatch":"sent","verification":"verified"})"},
      {"succeeded, verified not a boolean", Outcome::succeeded, R"({"executed":true,"verified":"yes"})",
       R"({"dispatch":"sent","verification":"unverified"})"},
      {"failed with a capital letter", Outcome::failed, R"({"code":"Bad_code"})",
       R"({"dispatch":"unknown","verification":"unverified","fault":{"code":"tool_failed","source":"act",)"
       R"("phase":"execution"}})"},
      {"failed with a hyphen", Outcome::failed, R"({"code":"bad-code","executed":false})",
       R"({"dispatch":"not_sent","verification":"not_applicable","fault":{"code":"tool_failed","source":"act",)"
       R"("phase":"pre_dispatch"}})"},
      {"failed with a long code", Outcome::failed, R"({"code":")" + long_code + R"("})",
       R"({"dispatch":"unknown","verification":"unverified","fault":{"code":"tool_failed","source":"act",)"
       R"("phase":"execution"}})"},
      {"grant changed", Outcome::rejected, R"({"code":"grant_changed","executed":false})",
       R"({"dispatch":"not_sent","verification":"not_applicable","fault":{"code":"grant_changed","source":"act",)"
       R"("phase":"pre_dispatch"},"preconditions":["current_grant"]})"},
      {"precondition for any outcome", Outcome::succeeded, R"({"code":"file_hash_conflict"})",
       R"({"dispatch":"unknown","verification":"unverified","preconditions":["current_file_hash"]})"},
      {"uncertain, every step recorded", Outcome::uncertain,
       R"({"executed":true,"unknown_dispatch_steps":0,"executed_steps":2,"steps":[{"state":"recorded"},)"
       R"({"state":"recorded"}]})",
       R"({"dispatch":"sent","verification":"unverified","fault":{"code":"outcome_unknown","source":"act",)"
       R"("phase":"execution"}})"},
      {"uncertain, one step dispatching", Outcome::uncertain,
       R"({"executed":true,"unknown_dispatch_steps":0,"executed_steps":2,"steps":[{"state":"recorded"},)"
       R"({"state":"dispatching"}]})",
       R"({"dispatch":"unknown","verification":"unverified","fault":{"code":"outcome_unknown","source":"act",)"
       R"("phase":"execution"}})"},
      {"uncertain, float zero unknown", Outcome::uncertain,
       R"({"executed":true,"unknown_dispatch_steps":0.0,"executed_steps":1,"steps":[{"state":"recorded"}]})",
       R"({"dispatch":"unknown","verification":"unverified","fault":{"code":"outcome_unknown","source":"act",)"
       R"("phase":"execution"}})"},
      {"rejected without code", Outcome::rejected, "[]",
       R"({"dispatch":"unknown","verification":"unverified","fault":{"code":"tool_rejected","source":"act",)"
       R"("phase":"execution"}})"},
      {"cancelled has no fault", Outcome::cancelled, R"({"executed":false,"code":"cancelled_before_dispatch"})",
       R"({"dispatch":"not_sent","verification":"not_applicable"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_string(execution(c.outcome, parse(c.data), "act").to_value()), c.execution);
  }
}

TEST(ExecutionRecord, NormalizeReplacesARecordOnlyAfterStepsOrWhenUncertain) {
  ToolExecution kept{Dispatch::sent, Verification::verified, std::nullopt, {}};
  ToolResult failed;
  failed.outcome = Outcome::failed;
  failed.data = parse(R"({"executed":false})");
  failed.execution = kept;
  normalize(failed, "act");
  EXPECT_EQ(failed.execution, kept);

  failed.data.as_object().emplace("steps", json::Array());
  normalize(failed, "act");
  EXPECT_EQ(failed.execution->dispatch, Dispatch::not_sent);

  ToolResult uncertain;
  uncertain.outcome = Outcome::uncertain;
  uncertain.execution = kept;
  normalize(uncertain, "act");
  EXPECT_EQ(uncertain.execution->dispatch, Dispatch::unknown);

  ToolResult fresh;
  normalize(fresh, "act");
  ASSERT_TRUE(fresh.execution);
  EXPECT_EQ(fresh.execution->verification, Verification::unverified);
}

}  // namespace
}  // namespace kovra::agent_core::invocation
