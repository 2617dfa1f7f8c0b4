// Unit tests of the handshake server's pieces: texts, the listener, the
// certificate and TLS termination, and the multiplexer at the frame level.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/handshake/handshake_internal.h"

namespace plugin::handshake::internal {
namespace {

namespace fs = std::filesystem;

// ---- texts ----

TEST(NegotiateVersion, ReportsNonIntegersAndAlwaysOffersTwo) {
  struct Case {
    const char* env;
    std::vector<std::string> invalid;
  };
  // An element counts as an integer with a sign, so "+2" and "-1" pass, but not with a leading
  // blank, a fraction, a hex prefix or too many digits. An empty list reports nothing, while ","
  // splits into two empty elements and reports both.
  const Case kCases[] = {
      {"", {}},
      {"2", {}},
      {"1,2", {}},
      {"1,x", {"x"}},
      {"3", {}},
      {"1,,2", {""}},
      {" 2,+2,-1", {" 2"}},
      {"2.0,0x2,99999999999999999999", {"2.0", "0x2", "99999999999999999999"}},
      {",", {"", ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.env);
    std::vector<std::string> invalid;
    // The answer is 2 even when the list offers only other versions, as in "3", or nothing usable.
    EXPECT_EQ(NegotiateVersion(c.env, 2, &invalid), 2);
    EXPECT_EQ(invalid, c.invalid);
  }
}

// ---- listener ----

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string rather than a constant.
    std::string tmpl = (fs::temp_directory_path() / "kvhs-unit-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  bool Empty() const { return fs::is_empty(path_); }

 private:
  std::string path_;
};

TEST(ListenUnix, CreatesPluginSocketAndRemovesItOnClose) {
  TempDir dir;
  auto l = ListenUnix(dir.path(), "");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::string path = (*l)->path();
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir.path()));
  std::string name = fs::path(path).filename().string();
  // Checked first because a name of exactly "plugin", with no digits, would pass the two checks
  // below.
  ASSERT_GT(name.size(), 6u);
  EXPECT_EQ(name.substr(0, 6), "plugin");
  EXPECT_EQ(name.find_first_not_of("0123456789", 6), std::string::npos) << name;
  EXPECT_TRUE(fs::is_socket(path));
  (*l)->Close();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(dir.Empty());
}

TEST(ListenUnix, FailuresLeaveNoFileBehind) {
  TempDir dir;
  struct Case {
    std::string dir;
    std::string group;
    std::string want_prefix;
  };
  const Case kCases[] = {
      {dir.path() + "/missing", "", "open " + dir.path() + "/missing/plugin"},
      {dir.path(), "kv-no-such-group",
       "failed to find gid from \"kv-no-such-group\": group: unknown group kv-no-such-group"},
      // Longer than a socket address can hold.
      {dir.path() + "/" + std::string(120, 'd'), "", "listen unix " + dir.path() + "/" + std::string(120, 'd')},
  };
  // This directory has to exist, or the last row would fail for a missing directory instead of the
  // address length.
  fs::create_directory(dir.path() + "/" + std::string(120, 'd'));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir + " " + c.group);
    auto l = ListenUnix(c.dir, c.group);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Message().substr(0, c.want_prefix.size()), c.want_prefix) << l.error().Message();
  }
  // The one entry left is the directory made above; the failed calls added nothing beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(dir.path() + "/" + std::string(120, 'd')));
}

TEST(LookupGroup, NumericOrByName) {
  EXPECT_EQ(*LookupGroup("0"), 0u);
  EXPECT_EQ(*LookupGroup("12345"), 12345u);
  EXPECT_EQ(*LookupGroup("root"), 0u);
}

// ---- certificate and TLS ----

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// d2i_X509 moves the pointer it is given, hence the local copy. Bytes that don't parse give null,
// which callers have to check.
X509Ptr ParseDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

TEST(GenerateCertificate, SelfSignedP521ForLocalhost) {
  // Taken before the certificate is made, so it can only be equal to or earlier than the time used
  // for notBefore. The check near the end relies on this.
  time_t before = time(nullptr);
  auto cert = GenerateCertificate();
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  X509Ptr x = ParseDER(cert->der);
  ASSERT_NE(x, nullptr);

  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA512);
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  char curve[64] = {0};
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof(curve), &len);
  EXPECT_STREQ(curve, "secp521r1");
  EXPECT_EQ(X509_check_host(x.get(), "localhost", 0, 0, nullptr), 1);
  // The certificate is a CA and its own issuer, because the other side trusts it by putting this
  // very certificate in its store.
  EXPECT_EQ(X509_check_ca(x.get()), 1);
  EXPECT_EQ(X509_check_issued(x.get(), x.get()), X509_V_OK);
  // Both usages are needed, since the same function makes the certificates for the server and for
  // the client in the relay tests.
  EXPECT_TRUE(X509_get_extended_key_usage(x.get()) & XKU_SSL_SERVER);
  EXPECT_TRUE(X509_get_extended_key_usage(x.get()) & XKU_SSL_CLIENT);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  EXPECT_EQ(serial->type, V_ASN1_INTEGER);  // positive
  EXPECT_LE(serial->length, 16);

  // Valid from 30 s ago for 262980 hours.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
  // ASN1_TIME_diff splits the span into whole days and left-over seconds, so both go into the sum:
  // 262980 h are 10957.5 days, which with the extra 30 s gives 10957 days and 43230 s.
  EXPECT_EQ(static_cast<long long>(days) * 86400 + secs, 262980LL * 3600 + 30);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> t(ASN1_TIME_set(nullptr, before), ASN1_TIME_free);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), t.get()), 1);
  // The expected value is 30; it drops to 29 when the clock ticks between the call to time and the
  // making of the certificate.
  EXPECT_GE(secs, 29);
  EXPECT_LE(secs, 32);

  // Two launches never share a key.
  auto other = GenerateCertificate();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->key_pem, cert->key_pem);
}

struct TLSPeer {
  ServerCertificate cert;
  SSL_CTX* ctx = nullptr;
};

// A client side context presenting `client` (if any) and trusting `server`.
SSL_CTX* ClientContext(const ServerCertificate* client, const ServerCertificate& server) {
  // The caller owns the returned context. The BIOs only point at the PEM strings, so these must
  // outlive the reads; the context takes its own references to certificate and key, which is why
  // the local ones are freed.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (client != nullptr) {
    BIO* cb = BIO_new_mem_buf(client->cert_pem.data(), static_cast<int>(client->cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(client->key_pem.data(), static_cast<int>(client->key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, k);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
  }
  BIO* sb = BIO_new_mem_buf(server.cert_pem.data(), static_cast<int>(server.cert_pem.size()));
  X509* sx = PEM_read_bio_X509(sb, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), sx);
  X509_free(sx);
  BIO_free(sb);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // ALPN wants each name with its length in front: 2 for h2, 8 for http/1.1, with the preferred
  // one first.
  static const unsigned char kProtos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kProtos, sizeof(kProtos));
  return ctx;
}

// Each test gets fresh server and host certificates and one server context that accepts host_
// only. Connect plays the client over a socket pair whose other end goes to the relay, and the
// tests read and write the decrypted bytes on the descriptor it hands back.
class TLSRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A refused client's writes hit a closed socket.
    signal(SIGPIPE, SIG_IGN);
    auto s = GenerateCertificate();
    auto h = GenerateCertificate();
    ASSERT_TRUE(s.ok() && h.ok());
    server_ = *s;
    host_ = *h;
    // Starts as true so that a call that never writes the flag is noticed.
    bool failed = true;
    auto ctx = NewServerTLSContext(server_, host_.cert_pem, &failed);
    ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
    EXPECT_FALSE(failed);
    ctx_ = std::move(*ctx);
  }

  // Connects a client through the relay; returns the plaintext end and the
  // client's SSL (null when the handshake failed).
  SSL* Connect(const ServerCertificate* client, int* plain) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    *plain = StartTLSRelay(ctx_.get(), sv[1], log_);
    SSL_CTX* cctx = ClientContext(client, server_);
    SSL* ssl = SSL_new(cctx);
    SSL_CTX_free(cctx);
    SSL_set_fd(ssl, sv[0]);
    // The first call sends the name to the server, the second makes verification compare it with
    // the certificate.
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    // A refused client may only learn it on its first read under TLS 1.3.
    bool ok = SSL_connect(ssl) == 1;
    char probe;
    // In TLS 1.3 the client finishes before the server has judged its certificate, so success of
    // SSL_connect proves nothing yet. A byte is written and the socket watched for the verdict.
    if (ok && SSL_version(ssl) == TLS1_3_VERSION) {
      SSL_write(ssl, "x", 1);
      SetNonBlocking(sv[0]);
      pollfd p{sv[0], POLLIN, 0};
      // Session tickets (accepted) or an alert (refused) arrive within this.
      for (int i = 0; ok && i < 5 && poll(&p, 1, 100) >= 0; ++i) {
        // SSL_peek handles the records that came in without consuming data. After tickets it
        // reports WANT_READ and the client stays accepted; after an alert it reports another
        // error.
        int r = SSL_peek(ssl, &probe, 1);
        ok = r > 0 || SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ;
      }
      // The tests read and write through this SSL with blocking calls, so the flag has to be
      // cleared again.
      fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) & ~O_NONBLOCK);
    }
    // Recorded on both paths: SSL_free doesn't close a descriptor set with SSL_set_fd, so the
    // destructor does.
    fds_.push_back(sv[0]);
    if (!ok) {
      SSL_free(ssl);
      return nullptr;
    }
    return ssl;
  }
  ~TLSRelayTest() override {
    for (int fd : fds_) close(fd);
  }

  ServerCertificate server_, host_;
  TLSContextPtr ctx_;
  std::shared_ptr<const Log> log_ = std::make_shared<Log>(LogFunc());
  std::vector<int> fds_;
};

TEST_F(TLSRelayTest, HostCertificateGetsThroughWithH2) {
  int plain = -1;
  SSL* ssl = Connect(&host_, &plain);
  ASSERT_NE(ssl, nullptr);
  ASSERT_GE(plain, 0);
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpn_len), "h2");
  EXPECT_GE(SSL_version(ssl), TLS1_2_VERSION);

  // Both directions, then the client's close reaches the plaintext side.
  std::string got;
  char buf[64];
  if (SSL_version(ssl) == TLS1_3_VERSION) {  // the probe byte from Connect
    ASSERT_EQ(read(plain, buf, 1), 1);
  }
  ASSERT_EQ(SSL_write(ssl, "ping", 4), 4);
  while (got.size() < 4) {
    ssize_t n = read(plain, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "ping");
  ASSERT_EQ(write(plain, "pong", 4), 4);
  ASSERT_EQ(SSL_read(ssl, buf, sizeof(buf)), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  SSL_shutdown(ssl);
  SSL_free(ssl);
  // The client's socket is still open at this point, so the end of file comes from the close
  // message sent by SSL_shutdown, not from a closed connection.
  EXPECT_EQ(read(plain, buf, sizeof(buf)), 0);
  close(plain);
}

TEST_F(TLSRelayTest, ClientsWithoutTheHostCertificateAreRefused) {
  auto stranger = GenerateCertificate();
  ASSERT_TRUE(stranger.ok());
  struct Case {
    const char* name;
    const ServerCertificate* client;
  };
  const Case kCases[] = {{"no certificate", nullptr}, {"another certificate", &*stranger}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int plain = -1;
    SSL* ssl = Connect(c.client, &plain);
    EXPECT_EQ(ssl, nullptr);
    if (ssl != nullptr) SSL_free(ssl);
    // The plaintext side never carries a byte of a refused client.
    char b;
    if (plain >= 0) {
      // End of file is expected even though a TLS 1.3 client may already have sent the probe byte.
      EXPECT_EQ(read(plain, &b, 1), 0);
      close(plain);
    }
  }
}

TEST(NewServerTLSContext, ReportsAPoolWithoutCertificates) {
  auto cert = GenerateCertificate();
  ASSERT_TRUE(cert.ok());
  struct Case {
    std::string pem;
    bool failed;
  };
  const Case kCases[] = {{cert->cert_pem, false}, {"not a certificate", true}, {"", true}, {cert->key_pem, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pem.substr(0, 30));
    // Starts as the opposite of the expected value, so the flag must be written in either case.
    bool failed = !c.failed;
    auto ctx = NewServerTLSContext(*cert, c.pem, &failed);
    // A bad pool doesn't fail the call: a context still comes back, and only the flag tells.
    ASSERT_TRUE(ctx.ok());
    EXPECT_EQ(failed, c.failed);
  }
}

// ---- multiplexer ----

struct Frame {
  uint8_t version = 0, type = 0;
  uint16_t flags = 0;
  // What length means depends on the type: payload size for data, credit for a window update, the
  // value of a ping, the reason of a Go Away.
  uint32_t id = 0, length = 0;
  std::string payload;
};

// The host's end of a multiplexed connection, driven frame by frame.
class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    host_ = sv[0];
    session_ = StartMuxSession(
        sv[1],
        [this](int fd) {
          std::lock_guard<std::mutex> lock(mu_);
          streams_.push_back(fd);
          cv_.notify_all();
        },
        std::make_shared<Log>(LogFunc()));
  }
  void TearDown() override {
    // Stop goes first: the loop below reads streams_ without mu_, so no callback may still run by
    // then.
    session_->Stop();
    close(host_);
    for (int fd : streams_) close(fd);
  }

  // length is given apart from the payload, so that a test can announce bytes it never sends.
  void Send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, const std::string& payload = "",
            uint8_t version = 0) {
    // The 12-byte header holds version and type in one byte each, then flags in two and id and
    // length in four each, all in network byte order.
    unsigned char h[12] = {version, type};
    uint16_t f = htons(flags);
    uint32_t i = htonl(id), l = htonl(length);
    std::memcpy(h + 2, &f, 2);
    std::memcpy(h + 4, &i, 4);
    std::memcpy(h + 8, &l, 4);
    ASSERT_TRUE(WriteAll(host_, h, sizeof(h)));
    if (!payload.empty()) {
      ASSERT_TRUE(WriteAll(host_, payload.data(), payload.size()));
    }
  }

  // The time limit applies to each wait, not to the whole read, so bytes that trickle in can take
  // longer. Both a timeout and an end of file give false.
  bool ReadFull(int fd, void* out, size_t n, int timeout_ms) {
    char* p = static_cast<char*>(out);
    while (n > 0) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, timeout_ms) <= 0) return false;
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  // The next frame from the plugin, or nullopt after `timeout_ms` or EOF.
  std::optional<Frame> Next(int timeout_ms = 2000) {
    unsigned char h[12];
    if (!ReadFull(host_, h, sizeof(h), timeout_ms)) return std::nullopt;
    Frame f;
    f.version = h[0];
    f.type = h[1];
    std::memcpy(&f.flags, h + 2, 2);
    std::memcpy(&f.id, h + 4, 4);
    std::memcpy(&f.length, h + 8, 4);
    f.flags = ntohs(f.flags);
    f.id = ntohl(f.id);
    f.length = ntohl(f.length);
    // Only data frames have a payload. Taking the length of a ping, such as 0xdeadbeef, for a byte
    // count would swallow the frames after it.
    if (f.type == kMuxData && f.length > 0) {
      f.payload.resize(f.length);
      if (!ReadFull(host_, f.payload.data(), f.length, timeout_ms)) return std::nullopt;
    }
    return f;
  }

  // Opens stream `id`, expects its acknowledgement and returns the plugin
  // side descriptor.
  int Open(uint32_t id) {
    Send(kMuxWindowUpdate, kMuxSYN, id, 0);
    auto ack = Next();
    EXPECT_TRUE(ack && ack->type == kMuxWindowUpdate && ack->flags == kMuxACK && ack->id == id);
    std::unique_lock<std::mutex> lock(mu_);
    // The acknowledgement can arrive before the callback has run, hence the wait. It ends as soon
    // as streams_ holds anything, so this gives the right descriptor for the first stream a test
    // opens.
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return !streams_.empty(); });
    if (streams_.empty()) return -1;
    int fd = streams_.back();
    return fd;
  }

  int host_ = -1;
  std::shared_ptr<MuxSession> session_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> streams_;  // guarded by mu_
};

TEST_F(MuxTest, PingIsAnsweredWithTheSameValue) {
  Send(kMuxPing, kMuxSYN, 0, 0xdeadbeef);
  auto f = Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, kMuxPing);
  EXPECT_EQ(f->flags, kMuxACK);
  EXPECT_EQ(f->id, 0u);
  EXPECT_EQ(f->length, 0xdeadbeefu);
}

TEST_F(MuxTest, StreamCarriesBytesBothWaysAndHalfCloses) {
  int fd = Open(1);
  ASSERT_GE(fd, 0);
  Send(kMuxData, 0, 1, 5, "hello");
  char buf[16];
  ASSERT_TRUE(ReadFull(fd, buf, 5, 2000));
  EXPECT_EQ(std::string(buf, 5), "hello");

  ASSERT_EQ(write(fd, "world", 5), 5);
  auto d = Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, kMuxData);
  EXPECT_EQ(d->id, 1u);
  EXPECT_EQ(d->payload, "world");

  // Host FIN: the plugin side reads end of file but may still write.
  Send(kMuxWindowUpdate, kMuxFIN, 1, 0);
  // Polling first bounds the wait; a bare read would hang the test if the end of file never came.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_EQ(read(fd, buf, sizeof(buf)), 0);
  ASSERT_EQ(write(fd, "late", 4), 4);
  d = Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "late");

  // Plugin side closes: FIN to the host.
  shutdown(fd, SHUT_WR);
  d = Next();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->flags & kMuxFIN);
  EXPECT_EQ(d->id, 1u);
}

TEST_F(MuxTest, SendsNoMoreThanTheHostsWindow) {
  int fd = Open(1);
  ASSERT_GE(fd, 0);
  // 300 KiB is more than the window allows, and the 64 KiB granted later cover what is left.
  std::string big(300 * 1024, 'x');
  // A thread of its own, because the write blocks once the window and the socket buffers are full.
  std::thread writer([&] { WriteAll(fd, big.data(), big.size()); });
  size_t got = 0;
  while (got < kMuxInitialWindow) {
    auto f = Next();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, kMuxData);
    got += f->payload.size();
  }
  EXPECT_EQ(got, kMuxInitialWindow);
  EXPECT_FALSE(Next(200)) << "data beyond the window";
  Send(kMuxWindowUpdate, 0, 1, 64 * 1024);
  while (got < big.size()) {
    auto f = Next();
    ASSERT_TRUE(f);
    got += f->payload.size();
  }
  EXPECT_EQ(got, big.size());
  writer.join();
}

TEST_F(MuxTest, GrantsCreditOnceHalfTheWindowIsDelivered) {
  int fd = Open(1);
  ASSERT_GE(fd, 0);
  std::string chunk(64 * 1024, 'y');
  for (int i = 0; i < 4; ++i) Send(kMuxData, 0, 1, static_cast<uint32_t>(chunk.size()), chunk);
  std::string sink(4 * chunk.size(), '\0');
  ASSERT_TRUE(ReadFull(fd, sink.data(), sink.size(), 2000));
  uint32_t credit = 0;
  while (credit < kMuxInitialWindow) {
    auto f = Next();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, kMuxWindowUpdate);
    credit += f->length;
  }
  EXPECT_EQ(credit, kMuxInitialWindow);
  // With the credit, a full window more is accepted.
  for (int i = 0; i < 4; ++i) Send(kMuxData, 0, 1, static_cast<uint32_t>(chunk.size()), chunk);
  ASSERT_TRUE(ReadFull(fd, sink.data(), sink.size(), 2000));
}

TEST_F(MuxTest, EvenStreamIdsAreRefused) {
  Send(kMuxWindowUpdate, kMuxSYN, 2, 0);
  auto f = Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, 2u);
  EXPECT_TRUE(f->flags & kMuxRST);
}

TEST_F(MuxTest, HostResetEndsThePluginSide) {
  int fd = Open(3);
  ASSERT_GE(fd, 0);
  Send(kMuxWindowUpdate, kMuxRST, 3, 0);
  char b;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_LE(read(fd, &b, 1), 0);
}

TEST_F(MuxTest, ConnectionLossEndsEveryStream) {
  int fd = Open(1);
  ASSERT_GE(fd, 0);
  // shutdown rather than close, because TearDown still closes host_.
  shutdown(host_, SHUT_RDWR);
  char b;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_LE(read(fd, &b, 1), 0);
}

// Protocol violations end the session with Go Away "protocol error".
class MuxViolationTest : public MuxTest, public ::testing::WithParamInterface<int> {};

TEST_P(MuxViolationTest, GoAwayProtocolError) {
  // The numbers are indexes into kNames and must stay within the Range below, so a new case needs
  // a change in all three places.
  switch (GetParam()) {
    case 0:  // unknown version
      Send(kMuxPing, kMuxSYN, 0, 1, "", 1);
      break;
    case 1:  // unknown type
      Send(9, 0, 0, 0);
      break;
    case 2:  // opening an open stream again
      ASSERT_GE(Open(1), 0);
      Send(kMuxWindowUpdate, kMuxSYN, 1, 0);
      break;
    case 3:  // one byte more than the window allows (refused from the header alone)
      ASSERT_GE(Open(1), 0);
      Send(kMuxData, 0, 1, kMuxInitialWindow + 1);
      break;
    case 4:  // a length no window allows, on an open stream, payload never sent
      ASSERT_GE(Open(1), 0);
      Send(kMuxData, 0, 1, 0xffffffffu);
      break;
    case 5:  // the same for a stream that does not exist
      Send(kMuxData, 0, 5, 0xffffffffu);
      break;
  }
  auto f = Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, kMuxGoAway);
  EXPECT_EQ(f->length, 1u);
  // An end of file also gives nullopt, so a closed connection ends this wait early.
  EXPECT_FALSE(Next(2000)) << "session still open";
}

std::string ViolationName(const ::testing::TestParamInfo<int>& param_info) {
  static const char* const kNames[] = {"BadVersion",    "UnknownType",        "DuplicateOpen",
                                       "WindowOverrun", "HugeLengthOnStream", "HugeLengthNoStream"};
  return kNames[param_info.param];
}

INSTANTIATE_TEST_SUITE_P(Violations, MuxViolationTest, ::testing::Range(0, 6), ViolationName);

}  // namespace
}  // namespace plugin::handshake::internal
