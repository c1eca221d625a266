// TLS for the API stand-in: a server context from certificate and key files, or from a
// throwaway CA and a server certificate for localhost, 127.0.0.1 and ::1 made in memory (valid
// for 30 days) whose CA certificate clients are given to verify the server. TLS 1.2 and later.
// Failures throw std::runtime_error with OpenSSL's reason.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace pd::standin {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using TlsContext = std::unique_ptr<SSL_CTX, SslCtxFree>;

TlsContext TlsFromFiles(const std::string& cert_file, const std::string& key_file);

struct SelfMadeTls {
  TlsContext context;
  std::string ca_pem;  // the CA certificate that signed the server's
};
SelfMadeTls TlsSelfMade();

}  // namespace pd::standin
