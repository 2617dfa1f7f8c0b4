/*
 * Checks the PEM texts of a data source by parsing them with OpenSSL, then puts them into files
 * for a reader that accepts only paths. ValidateTLSSettings touches no file, and WriteTLSFiles
 * relies on it having passed, since it writes the texts without parsing them. Each path is
 * recorded in the TLSFiles object once its file is complete, and the destructor removes what was
 * recorded, so the returned pointer has to be held while the paths may still be opened.
 */
#include "postgres/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errors_typed.h"
#include "base/format.h"

namespace postgres {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads `text` in place without copying it, so the string must outlive the BIO and stay
// unchanged meanwhile.
BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Never asks for a passphrase: an encrypted key is refused.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Number of certificates in `text`, or -1 when something in it is not one.
int CountCertificates(const std::string& text) {
  BioPtr bio = MemoryBio(text);
  if (!bio) return -1;
  int n = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
    if (cert == nullptr) break;
    X509_free(cert);
    ++n;
  }
  // The loop ends at the end of the text (no start line found) or at a
  // broken block; only the first is fine.
  unsigned long err = ERR_peek_last_error();
  // The newest error is the one that ended the loop; older entries on this thread's queue do not
  // matter.
  bool at_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  // Two good certificates give 2; one good certificate followed by a broken block gives -1, and so
  // does a text without any.
  return n > 0 && at_end ? n : -1;
}

bool ReadablePrivateKey(const std::string& text) {
  BioPtr bio = MemoryBio(text);
  if (!bio) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr);
  ERR_clear_error();
  if (key == nullptr) return false;
  EVP_PKEY_free(key);
  return true;
}

base::Error WriteFile(const std::string& path, const std::string& text) {
  // O_EXCL and O_NOFOLLOW make the open fail when a file or link already has this name. The mode
  // is given at creation, so a key is at no moment readable by other users.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::NewSyscallError("open", base::Errno(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close() may overwrite errno, so it is saved first.
      int e = errno;
      close(fd);
      return base::NewSyscallError("write", base::Errno(e));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close.
  if (close(fd) != 0) return base::NewSyscallError("close", base::Errno(errno));
  return {};
}

}  // namespace

TLSFiles::~TLSFiles() {
  // The files go before the directory, because rmdir removes only an empty one.
  for (const std::string* p : {&ca_path_, &cert_path_, &key_path_}) {
    if (!p->empty()) unlink(p->c_str());
  }
  if (!dir_.empty()) rmdir(dir_.c_str());
}

base::Error ValidateTLSSettings(const TLSSettings& tls) {
  static constexpr const char* kModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
  bool known = false;
  for (const char* m : kModes) known = known || tls.Mode == m;
  if (!known) return base::New("invalid sslmode " + base::Quote(tls.Mode));
  if (!tls.CACert.empty() && CountCertificates(tls.CACert) < 0) {
    return base::New("tlsCACert is not a PEM certificate");
  }
  // True when exactly one of the two is set.
  if (tls.ClientCert.empty() != tls.ClientKey.empty()) {
    return base::New("tlsClientCert and tlsClientKey must be set together");
  }
  if (!tls.ClientCert.empty() && CountCertificates(tls.ClientCert) < 0) {
    return base::New("tlsClientCert is not a PEM certificate");
  }
  if (!tls.ClientKey.empty() && !ReadablePrivateKey(tls.ClientKey)) {
    return base::New("tlsClientKey is not an unencrypted PEM private key");
  }
  return {};
}

base::Result<std::shared_ptr<TLSFiles>> WriteTLSFiles(const TLSSettings& tls) {
  if (tls.CACert.empty() && tls.ClientCert.empty() && tls.ClientKey.empty()) return std::shared_ptr<TLSFiles>();
  // The constructor is private, so make_shared cannot reach it; this function is a friend.
  auto files = std::shared_ptr<TLSFiles>(new TLSFiles());
  const char* tmp = std::getenv("TMPDIR");
  // A relative or unset TMPDIR falls back to /tmp; "/var/tmp" gives "/var/tmp/kv-pg-tls-" and six
  // characters that mkdtemp fills in.
  std::string tmpl = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/kv-pg-tls-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return base::NewSyscallError("mkdtemp", base::Errno(errno));
  // Recorded only after mkdtemp succeeded, so the destructor does not try to remove a directory
  // that was not made here.
  files->dir_ = tmpl;
  struct Item {
    const std::string& text;
    std::string* path;
    const char* name;
  };
  const Item items[] = {{tls.CACert, &files->ca_path_, "root.crt"},
                        {tls.ClientCert, &files->cert_path_, "client.crt"},
                        {tls.ClientKey, &files->key_path_, "client.key"}};
  for (const Item& it : items) {
    if (it.text.empty()) continue;
    std::string path = files->dir_ + "/" + it.name;
    if (base::Error err = WriteFile(path, it.text)) return base::Errorf("writing the TLS files: {}", err);
    *it.path = std::move(path);
  }
  return files;
}

}  // namespace postgres
