// The publisher's texts and its waiting queue: names as topic levels, values
// as the console prints them, the [mqtt] keys, and a queue that keeps one
// message per topic and its bound.
#include "server/front/mqtt/mqtt_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ini_file.h"
#include "interface/attr_types.h"
#include "server/front/mqtt/mqtt_config.h"
#include "server/front/mqtt/mqtt_queue.h"
#include "tests/support/test_support.h"

namespace {

// The value fields keep their initial state, so a test sets just the one that belongs to the type
// it passes.
FeedChange Value(int type) {
  FeedChange c{};
  c.kind = kFeedValue;
  c.type = type;
  c.object = "o";
  c.attr = "a";
  c.class_name = "";
  c.text_value = "";
  return c;
}

TEST(MqttText, NamesAreOneLevelAndValuesPrintAsTheConsoleDoes) {
  // In a name '/', '+', '#' and '%' become %2F, %2B, %23 and %25, so a name can neither add a
  // level nor act as an MQTT wildcard. The prefix is joined as it is, its slash intact.
  EXPECT_EQ(mqtt_text::AttrTopic("workshop/7", 2, "a/b+c#d%e", "Po/wer"),
            "workshop/7/2/a%2Fb%2Bc%23d%25e/Po%2Fwer");
  EXPECT_EQ(mqtt_text::ObjectTopic("p", 1, "press1"), "p/1/press1");
  FeedChange v = Value(VTYPE_INT);
  v.int_value = -12;
  EXPECT_EQ(mqtt_text::ValueText(v), "-12");
  v = Value(VTYPE_INT64);
  // This number needs more than 32 bits, so a conversion that went through int would change it.
  v.int64_value = 12345678901LL;
  EXPECT_EQ(mqtt_text::ValueText(v), "12345678901");
  v = Value(VTYPE_FLOAT);
  v.float_value = 4.25f;
  EXPECT_EQ(mqtt_text::ValueText(v), "4.25");
  v = Value(VTYPE_STRING);
  v.text_value = "Big press";
  EXPECT_EQ(mqtt_text::ValueText(v), "Big press");
}

TEST(MqttQueue, OneMessagePerTopicInTheOrderOfFirstChangeAndBounded) {
  CMqttQueue queue(2);
  EXPECT_EQ(queue.Put("a", "1", true, false), CMqttQueue::kAdded);
  EXPECT_EQ(queue.Put("b", "1", true, false), CMqttQueue::kAdded);
  EXPECT_EQ(queue.Put("a", "2", true, false), CMqttQueue::kCoalesced);
  // The bound of two is taken up by a and b: the second put of a replaced its payload in place and
  // took no new slot.
  EXPECT_EQ(queue.Put("c", "1", true, false), CMqttQueue::kDropped);
  // What must not be lost goes past the bound.
  EXPECT_EQ(queue.Put("d", "", true, true), CMqttQueue::kAdded);
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.Front().topic, "a");
  EXPECT_EQ(queue.Front().payload, "2");
  // Of the three waiting messages two remain, which equals the bound, because d had gone past it.
  queue.Pop();
  // Still full (b and d wait): a new topic is dropped until there is room.
  EXPECT_EQ(queue.Put("a", "3", false, false), CMqttQueue::kDropped);
  EXPECT_EQ(queue.Put("b", "2", true, false), CMqttQueue::kCoalesced);
  EXPECT_EQ(queue.Front().payload, "2");
  queue.Pop();
  // A topic handed on waits anew behind the others.
  EXPECT_EQ(queue.Put("a", "4", false, false), CMqttQueue::kAdded);
  std::string order;
  while (!queue.empty()) {
    order +=
        queue.Front().topic + "=" + queue.Front().payload + (queue.Front().retain ? "r " : " ");
    queue.Pop();
  }
  // d keeps its empty payload and its retain flag, hence "d=r "; a comes last and without the
  // flag.
  EXPECT_EQ(order, "d=r a=4 ");
}

TEST(MqttConfig, DefaultsAndRefusedValues) {
  CIniFile ini;
  ini.Parse("[main]\nWorkshopID = 7\n");
  MqttConfig config;
  ASSERT_TRUE(mqtt_config::Read(ini, 7, "/x/", &config));
  EXPECT_FALSE(config.enabled);

  testing_support::TempDir dir;
  // password_file is looked up in the directory given to Read, and the line break that ends the
  // file does not become part of the password.
  dir.Write("pw", "top secret\n");
  ini.Parse("[mqtt]\nhost = broker.plant\nusername = u\npassword_file = pw\n");
  ASSERT_TRUE(mqtt_config::Read(ini, 7, dir.path() + "/", &config));
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.host, "broker.plant");
  EXPECT_EQ(config.port, 1883);
  EXPECT_EQ(config.client_id, "workshop-7");
  EXPECT_EQ(config.prefix, "workshop/7");
  EXPECT_EQ(config.qos, 1);
  EXPECT_EQ(config.password, "top secret");

  testing_support::LogCapture log;
  const char* refused[] = {"[mqtt]\nqos = 2\n",
                           "[mqtt]\nport = 0x10\n",
                           "[mqtt]\nkeepalive = 1\n",
                           "[mqtt]\nprefix = a/+/b\n",
                           "[mqtt]\nprefix = /a\n",
                           "[mqtt]\nprotocol = 4\n",
                           "[mqtt]\npassword_file = pw\n",  // without a username
                           "[mqtt]\nusername = u\npassword_file = missing\n",
                           "[mqtt]\ntls_cert = c.pem\n"};
  for (const char* text : refused) {
    // Each text gets its own CIniFile, so no key of one case can reach the next.
    CIniFile bad;
    bad.Parse(text);
    EXPECT_FALSE(mqtt_config::Read(bad, 7, dir.path() + "/", &config)) << text;
  }
  // The pw file still exists during these cases, so this checks that no refusal carries its
  // content into the log.
  EXPECT_EQ(log.Dump().find("top secret"), std::string::npos);
}

}  // namespace
