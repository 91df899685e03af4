#pragma once
// Bytes of a key, token or secret. The buffer is wiped whenever it is released (destruction,
// assignment, growth), it never prints, and comparing two secrets takes the same time whatever
// they hold.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kit/runtime/bytes.h"

namespace tamberlyn {

class SecretBytes {
public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);  // zero-filled
  explicit SecretBytes(ByteView bytes);
  SecretBytes(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  // Takes the content of `bytes` and wipes the source.
  static SecretBytes adopt(Bytes& bytes);

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return {data_.get(), size_}; }
  std::span<std::uint8_t> mutableView() { return {data_.get(), size_}; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  void append(ByteView bytes);
  void clear();

  // Constant time in the content; lengths are compared first (a length is not secret).
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

  // A plain copy, for the few places that must hand the bytes to a non-secret buffer (a JSON
  // value that is itself stored as a secret). Name it at the call site so it can be found.
  Bytes exposeCopy() const { return Bytes(data_.get(), data_.get() + size_); }

private:
  void release();
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Wipes memory in a way the compiler may not remove.
void secureWipe(void* data, std::size_t size);

// Compares in time that depends only on the lengths.
bool constantTimeEqual(ByteView a, ByteView b);

} // namespace tamberlyn
