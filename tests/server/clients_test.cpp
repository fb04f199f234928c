/*
 * Checks how the client table cuts each connection's byte stream into lines at CR LF and passes
 * them to a line handler. Bytes without a line end wait in the client's slot and are joined with
 * the next delivery. The tests feed chosen deliveries, then compare the lines the handler got, the
 * return values and the captured log. Several use handlers that change the table in the middle of
 * a delivery, where slots can move or vanish under the running call.
 */
#include "server/front/clients/clients.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing_support::LogCapture;

class RecordingHandler : public IClientLineHandler {
 public:
  bool ProcessMsg(int conn_id, const char* line, int len) override {
    // Copies by length, because the pointer may lead straight into the caller's delivery, where
    // the line is followed by CR LF and not by a zero byte.
    lines.emplace_back(conn_id, std::string(line, static_cast<size_t>(len)));
    return true;
  }
  std::vector<std::pair<int, std::string>> lines;
};

// The table keeps a pointer to handler_, so the handler is declared before it and outlives it.
class ClientsTest : public ::testing::Test {
 protected:
  ClientsTest() : clients_(&handler_) {}
  // Hands over one delivery and returns the table's verdict, which is false for an unknown client
  // or an over-long line.
  bool Feed(int conn_id, const std::string& bytes) {
    return clients_.ReceiveData(conn_id, bytes.data(), static_cast<int>(bytes.size()));
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& l : handler_.lines) out.push_back(l.second);
    return out;
  }

  LogCapture log_;
  RecordingHandler handler_;
  CClients clients_;
};

struct CutCase {
  std::vector<std::string> deliveries;
  std::vector<std::string> lines;
};

// Only CR directly followed by LF ends a line; either byte alone is ordinary text. In the second
// case "ab\r" is held until the LF arrives, and "cd" is never handed over because its line end
// does not come.
TEST_F(ClientsTest, CutsStreamsIntoLines) {
  const CutCase cases[] = {
      {{"ab\r\ncd\r\n"}, {"ab", "cd"}},
      {{"ab\r", "\ncd"}, {"ab"}},
      {{"\r\n"}, {""}},
      {{"a\nb\r\n"}, {"a\nb"}},
      {{"a\rb\r\n"}, {"a\rb"}},
      {{"a", "b", "\r", "\n"}, {"ab"}},
      {{"\n\r\n"}, {"\n"}},
  };
  // A new id per case, so that bytes left waiting, such as that "cd", cannot lead the first line
  // of the next case.
  int conn = 1;
  for (const CutCase& c : cases) {
    handler_.lines.clear();
    ASSERT_TRUE(clients_.AddClient(conn, "127.0.0.1", 4000));
    for (const std::string& d : c.deliveries) EXPECT_TRUE(Feed(conn, d));
    EXPECT_EQ(Lines(), c.lines) << "case " << conn;
    ++conn;
  }
}

// A line that lies whole in one delivery reaches the handler where it lies;
// one split over deliveries is joined first.
TEST_F(ClientsTest, WholeLineIsHandedOverInPlace) {
  struct Where : IClientLineHandler {
    bool ProcessMsg(int, const char* line, int len) override {
      starts.push_back(line);
      texts.emplace_back(line, static_cast<size_t>(len));
      return true;
    }
    std::vector<const char*> starts;
    std::vector<std::string> texts;
  } where;
  CClients clients(&where);
  clients.AddClient(1, "127.0.0.1", 4000);
  const std::string first = "ab\r\ncd";
  ASSERT_TRUE(clients.ReceiveData(1, first.data(), static_cast<int>(first.size())));
  const std::string second = "e\r\nfg\r\n";
  ASSERT_TRUE(clients.ReceiveData(1, second.data(), static_cast<int>(second.size())));
  EXPECT_EQ(where.texts, (std::vector<std::string>{"ab", "cde", "fg"}));
  ASSERT_EQ(where.starts.size(), 3u);
  // Comparing addresses proves that nothing was copied. In the second delivery "e\r\n" takes three
  // bytes, so "fg" starts at offset 3. The middle line was joined from two deliveries, so its
  // address is not checked.
  EXPECT_EQ(where.starts[0], first.data());
  EXPECT_EQ(where.starts[2], second.data() + 3);
}

TEST_F(ClientsTest, HeldBytesWaitForTheirLineEnd) {
  clients_.AddClient(1, "127.0.0.1", 4000);
  Feed(1, "ab\r");
  Feed(1, "\ncd");
  Feed(1, "e\r\n");
  // The second delivery both ends "ab" and starts "cd", which waits for the "e" of the third.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"ab", "cde"}));
}

TEST_F(ClientsTest, LongestLineIs16383Bytes) {
  clients_.AddClient(1, "127.0.0.1", 4000);
  const std::string body(16383, 'x');
  EXPECT_TRUE(Feed(1, body + "\r\n"));
  ASSERT_EQ(handler_.lines.size(), 1u);
  EXPECT_EQ(handler_.lines[0].second.size(), 16383u);
  EXPECT_FALSE(log_.Contains("msg out of range:"));
}

// An over-long line is reported and discarded through its CR LF; the client
// goes on with the next line, in the same delivery or a later one.
TEST_F(ClientsTest, OverlongLineIsDiscardedAndTheNextLineGetsThrough) {
  clients_.AddClient(1, "127.0.0.1", 4000);
  // 16384 bytes just fill the slot, so this delivery is still accepted and nothing is logged yet.
  EXPECT_TRUE(Feed(1, std::string(16384, 'x')));
  // The first byte more makes the line too long. The CR at the end must be remembered while
  // discarding, since the LF that completes the line end comes with the next delivery.
  EXPECT_FALSE(Feed(1, "y and more\r"));
  EXPECT_EQ(log_.Count("ERROR, (CClients::ReceiveData) msg out of range:16384 "), 1);
  EXPECT_TRUE(Feed(1, "\nnext\r\n"));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"next"}));

  handler_.lines.clear();
  // Returns false for the over-long line although "after" from the same delivery gets through. The
  // count below is 2 in total: one report per line, however many bytes were dropped.
  EXPECT_FALSE(Feed(1, std::string(20000, 'z') + "\r\nafter\r\n"));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"after"}));
  EXPECT_EQ(log_.Count("msg out of range:16384"), 2);
}

TEST_F(ClientsTest, FullSlotWithCrStillTakesItsLf) {
  clients_.AddClient(1, "127.0.0.1", 4000);
  // 16383 bytes and the CR fill the slot to its 16384. The LF must then end the line without
  // needing room of its own.
  EXPECT_TRUE(Feed(1, std::string(16383, 'x') + "\r"));
  EXPECT_TRUE(Feed(1, "\n"));
  ASSERT_EQ(handler_.lines.size(), 1u);
  EXPECT_EQ(handler_.lines[0].second.size(), 16383u);
}

// A bare LF is an ordinary line byte, so it overflows a full slot and the
// over-long line runs on to the next CR LF.
TEST_F(ClientsTest, LfAfterAFullSlotOverflows) {
  clients_.AddClient(1, "127.0.0.1", 4000);
  EXPECT_TRUE(Feed(1, std::string(16384, 'x')));
  EXPECT_FALSE(Feed(1, "\nstill long\r\nnext\r\n"));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"next"}));
}

TEST_F(ClientsTest, GrowthPast256KeepsPartialLines) {
  for (int id = 1; id <= 256; ++id) {
    clients_.AddClient(id, "127.0.0.1", id);
    Feed(id, "part" + std::to_string(id));
  }
  EXPECT_FALSE(log_.Contains("max client is:"));
  // One client more than 256 doubles the table, and the warning is logged at this point only. The
  // partial lines have to move along with their slots.
  clients_.AddClient(257, "127.0.0.1", 257);
  EXPECT_EQ(clients_.capacity(), 512);
  EXPECT_EQ(log_.Count("WARN, (CClients::AddClient) max client is:512 "), 1);
  for (int id = 1; id <= 257; ++id) Feed(id, "\r\n");
  ASSERT_EQ(handler_.lines.size(), 257u);
  EXPECT_EQ(handler_.lines[0], std::make_pair(1, std::string("part1")));
  EXPECT_EQ(handler_.lines[255], std::make_pair(256, std::string("part256")));
  // Client 257 had sent nothing before its CR LF, so its line is empty.
  EXPECT_EQ(handler_.lines[256], std::make_pair(257, std::string("")));
}

// The handler may add clients, which can move every slot, while the lines
// after the current one wait in the same delivery or in the slot.
TEST_F(ClientsTest, HandlerThatGrowsTheTableKeepsTheRestOfTheDelivery) {
  struct Adder : IClientLineHandler {
    bool ProcessMsg(int, const char* line, int len) override {
      texts.emplace_back(line, static_cast<size_t>(len));
      // Adds clients only during the first line, when texts holds one entry. With client 1 that
      // makes 301, enough to grow the table past 256 while ReceiveData is still at work.
      for (int i = 0; i < 300 && texts.size() == 1; ++i) table->AddClient(1000 + i, "::1", i);
      return true;
    }
    CClients* table = nullptr;
    std::vector<std::string> texts;
  } adder;
  CClients clients(&adder);
  // Set after construction because the table and the handler need each other's address.
  adder.table = &clients;
  clients.AddClient(1, "127.0.0.1", 4000);
  const std::string first = "he";
  const std::string rest = "ld\r\nnext\r\ntail";
  const std::string end = "\r\n";
  clients.ReceiveData(1, first.data(), static_cast<int>(first.size()));
  // "ld" completes the held "he"; the table grows while that line is handled, "next" must still be
  // read from this delivery, and "tail" must land in the moved slot for the last CR LF to find.
  clients.ReceiveData(1, rest.data(), static_cast<int>(rest.size()));
  clients.ReceiveData(1, end.data(), static_cast<int>(end.size()));
  EXPECT_EQ(clients.capacity(), 512);
  EXPECT_EQ(adder.texts, (std::vector<std::string>{"held", "next", "tail"}));
}

// A client removed while one of its lines is handled gets no further lines.
TEST_F(ClientsTest, ClientRemovedByTheHandlerGetsNoMoreLines) {
  struct Remover : IClientLineHandler {
    bool ProcessMsg(int conn_id, const char* line, int len) override {
      texts.emplace_back(line, static_cast<size_t>(len));
      table->RemoveClient(conn_id);
      return true;
    }
    CClients* table = nullptr;
    std::vector<std::string> texts;
  } remover;
  CClients clients(&remover);
  remover.table = &clients;
  clients.AddClient(1, "127.0.0.1", 4000);
  const std::string first = "qu";
  const std::string rest = "it\r\nafter\r\n";
  clients.ReceiveData(1, first.data(), static_cast<int>(first.size()));
  clients.ReceiveData(1, rest.data(), static_cast<int>(rest.size()));
  // "quit" was joined from two deliveries, so the slot it waited in is given up while the line is
  // being handled. "after" is complete in the same delivery and still must not be passed on.
  EXPECT_EQ(remover.texts, (std::vector<std::string>{"quit"}));
  EXPECT_EQ(clients.IndexOf(1), -1);
}

TEST_F(ClientsTest, FreedIndexGoesToTheBackOfTheQueue) {
  clients_.AddClient(10, "127.0.0.1", 1);
  EXPECT_EQ(clients_.IndexOf(10), 0);
  EXPECT_TRUE(clients_.RemoveClient(10));
  clients_.AddClient(11, "127.0.0.1", 1);
  // Index 0 is free again but goes behind the unused ones, so the next client gets 1 and not the
  // index just given up.
  EXPECT_EQ(clients_.IndexOf(11), 1);
}

TEST_F(ClientsTest, RemovedClientLosesItsPartialLine) {
  clients_.AddClient(1, "127.0.0.1", 1);
  Feed(1, "held");
  clients_.RemoveClient(1);
  // The id is unknown by now, so the line end is refused and cannot release the "held" from
  // before.
  EXPECT_FALSE(Feed(1, "\r\n"));
  EXPECT_TRUE(handler_.lines.empty());
}

TEST_F(ClientsTest, UnknownClientsAreReported) {
  EXPECT_FALSE(clients_.RemoveClient(42));
  EXPECT_FALSE(Feed(42, "x"));
  EXPECT_EQ(log_.Count("ERROR, (CClients::RemoveClient) error conn_id:42 "), 1);
  EXPECT_EQ(log_.Count("ERROR, (CClients::ReceiveData) can not find conn_id:42 "), 1);
}

}  // namespace
