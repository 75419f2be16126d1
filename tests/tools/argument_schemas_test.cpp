// The built-in argument schemas accept and refuse what their tools expect.

#include <gtest/gtest.h>

#include "kovra/tools/argument_schemas.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::tools {
namespace {

// Turns the built-in argument schema for a tool name into a full ToolSpec, so the tests go through
// the same validate call that a spec offers for real arguments. The name must have a schema, since
// the lookup result is dereferenced right after the check. The description, effect and family are
// fixed fillers. One test then runs a table of accepted and refused arguments, and the other
// compares the text of a single property.
ToolSpec spec_for(const std::string& name) {
  auto args = schemas::for_tool(name);
  EXPECT_TRUE(args) << name;
  return ToolSpec::make(name, "d", args->properties, args->required, agent_types::Effect::read, ToolFamily::Files);
}

TEST(ArgumentSchemas, AcceptAndRefuse) {
  // A hash is accepted at 64 lower-case characters; the table refuses 64 upper-case ones and 63
  // lower-case ones.
  const std::string h(64, 'a');
  struct Case {
    std::string tool;
    std::string args;
    bool valid;
  };
  // Limits are tested on both sides: a path of 4096 characters passes and 4097 fails, a timeout of
  // 1800 passes while 0 and 1801 fail. A null expected_hash is fine for write but not for edit,
  // which also needs a non-empty old_text though new_text may be empty. A cursor must carry its
  // fingerprint and no unknown member.
  const std::vector<Case> cases = {
      {"read", R"({"path":"a"})", true},
      {"read", R"({"path":"a","limit":0})", false},
      {"read", R"({"path":"a","limit":2001})", false},
      {"read", R"({"path":"a","limit":2000,"offset":0,"byte_offset":5})", true},
      {"read", R"({"path":""})", false},
      {"read", R"({"path":")" + std::string(4096, 'p') + "\"}", true},
      {"read", R"({"path":")" + std::string(4097, 'p') + "\"}", false},
      {"list", R"({"path":"a","extra":1})", false},
      {"write", R"({"path":"a","expected_hash":null,"content":""})", true},
      {"edit", R"({"path":"a","expected_hash":null,"old_text":"x","new_text":""})", false},
      {"edit", R"({"path":"a","expected_hash":")" + h + R"(","old_text":"x","new_text":""})", true},
      {"edit", R"({"path":"a","expected_hash":")" + h + R"(","old_text":"","new_text":"y"})", false},
      {"write", R"({"path":"a","expected_hash":")" + std::string(64, 'A') + R"(","content":""})", false},
      {"write", R"({"path":"a","expected_hash":")" + std::string(63, 'a') + R"(","content":""})", false},
      {"archive_create", R"({"path":"a.zip","sources":[]})", false},
      {"archive_create", R"({"path":"a.zip","sources":["x"]})", true},
      {"exec", R"({"command":"ls","timeout_seconds":0})", false},
      {"exec", R"({"command":"ls","timeout_seconds":1800,"preview":true})", true},
      {"exec", R"({"command":"ls","timeout_seconds":1801})", false},
      {"find", R"({"path":".","query":"q","cursor":{"entry":0,"line":0}})", false},
      {"find", R"({"path":".","query":"q","cursor":{"entry":0,"line":0,"fingerprint":"f","x":1}})", false},
      {"search", R"({"path":".","query":"q","cursor":{"entry":0,"line":0,"fingerprint":"f"}})", true},
      {"request_user", R"({"prompt":")" + std::string(2000, 'q') + "\"}", true},
      {"request_user", R"({"prompt":")" + std::string(2001, 'q') + "\"}", false},
      {"process_input", R"({"id":"p","text":"y"})", true},
  };
  for (const auto& c : cases) {
    // validate returns a value when it refuses, so an empty result means the arguments are valid.
    // The arguments are cut to 120 characters because some cases would put thousands into the
    // failure message.
    EXPECT_EQ(!spec_for(c.tool).validate(json::parse(c.args).value()).has_value(), c.valid)
        << c.tool << " " << c.args.substr(0, 120);
  }
  EXPECT_FALSE(schemas::for_tool("browser_action"));
}

TEST(ArgumentSchemas, ArchiveSourcesText) {
  // Comparing serialized text also fixes the order of the members. The 67108864 bytes are 64 *
  // 1024 * 1024.
  EXPECT_EQ(json::to_string(spec_for("archive_create").schema.at("properties").at("sources")),
            R"({"type":"array","minItems":1,"maxItems":128,"items":{"type":"string","minLength":1,"maxLength":4096},)"
            R"("description":"Regular files with at most 67108864 bytes of combined uncompressed data."})");
}

}  // namespace
}  // namespace kovra::tools
