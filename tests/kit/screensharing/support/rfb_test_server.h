#pragma once
// A scripted RFB server for tests (header-only, so that other test folders can use it too): it
// listens on an ephemeral loopback port, plays one connection by a script (version, security
// types, the Diffie-Hellman challenge of type 30, the result, ServerInit) and records what the
// client sent. Its side of the key agreement and the decryption of the credential block use
// OpenSSL (BN, MD5, AES-128-ECB), independent of the client's own arithmetic.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamberlyn::test {

using RfbBytes = std::vector<std::uint8_t>;

class RfbTestServer {
public:
  struct Script {
    std::string version = "RFB 003.889\n";
    // Offered security types; none sends a count of 0 and `noTypesReason`.
    std::vector<std::uint8_t> types = {30};
    std::string noTypesReason;
    std::uint16_t generator = 2;
    std::uint16_t keyLength = 128;
    // The modulus (keyLength bytes); a random odd one with its top bit set when not given.
    std::optional<RfbBytes> modulus;
    // Whether the result comes at all (otherwise the server waits for the client to go).
    bool sendResult = true;
    std::uint32_t result = 0;
    std::string reason;
    std::uint16_t width = 1920;
    std::uint16_t height = 1080;
    std::string name = "login screen";
    // Sent right after ServerInit, in the same write.
    RfbBytes afterServerInit;
    // When given, the server stops listening once it has the connection, then calls this
    // before it plays the script on that connection.
    std::function<void()> afterAccept;
    // Whether the challenge comes at all (otherwise the server says nothing after the client
    // chose its type).
    bool sendChallenge = true;
  };

  // What the client did, as far as the script got.
  struct Record {
    RfbBytes received;         // every byte, in order
    std::string clientVersion; // its 12 bytes
    std::optional<std::uint8_t> chosenType;
    std::optional<std::string> username;
    std::optional<std::string> password;
    RfbBytes publicKey; // the client's, as sent
    std::optional<std::uint8_t> clientInit;
    RfbBytes afterClientInit; // input messages after the sign-in
    bool clientClosed = false;
  };

  explicit RfbTestServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0)
      return;
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~RfbTestServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    {
      const std::lock_guard lock(mutex_);
      if (connection_ >= 0)
        ::shutdown(connection_, SHUT_RDWR);
    }
    if (thread_.joinable())
      thread_.join();
    if (connection_ >= 0)
      ::close(connection_);
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  // A copy of the record once `condition` holds for it, or after `timeout` as it is then.
  Record waitFor(const std::function<bool(const Record&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return condition(record_); });
    return record_;
  }
  Record waitUntilClosed() {
    return waitFor([](const Record& r) { return r.clientClosed; });
  }

private:
  static std::uint16_t u16(const RfbBytes& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
  }
  static void put16(RfbBytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  static void put32(RfbBytes& out, std::uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
  }

  void update(const std::function<void(Record&)>& change) {
    {
      const std::lock_guard lock(mutex_);
      change(record_);
    }
    changed_.notify_all();
  }

  bool write(const RfbBytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(connection_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool write(const std::string& text) { return write(RfbBytes(text.begin(), text.end())); }

  // Exactly `count` bytes, or nothing when the client went away first.
  std::optional<RfbBytes> read(std::size_t count) {
    RfbBytes out(count);
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::recv(connection_, out.data() + done, count - done, 0);
      if (n <= 0) {
        update([](Record& r) { r.clientClosed = true; });
        return std::nullopt;
      }
      const RfbBytes chunk(out.begin() + static_cast<std::ptrdiff_t>(done),
                           out.begin() + static_cast<std::ptrdiff_t>(done) + n);
      update([&](Record& r) { r.received.insert(r.received.end(), chunk.begin(), chunk.end()); });
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

  // Reads until the client closes, keeping what came in `target`.
  void drain(RfbBytes Record::*target) {
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(connection_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        update([](Record& r) { r.clientClosed = true; });
        return;
      }
      update([&](Record& r) {
        r.received.insert(r.received.end(), chunk, chunk + n);
        if (target)
          (r.*target).insert((r.*target).end(), chunk, chunk + n);
      });
    }
  }

  static RfbBytes bnBytes(const BIGNUM* n, std::size_t length) {
    RfbBytes out(length);
    BN_bn2binpad(n, out.data(), static_cast<int>(length));
    return out;
  }

  // The name or password field: the bytes before the first zero of a 64-byte half.
  static std::string field(const RfbBytes& block, std::size_t offset) {
    std::string text;
    for (std::size_t i = offset; i < offset + 64 && block[i] != 0; ++i)
      text.push_back(static_cast<char>(block[i]));
    return text;
  }

  void serve() {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
      return;
    {
      const std::lock_guard lock(mutex_);
      connection_ = connection;
    }
    if (stopping_)
      return;
    const timeval limit{120, 0};
    ::setsockopt(connection_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (script_.afterAccept) {
      ::shutdown(listener_, SHUT_RDWR);
      script_.afterAccept();
    }
    play();
  }

  void play() {
    if (!write(script_.version))
      return;
    auto version = read(12);
    if (!version)
      return;
    update([&](Record& r) { r.clientVersion.assign(version->begin(), version->end()); });
    if (script_.version.rfind("RFB ", 0) != 0)
      return drain(nullptr);

    RfbBytes types;
    if (script_.types.empty()) {
      types.push_back(0);
      put32(types, static_cast<std::uint32_t>(script_.noTypesReason.size()));
      types.insert(types.end(), script_.noTypesReason.begin(), script_.noTypesReason.end());
      write(types);
      return drain(nullptr);
    }
    types.push_back(static_cast<std::uint8_t>(script_.types.size()));
    types.insert(types.end(), script_.types.begin(), script_.types.end());
    if (!write(types))
      return;
    if (std::find(script_.types.begin(), script_.types.end(), 30) == script_.types.end())
      return drain(nullptr);
    auto chosen = read(1);
    if (!chosen)
      return;
    update([&](Record& r) { r.chosenType = (*chosen)[0]; });
    if (!script_.sendChallenge)
      return drain(nullptr);

    const std::size_t length = script_.keyLength;
    RfbBytes challenge;
    put16(challenge, script_.generator);
    put16(challenge, script_.keyLength);
    if (length < 16 || length > 1024) {
      write(challenge);
      return drain(nullptr);
    }
    RfbBytes modulus = script_.modulus.value_or(RfbBytes{});
    if (modulus.empty()) {
      modulus.resize(length);
      RAND_bytes(modulus.data(), static_cast<int>(length));
      modulus[0] |= 0x80;
      modulus[length - 1] |= 1;
    }
    using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    const std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), &BN_CTX_free);
    Number p(BN_bin2bn(modulus.data(), static_cast<int>(length), nullptr), &BN_free);
    Number secret(BN_new(), &BN_free);
    BN_rand(secret.get(), static_cast<int>(8 * length), BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    Number g(BN_new(), &BN_free);
    BN_set_word(g.get(), script_.generator);
    Number y(BN_new(), &BN_free);
    BN_mod_exp(y.get(), g.get(), secret.get(), p.get(), context.get());
    challenge.insert(challenge.end(), modulus.begin(), modulus.end());
    const RfbBytes serverKey = bnBytes(y.get(), length);
    challenge.insert(challenge.end(), serverKey.begin(), serverKey.end());
    if (!write(challenge))
      return;

    auto answer = read(128 + length);
    if (!answer)
      return;
    const RfbBytes clientKey(answer->begin() + 128, answer->end());
    Number theirs(BN_bin2bn(clientKey.data(), static_cast<int>(length), nullptr), &BN_free);
    Number shared(BN_new(), &BN_free);
    BN_mod_exp(shared.get(), theirs.get(), secret.get(), p.get(), context.get());
    const RfbBytes sharedBytes = bnBytes(shared.get(), length);
    std::uint8_t key[16];
    unsigned int keyLength = 0;
    EVP_Digest(sharedBytes.data(), sharedBytes.size(), key, &keyLength, EVP_md5(), nullptr);
    RfbBytes block(128 + 16);
    int written = 0;
    int finished = 0;
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(
        EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(cipher.get(), 0);
    EVP_DecryptUpdate(cipher.get(), block.data(), &written, answer->data(), 128);
    EVP_DecryptFinal_ex(cipher.get(), block.data() + written, &finished);
    update([&](Record& r) {
      r.username = field(block, 0);
      r.password = field(block, 64);
      r.publicKey = clientKey;
    });

    if (!script_.sendResult)
      return drain(nullptr);
    RfbBytes result;
    put32(result, script_.result);
    if (script_.result != 0) {
      put32(result, static_cast<std::uint32_t>(script_.reason.size()));
      result.insert(result.end(), script_.reason.begin(), script_.reason.end());
      write(result);
      return drain(nullptr);
    }
    if (!write(result))
      return;
    auto clientInit = read(1);
    if (!clientInit)
      return;
    update([&](Record& r) { r.clientInit = (*clientInit)[0]; });
    RfbBytes init;
    put16(init, script_.width);
    put16(init, script_.height);
    init.insert(init.end(), {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
    put32(init, static_cast<std::uint32_t>(script_.name.size()));
    init.insert(init.end(), script_.name.begin(), script_.name.end());
    init.insert(init.end(), script_.afterServerInit.begin(), script_.afterServerInit.end());
    if (!write(init))
      return;
    drain(&Record::afterClientInit);
  }

  Script script_;
  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Record record_;
};

} // namespace tamberlyn::test
