#pragma once
// A certificate authority made at test time, and server certificates it signs, so tests run
// the real TLS code (certificate checks on) against loopback servers.

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::testing {

struct ServerCertificate {
  std::string cert_pem;  // leaf certificate
  std::string key_pem;   // its private key (unencrypted PEM)
};

class TestCa {
 public:
  // One CA per test process, made on first use; its PEM is also written to a file in a
  // temporary folder (ca_file) for clients that take a CA bundle path.
  static const TestCa& shared();
  // A second, unrelated CA: a client that trusts it must refuse servers of shared().
  static const TestCa& other();

  const std::string& ca_pem() const { return ca_pem_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // A server certificate for the given names: IP literals ("127.0.0.1", "::1") become IP
  // subject-alternative names, everything else DNS names ("fapi.binance.test").
  ServerCertificate issue(const std::vector<std::string>& names) const;

  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  ~TestCa();

 private:
  TestCa();
  struct Impl;
  Impl* impl_;
  std::string ca_pem_;
  std::filesystem::path ca_file_;
};

}  // namespace quorvel::testing
