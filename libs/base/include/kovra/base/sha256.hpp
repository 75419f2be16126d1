#pragma once
// Streaming SHA-256 (OpenSSL), also usable as a JSON byte sink so that a record can be hashed
// without building its text.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 final : public json::Sink {
 public:
  Sha256();
  ~Sha256() override;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void write(std::string_view bytes) override;
  void update(std::string_view bytes) { write(bytes); }
  // Ends the digest; the object must not be written to afterwards.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string to_hex(const std::uint8_t* bytes, std::size_t n);

}  // namespace kovra
