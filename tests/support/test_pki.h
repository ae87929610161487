// Certificates for tests, made with OpenSSL's API in memory: a root, the
// intermediates under it and the leaves they sign, each with the validity
// period and names a test gives it (P-256 keys, SHA-256 signatures, the
// extensions a public authority's chain carries), so that a test builds a
// chain with an expired intermediate or a wrong name in a few lines.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct CertTerms {
  std::string commonName;
  int64_t notBefore = 0;  // Unix seconds
  int64_t notAfter = 0;
  bool ca = false;                   // an authority (a root or an intermediate)
  std::vector<std::string> names{};  // subjectAltName: host names and IP addresses
};

class TestCert {
 public:
  // Signed by `issuer`, or by its own key when that is null (a root, or a
  // self-signed leaf). Throws std::runtime_error when OpenSSL refuses.
  TestCert(const CertTerms& terms, const TestCert* issuer);
  ~TestCert();
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;

  [[nodiscard]] X509* cert() const { return cert_; }
  [[nodiscard]] EVP_PKEY* key() const { return key_; }
  [[nodiscard]] std::string pem() const;
  [[nodiscard]] std::string keyPem() const;

 private:
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

}  // namespace testsupport
