/*
 * Feeds byte streams cut at chosen points to a CFrameReader and checks which whole frames come out
 * and what Feed returns. The fixture keeps one reader and a growing list of dispatched frames, so
 * a test can feed several pieces and compare the list between them. Input is built with
 * frame_codec, and one test pins the encoded bytes themselves.
 */
#include "server/links/frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "network/frame_codec.h"

namespace {

std::string Frame(int msg_id, const std::string& body) { return frame_codec::Encode(msg_id, body); }

std::string Header(uint32_t declared) { return frame_codec::Header(declared, 0); }

class FrameReaderTest : public ::testing::Test {
 protected:
  CFrameReader::Result Feed(const std::string& bytes) {
    return reader_.Feed(bytes.data(), static_cast<int>(bytes.size()), &FrameReaderTest::OnFrame,
                        this);
  }
  // `user` is the fixture that Feed passed as `this`; the body is copied by its length, not up to
  // a NUL.
  static void OnFrame(void* user, int msg_id, const char* body, int len) {
    static_cast<FrameReaderTest*>(user)->frames_.emplace_back(
        msg_id, std::string(body, static_cast<size_t>(len)));
  }
  using Frames = std::vector<std::pair<int, std::string>>;
  CFrameReader reader_;
  Frames frames_;
};

TEST_F(FrameReaderTest, KeepAliveFrameIsTwelveBytes) {
  const std::string f = Frame(1, "ping");
  // The length 0x0c counts the 8-byte header too: 8 + 4 = 12. The explicit 12 keeps the NULs in
  // the expected string.
  EXPECT_EQ(f, std::string("\x0c\x00\x00\x00\x01\x00\x00\x00ping", 12));
  EXPECT_EQ(Feed(f), CFrameReader::Result::kOk);
  EXPECT_EQ(frames_, (Frames{{1, "ping"}}));
}

TEST_F(FrameReaderTest, FrameDeliveredByteByByteIsDispatchedOnceAfterItsLastByte) {
  const std::string f = Frame(4098, "body");
  for (size_t i = 0; i < f.size(); ++i) {
    EXPECT_TRUE(frames_.empty());
    EXPECT_EQ(Feed(f.substr(i, 1)), CFrameReader::Result::kOk);
  }
  EXPECT_EQ(frames_, (Frames{{4098, "body"}}));
}

TEST_F(FrameReaderTest, TwoAndAHalfFramesInOneDelivery) {
  const std::string third = Frame(8195, "third");
  // Ten bytes are the third frame's header and "th", so it must wait for the rest.
  Feed(Frame(4098, "a") + Frame(4102, "") + third.substr(0, 10));
  EXPECT_EQ(frames_, (Frames{{4098, "a"}, {4102, ""}}));
  Feed(third.substr(10));
  EXPECT_EQ(frames_, (Frames{{4098, "a"}, {4102, ""}, {8195, "third"}}));
}

TEST_F(FrameReaderTest, LargestFrameIsAccepted) {
  const std::string body(CFrameReader::kMaxFrameBytes - 8, 'b');
  EXPECT_EQ(Feed(Frame(4098, body)), CFrameReader::Result::kOk);
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0].second.size(), body.size());
}

TEST_F(FrameReaderTest, DeclaredLengthsOutOfRangeAreRefusedUntilReset) {
  // 0 and 7 are too small for the 8-byte header; the other two exceed the upper limit.
  for (uint32_t declared : {0u, 7u, 1048577u, 0xffffffffu}) {
    SCOPED_TRACE(declared);
    EXPECT_EQ(Feed(Header(declared)), CFrameReader::Result::kOutOfRange);
    // Stuck on the bad length until the owner resets it.
    EXPECT_EQ(Feed(Frame(1, "ping")), CFrameReader::Result::kOutOfRange);
    reader_.Reset();
    EXPECT_EQ(Feed(Frame(1, "ping")), CFrameReader::Result::kOk);
  }
  EXPECT_EQ(frames_.size(), 4u);
}

TEST_F(FrameReaderTest, ResetDropsAPartialFrame) {
  Feed(Frame(4098, "cut off").substr(0, 9));
  reader_.Reset();
  Feed(Frame(4102, "fresh"));
  EXPECT_EQ(frames_, (Frames{{4102, "fresh"}}));
}

}  // namespace
