// The checkpoint retention record: written in declaration order, read from either form, and any
// malformed part refused so the checkpoint holding it does not read.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/agent_types/checkpoint_retention.hpp"

namespace kovra::agent_types {
namespace {

const std::string kHash(64, 'a');

TEST(CheckpointRetention, ReadsEitherFormAndWritesDeclarationOrder) {
  const std::string canonical =
      R"({"version":1,"projection_hash":")" + kHash + R"(","archived_observations":[[7,"d1"],[-2,"d2"]]})";
  const std::vector<std::string> inputs = {
      canonical,
      R"({"archived_observations":[[7,"d1"],[-2,"d2"]],"extra":{"x":[1]},"projection_hash":")" + kHash +
          R"(","version":1})",
      R"([1,")" + kHash + R"(",[[7,"d1"],[-2,"d2"]]])",
  };
  for (const auto& input : inputs) {
    auto read = CheckpointRetention::from_json(input);
    ASSERT_TRUE(read) << input << ": " << read.error().message;
    EXPECT_EQ(read->to_json(), canonical);
    EXPECT_EQ(json::to_string(read->to_value()), canonical);
  }
  auto empty = CheckpointRetention::from_json(R"({"version":2,"projection_hash":"h","archived_observations":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, 2);
  EXPECT_EQ(empty->to_json(), R"({"version":2,"projection_hash":"h","archived_observations":[]})");
}

TEST(CheckpointRetention, MalformedRecordsAreRefused) {
  const std::vector<std::string> inputs = {
      R"({"version":256,"projection_hash":"h","archived_observations":[]})",
      R"({"version":-1,"projection_hash":"h","archived_observations":[]})",
      R"({"version":1.5,"projection_hash":"h","archived_observations":[]})",
      R"({"version":1,"archived_observations":[]})",
      R"({"version":1,"version":1,"projection_hash":"h","archived_observations":[]})",
      R"({"version":1,"projection_hash":"h","archived_observations":[[7]]})",
      R"({"version":1,"projection_hash":"h","archived_observations":[[7,"d",1]]})",
      R"({"version":1,"projection_hash":"h","archived_observations":[["7","d"]]})",
      R"({"version":1,"projection_hash":"h","archived_observations":[[9223372036854775808,"d"]]})",
      R"([1,"h"])",
      R"([1,"h",[],2])",
      R"("retention")",
  };
  for (const auto& input : inputs) EXPECT_FALSE(CheckpointRetention::from_json(input)) << input;
  auto missing = CheckpointRetention::from_json(R"({"archived_observations":[]})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `version`"), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace kovra::agent_types
