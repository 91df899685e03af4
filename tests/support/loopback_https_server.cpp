/*
 * Makes short-lived certificates with OpenSSL and serves canned HTTPS answers with asio
 * coroutines. The authority signs itself in its constructor and signs a leaf in issue(), whose PEM
 * texts the server loads into its TLS context. One thread runs acceptLoop, which spawns a
 * serveConnection for each client; that reads one request, looks its path up with Core::take and
 * writes one answer. The test's threads and the server's thread share the routes and counters, so
 * both sides reach them under Core::mutex.
 */
#include "tests/support/loopback_https_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fstream>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <thread>

namespace tamberlyn::testing {

namespace {

using asio::ip::tcp;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

// Counted from before the handshake, so a route's delay uses it up too: a delay longer than this
// gets no answer.
constexpr auto connectionLifetime = std::chrono::seconds(30);
// A request whose headers do not end within this many bytes fails the read, so it gets no answer
// and is not counted.
constexpr std::size_t maximumRequestBytes = 16 * 1024;

void require(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("test certificate: ") + what);
}

Pkey makeKey() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// The context lets a value refer to the certificates: "hash" is worked out from the subject's
// public key, so the key must be set first.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "extension");
  // This appends a copy (-1 means at the end), so the original still has to be freed here.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// The result has a key, a subject and dates but no issuer or signature. The caller sets the
// issuer, adds extensions and signs last, because the signature covers them all.
Certificate makeCertificate(EVP_PKEY* key, std::string_view commonName) {
  Certificate certificate(X509_new());
  require(certificate != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(certificate.get(), 2);
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift keeps the serial non-negative even where long has 32 bits: 0xFFFFFFFF becomes
  // 0x7FFFFFFF.
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), static_cast<long>(serial >> 1));
  // Starts an hour back, so a clock slightly behind does not find the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME_add_entry_by_txt(
      X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>(std::string(commonName).c_str()), -1, -1, 0);
  return certificate;
}

std::string pemOf(X509* certificate) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM");
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, which is freed on return, hence the copy.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  require(bio &&
              PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string reason(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 302:
    return "Found";
  case 404:
    return "Not Found";
  default:
    return "Status";
  }
}

} // namespace

struct TestCertificateAuthority::Keys {
  Pkey key;
  Certificate certificate;
};

TestCertificateAuthority::TestCertificateAuthority(std::string_view commonName)
    : keys_(std::make_unique<Keys>()) {
  keys_->key = makeKey();
  keys_->certificate = makeCertificate(keys_->key.get(), commonName);
  X509* ca = keys_->certificate.get();
  // Issuer and subject are the same name and the key signs its own certificate, which makes this a
  // root.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca, ca, NID_subject_key_identifier, "hash");
  require(X509_sign(ca, keys_->key.get(), EVP_sha256()) > 0, "signing");
  certificatePem_ = pemOf(ca);
}

// Defined here because unique_ptr needs the complete Keys to delete it.
TestCertificateAuthority::~TestCertificateAuthority() = default;

TestCertificate TestCertificateAuthority::issue(const std::vector<std::string>& dnsNames,
                                                const std::vector<std::string>& ipAddresses) const {
  const Pkey key = makeKey();
  const Certificate leaf = makeCertificate(key.get(), "Tamberlyn Test Server");
  // Must match the authority's subject, or a client cannot link the leaf to the root.
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(keys_->certificate.get()));
  std::string names;
  for (const auto& name : dnsNames)
    names += (names.empty() ? "" : ",") + std::string("DNS:") + name;
  for (const auto& address : ipAddresses)
    names += (names.empty() ? "" : ",") + std::string("IP:") + address;
  addExtension(leaf.get(), keys_->certificate.get(), NID_basic_constraints, "CA:FALSE");
  addExtension(leaf.get(), keys_->certificate.get(), NID_ext_key_usage, "serverAuth");
  if (!names.empty())
    addExtension(leaf.get(), keys_->certificate.get(), NID_subject_alt_name, names.c_str());
  require(X509_sign(leaf.get(), keys_->key.get(), EVP_sha256()) > 0, "signing");
  return {pemOf(leaf.get()), pemOf(key.get())};
}

void TestCertificateAuthority::writeCertificate(const std::filesystem::path& file) const {
  std::ofstream(file, std::ios::binary) << certificatePem_;
}

struct LoopbackHttpsServer::Core {
  // Declared first, so the sockets and timers go before the context they live on.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, Route> routes;
  std::map<std::string, std::size_t> counts;
  std::size_t total = 0;

  // Counts before the lookup, so unknown paths count too. The route is returned as a copy, so a
  // test can replace it while an answer is still being sent.
  Route take(const std::string& path) {
    std::lock_guard lock(mutex);
    ++counts[path];
    ++total;
    const auto found = routes.find(path);
    if (found == routes.end()) {
      Route missing;
      missing.status = 404;
      missing.body = "Not Found";
      return missing;
    }
    return found->second;
  }
};

namespace {

using Stream = asio::ssl::stream<tcp::socket>;

asio::awaitable<void> serveConnection(LoopbackHttpsServer::Core* core, tcp::socket socket);

// The plain pointer stays valid because the server's destructor joins the thread running this
// before it lets go of Core.
asio::awaitable<void> acceptLoop(LoopbackHttpsServer::Core* core) {
  for (;;) {
    tcp::socket socket(core->io);
    try {
      co_await core->acceptor.async_accept(socket, asio::use_awaitable);
    } catch (const std::exception&) {
      co_return;
    }
    // Detached, so the next client can be accepted while this one is served; the connections take
    // turns on the one thread.
    asio::co_spawn(core->io, serveConnection(core, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> serveConnection(LoopbackHttpsServer::Core* core, tcp::socket socket) {
  // Shared with the watchdog's handler, which may run after this coroutine has ended.
  auto stream = std::make_shared<Stream>(std::move(socket), core->tls);
  // No connection outlives this, whatever the client does.
  asio::steady_timer watchdog(core->io);
  watchdog.expires_after(connectionLifetime);
  // Cancelling the timer also calls this, but with an error, so only a real expiry closes the
  // socket. Closing makes the pending operation fail, which ends in the catch below.
  watchdog.async_wait([stream](const std::error_code& error) {
    if (!error) {
      std::error_code ignored;
      stream->lowest_layer().close(ignored);
    }
  });
  try {
    co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    std::string request;
    co_await asio::async_read_until(*stream, asio::dynamic_buffer(request, maximumRequestBytes),
                                    "\r\n\r\n", asio::use_awaitable);
    // "GET /a HTTP/1.1" has spaces at 3 and 6, so the path is the 2 characters from 4, "/a". A
    // line without two spaces falls back to "/".
    const auto first = request.find(' ');
    const auto second = request.find(' ', first + 1);
    const std::string path = first == std::string::npos || second == std::string::npos
                                 ? std::string("/")
                                 : request.substr(first + 1, second - first - 1);
    const auto route = core->take(path);
    // Waiting on a timer rather than sleeping keeps the other connections moving. The request has
    // already been counted by now.
    if (route.delay.count() > 0) {
      asio::steady_timer delay(core->io);
      delay.expires_after(route.delay);
      co_await delay.async_wait(asio::use_awaitable);
    }
    std::string response;
    // A redirect wins over the route's status and body.
    const int status = route.redirect ? 302 : route.status;
    response += "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    response += "Content-Type: application/octet-stream\r\n";
    if (route.redirect)
      response += "Location: " + *route.redirect + "\r\nContent-Length: 0\r\n";
    else if (route.announceLength)
      response += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
    response += "Connection: close\r\n\r\n";
    // A 10-byte body cut after 4 still announces 10 when lengths are on; a cut beyond the body's
    // end sends all of it.
    if (!route.redirect)
      response += route.body.substr(0, route.truncateAfter.value_or(route.body.size()));
    co_await asio::async_write(*stream, asio::buffer(response), asio::use_awaitable);
    // A cut-off answer skips the TLS closing message, so the client sees the connection break off
    // rather than end properly.
    if (!route.truncateAfter)
      co_await stream->async_shutdown(asio::use_awaitable);
  } catch (const std::exception&) {
    // The client went away or the watchdog closed the connection: nothing to answer.
  }
  watchdog.cancel();
  std::error_code ignored;
  stream->lowest_layer().close(ignored);
}

} // namespace

LoopbackHttpsServer::LoopbackHttpsServer(const TestCertificate& certificate)
    : core_(std::make_shared<Core>()) {
  core_->tls.use_certificate_chain(asio::buffer(certificate.certificatePem));
  core_->tls.use_private_key(asio::buffer(certificate.privateKeyPem), asio::ssl::context::pem);
  // Port 0 lets the system choose a free one, which port() reads back from the socket.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  core_->acceptor.open(endpoint.protocol());
  core_->acceptor.bind(endpoint);
  core_->acceptor.listen();
  // Spawned before the thread starts, because run() returns at once when there is no work. The
  // socket already listens, so clients can connect as soon as the constructor returns.
  asio::co_spawn(core_->io, acceptLoop(core_.get()), asio::detached);
  core_->thread = std::thread([core = core_.get()] { core->io.run(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  // Makes run() return without waiting for open connections, so the join does not have to sit out
  // their delays.
  core_->io.stop();
  core_->thread.join();
}

void LoopbackHttpsServer::route(const std::string& path, Route route) {
  std::lock_guard lock(core_->mutex);
  core_->routes[path] = std::move(route);
}

std::uint16_t LoopbackHttpsServer::port() const {
  return core_->acceptor.local_endpoint().port();
}

std::string LoopbackHttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

// Looks up without inserting; a path nobody asked for gives 0.
std::size_t LoopbackHttpsServer::requestCount(const std::string& path) const {
  std::lock_guard lock(core_->mutex);
  const auto found = core_->counts.find(path);
  return found == core_->counts.end() ? 0 : found->second;
}

std::size_t LoopbackHttpsServer::totalRequests() const {
  std::lock_guard lock(core_->mutex);
  return core_->total;
}

} // namespace tamberlyn::testing
