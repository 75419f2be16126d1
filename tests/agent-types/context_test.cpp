#include <gtest/gtest.h>

#include "kovra/agent_types/context.hpp"

namespace kovra::agent_types::context {
namespace {

TEST(Message, Placeholder) {
  auto m = Message::from_json(R"({"role":"user","parts":[]})");
  ASSERT_TRUE(m);
}

}  // namespace
}  // namespace kovra::agent_types::context
