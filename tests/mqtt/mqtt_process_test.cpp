// The MQTT publisher of the built server against Debian's mosquitto broker,
// started here on a port of its own with its own configuration, and
// mosquitto_sub as the reader: the sample line's retained tree once OPEN,
// changes and ends, the will of a killed server, a broker that goes and
// comes back, passwords, TLS, and a server without [mqtt] that never
// connects anywhere.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_name_server.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

namespace {

using testing_support::LineClient;
using testing_support::RunDir;
using testing_support::ServerProcess;
using testing_support::TempDir;
using Ms = std::chrono::milliseconds;
using Tree = std::map<std::string, std::string>;

constexpr const char* kBroker = "/usr/sbin/mosquitto";
constexpr const char* kSub = "/usr/bin/mosquitto_sub";
constexpr const char* kPasswd = "/usr/bin/mosquitto_passwd";

// A cache file as a server before wrote it: old1, restored at the load.
constexpr const char* kOldLathe =
    "{\"ENGINE_CONFIG\":\"machine_lathe.xml\",\"ENGINE_SCRIPT\":\"Machine\","
    "\"ID\":\"old1\",\"Name\":\"Old lathe\",\"Power\":33,\"Rate\":4.25,"
    "\"RunSeconds\":12345678901,\"State\":2}\n";

bool Installed() {
  return access(kBroker, X_OK) == 0 && access(kSub, X_OK) == 0 && access(kPasswd, X_OK) == 0;
}

#define REQUIRE_MOSQUITTO()                                                      \
  if (!Installed()) {                                                            \
    GTEST_SKIP() << "mosquitto is not installed (Debian packages mosquitto and " \
                    "mosquitto-clients; bash scripts/deps installs them)";       \
  }

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A broker on a loopback port of its own; stopped by its pid.
class Broker {
 public:
  // `settings`: the lines after the listener's (its TLS files, who may
  // connect).
  bool Start(const std::string& settings = "allow_anonymous true\n", int port = 0) {
    settings_ = settings;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = port > 0 ? port : testing_support::FreeLoopbackPort();
      dir_.Write("mosquitto.conf", "listener " + std::to_string(port_) +
                                       " 127.0.0.1\npersistence false\nlog_dest file " +
                                       dir_.File("broker.log") +
                                       "\n"
                                       "log_type all\nuser root\n" +
                                       settings);
      process_.reset(new ServerProcess());
      if (!process_->Start(kBroker, dir_.path(), {"-c", dir_.File("mosquitto.conf")})) return false;
      const bool up = testing_support::WaitFor(
          [&] {
            testing_support::ScopedFd fd(testing_support::ConnectLoopback(port_));
            return fd.get() >= 0;
          },
          Ms(5000));
      if (up) return true;
      process_->Signal(SIGKILL);
      process_->WaitExit();
      if (port > 0) return false;
    }
    return false;
  }
  // Again, on the same port, with the same settings.
  bool Restart() { return Start(settings_, port_); }
  void Stop() {
    if (process_ == nullptr) return;
    process_->Signal(SIGTERM);
    process_->WaitExit();
    process_.reset();
  }
  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  std::string Output() const {
    std::string text;
    testing_support::ReadFile(dir_.File("broker.log"), &text);
    return text + (process_ ? process_->Output() : std::string());
  }

 private:
  TempDir dir_;
  std::unique_ptr<ServerProcess> process_;
  std::string settings_;
  int port_ = 0;
};

// The retained messages under `filter` as mosquitto_sub reads them in one
// second; `args` are its connection options beyond host and port.
Tree Retained(int port, const std::string& filter, const std::string& args = "") {
  const std::string out =
      Shell(std::string("timeout 10 ") + kSub + " -h 127.0.0.1 -p " + std::to_string(port) + " " +
            args + " -t '" + filter + "' -v --retained-only -W 1");
  Tree tree;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line == "Timed out") continue;
    const size_t blank = line.find(' ');
    tree[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return tree;
}

std::string Dump(const Tree& tree) {
  std::string text;
  for (const auto& entry : tree) text += entry.first + "=" + entry.second + "\n";
  return text;
}

bool AwaitTree(int port, const std::function<bool(const Tree&)>& done, Tree* last,
               Ms limit = Ms(20000), const std::string& args = "",
               const std::string& filter = "workshop/1/#") {
  return testing_support::WaitFor(
      [&] {
        *last = Retained(port, filter, args);
        return done(*last);
      },
      limit);
}

std::string At(const Tree& tree, const std::string& topic) {
  const auto found = tree.find(topic);
  return found == tree.end() ? "<none>" : found->second;
}

class MqttProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MOSQUITTO();
    ASSERT_TRUE(testing_support::StartSamplePeers(&peers_, peers_dir_.path(), &reg_port_))
        << peers_.Output();
    testing_support::WriteSampleResources(run_, EXAMPLES_DIR);
    run_.Write("cache_obj/1/old1", kOldLathe);
  }

  // The server with `mqtt` as its [mqtt] section (none when empty).
  void Launch(const std::string& mqtt) {
    // A process of its own each time: its output is its own.
    server_.reset(new ServerProcess());
    client_.Close();
    port_ = testing_support::StartOnFreePort(server_.get(), run_, [&](int free_port) {
      std::string ini = testing_support::SampleIni(free_port, reg_port_);
      if (!mqtt.empty()) ini += "[mqtt]\n" + mqtt;
      return ini;
    });
    ASSERT_GT(port_, 0) << server_->Output();
    ASSERT_TRUE(client_.Connect(port_));
  }

  std::string MqttAt(int broker_port, const std::string& more = "") {
    return "host = 127.0.0.1\nport = " + std::to_string(broker_port) + "\nkeepalive = 5\n" + more;
  }

  std::string Ask(const std::string& request) {
    if (!client_.Send(request + "\r\n")) return "<send failed>";
    return client_.ReadLine();
  }

  void AwaitOpen() {
    ASSERT_TRUE(testing_support::WaitFor(
        [&] { return Ask("info").find(" state=OPEN ") != std::string::npos; }, Ms(20000)))
        << server_->Output();
  }

  int Count(const std::string& text) {
    const std::string out = server_->Output();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  TempDir peers_dir_;
  ServerProcess peers_;
  int reg_port_ = 0;
  RunDir run_{testing_support::BinDir() + "/event_logic.so"};
  std::unique_ptr<ServerProcess> server_;
  LineClient client_;
  int port_ = 0;
};

// Once OPEN the broker holds the state and the restored object with every
// value; what the console makes, sets and deletes follows; the figures say
// so; and a server that is killed is seen offline.
TEST_F(MqttProcess, TheRetainedTreeFollowsTheLine) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  ASSERT_NO_FATAL_FAILURE(Launch(MqttAt(broker.port())));
  ASSERT_NO_FATAL_FAILURE(AwaitOpen());
  Tree tree;
  const Tree old1 = {
      {"workshop/1/state", "OPEN"},       {"workshop/1/1/old1", "Machine"},
      {"workshop/1/1/old1/ID", "old1"},   {"workshop/1/1/old1/Name", "Old lathe"},
      {"workshop/1/1/old1/State", "2"},   {"workshop/1/1/old1/Power", "33"},
      {"workshop/1/1/old1/Rate", "4.25"}, {"workshop/1/1/old1/RunSeconds", "12345678901"}};
  ASSERT_TRUE(AwaitTree(
      broker.port(), [&](const Tree& t) { return t == old1; }, &tree))
      << Dump(tree) << server_->Output();
  EXPECT_EQ(Count("connected to the MQTT broker"), 1) << server_->Output();

  // A reader that stays sees each change as it comes.
  ServerProcess live;
  ASSERT_TRUE(live.Start(kSub, peers_dir_.path(),
                         {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                          "workshop/1/1/press1/Power", "-v"}));
  std::this_thread::sleep_for(Ms(500));
  ASSERT_EQ(Ask("create machine_press.xml"), "OK");
  ASSERT_EQ(Ask("seti press1 Power 75"), "OK");
  ASSERT_EQ(Ask("setf press1 Rate 2.5"), "OK");
  ASSERT_EQ(Ask("sets press1 Name a/b+c#d"), "OK");
  EXPECT_TRUE(live.WaitForOutput("workshop/1/1/press1/Power 75\n")) << live.Output();
  ASSERT_TRUE(AwaitTree(
      broker.port(),
      [&](const Tree& t) {
        return At(t, "workshop/1/1/press1") == "Machine" &&
               At(t, "workshop/1/1/press1/Power") == "75" &&
               At(t, "workshop/1/1/press1/Rate") == "2.5" &&
               At(t, "workshop/1/1/press1/Name") == "a/b+c#d";
      },
      &tree))
      << Dump(tree);
  EXPECT_EQ(tree.size(), old1.size() + 7) << Dump(tree);

  const std::string info = Ask("info");
  EXPECT_NE(info.find(" mqtt_connected=1 mqtt_published="), std::string::npos) << info;
  EXPECT_EQ(info.find(" mqtt_published=0 "), std::string::npos) << info;
  EXPECT_NE(info.find(" mqtt_dropped=0"), std::string::npos) << info;

  // The object's end clears every topic it had.
  ASSERT_EQ(Ask("delete press1"), "OK");
  ASSERT_TRUE(AwaitTree(
      broker.port(), [&](const Tree& t) { return t == old1; }, &tree))
      << Dump(tree);

  // The info figures, every 10 s and not retained.
  ServerProcess info_reader;
  ASSERT_TRUE(info_reader.Start(kSub, peers_dir_.path(),
                                {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                                 "workshop/1/info", "-C", "1"}));
  EXPECT_TRUE(info_reader.WaitForOutput("\"mqtt_connected\":1", Ms(15000))) << info_reader.Output();
  EXPECT_NE(info_reader.Output().find("\"state\":\"OPEN\""), std::string::npos);

  server_->Signal(SIGKILL);
  server_->WaitExit();
  ASSERT_TRUE(AwaitTree(
      broker.port(), [&](const Tree& t) { return At(t, "workshop/1/state") == "offline"; }, &tree,
      Ms(15000)))
      << Dump(tree);
  live.Signal(SIGTERM);
  live.WaitExit();
  broker.Stop();
}

// The broker goes away while values change and comes back on its port:
// one WARN, one INFO, and the tree holds the last value of each attribute;
// the server served the whole time. A server that stops in order leaves its
// state offline.
TEST_F(MqttProcess, ABrokerThatComesBackGetsTheWholeTreeAgain) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  ASSERT_NO_FATAL_FAILURE(Launch(MqttAt(broker.port(), "qos = 0\n")));
  ASSERT_NO_FATAL_FAILURE(AwaitOpen());
  ASSERT_EQ(Ask("create machine_press.xml"), "OK");
  Tree tree;
  ASSERT_TRUE(AwaitTree(
      broker.port(), [&](const Tree& t) { return At(t, "workshop/1/1/press1/Power") != "<none>"; },
      &tree))
      << Dump(tree) << server_->Output();

  broker.Stop();
  for (int i = 1; i <= 200; ++i) {
    ASSERT_EQ(Ask("seti press1 Power " + std::to_string(i)), "OK");
    ASSERT_EQ(Ask("seti old1 Power " + std::to_string(1000 + i)), "OK");
  }
  ASSERT_EQ(Ask("delete old1"), "OK");
  ASSERT_EQ(Ask("setf press1 Rate 7.5"), "OK");
  ASSERT_TRUE(server_->WaitForOutput("lost:")) << server_->Output();
  // Persistence is off: the broker comes back empty, as after a crash.
  ASSERT_TRUE(broker.Restart()) << broker.Output();
  ASSERT_TRUE(AwaitTree(
      broker.port(),
      [&](const Tree& t) {
        return At(t, "workshop/1/state") == "OPEN" && At(t, "workshop/1/1/press1/Power") == "200" &&
               At(t, "workshop/1/1/press1/Rate") == "7.5" && At(t, "workshop/1/1/old1") == "<none>";
      },
      &tree, Ms(40000)))
      << Dump(tree) << server_->Output();
  EXPECT_EQ(Count("WARN, (CMqttFront::Lost"), 1) << server_->Output();
  EXPECT_EQ(Count("connected again to the MQTT broker"), 1) << server_->Output();
  EXPECT_EQ(Ask("geti press1 Power"), "OK 200");

  server_->Signal(SIGTERM);
  server_->WaitExit();
  ASSERT_TRUE(AwaitTree(
      broker.port(), [&](const Tree& t) { return At(t, "workshop/1/state") == "offline"; }, &tree,
      Ms(15000)))
      << Dump(tree);
  broker.Stop();
}

// A broker that wants a password: the right one from the password file
// connects, a wrong one is refused with one ERROR line and the server keeps
// serving; the password is in no output and no figure.
TEST_F(MqttProcess, APasswordFromItsFile) {
  Broker broker;
  const std::string passwd = run_.File("broker.passwd");
  ASSERT_EQ(
      std::system(
          (std::string(kPasswd) + " -c -b '" + passwd + "' plant s3cret-Pw >/dev/null").c_str()),
      0);
  ASSERT_TRUE(broker.Start("allow_anonymous false\npassword_file " + passwd + "\n"));
  const std::string sub_login = "-u plant -P s3cret-Pw";

  run_.Write("mqtt.pw", "wrong-Pw\n");
  ASSERT_NO_FATAL_FAILURE(
      Launch(MqttAt(broker.port(), "username = plant\npassword_file = mqtt.pw\nprotocol = 5\n")));
  ASSERT_NO_FATAL_FAILURE(AwaitOpen());
  ASSERT_TRUE(server_->WaitForOutput("refused the connection: ")) << server_->Output();
  std::this_thread::sleep_for(Ms(3500));

  // Tried again with the backoff (after 1 s and 2 s), and said once.
  EXPECT_EQ(Count("ERROR, (CMqttFront::Lost"), 1) << server_->Output();
  EXPECT_EQ(Count("refused the connection: Not authorized"), 1) << server_->Output();
  const std::string info = Ask("info");
  EXPECT_NE(info.find(" mqtt_connected=0 "), std::string::npos) << info;
  EXPECT_EQ(Ask("create machine_press.xml"), "OK");
  EXPECT_EQ(server_->Output().find("wrong-Pw"), std::string::npos) << server_->Output();
  EXPECT_EQ(info.find("wrong-Pw"), std::string::npos);
  Tree tree = Retained(broker.port(), "workshop/#", sub_login);
  EXPECT_TRUE(tree.empty()) << Dump(tree);
  server_->Signal(SIGTERM);
  server_->WaitExit();
  client_.Close();

  run_.Write("mqtt.pw", "s3cret-Pw\n");
  ASSERT_NO_FATAL_FAILURE(
      Launch(MqttAt(broker.port(), "username = plant\npassword_file = mqtt.pw\n")));
  ASSERT_TRUE(AwaitTree(
      broker.port(), [&](const Tree& t) { return At(t, "workshop/1/state") == "OPEN"; }, &tree,
      Ms(20000), sub_login))
      << Dump(tree) << server_->Output();
  EXPECT_EQ(server_->Output().find("s3cret-Pw"), std::string::npos) << server_->Output();
  EXPECT_EQ(Ask("info").find("s3cret-Pw"), std::string::npos);
  broker.Stop();
}

// TLS: a certificate authority made here signs the broker's certificate;
// with it the tree arrives, with another authority the connection is
// refused with the TLS reason, and the server keeps serving. A host name is
// resolved by the engine and checked against the certificate; one that does
// not resolve is a WARN. A broker that wants a client certificate gets it.
TEST_F(MqttProcess, TlsAuthoritiesNamesAndClientCertificates) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  TempDir pki;
  const std::string d = pki.path() + "/";
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  pki.Write("ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:broker.plant.test\n");
  const std::string script =
      "cd '" + d + "' && openssl req -x509" + key +
      " -keyout ca.key -out ca.crt -days 2 -subj /CN=plant-ca && openssl req -x509" + key +
      " -keyout other.key -out other.crt -days 2 -subj /CN=other-ca && openssl req" + key +
      " -keyout broker.key -out broker.csr -subj /CN=127.0.0.1 && openssl x509 -req -in "
      "broker.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out broker.crt -days 2 -extfile "
      "ext.cnf && openssl req" +
      key +
      " -keyout client.key -out client.csr -subj /CN=workshop-1 && openssl x509 -req -in "
      "client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2";
  ASSERT_EQ(std::system(("(" + script + ") >'" + d + "openssl.log' 2>&1").c_str()), 0)
      << Shell("cat " + d + "openssl.log");
  Broker broker;
  ASSERT_TRUE(broker.Start("allow_anonymous true\ncafile " + d + "ca.crt\ncertfile " + d +
                           "broker.crt\nkeyfile " + d + "broker.key\n"))
      << broker.Output();
  const std::string sub_tls = "--cafile " + d + "ca.crt";

  ASSERT_NO_FATAL_FAILURE(Launch(MqttAt(broker.port(), "tls_ca = " + d + "other.crt\n")));
  ASSERT_NO_FATAL_FAILURE(AwaitOpen());
  ASSERT_TRUE(server_->WaitForOutput("refused the connection: ")) << server_->Output();
  EXPECT_NE(server_->Output().find("refused the connection: TLS: "), std::string::npos)
      << server_->Output();
  EXPECT_NE(server_->Output().find("certificate verify failed"), std::string::npos);

  EXPECT_EQ(Ask("create machine_press.xml"), "OK");
  Tree tree = Retained(broker.port(), "workshop/#", sub_tls);
  EXPECT_TRUE(tree.empty()) << Dump(tree);
  server_->Signal(SIGTERM);
  server_->WaitExit();
  client_.Close();

  ASSERT_NO_FATAL_FAILURE(Launch(MqttAt(broker.port(), "tls_ca = " + d + "ca.crt\n")));
  ASSERT_TRUE(AwaitTree(
      broker.port(),
      [&](const Tree& t) {
        return At(t, "workshop/1/state") == "OPEN" && At(t, "workshop/1/1/old1/Power") == "33";
      },
      &tree, Ms(20000), sub_tls))
      << Dump(tree) << server_->Output();
  server_->Signal(SIGTERM);
  server_->WaitExit();

  // A host name goes through the engine's resolver (the tests' own name
  // server here) and the certificate must name it: the broker's does, for
  // broker.plant.test, not for other.plant.test, though both resolve to it.
  testing_support::FakeNameServer names(
      testing_support::FakeNameServer::Mode::kAnswer,
      {{"broker.plant.test", "127.0.0.1"}, {"other.plant.test", "127.0.0.1"}});
  ASSERT_TRUE(names.valid());
  pki.Write("resolv.conf", names.ResolvConf());
  setenv("WORKSHOP_RESOLV_CONF", (d + "resolv.conf").c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Launch("host = other.plant.test\nport = " +
                                 std::to_string(broker.port()) + "\ntls_ca = " + d + "ca.crt\n"));
  EXPECT_TRUE(server_->WaitForOutput("refused the connection: TLS: ")) << server_->Output();
  server_->Signal(SIGTERM);
  server_->WaitExit();
  ASSERT_NO_FATAL_FAILURE(Launch("host = broker.plant.test\nport = " +
                                 std::to_string(broker.port()) + "\ntls_ca = " + d + "ca.crt\n"));
  EXPECT_TRUE(server_->WaitForOutput("connected to the MQTT broker broker.plant.test:"))
      << server_->Output();
  EXPECT_GT(names.queries(), 0);
  server_->Signal(SIGTERM);
  server_->WaitExit();
  // A name nobody knows: a WARN, and the server serves.
  ASSERT_NO_FATAL_FAILURE(
      Launch("host = nowhere.plant.test\nport = " + std::to_string(broker.port()) + "\n"));
  unsetenv("WORKSHOP_RESOLV_CONF");
  EXPECT_TRUE(server_->WaitForOutput(
      "WARN, (CMqttFront::Lost) can not connect to the MQTT broker nowhere.plant.test:"))
      << server_->Output();
  EXPECT_NE(server_->Output().find("can not resolve nowhere.plant.test"), std::string::npos)
      << server_->Output();
  EXPECT_NE(Ask("info").find(" mqtt_connected=0 "), std::string::npos);
  server_->Signal(SIGTERM);
  server_->WaitExit();
  broker.Stop();

  // A broker that asks for a client certificate gets the one of tls_cert.
  Broker strict;
  ASSERT_TRUE(strict.Start("allow_anonymous true\nrequire_certificate true\ncafile " + d +
                           "ca.crt\ncertfile " + d + "broker.crt\nkeyfile " + d + "broker.key\n"))
      << strict.Output();
  ASSERT_NO_FATAL_FAILURE(Launch(MqttAt(strict.port(), "tls_ca = " + d + "ca.crt\n")));
  ASSERT_NO_FATAL_FAILURE(AwaitOpen());
  std::this_thread::sleep_for(Ms(1500));
  EXPECT_EQ(server_->Output().find("connected to the MQTT broker"), std::string::npos)
      << server_->Output();
  server_->Signal(SIGTERM);
  server_->WaitExit();
  ASSERT_NO_FATAL_FAILURE(
      Launch(MqttAt(strict.port(), "tls_ca = " + d + "ca.crt\ntls_cert = " + d +
                                       "client.crt\ntls_key = " + d + "client.key\n")));
  const std::string sub_cert = sub_tls + " --cert " + d + "client.crt --key " + d + "client.key";
  ASSERT_TRUE(AwaitTree(
      strict.port(), [&](const Tree& t) { return At(t, "workshop/1/state") == "OPEN"; }, &tree,
      Ms(20000), sub_cert))
      << Dump(tree) << server_->Output();
  strict.Stop();
}

// The inodes of the TCP sockets a process holds.
std::set<std::string> SocketInodes(pid_t pid) {
  const std::string out = Shell("ls -l /proc/" + std::to_string(pid) +
                                "/fd | sed -n 's/.*socket:\\[\\([0-9]*\\)\\]/\\1/p'");
  std::set<std::string> inodes;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) inodes.insert(out.substr(at, end - at));
    at = end + 1;
  }
  return inodes;
}

// The remote ports of the connected TCP sockets among `inodes`.
std::set<int> RemotePorts(const std::set<std::string>& inodes) {
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text;
    testing_support::ReadFile(table, &text);
    size_t at = text.find('\n');
    while (at != std::string::npos && at + 1 < text.size()) {
      const size_t end = text.find('\n', at + 1);
      const std::string line = text.substr(at + 1, end - at - 1);
      at = end;
      char local[64], remote[64];
      unsigned state = 0;
      unsigned long inode = 0;
      if (std::sscanf(line.c_str(), "%*d: %63s %63s %x %*s %*s %*s %*s %*s %lu", local, remote,
                      &state, &inode) != 4) {
        continue;
      }
      if (inodes.count(std::to_string(inode)) == 0) continue;
      const std::string r = remote;
      const int port =
          static_cast<int>(std::strtol(r.substr(r.find(':') + 1).c_str(), nullptr, 16));
      if (port != 0) ports.insert(port);
    }
  }
  return ports;
}

// Without [mqtt] the server is as it was: no publisher, no figures, and no
// socket to anything but the registration service and the manager.
TEST_F(MqttProcess, NoSectionNoConnection) {
  ASSERT_NO_FATAL_FAILURE(Launch(""));
  ASSERT_NO_FATAL_FAILURE(AwaitOpen());
  std::this_thread::sleep_for(Ms(1500));
  const int manager_port = testing_support::ListeningPort(peers_.Output(), "manager");
  const std::set<int> ports = RemotePorts(SocketInodes(server_->pid()));
  sockaddr_in own{};
  socklen_t len = sizeof(own);
  ASSERT_EQ(getsockname(client_.fd(), reinterpret_cast<sockaddr*>(&own), &len), 0);
  const int client_port = ntohs(own.sin_port);
  for (int port : ports) {
    EXPECT_TRUE(port == reg_port_ || port == manager_port || port == client_port) << port;
  }
  EXPECT_NE(ports.count(manager_port), 0u);
  EXPECT_EQ(Ask("info").find("mqtt"), std::string::npos);
  EXPECT_EQ(server_->Output().find("MQTT"), std::string::npos) << server_->Output();
}

}  // namespace
