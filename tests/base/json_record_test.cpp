#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "kovra/base/json_record.hpp"

namespace kovra::json {
namespace {

struct Entry {
  std::string path;
  std::string name;
  std::string kind;
};

enum class Color { red, green };

std::span<const std::string_view> enum_names(Color) {
  static constexpr std::string_view names[] = {"red", "green"};
  return names;
}

}  // namespace

template <>
struct Codec<Entry> : Record<Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("path", &Entry::path), required("name", &Entry::name),
                           required("kind", &Entry::kind));
  }
};

namespace {

template <class T>
std::string error_of(std::string_view text) {
  auto read = read_text<T>(text);
  if (read) return "(read without error)";
  return read.error().message;
}

// Our own reader takes the text back only when it is well-formed UTF-8.
bool well_formed(const std::string& text) { return parse(to_string(Value(text.c_str()))).has_value(); }

// A text that breaks off, or goes on after the value, still reports a fault that comes before.
TEST(JsonRecord, FirstFaultInTextOrderWinsOverSyntaxFaults) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {R"({"path":1,"name":"n","kind":"k")", "invalid type: integer `1`, expected a string at $.path"},
      {R"({"path":"p","path":"q",)", "duplicate field `path` at $"},
      {R"({"name":"n","kind":"k","path":[1,2)", "invalid type: sequence, expected a string at $.path"},
      {R"({"path":"p","size":)", "unknown field `size`, expected one of `path`, `name`, `kind` at $"},
      {R"(["p","n","k","x")", "invalid length 4, expected fewer elements in array at $"},
      {R"([1,)", "invalid type: integer `1`, expected a string at $[0].path"},
      {R"({"path":1,"name":"n","kind":"k"} x)", "invalid type: integer `1`, expected a string at $.path"},
      // Nothing wrong before the syntax fault: the missing members may still have come.
      {R"({"path":"p","name":"n")", "incomplete JSON at line 1 column 23"},
      {R"({"path":"p","name":)", "incomplete JSON at line 1 column 20"},
      {R"({"path":"p","name":nul)", "incomplete JSON at line 1 column 23"},
      {R"(["p")", "incomplete JSON at line 1 column 5"},
      {R"({"path":"p","name":"n","kind":"k"} x)", "trailing characters at line 1 column 36"},
      {R"({"path":"p","name":"n","kind":"k"]})", "syntax error at line 1 column 34"},
      {"", "incomplete JSON at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Entry>(c.input), c.message) << c.input;

  using Counts = std::map<std::string, std::uint32_t>;
  EXPECT_EQ(error_of<Counts>(R"({"a":1,"b":-1,"c":)"), "invalid value: integer `-1`, expected u32 at $.b");
  EXPECT_EQ(error_of<std::vector<Value>>(R"([1,{"a":[)"), "incomplete JSON at line 1 column 10");
}

TEST(JsonRecord, QuotedInputIsBoundedAndCutAtACharacterBoundary) {
  std::string accents;
  for (int i = 0; i < 32; ++i) accents += "\xc3\xa9";
  const std::string long_name(100'000, 'x');
  const std::string x64(64, 'x');
  using Counts = std::map<std::string, std::uint32_t>;
  struct Case {
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {error_of<std::uint32_t>("\"a" + accents + "\""),
       "invalid type: string \"a" + accents.substr(0, 62) + "\", expected u32 at $"},
      {error_of<Entry>("{\"" + long_name + "\":1}"),
       "unknown field `" + x64 + "`, expected one of `path`, `name`, `kind` at $"},
      {error_of<Color>("\"" + long_name + "\""), "unknown variant `" + x64 + "`, expected one of `red`, `green` at $"},
      {error_of<Counts>("{\"" + long_name + "\":true}"),
       "invalid type: boolean `true`, expected u32 at $." + x64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.expected);
    EXPECT_TRUE(well_formed(c.got)) << c.got;
  }

  // A Value may hold ill-formed bytes; the error quotes them as U+FFFD.
  Object entry;
  entry["path"] = "p";
  entry["name"] = "n";
  entry["kind"] = "k";
  entry["\xe2\x82-x"] = 1;
  auto read = read_value<Entry>(entry);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "unknown field `\xef\xbf\xbd\xef\xbf\xbd-x`, expected one of `path`, `name`, `kind` at $");
  auto value = read_value<std::uint32_t>(Value("\xff" "a"));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "invalid type: string \"\xef\xbf\xbd" "a\", expected u32 at $");
}

}  // namespace
}  // namespace kovra::json
