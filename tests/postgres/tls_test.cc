// TLS to the database: the checks of the configured PEM texts, the private
// files handed to libpq, and connections to a server with TLS and a
// certificate of a test CA (made here with the openssl command).
#include "postgres/tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "loopback_proxy.h"
#include "pg_test_util.h"
#include "postgres/driver.h"

namespace postgres {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A CA, a server certificate for the name localhost signed by it, a client
// certificate for `client_cn` signed by it, and an unrelated second CA.
class TestPKI {
 public:
  explicit TestPKI(const std::string& client_cn) {
    char tmpl[] = "/tmp/kv-tls-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);  // the server's owner reads the files it is given
    const std::string d = testing::ShellQuoted(dir_);
    const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "cd " + d + " && umask 022 && " + key + " -x509 -days 2 -subj '/CN=kv test CA' -keyout ca.key -out ca.crt && " +
        key + " -x509 -days 2 -subj '/CN=kv other CA' -keyout other.key -out other.crt && " + key +
        " -subj '/CN=localhost' -keyout server.key -out server.csr && "
        "printf 'subjectAltName=DNS:localhost\\n' > server.ext && "
        "openssl x509 -req -days 2 -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -extfile server.ext "
        "-out server.crt && " +
        key + " -subj " + testing::ShellQuoted("/CN=" + client_cn) +
        " -keyout client.key -out client.csr && "
        "openssl x509 -req -days 2 -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt";
    ok_ = testing::RunShell("(" + script + ") >/dev/null 2>&1") == 0;
  }
  ~TestPKI() {
    if (!dir_.empty()) testing::RunShell("rm -rf " + testing::ShellQuoted(dir_));
  }
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Text(const std::string& name) const { return ReadFile(Path(name)); }

 private:
  std::string dir_;
  bool ok_ = false;
};

TEST(TLSSettingsTest, ChecksNameTheSettingNeverItsContents) {
  TestPKI pki("someone");
  ASSERT_TRUE(pki.ok());
  const std::string ca = pki.Text("ca.crt"), cert = pki.Text("client.crt"), key = pki.Text("client.key");
  // A key whose body is damaged; its text must not reach the error.
  std::string broken_key = key;
  broken_key.replace(broken_key.find('\n') + 5, 8, "!!!!!!!!");
  struct Case {
    const char* name;
    TLSSettings tls;
    const char* want;  // "" for valid
  };
  const Case kCases[] = {
      {"defaults", {}, ""},
      {"every mode", {"verify-full", ca, cert, key}, ""},
      {"two CAs in one text", {"verify-ca", ca + pki.Text("other.crt"), "", ""}, ""},
      {"unknown mode", {"verify", "", "", ""}, "invalid sslmode \"verify\""},
      {"mode in capitals", {"REQUIRE", "", "", ""}, "invalid sslmode \"REQUIRE\""},
      {"CA not PEM", {"verify-full", "not a certificate", "", ""}, "tlsCACert is not a PEM certificate"},
      {"CA then garbage",
       {"verify-full", ca + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "", ""},
       "tlsCACert is not a PEM certificate"},
      {"key as CA", {"verify-full", key, "", ""}, "tlsCACert is not a PEM certificate"},
      {"cert without key", {"require", "", cert, ""}, "tlsClientCert and tlsClientKey must be set together"},
      {"key without cert", {"require", "", "", key}, "tlsClientCert and tlsClientKey must be set together"},
      {"cert not PEM", {"require", "", "cert", key}, "tlsClientCert is not a PEM certificate"},
      {"broken key", {"require", "", cert, broken_key}, "tlsClientKey is not an unencrypted PEM private key"},
      {"certificate as key", {"require", "", cert, cert}, "tlsClientKey is not an unencrypted PEM private key"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Error err = ValidateTLSSettings(c.tls);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

TEST(TLSSettingsTest, PrivateFilesLiveAsLongAsTheirOwner) {
  TLSSettings tls{"verify-full", "CA TEXT", "CERT TEXT", "KEY TEXT"};
  mode_t old = umask(0);  // the modes do not follow the umask
  auto files = WriteTLSFiles(tls);
  umask(old);
  ASSERT_TRUE(files.ok()) << files.error().Message();
  ASSERT_TRUE(*files);
  std::string dir = (*files)->key_path().substr(0, (*files)->key_path().rfind('/'));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const std::string& p : {(*files)->ca_path(), (*files)->cert_path(), (*files)->key_path()}) {
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  EXPECT_EQ(ReadFile((*files)->key_path()), "KEY TEXT");
  files->reset();
  EXPECT_NE(stat(dir.c_str(), &st), 0);
  // Nothing configured: no files at all.
  auto none = WriteTLSFiles(TLSSettings{"require", "", "", ""});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// A server that takes TLS connections only; database certdb also asks for a
// client certificate whose name is the user's.
class TLSServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* user = "postgres";
    pki_ = new TestPKI(user);
    if (!pki_->ok()) return;
    std::string hba = pki_->Path("pg_hba.conf");
    std::ofstream(hba) << "local all all trust\n"
                          "hostssl certdb all 127.0.0.1/32 scram-sha-256 clientcert=verify-full\n"
                          "hostssl all all 127.0.0.1/32 scram-sha-256\n";
    cluster_ = new testing::ThrowawayCluster(
        testing::ClusterOptions{"", hba, pki_->Path("server.crt"), pki_->Path("server.key"), pki_->Path("ca.crt")});
    if (!cluster_->ok()) return;
    auto pool = testing::OpenPool(cluster_->address());
    auto rows = pool->Query(base::Context::Background(), "CREATE DATABASE certdb");
    if (rows.ok()) (void)(*rows)->Close();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    delete pki_;
    cluster_ = nullptr;
    pki_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(pki_->ok()) << "openssl could not make the test certificates";
    if (!cluster_->ok()) GTEST_SKIP() << "no throwaway cluster (KV_TEST_PG_SCRIPT)";
  }

  // Pings through the driver; "" on success, else the error text.
  static std::string Ping(const std::string& host, const std::string& json, const std::string& ca = "",
                          const std::string& cert = "", const std::string& key = "", bool proxied = false) {
    const testing::ServerAddress& a = cluster_->address();
    backend::DataSourceInstanceSettings s;
    s.URL = host + ":" + a.port;
    s.User = a.user;
    s.JSONData = json;
    s.DecryptedSecureJSONData["password"] = a.password;
    if (!ca.empty()) s.DecryptedSecureJSONData["tlsCACert"] = ca;
    if (!cert.empty()) s.DecryptedSecureJSONData["tlsClientCert"] = cert;
    if (!key.empty()) s.DecryptedSecureJSONData["tlsClientKey"] = key;
    Datasource direct;
    auto dialer = std::make_shared<testing::LoopbackDialer>(std::stoi(a.port));
    Datasource through_proxy(
        [dialer](const backend::DataSourceInstanceSettings&,
                 const base::Context&) -> base::Result<std::unique_ptr<ProxyClient>> {
          return std::unique_ptr<ProxyClient>(std::make_unique<testing::LoopbackProxyClient>(dialer));
        },
        [](std::string_view, const base::Error&) {});
    auto db = (proxied ? through_proxy : direct).Connect(base::Context::Background(), s, "");
    if (!db.ok()) return db.error().Message();
    base::Error err = (*db)->Ping();
    (void)(*db)->Close();
    return err ? err.Message() : "";
  }

  static TestPKI* pki_;
  static testing::ThrowawayCluster* cluster_;
};
TestPKI* TLSServerTest::pki_ = nullptr;
testing::ThrowawayCluster* TLSServerTest::cluster_ = nullptr;

TEST_F(TLSServerTest, ServerCertificateIsChecked) {
  const std::string ca = pki_->Text("ca.crt"), other = pki_->Text("other.crt");
  const std::string full = R"({"database":"postgres","sslmode":"verify-full"})";
  struct Case {
    const char* name;
    std::string host, json, ca;
    const char* want;  // a part of the error; "" for success
  };
  const Case kCases[] = {
      {"verify-full, right CA and name", "localhost", full, ca, ""},
      {"verify-full, wrong CA", "localhost", full, other, "certificate verify failed"},
      {"verify-full, name not in the certificate", "127.0.0.1", full, ca, "does not match host name"},
      {"verify-ca ignores the name", "127.0.0.1", R"({"database":"postgres","sslmode":"verify-ca"})", ca, ""},
      {"require without a CA", "127.0.0.1", R"({"database":"postgres","sslmode":"require"})", "", ""},
      {"the default still connects when the server insists", "127.0.0.1", R"({"database":"postgres"})", "", ""},
      {"disable is refused by a TLS-only server", "127.0.0.1", R"({"database":"postgres","sslmode":"disable"})", "",
       "no encryption"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got = Ping(c.host, c.json, c.ca);
    if (*c.want == '\0') {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
    // Through the secure proxy the same checks hold: TLS runs end to end.
    got = Ping(c.host, c.json, c.ca, "", "", true);
    if (*c.want == '\0') {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
  }
}

TEST_F(TLSServerTest, ClientCertificateLogsIn) {
  const std::string json = R"({"database":"certdb","sslmode":"require"})";
  const std::string cert = pki_->Text("client.crt"), key = pki_->Text("client.key");
  EXPECT_EQ(Ping("127.0.0.1", json, "", cert, key), "");
  EXPECT_EQ(Ping("127.0.0.1", json, "", cert, key, true), "");
  std::string without = Ping("127.0.0.1", json);
  EXPECT_NE(without.find("certificate"), std::string::npos) << without;
  // A broken key fails before any connection, naming the setting only.
  std::string broken = Ping("127.0.0.1", json, "", cert, "-----BEGIN PRIVATE KEY-----\nsecret\n");
  EXPECT_EQ(broken, "tlsClientKey is not an unencrypted PEM private key");
}

}  // namespace
}  // namespace postgres
