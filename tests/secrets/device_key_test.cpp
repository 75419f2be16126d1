// The device key's private half reaches the runtime as base64 text. However reading it ends (a
// key taken, a public half that does not match, text that fails to decode half-way), no memory
// given back may still hold the key's bytes.

#include <gtest/gtest.h>

#include <string>

#include "kovra/base/base64.hpp"
#include "kovra/remote_relay/device_key.hpp"
#include "secrets/freed_memory.hpp"

namespace kovra::remote_relay {
namespace {

constexpr std::string_view kPrivate = "MC4CAQAwBQYDK2VwBCIEIIw5txsFrN2JP90cD2VmNMuNKdGXS9Wrpk1JwUoFVlq7";
constexpr std::string_view kPublic = "qTv7yuNeL3NjpLP0XxZ0cRdZwIokv2X2g9CQFQhQX+M=";

TEST(DeviceKeySecrets, NoFreedMemoryHoldsTheSeed) {
  // The first half of the seed: a decode that fails at the last character has already produced it.
  const std::string seed_start = base64::decode_strict(kPrivate)->substr(16, 16);
  const std::string broken_end = std::string(kPrivate.substr(0, kPrivate.size() - 1)) + "*";
  struct Case {
    const char* name;
    std::string_view private_key;
    std::string_view public_key;
    bool reads;
  };
  const Case cases[] = {
      {"a key taken", kPrivate, kPublic, true},
      {"another public half", kPrivate, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
      {"text that fails at its end", broken_end, kPublic, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FreedMemoryWatch watch(seed_start);
    {
      auto key = DeviceKey::read("d", c.private_key, c.public_key);
      EXPECT_EQ(key.has_value(), c.reads);
    }
    EXPECT_EQ(watch.finds(), 0u);
  }
}

}  // namespace
}  // namespace kovra::remote_relay
