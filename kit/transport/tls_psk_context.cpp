/*
 * Builds OpenSSL contexts tied to one TLS 1.2 pre-shared-key suite and holds their keys in a table
 * that can be swapped while links are being made. On a server, the ClientHello callback hangs a
 * snapshot of the current list on the connection, and the key callback later searches that
 * snapshot, not the table, so the first must have run before the second. A client takes no
 * snapshot: its callback reads the table and offers the first key. OpenSSL owns tables and
 * snapshots once they are attached. The TCP socket options at the end stand apart from this.
 */
#include "kit/transport/tls_psk_context.h"

#include "kit/transport/close_on_exec.h"

#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdexcept>
#include <sys/socket.h>

namespace tamberlyn {

namespace {

constexpr const char* pskSuiteName = "PSK-AES128-GCM-SHA256";
constexpr std::uint16_t pskSuiteId = 0x00A8;
constexpr std::uint16_t tls12 = 0x0303;

using KeyList = std::shared_ptr<const std::vector<PreSharedKey>>;

// The keys a context serves. Kept in an ex_data slot of our own: Asio keeps its verify callback
// in the application-data slot and deletes whatever it finds there. A server's keys change while
// it listens: the list is replaced whole under the lock, never edited, so a handshake that took
// a copy of the pointer keeps a consistent list.
struct KeyTable {
  std::mutex mutex;
  KeyList keys;

  // Copies only the shared pointer under the lock; the list behind it is const, so callers read it
  // without locking.
  KeyList current() {
    std::lock_guard lock(mutex);
    return keys;
  }
  // The new list is built before the lock is taken, and the old one, swapped into `list`, is let
  // go after the unlock, so handshakes wait only for the swap.
  void replace(std::vector<PreSharedKey> next) {
    auto list = std::make_shared<const std::vector<PreSharedKey>>(std::move(next));
    std::lock_guard lock(mutex);
    keys.swap(list);
  }
};

void freeKeyTable(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<KeyTable*>(pointer);
}

int keyTableIndex() {
  // One slot number holds for all contexts, so it is registered once; the static is initialised a
  // single time even when several threads arrive together.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKeyTable);
  return index;
}

// The keys one server handshake uses, taken when its ClientHello arrives.
void freeKeySnapshot(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<KeyList*>(pointer);
}

int keySnapshotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKeySnapshot);
  return index;
}

KeyTable* keyTableOf(SSL_CTX* ctx) {
  return static_cast<KeyTable*>(SSL_CTX_get_ex_data(ctx, keyTableIndex()));
}

KeyTable* keyTableOf(SSL* ssl) {
  return keyTableOf(SSL_get_SSL_CTX(ssl));
}

int clientHelloCallback(SSL* ssl, int*, void*) {
  KeyTable* table = keyTableOf(ssl);
  if (!table)
    return SSL_CLIENT_HELLO_ERROR;
  auto* previous = static_cast<KeyList*>(SSL_get_ex_data(ssl, keySnapshotIndex()));
  if (previous) {
    *previous = table->current(); // a second ClientHello (after a retry request)
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  // The unique_ptr keeps the snapshot until OpenSSL has accepted it, so a failed SSL_set_ex_data
  // does not leak it.
  auto snapshot = std::make_unique<KeyList>(table->current());
  if (SSL_set_ex_data(ssl, keySnapshotIndex(), snapshot.get()) != 1)
    return SSL_CLIENT_HELLO_ERROR;
  snapshot.release(); // owned by the SSL object from now on
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Returns the key's length, or 0 for no key. The first entry with the offered identity decides: if
// its key does not fit, a later duplicate is not tried.
unsigned int serverCallback(SSL* ssl, const char* identity, unsigned char* psk,
                            unsigned int maxLength) {
  const auto* snapshot = static_cast<const KeyList*>(SSL_get_ex_data(ssl, keySnapshotIndex()));
  if (!snapshot || !*snapshot || !identity)
    return 0;
  const std::string_view offered(identity);
  for (const auto& key : **snapshot) {
    if (key.identity != offered)
      continue;
    // An unknown identity, or a key that does not fit, fails the handshake.
    if (key.key.empty() || key.key.size() > maxLength)
      return 0;
    std::memcpy(psk, key.key.data(), key.key.size());
    return static_cast<unsigned int>(key.key.size());
  }
  return 0;
}

unsigned int clientCallback(SSL* ssl, const char*, char* identity, unsigned int maxIdentityLength,
                            unsigned char* psk, unsigned int maxLength) {
  KeyTable* table = keyTableOf(ssl);
  const KeyList keys = table ? table->current() : nullptr;
  if (!keys || keys->empty())
    return 0;
  const PreSharedKey& key = keys->front();
  // The identity is copied with its closing zero, so one of 10 characters needs room for 11.
  if (key.identity.size() + 1 > maxIdentityLength || key.key.empty() ||
      key.key.size() > maxLength) {
    return 0;
  }
  std::memcpy(identity, key.identity.c_str(), key.identity.size() + 1);
  std::memcpy(psk, key.key.data(), key.key.size());
  return static_cast<unsigned int>(key.key.size());
}

[[noreturn]] void throwOpenSsl(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  throw std::system_error(static_cast<int>(code), asio::error::get_ssl_category(), what);
}

} // namespace

std::shared_ptr<asio::ssl::context> makeTlsPskContext(const TlsOptions& options, TlsRole role) {
  if (options.cipherSuite != pskSuiteId) {
    throw std::invalid_argument("only TLS_PSK_WITH_AES_128_GCM_SHA256 is supported");
  }
  if (options.minVersion != tls12 || options.maxVersion != tls12) {
    throw std::invalid_argument("only TLS 1.2 is supported");
  }
  auto context = std::make_shared<asio::ssl::context>(
      role == TlsRole::server ? asio::ssl::context::tls_server : asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
    throwOpenSsl("TLS version");
  }
  if (SSL_CTX_set_cipher_list(ctx, pskSuiteName) != 1)
    throwOpenSsl("TLS cipher suite");
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  auto table = std::make_unique<KeyTable>();
  table->replace(options.keys);
  if (SSL_CTX_set_ex_data(ctx, keyTableIndex(), table.get()) != 1)
    throwOpenSsl("TLS key table");
  table.release(); // owned by the context from now on
  if (role == TlsRole::server) {
    SSL_CTX_set_client_hello_cb(ctx, clientHelloCallback, nullptr);
    SSL_CTX_set_psk_server_callback(ctx, serverCallback);
  } else {
    SSL_CTX_set_psk_client_callback(ctx, clientCallback);
  }
  return context;
}

// An empty list is accepted: handshakes that read it find no key and fail.
void replaceTlsPskKeys(asio::ssl::context& context, std::vector<PreSharedKey> keys) {
  KeyTable* table = keyTableOf(context.native_handle());
  if (!table)
    throw std::invalid_argument("not a pre-shared-key context");
  table->replace(std::move(keys));
}

std::error_code applyTcpOptions(asio::ip::tcp::socket& socket, const TcpOptions& options) {
  std::error_code error;
  std::error_code first;
  // Remembers the first failure and clears `error`, so the options after it are still tried and
  // cannot hide it.
  auto keep = [&] {
    if (error && !first)
      first = error;
    error.clear();
  };
  const int fd = socket.native_handle();
  setCloseOnExec(fd);
  socket.set_option(asio::ip::tcp::no_delay(options.noDelay), error);
  keep();
  socket.set_option(asio::socket_base::keep_alive(options.keepAlive), error);
  keep();
  auto setInt = [&](int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
      error = std::error_code(errno, std::generic_category());
      keep();
    }
  };
  if (options.keepAlive) {
    // The kernel counts both times in seconds. With an idle time of 10, an interval of 5 and a
    // count of 3, a peer that vanished is given up about 10 + 3 * 5 = 25 seconds after its last
    // sign of life.
    setInt(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(options.keepAliveIdle.count()));
    setInt(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(options.keepAliveInterval.count()));
    setInt(IPPROTO_TCP, TCP_KEEPCNT, options.keepAliveCount);
  }
  if (options.notSentLowWatermark > 0) {
    setInt(IPPROTO_TCP, TCP_NOTSENT_LOWAT, options.notSentLowWatermark);
  }
  // IPv4 traffic (also on a dual-stack socket) takes its class from IP_TOS, IPv6 traffic from
  // IPV6_TCLASS.
  std::error_code ignored;
  // If the lookup fails, asio returns a default endpoint, which is IPv4, so only IP_TOS is tried
  // then.
  const bool v6 = socket.local_endpoint(ignored).protocol() == asio::ip::tcp::v6();
  // An IPv4 socket gets IP_TOS alone, an IPv6 one IPV6_TCLASS alone, and an IPv6 socket that
  // carries a mapped IPv4 address gets both. On that last kind to_v6 is valid because `!v6` was
  // tested first.
  if (!v6 || socket.local_endpoint(ignored).address().to_v6().is_v4_mapped())
    setInt(IPPROTO_IP, IP_TOS, options.trafficClass);
  if (v6)
    setInt(IPPROTO_IPV6, IPV6_TCLASS, options.trafficClass);
  // On Linux, setting IP_TOS also changes the socket's priority, so this has to come after it to
  // have the last word.
  setInt(SOL_SOCKET, SO_PRIORITY, options.priority);
  return first;
}

} // namespace tamberlyn
