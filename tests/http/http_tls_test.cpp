// Who may use the HTTP port of the built server: TLS with certificates made
// by openssl in the test and curl as the client (a trusted and an untrusted
// CA, an expired certificate, TLS below 1.2, a client certificate required,
// plain HTTP on the TLS port), the bearer token, and the protected mode of
// a port bound beyond loopback without one. The registration service never
// answers, so the server stays "unknown"; /api/lines answers all the same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "server/front/http/http_security.h"
#include "tests/http/http_client.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

namespace {

using http_testing::Ms;
using http_testing::Reply;
using testing_support::RunDir;
using testing_support::ServerProcess;
using testing_support::TempDir;

constexpr char kNoLines[] = "{\"lines\":[]}\n";
constexpr char kToken[] = "s3cr3t-T0ken_for.the~port+/=";

// Runs a shell command; its exit status.
int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The certificates of a test: a CA, a server certificate it signed for
// 127.0.0.1, an expired one, a client certificate it signed, and another CA
// with a client certificate of its own. EC keys, made quickly.
class Certificates {
 public:
  bool Make() {
    const std::string d = "'" + dir_.path() + "'/";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    dir_.Write("server.ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    dir_.Write("client.ext", "extendedKeyUsage=clientAuth\n");
    const std::string quiet = " >>" + d + "openssl.txt 2>&1";
    auto ca = [&](const std::string& name) {
      return "openssl req -x509" + key + " -keyout " + d + name + ".key -out " + d + name +
             ".pem -days 2 -subj /CN=" + name + quiet;
    };
    auto signed_by = [&](const std::string& name, const std::string& issuer, const std::string& ext,
                         const std::string& days) {
      return "openssl req" + key + " -keyout " + d + name + ".key -out " + d + name +
             ".csr -subj /CN=" + name + quiet + " && openssl x509 -req -in " + d + name +
             ".csr -CA " + d + issuer + ".pem -CAkey " + d + issuer + ".key -CAcreateserial -out " +
             d + name + ".pem -days " + days + " -extfile " + d + ext + quiet;
    };
    const std::string all = ca("ca") + " && " + ca("other-ca") + " && " +
                            signed_by("server", "ca", "server.ext", "2") + " && " +
                            // The same key, so only the dates differ.
                            "openssl x509 -req -in " + d + "server.csr -CA " + d +
                            "ca.pem -CAkey " + d + "ca.key -CAcreateserial -out " + d +
                            "expired.pem -days -1 -extfile " + d + "server.ext" + quiet + " && " +
                            signed_by("client", "ca", "client.ext", "2") + " && " +
                            signed_by("stranger", "other-ca", "client.ext", "2");
    return Shell(all) == 0 && chmod(File("server.key").c_str(), 0600) == 0;
  }
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string Log() const {
    std::string text;
    testing_support::ReadFile(dir_.File("openssl.txt"), &text);
    return text;
  }

 private:
  TempDir dir_;
};

struct CurlResult {
  int exit = -1;
  std::string status;  // the HTTP status, "000" for none
  std::string body;
};

class HttpTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v curl >/dev/null && command -v openssl >/dev/null") != 0) {
      GTEST_SKIP() << "curl and openssl are needed (Debian packages curl, openssl)";
    }
    ASSERT_TRUE(certs_.Make()) << certs_.Log();
    refusing_ = testing_support::BindLoopback(&reg_port_);
    ASSERT_GE(refusing_, 0);
    http_testing::PrepareRun(run_);
  }
  void TearDown() override {
    if (refusing_ >= 0) close(refusing_);
  }

  void Launch(const std::string& http) {
    port_ = http_testing::StartServer(&server_, run_, reg_port_, http, &http_port_);
    ASSERT_GT(port_, 0) << server_.Output();
  }

  std::string TlsKeys(const std::string& cert = "server.pem") const {
    return "tls_cert = " + certs_.File(cert) + "\ntls_key = " + certs_.File("server.key") + "\n";
  }

  // curl with `args` against `target` of the port (https unless `scheme`
  // says otherwise), bounded.
  CurlResult Curl(const std::string& args, const std::string& target = "/api/lines",
                  const std::string& scheme = "https") {
    CurlResult r;
    const std::string body = out_.File("body.txt");
    const std::string status = out_.File("status.txt");
    std::remove(body.c_str());
    r.exit = Shell("curl -s --noproxy '*' --max-time 10 -o '" + body + "' -w '%{http_code}' " +
                   args + " '" + scheme + "://127.0.0.1:" + std::to_string(http_port_) + target +
                   "' > '" + status + "' 2>/dev/null");
    testing_support::ReadFile(status, &r.status);
    testing_support::ReadFile(body, &r.body);
    return r;
  }

  std::string Trust(const std::string& ca = "ca.pem") const {
    return "--cacert '" + certs_.File(ca) + "'";
  }

  Certificates certs_;
  TempDir out_;
  RunDir run_{testing_support::BinDir() + "/event_logic.so"};
  ServerProcess server_;
  int refusing_ = -1;
  int reg_port_ = 0;
  int port_ = 0;
  int http_port_ = 0;
};

TEST_F(HttpTls, CurlReachesTheTlsPortOnlyWithTheRightCaAndTls12OrLater) {
  ASSERT_NO_FATAL_FAILURE(Launch(TlsKeys()));
  EXPECT_NE(server_.Output().find("https listening on 127.0.0.1:" + std::to_string(http_port_)),
            std::string::npos)
      << server_.Output();
  CurlResult ok = Curl(Trust());
  EXPECT_EQ(ok.exit, 0);
  EXPECT_EQ(ok.status, "200");
  EXPECT_EQ(ok.body, kNoLines);
  EXPECT_EQ(Curl(Trust() + " --tlsv1.2 --tls-max 1.2").status, "200");
  // 60: the peer's certificate cannot be verified.
  EXPECT_EQ(Curl(Trust("other-ca.pem")).exit, 60);
  EXPECT_EQ(Curl("").exit, 60);  // the system's CAs do not know it either
  // Below 1.2 the handshake fails (35), whoever refuses it first.
  EXPECT_EQ(Curl(Trust() + " --tlsv1 --tls-max 1.1").exit, 35);
  // Plain HTTP on the TLS port gets no answer and ends at once; the port
  // goes on serving.
  const auto start = std::chrono::steady_clock::now();
  const CurlResult plain = Curl("", "/api/lines", "http");
  EXPECT_NE(plain.exit, 0);
  EXPECT_EQ(plain.status, "000");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  http_testing::Connection raw;
  ASSERT_TRUE(raw.Connect(http_port_));
  ASSERT_TRUE(raw.Send("GET /api/lines HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(raw.ClosedWithin(Ms(3000)));
  EXPECT_EQ(Curl(Trust()).body, kNoLines);
  // The event stream over TLS.
  const CurlResult stream = Curl(Trust() + " --max-time 1", "/api/events");
  EXPECT_EQ(stream.status, "200");
  EXPECT_EQ(stream.exit, 28);  // it lasts until curl's time is up
}

TEST_F(HttpTls, AnExpiredCertificateIsRefusedByTheClient) {
  ASSERT_NO_FATAL_FAILURE(Launch(TlsKeys("expired.pem")));
  EXPECT_EQ(Curl(Trust()).exit, 60);
  EXPECT_EQ(Curl(Trust() + " --insecure").body, kNoLines);
}

TEST_F(HttpTls, WithAClientCaEveryClientShowsACertificateItSigned) {
  ASSERT_NO_FATAL_FAILURE(Launch(TlsKeys() + "tls_client_ca = " + certs_.File("ca.pem") + "\n"));
  const std::string client =
      " --cert '" + certs_.File("client.pem") + "' --key '" + certs_.File("client.key") + "'";
  const CurlResult ok = Curl(Trust() + client);
  EXPECT_EQ(ok.status, "200");
  EXPECT_EQ(ok.body, kNoLines);
  // None, or one of another CA: no answer (with TLS 1.3 the refusal may
  // reach curl only when it reads).
  const CurlResult none = Curl(Trust());
  EXPECT_NE(none.exit, 0);
  EXPECT_EQ(none.status, "000");
  const CurlResult stranger = Curl(Trust() + " --cert '" + certs_.File("stranger.pem") +
                                   "' --key '" + certs_.File("stranger.key") + "'");
  EXPECT_NE(stranger.exit, 0);
  EXPECT_EQ(stranger.status, "000");
  EXPECT_EQ(Curl(Trust() + client).body, kNoLines);
}

TEST_F(HttpTls, BadTlsSettingsFailTheStart) {
  run_.Write("not-pem.txt", "not a certificate\n");
  const struct {
    std::string settings;
    const char* line;
  } cases[] = {
      {"tls_cert = " + certs_.File("server.pem") + "\n",
       "[http] tls_cert and tls_key go together: both or neither"},
      {"tls_client_ca = " + certs_.File("ca.pem") + "\n",
       "[http] tls_client_ca needs tls_cert and tls_key"},
      {"tls_cert = " + certs_.File("missing.pem") + "\ntls_key = " + certs_.File("server.key") +
           "\n",
       "could not load [http] tls_cert "},
      {"tls_cert = not-pem.txt\ntls_key = " + certs_.File("server.key") + "\n",
       "could not load [http] tls_cert "},
      {"tls_cert = " + certs_.File("server.pem") + "\ntls_key = " + certs_.File("client.key") +
           "\n",
       "could not load [http] tls_key "},
      {TlsKeys() + "tls_client_ca = " + certs_.File("missing.pem") + "\n",
       "could not load [http] tls_client_ca "},
  };
  for (const auto& c : cases) {
    ServerProcess server;
    int http_port = 0;
    EXPECT_EQ(http_testing::StartServer(&server, run_, reg_port_, c.settings, &http_port), 0)
        << c.settings;
    EXPECT_EQ(server.WaitExit(), 2) << c.settings << server.Output();
    EXPECT_NE(server.Output().find(c.line), std::string::npos) << c.settings << server.Output();
  }
}

TEST_F(HttpTls, AKeyFileOthersMayReadIsWarnedOfOnce) {
  const std::string warning = "[http] tls_key " + certs_.File("server.key") +
                              " is readable by others: chmod o-r it (see docs/security.md)";
  ASSERT_NO_FATAL_FAILURE(Launch(TlsKeys()));
  EXPECT_EQ(server_.Output().find("is readable by others"), std::string::npos) << server_.Output();
  ASSERT_EQ(chmod(certs_.File("server.key").c_str(), 0644), 0);
  ServerProcess loose;
  int http_port = 0;
  ASSERT_GT(http_testing::StartServer(&loose, run_, reg_port_, TlsKeys(), &http_port), 0)
      << loose.Output();
  const std::string output = loose.Output();
  const size_t at = output.find("WARN, (CHttpFront::Start) " + warning);
  EXPECT_NE(at, std::string::npos) << output;
  EXPECT_EQ(output.find("is readable by others", at + warning.size()), std::string::npos) << output;
}

// The token: every request carries it, as a header; the stream may carry it
// as a parameter (EventSource sends no headers); the dashboard's own files
// need none.
TEST_F(HttpTls, EveryRequestCarriesTheBearerToken) {
  run_.Write("token.txt", std::string(kToken) + "\n");
  ASSERT_EQ(chmod(run_.File("token.txt").c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(Launch("token_file = token.txt\n"));
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string right = std::string("Authorization: Bearer ") + kToken + "\r\n";
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /api/lines" + head + "\r\n", 401},
      {"GET /api/lines" + head + "Authorization: Bearer wrong-token-of-some-length\r\n\r\n", 401},
      {"GET /api/lines" + head + "Authorization: Bearer " + kToken + "x\r\n\r\n", 401},
      {"GET /api/lines" + head + "Authorization: Bearer\r\n\r\n", 401},
      {"GET /api/lines" + head + "Authorization: Basic " + kToken + "\r\n\r\n", 401},
      {"GET /api/lines" + head + right + "\r\n", 200},
      {"GET /api/lines" + head + "Authorization: bearer " + kToken + "\r\n\r\n", 200},
      {"GET /metrics" + head + "\r\n", 401},
      {"GET /healthz" + head + "\r\n", 401},
      {"GET /healthz" + head + right + "\r\n", 503},
      {"GET /nowhere" + head + "\r\n", 401},
      {"POST /api/lines" + head + "Content-Length: 0\r\n\r\n", 401},
      {"GET /api/lines?access_token=" + std::string(kToken) + head + "\r\n", 401},
      {"GET /" + head + "\r\n", 200},
      {"GET /static/dashboard.js" + head + "\r\n", 200},
  };
  for (const auto& c : cases) {
    const Reply reply = http_testing::Exchange(http_port_, c.request);
    const std::string shown = c.request.substr(0, 70);
    EXPECT_EQ(reply.status, c.status) << shown << "\n" << reply.head;
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "unauthorized: a valid bearer token is required\n") << shown;
      EXPECT_EQ(http_testing::HeaderOf(reply, "WWW-Authenticate"), "Bearer realm=\"workshop\"");
      EXPECT_TRUE(reply.closed) << shown;
    }
  }
  EXPECT_EQ(http_testing::Exchange(http_port_, "GET /api/lines" + head + right + "\r\n").body,
            kNoLines);
  // The stream: the parameter (percent-encoded as a page would send it).
  http_testing::Connection stream;
  ASSERT_TRUE(stream.Connect(http_port_));
  ASSERT_TRUE(stream.Send("GET /api/events?access_token=s3cr3t-T0ken_for.the~port%2B%2F%3D" + head +
                          "\r\n"));
  Reply opened;
  ASSERT_TRUE(stream.Read(&opened, true));
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(http_testing::HeaderOf(opened, "Content-Type"), "text/event-stream");
  EXPECT_EQ(http_testing::Exchange(http_port_, "GET /api/events?access_token=nope" + head + "\r\n")
                .status,
            401);
  EXPECT_NE(server_.Output().find("http listening on 127.0.0.1:" + std::to_string(http_port_) +
                                  ", every request with the bearer token"),
            std::string::npos);
  // The token is never written out.
  EXPECT_EQ(server_.Output().find(kToken), std::string::npos) << server_.Output();
}

TEST_F(HttpTls, ATokenFileThatCannotServeFailsTheStart) {
  run_.Write("short.txt", "tooshort\n");
  run_.Write("spaces.txt", "a token with spaces in it\n");
  const struct {
    const char* settings;
    const char* line;
  } cases[] = {
      {"token_file = missing.txt\n", "could not read [http] token_file "},
      {"token_file = short.txt\n", "does not hold a token"},
      {"token_file = spaces.txt\n", "does not hold a token"},
  };
  for (const auto& c : cases) {
    ServerProcess server;
    int http_port = 0;
    EXPECT_EQ(http_testing::StartServer(&server, run_, reg_port_, c.settings, &http_port), 0);
    EXPECT_EQ(server.WaitExit(), 2) << c.settings << server.Output();
    EXPECT_NE(server.Output().find(c.line), std::string::npos) << c.settings << server.Output();
    EXPECT_EQ(server.Output().find("tooshort"), std::string::npos) << server.Output();
    EXPECT_EQ(server.Output().find("with spaces"), std::string::npos) << server.Output();
  }
}

// Bound beyond loopback without a token, the port shows nothing to anybody
// (so these tests, which reach it over loopback, expose nothing either).
TEST_F(HttpTls, BeyondLoopbackWithoutATokenEveryRequestIs403) {
  ASSERT_NO_FATAL_FAILURE(Launch("addr = 0.0.0.0\n"));
  const std::string warning =
      "WARN, (CHttpFront::Start) http port bound to 0.0.0.0 beyond loopback without [http] "
      "token_file: every request is answered 403 (protected mode), see docs/security.md";
  const std::string output = server_.Output();
  const size_t at = output.find(warning);
  EXPECT_NE(at, std::string::npos) << output;
  EXPECT_EQ(output.find("protected mode", at + warning.size()), std::string::npos) << output;
  for (const char* target : {"/api/lines", "/", "/static/dashboard.js", "/healthz", "/metrics",
                             "/api/events", "/nowhere"}) {
    const Reply reply = http_testing::Exchange(
        http_port_, std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply.status, 403) << target;
    EXPECT_EQ(reply.body,
              "protected: the port is bound beyond loopback and no [http] token_file is "
              "configured, see docs/security.md\n")
        << target;
  }
}

TEST_F(HttpTls, BeyondLoopbackWithATokenItIsRequired) {
  run_.Write("token.txt", kToken);
  ASSERT_EQ(chmod(run_.File("token.txt").c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(Launch("addr = 0.0.0.0\ntoken_file = " + run_.File("token.txt") + "\n"));
  EXPECT_EQ(server_.Output().find("protected mode"), std::string::npos) << server_.Output();
  const std::string head = "GET /api/lines HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  EXPECT_EQ(http_testing::Exchange(http_port_, head + "\r\n").status, 401);
  const Reply ok = http_testing::Exchange(
      http_port_, head + "Authorization: Bearer " + std::string(kToken) + "\r\n\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, kNoLines);
}

// What counts as loopback decides between the plain and the protected mode.
TEST(HttpSecurity, LoopbackAddresses) {
  for (const char* addr : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(CHttpSecurity::IsLoopback(addr)) << addr;
  }
  for (const char* addr :
       {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "localhost", ""}) {
    EXPECT_FALSE(CHttpSecurity::IsLoopback(addr)) << addr;
  }
}

}  // namespace
