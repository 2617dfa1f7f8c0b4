// TLS to the database: the mode and the PEM texts a data source configures,
// checked before use and handed to libpq, which reads certificates and keys
// only from files, through private files that exist as long as the handle
// that uses them.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace postgres {

// TLS settings of a data source. CACert, ClientCert and ClientKey are PEM
// texts (empty: not configured); ClientKey is a secret: never log or show it.
struct TLSSettings {
  // libpq's sslmode: disable, allow, prefer, require, verify-ca or
  // verify-full.
  std::string Mode = "allow";
  std::string CACert;
  std::string ClientCert;
  std::string ClientKey;
};

// Files holding the PEM texts, in a directory of mode 0700 of their own,
// each of mode 0600; removed with the object. Paths are empty for texts
// that were not configured.
class TLSFiles {
 public:
  ~TLSFiles();
  TLSFiles(const TLSFiles&) = delete;
  TLSFiles& operator=(const TLSFiles&) = delete;

  const std::string& ca_path() const { return ca_path_; }
  const std::string& cert_path() const { return cert_path_; }
  const std::string& key_path() const { return key_path_; }

 private:
  friend base::Result<std::shared_ptr<TLSFiles>> WriteTLSFiles(const TLSSettings& tls);
  TLSFiles() = default;
  std::string dir_, ca_path_, cert_path_, key_path_;
};

// Checks the settings: a known mode; a CA text holding at least one
// certificate and nothing unreadable; a client certificate and an
// unencrypted private key given together and each readable. The error
// names the setting, never its contents: "invalid sslmode \"x\"",
// "tlsCACert is not a PEM certificate", "tlsClientKey is not an unencrypted
// PEM private key", "tlsClientCert and tlsClientKey must be set together".
base::Error ValidateTLSSettings(const TLSSettings& tls);

// Writes the configured texts (after ValidateTLSSettings); null when none
// is configured.
base::Result<std::shared_ptr<TLSFiles>> WriteTLSFiles(const TLSSettings& tls);

}  // namespace postgres
