// Automatic mutual TLS: the per-launch server certificate and the TLS
// termination in front of the gRPC server.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "plugin/handshake/handshake_internal.h"

namespace plugin::handshake::internal {
namespace {

std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

base::Error TLSError(std::string_view what) { return base::New(std::string(what) + ": " + OpenSSLErrorText()); }

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

base::Result<ServerCertificate> GenerateCertificate() {
  // P-521 like the host's own certificate.
  EVP_PKEY* key = EVP_EC_gen("P-521");
  if (key == nullptr) return TLSError("generate key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_owner(key, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return TLSError("new certificate");

  // A random positive serial below 2^128.
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof(serial_bytes)) != 1) return TLSError("serial");
  serial_bytes[0] &= 0x7f;
  serial_bytes[15] |= 1;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr), BN_free);
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return TLSError("serial");
  }
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 262980 / 24, (262980 % 24) * 3600, nullptr);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("korvane plugin"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key) != 1) return TLSError("set public key");

  if (!AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") ||
      !AddExt(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") ||
      !AddExt(cert.get(), NID_subject_alt_name, "DNS:localhost") ||
      !AddExt(cert.get(), NID_subject_key_identifier, "hash")) {
    return TLSError("certificate extensions");
  }
  if (X509_sign(cert.get(), key, EVP_sha512()) == 0) return TLSError("sign certificate");

  ServerCertificate out;
  unsigned char* der = nullptr;
  int der_len = i2d_X509(cert.get(), &der);
  if (der_len <= 0) return TLSError("encode certificate");
  out.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return TLSError("encode PEM");
  }
  out.cert_pem = BioText(cert_bio.get());
  out.key_pem = BioText(key_bio.get());
  return out;
}

namespace {
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kH2, sizeof(kH2), in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}
}  // namespace

base::Result<TLSContextPtr> NewServerTLSContext(const ServerCertificate& cert, std::string_view client_ca_pem,
                                                bool* pool_parse_failed) {
  TLSContextPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return TLSError("new TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  std::unique_ptr<BIO, decltype(&BIO_free)> cbio(
      BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kbio(
      BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr),
                                                        EVP_PKEY_free);
  if (!x || !k || SSL_CTX_use_certificate(ctx.get(), x.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), k.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return TLSError("load key pair");
  }

  // The trust pool: only the host's certificate(s), no system roots.
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  std::string pem(client_ca_pem);
  std::unique_ptr<BIO, decltype(&BIO_free)> pbio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (X509* ca = PEM_read_bio_X509(pbio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, ca) == 1) ++added;
    X509_free(ca);
  }
  ERR_clear_error();
  if (pool_parse_failed) *pool_parse_failed = added == 0;
  SSL_CTX_set_cert_store(ctx.get(), store);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectALPN, nullptr);
  return ctx;
}

namespace {

// Completes the server side of the TLS handshake on the non-blocking `raw`;
// false (logged at debug level) when it fails.
bool AcceptTLS(SSL* ssl, int raw, const Log& log) {
  auto wait = [&](int fd, short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, -1) >= 0 || errno == EINTR;
  };
  bool ok = true;
  while (true) {
    int r = SSL_accept(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!wait(raw, POLLIN)) ok = false;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!wait(raw, POLLOUT)) ok = false;
    } else {
      ok = false;
    }
    if (!ok) {
      // A refused client (no or untrusted certificate) lands here.
      log.Debug("TLS handshake failed", {{"error", OpenSSLErrorText()}});
      break;
    }
  }
  return ok;
}

// The bytes in flight in each direction and which side has ended.
struct RelayBuffers {
  std::string to_plain, to_tls;
  bool tls_eof = false, plain_eof = false;
};

// What one pass of the relay loop did: whether it moved anything, and
// otherwise which readiness the next poll waits for.
struct RelayPass {
  bool progress = false;
  bool want_raw_in = false, want_raw_out = false, want_plain_in = false, want_plain_out = false;
};

// After SSL_read or SSL_write returned `n` <= 0: notes the readiness the
// session waits for and returns true, or returns false when it failed or
// ended.
bool NoteTLSWant(SSL* ssl, int n, RelayPass& pass) {
  int e = SSL_get_error(ssl, n);
  if (e == SSL_ERROR_WANT_READ) {
    pass.want_raw_in = true;
    return true;
  }
  if (e == SSL_ERROR_WANT_WRITE) {
    pass.want_raw_out = true;
    return true;
  }
  return false;
}

// TLS -> plaintext. False when the relay ends: the plaintext end failed, or
// the TLS side ended and everything it sent has been passed on.
bool PumpTLSToPlain(SSL* ssl, int plain, RelayBuffers& b, RelayPass& pass, std::span<char> buf) {
  if (b.to_plain.empty() && !b.tls_eof) {
    int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      b.to_plain.assign(buf.data(), static_cast<size_t>(n));
      pass.progress = true;
    } else if (!NoteTLSWant(ssl, n, pass)) {
      b.tls_eof = true;
      pass.progress = true;
    }
  }
  if (!b.to_plain.empty()) {
    ssize_t n = send(plain, b.to_plain.data(), b.to_plain.size(), MSG_NOSIGNAL);
    if (n > 0) {
      b.to_plain.erase(0, static_cast<size_t>(n));
      pass.progress = true;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pass.want_plain_out = true;
    } else {
      return false;
    }
  }
  return !(b.tls_eof && b.to_plain.empty());
}

// Plaintext -> TLS. False when the relay ends: the TLS side failed, or the
// plaintext end ended and everything it sent has been passed on (the TLS
// session is then shut down).
bool PumpPlainToTLS(SSL* ssl, int plain, RelayBuffers& b, RelayPass& pass, std::span<char> buf) {
  if (b.to_tls.empty() && !b.plain_eof) {
    ssize_t n = recv(plain, buf.data(), buf.size(), 0);
    if (n > 0) {
      b.to_tls.assign(buf.data(), static_cast<size_t>(n));
      pass.progress = true;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pass.want_plain_in = true;
    } else {
      b.plain_eof = true;
      pass.progress = true;
    }
  }
  if (!b.to_tls.empty()) {
    int n = SSL_write(ssl, b.to_tls.data(), static_cast<int>(b.to_tls.size()));
    if (n > 0) {
      b.to_tls.erase(0, static_cast<size_t>(n));
      pass.progress = true;
    } else if (!NoteTLSWant(ssl, n, pass)) {
      return false;
    }
  }
  if (b.plain_eof && b.to_tls.empty()) {
    SSL_shutdown(ssl);
    return false;
  }
  return true;
}

// Waits until a descriptor is ready as `pass` asks; false when poll failed.
bool WaitForReadiness(int raw, int plain, const RelayPass& pass) {
  pollfd fds[2] = {{raw, 0, 0}, {plain, 0, 0}};
  if (pass.want_raw_in) fds[0].events |= POLLIN;
  if (pass.want_raw_out) fds[0].events |= POLLOUT;
  if (pass.want_plain_in) fds[1].events |= POLLIN;
  if (pass.want_plain_out) fds[1].events |= POLLOUT;
  return !(poll(fds, 2, -1) < 0 && errno != EINTR);
}

// One TLS connection relayed to its plaintext socket pair end. Runs a
// single-threaded non-blocking loop because an SSL object must not be used
// by two threads at once.
void RelayTLS(SSL_CTX* ctx, int raw, int plain, const Log& log) {
  SSL* ssl = SSL_new(ctx);
  SetNonBlocking(raw);
  SetNonBlocking(plain);
  SSL_set_fd(ssl, raw);

  bool ok = AcceptTLS(ssl, raw, log);
  RelayBuffers buffers;
  char buf[16384];
  while (ok) {
    RelayPass pass;
    if (!PumpTLSToPlain(ssl, plain, buffers, pass, buf)) break;
    if (!PumpPlainToTLS(ssl, plain, buffers, pass, buf)) break;
    if (pass.progress) continue;
    if (!WaitForReadiness(raw, plain, pass)) break;
  }
  SSL_free(ssl);
}

}  // namespace

int StartTLSRelay(SSL_CTX* ctx, int raw_fd, std::shared_ptr<const Log> log) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    close(raw_fd);
    return -1;
  }
  SSL_CTX_up_ref(ctx);
  StartDetached([ctx, raw_fd, plain = sv[1], log] {
    RelayTLS(ctx, raw_fd, plain, *log);
    SSL_CTX_free(ctx);
    // Free this thread's TLS library state before the peers see the end of
    // the relay, so nothing of it outlives what they wait for.
    OPENSSL_thread_stop();
    close(raw_fd);
    close(plain);
  });
  return sv[0];
}

}  // namespace plugin::handshake::internal
