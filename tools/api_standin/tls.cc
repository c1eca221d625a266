#include "tls.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace pd::standin {

namespace {

// Binds an OpenSSL free function into a stateless deleter, so each unique_ptr alias below frees
// with the right call.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Appends the text of the oldest error in this thread's OpenSSL error queue.
[[noreturn]] void Fail(const std::string& what) {
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw std::runtime_error(what + ": " + reason);
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) Fail("certificate extension");
}

void SetRandomSerial(X509* cert) {
  // 63 random bits keep the serial below 2^63, so it fits a positive ASN.1 integer;
  // BN_RAND_TOP_ANY allows fewer significant bits.
  BIGNUM* serial = BN_new();
  bool ok = serial != nullptr && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != nullptr;
  BN_free(serial);
  if (!ok) Fail("certificate serial");
}

// A certificate for `key` named `cn`, signed by `issuer` (itself when null) with `issuer_key`.
CertPtr MakeCertificate(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  X509* x = cert.get();
  // Version value 2 means an X.509 v3 certificate, which is needed to carry the extensions added
  // below.
  X509_set_version(x, 2);
  SetRandomSerial(x);
  // Valid from an hour ago, so a client clock a little behind still accepts it, until 30 days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer the certificate signs itself, so its subject also becomes its issuer name.
  X509* signer = issuer != nullptr ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  AddExtension(x, signer, NID_subject_key_identifier, "hash");
  // "keyid:always" fails without a key identifier on the signer; for the self-signed CA that is
  // the one added just above, so this order is required.
  AddExtension(x, signer, NID_authority_key_identifier, "keyid:always");
  if (issuer == nullptr) {
    AddExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(x, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(x, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) Fail("sign certificate");
  return cert;
}

std::string CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) Fail("write certificate");
  char* data = nullptr;
  // The memory BIO data is not NUL-terminated, so the returned length bounds the copy.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

TlsContext NewServerContext() {
  TlsContext ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) Fail("TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  return ctx;
}

}  // namespace

TlsContext TlsFromFiles(const std::string& cert_file, const std::string& key_file) {
  TlsContext ctx = NewServerContext();
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1) {
    Fail("load " + cert_file);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    Fail("load " + key_file);
  }
  // Catches a key file that does not belong to the certificate's public key before any client
  // connects.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) Fail(key_file + " does not match " + cert_file);
  return ctx;
}

SelfMadeTls TlsSelfMade() {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) Fail("generate key");
  CertPtr ca = MakeCertificate(ca_key.get(), "api-standin test CA", nullptr, ca_key.get());
  CertPtr server = MakeCertificate(server_key.get(), "localhost", ca.get(), ca_key.get());
  TlsContext ctx = NewServerContext();
  // The context takes its own references to the certificate and key, so the locals freed on return
  // leave it usable.
  if (SSL_CTX_use_certificate(ctx.get(), server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), server_key.get()) != 1) {
    Fail("use the self-made certificate");
  }
  // Only the CA is returned; the server key lives on only inside the context.
  return {std::move(ctx), CertificatePem(ca.get())};
}

}  // namespace pd::standin
