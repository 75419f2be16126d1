#include "kovra/base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>

namespace kovra::crypto {

void cleanse(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) noexcept {
  // The buffer holds capacity() characters plus the terminator, all of which may have held the secret.
  cleanse(text.data(), text.capacity());
  text.clear();
}

SecretBuffer::SecretBuffer(std::size_t size) {
  data_ = new unsigned char[size + 1]();
  size_ = size;
}

SecretBuffer::SecretBuffer(std::string_view bytes) : SecretBuffer(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { clear(); }

SecretBuffer SecretBuffer::clone() const {
  SecretBuffer copy(size_);
  if (size_ != 0) std::memcpy(copy.data_, data_, size_);
  return copy;
}

void SecretBuffer::clear() noexcept {
  if (data_ != nullptr) {
    cleanse(data_, size_ + 1);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

namespace {

bool fill_from_generator(std::span<unsigned char> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      ERR_clear_error();
      return false;
    }
    done += chunk;
  }
  return true;
}

// Bytes drawn ahead for one thread; asks larger than a tenth of it go to the generator directly.
struct RandomReserve {
  std::array<unsigned char, 4096> bytes;
  std::size_t left = 0;
};

thread_local RandomReserve random_reserve;

// The child of a fork runs on the forking thread alone, whose reserve the parent goes on using.
void empty_random_reserve() noexcept { random_reserve.left = 0; }

const bool random_reserve_fork_safe = pthread_atfork(nullptr, nullptr, &empty_random_reserve) == 0;

}  // namespace

Result<void> random_bytes(std::span<unsigned char> out) {
  if (!fill_from_generator(out)) return Error::coded("crypto", "the random number generator failed");
  return ok();
}

bool public_random_bytes(std::span<unsigned char> out) noexcept {
  RandomReserve& r = random_reserve;
  if (!random_reserve_fork_safe || out.size() > r.bytes.size() / 10) return fill_from_generator(out);
  if (r.left < out.size()) {
    if (!fill_from_generator(r.bytes)) return false;
    r.left = r.bytes.size();
  }
  std::memcpy(out.data(), r.bytes.data() + (r.bytes.size() - r.left), out.size());
  r.left -= out.size();
  return true;
}

}  // namespace kovra::crypto
