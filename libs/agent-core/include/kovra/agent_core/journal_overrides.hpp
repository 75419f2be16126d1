#pragma once
// A journal's override declarations, generated from journal_operations.def: every `pure`
// operation, and of the `defaulted` ones only those the journal replaces, so that an operation it
// leaves at the port's default keeps that default. Inside the class body, a journal names the
// prefix of its marks, marks each default it replaces and includes journal_overrides.def:
//
//   #define KOVRA_JOURNAL_REPLACES MY_JOURNAL_REPLACES_
//   #define MY_JOURNAL_REPLACES_record_planned_turn KOVRA_JOURNAL_REPLACED
//   #include "kovra/agent_core/journal_overrides.def"
//
// The marks carry the journal's own prefix, so two journals' marks never meet in one translation
// unit; KOVRA_JOURNAL_REPLACES is undefined again by the .def.

#include "kovra/agent_core/ports_journal.hpp"

#define KOVRA_JOURNAL_REPLACED ~, 1

#define KOVRA_JOURNAL_PASTE_(first, second) first##second
#define KOVRA_JOURNAL_PASTE(first, second) KOVRA_JOURNAL_PASTE_(first, second)
#define KOVRA_JOURNAL_SECOND_(first, second, ...) second
#define KOVRA_JOURNAL_SECOND(...) KOVRA_JOURNAL_SECOND_(__VA_ARGS__)
// 1 when the including journal marked `name` replaced: the mark expands to "~, 1", moving the 1
// into second place; an unmarked name stays one token, leaving the 0 there.
#define KOVRA_JOURNAL_IS_REPLACED(name) KOVRA_JOURNAL_SECOND(KOVRA_JOURNAL_PASTE(KOVRA_JOURNAL_REPLACES, name), 0, ~)

#define KOVRA_JOURNAL_OVERRIDE_DECLARATION(answer, name, parameters) \
  ::kovra::async::Task<::kovra::Result<KOVRA_JOURNAL_ANSWER answer>> name parameters override;
#define KOVRA_JOURNAL_OVERRIDE_WHEN_1(answer, name, parameters) \
  KOVRA_JOURNAL_OVERRIDE_DECLARATION(answer, name, parameters)
#define KOVRA_JOURNAL_OVERRIDE_WHEN_0(answer, name, parameters)
#define KOVRA_JOURNAL_OVERRIDE_pure(answer, name, parameters) \
  KOVRA_JOURNAL_OVERRIDE_DECLARATION(answer, name, parameters)
#define KOVRA_JOURNAL_OVERRIDE_defaulted(answer, name, parameters) \
  KOVRA_JOURNAL_PASTE(KOVRA_JOURNAL_OVERRIDE_WHEN_, KOVRA_JOURNAL_IS_REPLACED(name))(answer, name, parameters)
#define KOVRA_JOURNAL_OVERRIDE(kind, body, answer, name, parameters, arguments) \
  KOVRA_JOURNAL_OVERRIDE_##body(answer, name, parameters)
