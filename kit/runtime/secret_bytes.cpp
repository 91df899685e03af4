/*
 * Keeps secret bytes in one heap array and overwrites it before it is freed. The destructor, clear
 * and move assignment go through release, which wipes first. Copy assignment and append build a
 * second object and move it in, so the old array is wiped on the same path, and an allocation that
 * throws leaves the object unchanged.
 */
#include "kit/runtime/secret_bytes.h"

#include <algorithm>
#include <openssl/crypto.h>
#include <string.h>

namespace tamberlyn {

void secureWipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0)
    explicit_bzero(data, size);
}

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size())
    return false;
  // Empty views may carry null pointers, so they never reach the library call.
  if (a.empty())
    return true;
  // The library's comparison, written so that no compiler turns it into an early exit.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes::SecretBytes(std::size_t size)
    : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}

SecretBytes::SecretBytes(ByteView bytes) : SecretBytes(bytes.size()) {
  if (size_)
    std::copy(bytes.begin(), bytes.end(), data_.get());
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.view()) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_) {
  // The moved pointer is null now; a size left behind would make view describe bytes that are not
  // there.
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    SecretBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Assigning data_ directly would free the old array unwiped.
    release();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  release();
}

SecretBytes SecretBytes::adopt(Bytes& bytes) {
  SecretBytes secret{ByteView(bytes)};
  // Must come before clear, after which the size is 0 and nothing would be wiped.
  secureWipe(bytes.data(), bytes.size());
  bytes.clear();
  return secret;
}

void SecretBytes::append(ByteView bytes) {
  if (bytes.empty())
    return;
  // The old array stays until both copies are done, so `bytes` may be a view of this same object.
  SecretBytes grown(size_ + bytes.size());
  if (size_)
    std::copy(data_.get(), data_.get() + size_, grown.data_.get());
  std::copy(bytes.begin(), bytes.end(), grown.data_.get() + size_);
  *this = std::move(grown);
}

void SecretBytes::clear() {
  release();
}

void SecretBytes::release() {
  secureWipe(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  return constantTimeEqual(a.view(), b.view());
}

} // namespace tamberlyn
