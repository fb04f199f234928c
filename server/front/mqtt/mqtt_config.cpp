/*
 * Fills an MqttConfig from the INI file, giving defaults to keys left empty and refusing unusable
 * values after an ERROR line. The helpers each handle one kind of value. Read works through the
 * keys in turn and stops at the first bad one, so after false the config is only partly filled.
 */
#include "server/front/mqtt/mqtt_config.h"

#include <cstdlib>

#include "base/ini_file.h"
#include "base/log.h"
#include "base/whole_file.h"

namespace mqtt_config {

namespace {

constexpr const char* kSection = "mqtt";

// A decimal number in [low, high] into `*value`; an absent key keeps it.
bool ReadNumber(const CIniFile& ini, const char* key, int low, int high, int* value) {
  const std::string text = ini.GetString(kSection, key);
  if (text.empty()) return true;
  long number = 0;
  for (char c : text) {
    // Testing `number > high` before the next digit is added keeps a long row of digits from
    // overflowing. A sign, space or other character gives -1, which the range check below refuses
    // because both callers pass a `low` of 0 or more. With high 65535, "70000" is read to its end
    // and then refused.
    if (c < '0' || c > '9' || number > high) {
      number = -1;
      break;
    }
    number = number * 10 + (c - '0');
  }
  if (number < low || number > high) {
    LOG_ERROR("CWorkshop::Init", "value is not a number in ", low, "..", high, ", key:[mqtt] ", key,
              ", value:", text);
    return false;
  }
  *value = static_cast<int>(number);
  return true;
}

// An empty path stays empty, since Read takes that as "not set". The two parts are joined without
// a separator, so a non-empty `ini_dir` must end in '/'.
std::string PathOf(const std::string& ini_dir, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return ini_dir + path;
}

// MQTT topic levels are split at '/', and '+' and '#' are wildcards that a
// published topic may not hold.
bool TopicSafe(const std::string& prefix) {
  // Topics are built as prefix + "/state", so a prefix "a/" would give "a//state", with an empty
  // level in it.
  if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
  for (char c : prefix) {
    if (c == '+' || c == '#' || c == '\0') return false;
  }
  return true;
}

}  // namespace

bool Read(const CIniFile& ini, int workshop_id, const std::string& ini_dir, MqttConfig* config) {
  *config = MqttConfig();
  // Without the section the config keeps its defaults and `enabled` stays false, which is no
  // error.
  if (!ini.HasSection(kSection)) return true;
  config->enabled = true;
  config->host = ini.GetString(kSection, "host");
  if (config->host.empty()) config->host = "127.0.0.1";
  if (!ini.GetPort(kSection, "port", &config->port)) {
    LOG_ERROR("CWorkshop::Init", "port is not a number in 1..65535, key:[mqtt] port, value:",
              ini.GetString(kSection, "port"));
    return false;
  }
  // The default port is the same with or without TLS; a broker listening elsewhere needs the key
  // set.
  if (config->port == 0) config->port = 1883;
  const std::string id = std::to_string(workshop_id);
  config->client_id = ini.GetString(kSection, "client_id");
  if (config->client_id.empty()) config->client_id = "workshop-" + id;
  config->prefix = ini.GetString(kSection, "prefix");
  if (config->prefix.empty()) config->prefix = "workshop/" + id;
  if (!TopicSafe(config->prefix)) {
    LOG_ERROR("CWorkshop::Init",
              "prefix must not be empty, start or end with '/', or hold '+' or '#', key:[mqtt] "
              "prefix, value:",
              config->prefix);
    return false;
  }
  if (!ReadNumber(ini, "qos", 0, 1, &config->qos)) return false;
  if (!ReadNumber(ini, "keepalive", kMinKeepalive, kMaxKeepalive, &config->keepalive_s)) {
    return false;
  }
  const std::string protocol = ini.GetString(kSection, "protocol");
  // Compared as text: "5" selects 5, while "3.1.1" or an empty value leaves the default 4.
  if (protocol == "5") {
    config->protocol = 5;
  } else if (!protocol.empty() && protocol != "3.1.1") {
    LOG_ERROR("CWorkshop::Init",
              "protocol is neither 3.1.1 nor 5, key:[mqtt] protocol, value:", protocol);
    return false;
  }
  config->username = ini.GetString(kSection, "username");
  config->password_file = PathOf(ini_dir, ini.GetString(kSection, "password_file"));
  if (!config->password_file.empty()) {
    std::string text;
    if (!ReadWholeFile(config->password_file, &text)) {
      LOG_ERROR("CWorkshop::Init",
                "can not read the password file, key:[mqtt] password_file, value:",
                config->password_file);
      return false;
    }
    // The file's last line end is not part of the password.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    config->password = text;
    // MQTT 3.1.1 does not allow a password without a user name. A username without a password file
    // is accepted.
    if (config->username.empty()) {
      LOG_ERROR("CWorkshop::Init", "a password file needs a username, key:[mqtt] username");
      return false;
    }
  }
  config->tls_ca = PathOf(ini_dir, ini.GetString(kSection, "tls_ca"));
  config->tls_cert = PathOf(ini_dir, ini.GetString(kSection, "tls_cert"));
  config->tls_key = PathOf(ini_dir, ini.GetString(kSection, "tls_key"));
  if (config->tls_cert.empty() != config->tls_key.empty()) {
    LOG_ERROR("CWorkshop::Init", "tls_cert and tls_key go together, key:[mqtt] tls_cert");
    return false;
  }
  // The publisher turns TLS on only when tls_ca is set, so a certificate alone would be ignored
  // and the connection made in plain text.
  if (!config->tls_cert.empty() && config->tls_ca.empty()) {
    LOG_ERROR("CWorkshop::Init", "a client certificate needs tls_ca, key:[mqtt] tls_ca");
    return false;
  }
  return true;
}

}  // namespace mqtt_config
