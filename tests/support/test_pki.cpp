// The test certificates: keys, names, validity and extensions set through
// OpenSSL's X509 API.
#include "test_pki.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace testsupport {

namespace {

// Builds an EC key and an X.509 certificate in memory, signed by a given issuer or by itself, and
// hands both out as PEM text. The constructor's order matters: subject and public key come before
// what is derived from them, and the signature comes last. Failed checks throw with the name of
// the step.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context tells OpenSSL which certificates to derive values from: "hash" uses the subject's
// key, "keyid:always" the issuer's key identifier. X509_add_ext stores a copy, so the extension is
// freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "extension");
  require(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text is copied before the BIO is freed. The
  // caller gives up its BIO.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

bool isAddress(const std::string& name) {
  return name.find_first_not_of("0123456789.") == std::string::npos || name.find(':') != std::string::npos;
}

}  // namespace

TestCert::TestCert(const CertTerms& terms, const TestCert* issuer) {
  key_ = EVP_EC_gen("P-256");
  require(key_ != nullptr, "key");
  cert_ = X509_new();
  require(cert_ != nullptr, "certificate");
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert_, 2);
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the encoded serial positive within 16 bytes; a first byte of 0xff
  // becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert_));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tolvern Tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(terms.commonName.c_str()), -1, -1, 0);
  // Without an issuer the certificate signs itself, so its subject, filled in above, is also its
  // issuer name.
  X509* signer = issuer != nullptr ? issuer->cert_ : cert_;
  require(X509_set_issuer_name(cert_, X509_get_subject_name(signer)) == 1, "issuer");
  require(ASN1_TIME_set(X509_getm_notBefore(cert_), static_cast<time_t>(terms.notBefore)) != nullptr, "not before");
  require(ASN1_TIME_set(X509_getm_notAfter(cert_), static_cast<time_t>(terms.notAfter)) != nullptr, "not after");
  require(X509_set_pubkey(cert_, key_) == 1, "public key");
  addExtension(cert_, signer, NID_basic_constraints, terms.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(cert_, signer, NID_key_usage, terms.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  addExtension(cert_, signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) addExtension(cert_, signer, NID_authority_key_identifier, "keyid:always");
  if (!terms.ca) addExtension(cert_, signer, NID_ext_key_usage, "serverAuth");
  if (!terms.names.empty()) {
    std::string alt;
    for (const auto& n : terms.names) alt += (alt.empty() ? "" : ",") + std::string(isAddress(n) ? "IP:" : "DNS:") + n;
    addExtension(cert_, signer, NID_subject_alt_name, alt);
  }
  // The signature covers all the fields above, so later changes would invalidate it. X509_sign
  // returns the signature's length, hence the test for more than 0.
  require(X509_sign(cert_, issuer != nullptr ? issuer->key_ : key_, EVP_sha256()) > 0, "signature");
}

TestCert::~TestCert() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::string TestCert::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert_);
  return bioText(bio);
}

std::string TestCert::keyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase, the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio);
}

}  // namespace testsupport
