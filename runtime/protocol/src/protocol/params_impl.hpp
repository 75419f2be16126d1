/*
 * Forwards four record conversions, from and to JSON values and text, to the kovra::json helpers,
 * and supplies the macro that instantiates them per record.
 */
#pragma once
// Definitions behind params.hpp; each family's source instantiates them for its records.

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/params.hpp"

namespace kovra::runtime::protocol {

template <class T>
Result<T> read_record(const json::Value& value) {
  return json::read_value<T>(value);
}
template <class T>
Result<T> read_record_text(std::string_view text) {
  return json::read_text<T>(text);
}
template <class T>
std::string record_text(const T& record) {
  return json::to_text(record);
}
template <class T>
json::Value record_value(const T& record) {
  return json::to_json_value(record);
}

}  // namespace kovra::runtime::protocol

// The record's codec must be visible where this expands, so sources include their codecs header
// first. The expansion ends in its own semicolon.
#define KOVRA_PROTOCOL_RECORD(T)                            \
  template Result<T> read_record<T>(const json::Value&);    \
  template Result<T> read_record_text<T>(std::string_view); \
  template std::string record_text<T>(const T&);            \
  template json::Value record_value<T>(const T&);
