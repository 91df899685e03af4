#pragma once
// An HTTPS server on 127.0.0.1 for tests of clients that must verify what they talk to: a test
// certificate authority and leaf certificates made in the test, routes served from memory with a
// status, a body, a delay, a cut-off, a redirect, with or without an announced length, and a count
// of the requests each route saw. It runs on a thread of its own, bounds every connection's life
// and stops in its destructor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn::testing {

struct TestCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};

// A certificate authority made in the test (P-256, valid for a day).
class TestCertificateAuthority {
public:
  explicit TestCertificateAuthority(std::string_view commonName = "Tamberlyn Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // A server certificate for the DNS names and IP addresses given.
  TestCertificate issue(const std::vector<std::string>& dnsNames,
                        const std::vector<std::string>& ipAddresses) const;
  const std::string& certificatePem() const { return certificatePem_; }
  // Writes the authority's certificate (PEM) to `file`.
  void writeCertificate(const std::filesystem::path& file) const;

private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certificatePem_;
};

class LoopbackHttpsServer {
public:
  struct Route {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    // Sends the headers (announcing the whole length) and only this many bytes, then closes.
    std::optional<std::size_t> truncateAfter;
    // Answers 302 with this location instead.
    std::optional<std::string> redirect;
    // Without a length the end of the connection ends the body.
    bool announceLength = true;
  };

  explicit LoopbackHttpsServer(const TestCertificate& certificate);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  void route(const std::string& path, Route route);
  std::uint16_t port() const;
  // "https://127.0.0.1:PORT" + path.
  std::string url(std::string_view path) const;
  std::size_t requestCount(const std::string& path) const;
  std::size_t totalRequests() const;

  // The server's inside, on its own thread.
  struct Core;

private:
  std::shared_ptr<Core> core_;
};

} // namespace tamberlyn::testing
