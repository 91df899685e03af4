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

// The keys a context serves. Kept in an ex_data slot of our own: Asio keeps its verify callback
// in the application-data slot and deletes whatever it finds there.
struct KeyTable {
  std::vector<PreSharedKey> keys;
};

void freeKeyTable(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<KeyTable*>(pointer);
}

int keyTableIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKeyTable);
  return index;
}

const KeyTable* keyTableOf(SSL* ssl) {
  return static_cast<const KeyTable*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keyTableIndex()));
}

unsigned int serverCallback(SSL* ssl, const char* identity, unsigned char* psk,
                            unsigned int maxLength) {
  const KeyTable* table = keyTableOf(ssl);
  if (!table || !identity)
    return 0;
  const std::string_view offered(identity);
  for (const auto& key : table->keys) {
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
  const KeyTable* table = keyTableOf(ssl);
  if (!table || table->keys.empty())
    return 0;
  const PreSharedKey& key = table->keys.front();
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
  table->keys = options.keys;
  if (SSL_CTX_set_ex_data(ctx, keyTableIndex(), table.get()) != 1)
    throwOpenSsl("TLS key table");
  table.release(); // owned by the context from now on
  if (role == TlsRole::server) {
    SSL_CTX_set_psk_server_callback(ctx, serverCallback);
  } else {
    SSL_CTX_set_psk_client_callback(ctx, clientCallback);
  }
  return context;
}

std::error_code applyTcpOptions(asio::ip::tcp::socket& socket, const TcpOptions& options) {
  std::error_code error;
  std::error_code first;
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
    setInt(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(options.keepAliveIdle.count()));
    setInt(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(options.keepAliveInterval.count()));
    setInt(IPPROTO_TCP, TCP_KEEPCNT, options.keepAliveCount);
  }
  if (options.notSentLowWatermark > 0) {
    setInt(IPPROTO_TCP, TCP_NOTSENT_LOWAT, options.notSentLowWatermark);
  }
  return first;
}

} // namespace tamberlyn
