// TLS on the client port and on the links, in the built server, with
// certificates made by the openssl command for each run: a real client
// (openssl s_client) reaching the console, the certificates a server must
// refuse, a plain-text client on the TLS port, the links to the reference
// peers over TLS, and the files a start must refuse or warn about.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace {

using std::chrono::milliseconds;
using testing_support::LineClient;
using testing_support::RunDir;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::WaitFor;

// Runs a shell command in `dir`; true when it exited 0.
bool Shell(const std::string& dir, const std::string& command) {
  // The redirect belongs to the brace group, which runs after the cd, so openssl.out lands in
  // `dir` and takes the output of a whole command list. Appending keeps the output of earlier
  // commands for Certificates::Log. The single quotes let `dir` hold spaces, but not a single
  // quote.
  const std::string full = "cd '" + dir + "' && { " + command + " ; } >>openssl.out 2>&1";
  // system() returns a wait status, not an exit code. It is 0 only for a normal exit with code 0,
  // so a shell that could not be started or was killed by a signal also counts as a failure.
  return std::system(full.c_str()) == 0;
}

// A CA, a second CA nobody trusts, and certificates signed by them, made
// once for the whole suite. Every certificate that a peer shows for an
// address names 127.0.0.1.
class Certificates {
 public:
  // A constructor cannot use ASSERT, so the outcome is kept in ok_ and the tests check it before
  // they use a file.
  Certificates() {
    const std::string& d = dir_.path();
    dir_.Write("ext.cnf", "subjectAltName = IP:127.0.0.1\n");
    // `openssl ca` dates a certificate where `x509 -req` cannot: the
    // expired one.
    dir_.Write("ca.cnf",
               "[ca]\ndefault_ca = own\n[own]\ndatabase = index.txt\nnew_certs_dir = .\n"
               "serial = serial\ndefault_md = sha256\npolicy = any\ncopy_extensions = none\n"
               "[any]\ncommonName = supplied\n");
    // `openssl ca` keeps its records in these two files and needs them to exist: an empty
    // database, and the next serial number in hex.
    dir_.Write("index.txt", "");
    dir_.Write("serial", "1000\n");
    // The shared start of both CA commands. -x509 makes a self-signed certificate instead of a
    // request, and -nodes leaves the key unencrypted, so no passphrase prompt can stall the run.
    const char* kKey = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    // The order matters: each CA must exist before it signs, and && stops at the first failure,
    // leaving its message last in the log. "expired" gets only a request here, because Issue could
    // not backdate it. The final command signs it with the test CA for 1 to 2 January 2020, so its
    // dates are the one thing wrong with it.
    ok_ = Shell(d, std::string(kKey) + "-keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca") &&
          Shell(d, std::string(kKey) +
                       "-keyout other_ca.key -out other_ca.pem -days 2 -subj /CN=other-ca") &&
          Issue("server", "ca", "127.0.0.1") && Issue("client", "ca", "client") &&
          Issue("stranger", "other_ca", "stranger") && Issue("peers", "ca", "127.0.0.1") &&
          Request("expired") &&
          Shell(d,
                "openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr "
                "-out expired.pem -startdate 20200101000000Z -enddate 20200102000000Z -notext");
    // These two keys are given to listening processes. Mode 0600 takes read permission from
    // others, so the warning that KeyFiles looks for comes from its own 0644 copy and not from the
    // shared key.
    chmod(File("server.key").c_str(), 0600);
    chmod(File("peers.key").c_str(), 0600);
  }
  bool ok() const { return ok_; }
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string Log() const {
    std::string text;
    testing_support::ReadFile(File("openssl.out"), &text);
    return text;
  }

 private:
  // Leaves <name>.key and <name>.csr in the directory, unsigned. The name doubles as the common
  // name, which the policy in ca.cnf requires to be present.
  bool Request(const std::string& name) {
    return Shell(dir_.path(),
                 "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                 "-keyout " +
                     name + ".key -out " + name + ".csr -subj /CN=" + name);
  }
  bool Issue(const std::string& name, const std::string& ca, const std::string& cn) {
    return Shell(dir_.path(),
                 "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
                     ".key -out " + name + ".csr -subj /CN=" + cn) &&
           Shell(dir_.path(), "openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " +
                                  ca + ".key -CAcreateserial -days 2 -out " + name +
                                  ".pem -extfile ext.cnf");
  }

  TempDir dir_;
  bool ok_ = false;
};

// The static is built on the first call, so the openssl commands run once per test process, and
// the paths handed out stay usable until it exits.
const Certificates& Certs() {
  static const Certificates certs;
  return certs;
}

// openssl s_client against `port` with `args`, sending "ping": true once
// its output holds "OK pong"; false when it ended (or 10 s passed) without.
bool PingThroughSClient(int port, const std::vector<std::string>& args, std::string* output) {
  // Each call has its own output file, so an "OK pong" from an earlier call cannot be mistaken for
  // this one's.
  TempDir dir;
  const std::string out_path = dir.File("s_client.out");
  int in[2];
  if (pipe(in) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    // The child must drop its copy of the write end. While it held one, its own stdin could not
    // reach end of file, even after the parent closed the pipe.
    close(in[1]);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Both streams share one open file and so one write position. Opening the file twice would let
    // errors and replies overwrite each other.
    dup2(out, 1);
    dup2(out, 2);
    std::vector<std::string> all = {
        "openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet", "-crlf"};
    all.insert(all.end(), args.begin(), args.end());
    // execvp wants mutable char pointers ended by a null. They point into the strings of `all`,
    // which must not change or move after this.
    std::vector<char*> argv;
    for (std::string& each : all) argv.push_back(&each[0]);
    argv.push_back(nullptr);
    execvp("openssl", argv.data());
    // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which exit() would run and flush a second time. 127 is the shell's code
    // for a command not found.
    _exit(127);
  }
  close(in[0]);
  // The pipe holds the line until s_client has finished its handshake and reads stdin. -crlf then
  // turns the "\n" into "\r\n".
  const bool written = write(in[1], "ping\n", 5) == 5;
  bool exited = false;
  // The wait ends on the reply or on the client's exit, so a refused handshake need not use up the
  // 10 seconds. `exited` tells the two apart: the reply is looked for first, and finding it
  // returns before waitpid can set the flag.
  const bool pong = written &&
                    WaitFor(
                        [&] {
                          testing_support::ReadFile(out_path, output);
                          if (output->find("OK pong") != std::string::npos) return true;
                          int status = 0;
                          exited = waitpid(pid, &status, WNOHANG) == pid;
                          return exited;
                        },
                        milliseconds(10000)) &&
                    !exited;
  close(in[1]);
  // When `exited` is set, waitpid has already reaped the child and its pid may belong to another
  // process, so it must not be signalled. Otherwise the client is still connected and has to be
  // killed and reaped here.
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // Picks up what was written after the last poll, so that a failing test prints the client's
  // final messages.
  testing_support::ReadFile(out_path, output);
  return pong;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each test gets its own run directory and server process, while the certificates are shared. A
// test calls Start with the TLS keys it needs and then connects to port_.
class TlsProcess : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing openssl shows up as
  // its own log and not as failed handshakes.
  void SetUp() override { ASSERT_TRUE(Certs().ok()) << Certs().Log(); }

  // The [outer] section's TLS keys are `outer`; further sections `more`.
  void Start(const std::string& outer, const std::string& more = "") {
    run_.Write("res/class_define.xml",
               "<classes><class id=\"Line\" type=\"TYPE_LINE\" path=\"line.xml\"/></classes>\n");
    run_.Write("res/line.xml", "<object><property Name=\"ID\" DataType=\"string\"/></object>\n");
    // The lambda builds the configuration for whichever port is tried. `outer` goes in before the
    // next section header, so its keys belong to [outer], and it must end with a newline or that
    // header would join its last line.
    port_ = testing_support::StartOnFreePort(&server_, run_, [&](int port) {
      return "[outer]\naddr = 127.0.0.1\nport = " + std::to_string(port) + "\n" + outer +
             "[registration service]\naddr = 127.0.0.1\nport = " +
             std::to_string(testing_support::FreeLoopbackPort()) + "\n[resource]\npath = res\n" +
             more;
    });
    // ASSERT returns from Start only, not from the test. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, without which they would go on with no server.
    ASSERT_GT(port_, 0) << server_.Output();
  }

  // With `client_ca` the server also gets the test CA as tls_client_ca and so demands a client
  // certificate. Each line ends with a newline, as Start needs.
  static std::string Keys(bool client_ca) {
    const Certificates& c = Certs();
    return "tls_cert = " + c.File("server.pem") + "\ntls_key = " + c.File("server.key") + "\n" +
           (client_ca ? "tls_client_ca = " + c.File("ca.pem") + "\n" : "");
  }

  RunDir run_{testing_support::BinDir() + "/event_logic.so"};
  // Declared after run_, so it is destroyed first, while the directory the server runs in still
  // exists.
  ServerProcess server_;
  int port_ = 0;
};

TEST_F(TlsProcess, SClientReachesTheConsole) {
  ASSERT_NO_FATAL_FAILURE(Start(Keys(false)));
  std::string out;
  EXPECT_TRUE(PingThroughSClient(port_,
                                 {"-CAfile", Certs().File("ca.pem"), "-verify_return_error",
                                  "-verify_ip", "127.0.0.1", "-tls1_2"},
                                 &out))
      << out << server_.Output();
  EXPECT_TRUE(PingThroughSClient(
      port_, {"-CAfile", Certs().File("ca.pem"), "-verify_return_error", "-tls1_3"}, &out))
      << out;
  // Older protocols are refused; and a client that trusts another CA does
  // not take the server for the one it wants.
  EXPECT_FALSE(PingThroughSClient(port_, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, &out))
      << out;
  // s_client carries on after a failed certificate check unless -verify_return_error is given.
  // Without it the ping could be answered and this check would fail.
  EXPECT_FALSE(PingThroughSClient(
      port_, {"-CAfile", Certs().File("other_ca.pem"), "-verify_return_error"}, &out))
      << out;
  // A module sees its clients come and go as before.
  EXPECT_TRUE(server_.WaitForOutput("client close: 127.0.0.1")) << server_.Output();
}

// With tls_client_ca, only a valid certificate that CA signed gets in; a
// refused client is never announced to the module.
TEST_F(TlsProcess, ClientCertificates) {
  ASSERT_NO_FATAL_FAILURE(Start(Keys(true)));
  const Certificates& c = Certs();
  const std::string ca = c.File("ca.pem");
  // Each refused row fails for one reason: no certificate, the wrong signer, or past dates under
  // the right signer.
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool pong;
  } cases[] = {
      {"signed by the CA", {"-cert", c.File("client.pem"), "-key", c.File("client.key")}, true},
      {"none", {}, false},
      {"another CA's", {"-cert", c.File("stranger.pem"), "-key", c.File("stranger.key")}, false},
      {"expired", {"-cert", c.File("expired.pem"), "-key", c.File("expired.key")}, false},
  };
  for (const auto& each : cases) {
    std::vector<std::string> args = {"-CAfile", ca, "-verify_return_error"};
    args.insert(args.end(), each.args.begin(), each.args.end());
    std::string out;
    EXPECT_EQ(PingThroughSClient(port_, args, &out), each.pong) << each.name << "\n" << out;
  }
  EXPECT_TRUE(server_.WaitForOutput("client close: 127.0.0.1"));
  const std::string output = server_.Output();
  // Four clients connected one after another: one was let in and announced, and the other three
  // each left one failure line.
  EXPECT_EQ(Count(output, "client accept: 127.0.0.1"), 1u) << output;
  EXPECT_EQ(Count(output, "TLS handshake failed, closing"), 3u) << output;
}

TEST_F(TlsProcess, PlainClientOnTheTlsPortIsClosed) {
  ASSERT_NO_FATAL_FAILURE(Start(Keys(false)));
  LineClient plain;
  ASSERT_TRUE(plain.Connect(port_));
  ASSERT_TRUE(plain.Send("ping\r\n"));
  EXPECT_EQ(plain.ReadLine(), "");
  EXPECT_TRUE(server_.WaitForOutput("TLS handshake failed, closing")) << server_.Output();
  // The server goes on serving TLS clients.
  std::string out;
  EXPECT_TRUE(PingThroughSClient(port_, {"-CAfile", Certs().File("ca.pem")}, &out)) << out;
  const std::string output = server_.Output();
  // One failure for the plain client and one accept for the s_client after it, so the plain client
  // was not announced.
  EXPECT_EQ(Count(output, "TLS handshake failed"), 1u) << output;
  EXPECT_EQ(Count(output, "client accept: 127.0.0.1"), 1u) << output;
  EXPECT_EQ(output.find("OK pong"), std::string::npos);
}

// A client that connects and never begins its handshake is closed at
// [outer] tls_handshake_timeout_s, unannounced; the port goes on serving.
TEST_F(TlsProcess, SilentClientIsClosedAtTheHandshakeDeadline) {
  ASSERT_NO_FATAL_FAILURE(Start(Keys(false) + "tls_handshake_timeout_s = 1\n"));
  LineClient silent;
  ASSERT_TRUE(silent.Connect(port_));
  // The 10-second wait is well beyond the 1-second deadline set above. An empty line alone does
  // not say why the connection ended, so the log line checked next ties it to the deadline.
  EXPECT_EQ(silent.ReadLine(std::chrono::milliseconds(10000)), "");
  EXPECT_TRUE(server_.WaitForOutput("TLS handshake timed out, closing: addr 127.0.0.1"))
      << server_.Output();
  std::string out;
  EXPECT_TRUE(PingThroughSClient(port_, {"-CAfile", Certs().File("ca.pem")}, &out)) << out;
  const std::string output = server_.Output();
  EXPECT_EQ(Count(output, "TLS handshake timed out"), 1u) << output;
  EXPECT_EQ(Count(output, "client accept: 127.0.0.1"), 1u) << output;
}

// workshop-cli's --ca, --cert and --key against a port that asks for a
// client certificate.
TEST_F(TlsProcess, WorkshopCli) {
  ASSERT_NO_FATAL_FAILURE(Start(Keys(true)));
  const Certificates& c = Certs();
  const std::string port = std::to_string(port_);
  // Both rows show a client certificate the server accepts. The second differs only in the CA the
  // client trusts, so its exit code 2 comes from the client's check of the server.
  const struct {
    std::string options;
    int exit_code;
    const char* out;
  } cases[] = {
      {"--ca " + c.File("ca.pem") + " --cert " + c.File("client.pem") + " --key " +
           c.File("client.key"),
       0, "OK pong"},
      {"--ca " + c.File("other_ca.pem") + " --cert " + c.File("client.pem") + " --key " +
           c.File("client.key"),
       2, "TLS: "},
  };
  for (const auto& each : cases) {
    TempDir dir;
    const std::string command = "'" + testing_support::BinDir() + "/workshop-cli' --timeout 5 -p " +
                                port + " " + each.options + " ping >'" + dir.File("out") + "' 2>&1";
    const int status = std::system(command.c_str());
    std::string out;
    testing_support::ReadFile(dir.File("out"), &out);
    // WEXITSTATUS means something only after a normal exit. A tool killed by a signal gives -1,
    // which matches no expected code.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, each.exit_code) << each.options << out;
    EXPECT_NE(out.find(each.out), std::string::npos) << each.options << "\n" << out;
  }
}

TEST_F(TlsProcess, KeyFiles) {
  const Certificates& c = Certs();
  // A key others may read: one WARN, and the port serves.
  run_.Write("open.key", "");
  ASSERT_EQ(
      std::system(("cp '" + c.File("server.key") + "' '" + run_.File("open.key") + "'").c_str()),
      0);
  // Set after the copy, so the mode is 0644 whatever the umask or the source's 0600 made of it.
  chmod(run_.File("open.key").c_str(), 0644);
  ASSERT_NO_FATAL_FAILURE(Start("tls_cert = " + c.File("server.pem") + "\ntls_key = open.key\n"));
  // The configuration says just "open.key", while the warning is expected with the full path: a
  // relative key path is taken from the run directory.
  EXPECT_EQ(Count(server_.Output(), "tls_key " + run_.File("open.key") + " is readable by others"),
            1u)
      << server_.Output();
  std::string out;
  EXPECT_TRUE(PingThroughSClient(port_, {"-CAfile", c.File("ca.pem")}, &out)) << out;
}

// Files a start must refuse, each with an ERROR naming its key.
TEST(TlsStart, RefusedFiles) {
  ASSERT_TRUE(Certs().ok()) << Certs().Log();
  const Certificates& c = Certs();
  // The keys of [outer], [registration service] and [manager].
  const struct {
    // Each string is pasted under its section's header, so a row sets only the keys it is about.
    // The files are chosen to separate the errors: client.key is a sound key that does not match
    // server.pem, and server.key given as tls_ca exists but holds no certificate.
    std::string outer, reg, manager;
    const char* error;
  } cases[] = {
      {"tls_cert = " + c.File("server.pem") + "\n", "", "", "tls_cert and tls_key go together"},
      {"tls_client_ca = " + c.File("ca.pem") + "\n", "", "", "tls_client_ca needs tls_cert"},
      {"tls_cert = " + c.File("server.pem") + "\ntls_key = " + c.File("client.key") + "\n", "", "",
       "could not load tls_key"},
      {"tls_cert = " + c.File("missing.pem") + "\ntls_key = " + c.File("server.key") + "\n", "", "",
       "could not load tls_cert"},
      {"", "tls_ca = " + c.File("missing.pem") + "\n", "",
       "[registration service] could not load tls_ca"},
      {"", "", "tls_ca = " + c.File("server.key") + "\n", "[manager] could not load tls_ca"},
      {"tls_handshake_timeout_s = 0\n", "", "",
       "tls_handshake_timeout_s is not a number in 1..3600"},
  };
  for (const auto& each : cases) {
    RunDir run(testing_support::BinDir() + "/event_logic.so");
    run.Write("res/class_define.xml", "<classes/>\n");
    run.Write("workshop.ini", "[outer]\naddr = 127.0.0.1\nport = " +
                                  std::to_string(testing_support::FreeLoopbackPort()) + "\n" +
                                  each.outer + "[registration service]\n" + each.reg +
                                  "[manager]\n" + each.manager + "[resource]\npath = res\n");
    ServerProcess server;
    // Start succeeds even for a configuration that will be refused, since it only launches the
    // process. The refusal shows as a nonzero exit, and the output is searched after that exit.
    ASSERT_TRUE(server.Start(run.exe(), run.path()));
    EXPECT_NE(server.WaitExit(), 0) << each.error;
    EXPECT_NE(server.Output().find(each.error), std::string::npos) << each.error << "\n"
                                                                   << server.Output();
  }
}

// The links to the reference peers over TLS, and a link that trusts another
// CA, which never gets through.
class TlsLinks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Certs().ok()) << Certs().Log(); }

  // Starts the peers first, because the server's configuration needs their registration port. `ca`
  // is what the server trusts on both links, while the peers show a certificate signed by the test
  // CA in either test.
  void Start(const std::string& ca) {
    const Certificates& c = Certs();
    ASSERT_TRUE(testing_support::StartPeers(
        &peers_, run_.path(),
        {"--reg-port", "0", "--manager-port", "0", "--line", "1", "line1.xml", "--tls-cert",
         c.File("peers.pem"), "--tls-key", c.File("peers.key")}))
        << peers_.Output();
    // The peers were started with port 0, which lets the system pick a free one, so the real
    // number has to be read from their output.
    const int reg_port = testing_support::ListeningPort(peers_.Output(), "registration");
    ASSERT_GT(reg_port, 0) << peers_.Output();
    testing_support::WriteSampleResources(run_, EXAMPLES_DIR);
    const int port = testing_support::StartOnFreePort(&server_, run_, [&](int p) {
      return "[outer]\naddr = 127.0.0.1\nport = " + std::to_string(p) +
             "\n[registration service]\naddr = 127.0.0.1\nport = " + std::to_string(reg_port) +
             "\ntls_ca = " + ca + "\n[manager]\ntls_ca = " + ca +
             "\n[main]\nWorkshopID = 1\n[resource]\npath = resource\n";
    });
    ASSERT_GT(port, 0) << server_.Output();
  }

  RunDir run_{testing_support::BinDir() + "/event_logic.so"};
  ServerProcess peers_;
  // Declared last and so destroyed first: the server goes before the peers it is linked to, and
  // both go before the run directory.
  ServerProcess server_;
};

TEST_F(TlsLinks, ReachOpenOverTls) {
  ASSERT_NO_FATAL_FAILURE(Start(Certs().File("ca.pem")));
  EXPECT_TRUE(server_.WaitForOutput("state =OPEN", milliseconds(30000)))
      << server_.Output() << peers_.Output();
  EXPECT_TRUE(peers_.WaitForOutput("manager accept")) << peers_.Output();
}

TEST_F(TlsLinks, WrongCaNeverConnects) {
  ASSERT_NO_FATAL_FAILURE(Start(Certs().File("other_ca.pem")));
  EXPECT_TRUE(server_.WaitForOutput("TLS handshake failed", milliseconds(30000)))
      << server_.Output();
  // One copy of the output serves the three checks, so they judge the same moment: after the first
  // failed handshake, with the CA check named as its cause and no link reported as connected or
  // open.
  const std::string output = server_.Output();
  EXPECT_NE(output.find("certificate verify failed"), std::string::npos) << output;
  EXPECT_EQ(output.find("server connected success"), std::string::npos) << output;
  EXPECT_EQ(output.find("state =OPEN"), std::string::npos) << output;
}

}  // namespace
