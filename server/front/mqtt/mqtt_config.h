// The MQTT publisher's settings, the [mqtt] section of the INI file, and
// their reading. The password is read from its file here, at the start, and
// kept only in `password`: no log line, error text or figure ever shows it.
// Thread: the main thread only.
#pragma once

#include <string>

class CIniFile;

struct MqttConfig {
  bool enabled = false;  // the section is there
  std::string host;
  int port = 1883;
  std::string client_id;  // default workshop-<WorkshopID>
  std::string prefix;     // default workshop/<WorkshopID>
  int qos = 1;            // 0 or 1
  int keepalive_s = 30;
  // 4 (MQTT 3.1.1) or 5.
  int protocol = 4;
  std::string username;
  std::string password_file;
  std::string password;
  std::string tls_ca;
  std::string tls_cert;
  std::string tls_key;
};

namespace mqtt_config {

// The keepalive's bounds, in seconds.
constexpr int kMinKeepalive = 5;
constexpr int kMaxKeepalive = 65535;

// Reads [mqtt] of `ini` into `config`; relative paths are taken from
// `ini_dir`. False (after its ERROR line, which names the key but never
// the password) for a value that is not one: the server does not start.
bool Read(const CIniFile& ini, int workshop_id, const std::string& ini_dir, MqttConfig* config);

}  // namespace mqtt_config
