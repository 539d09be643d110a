#include "qorv_clients/frames.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace frames_test {

using qorv_clients::Frame;
using qorv_clients::FrameDecoder;
using qorv_clients::FrameTooLarge;
using qorv_clients::JsonLinesDecoder;
using qorv_clients::SseDecoder;

// Feeds `bytes` split at every position of `cuts`, then finishes; the frames' data.
std::vector<std::string> decode(FrameDecoder& decoder, std::string_view bytes,
                                const std::vector<std::size_t>& cuts, std::vector<Frame>* all = nullptr) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    decoder.feed(bytes.substr(at, cut - at), frames);
    at = cut;
  }
  decoder.feed(bytes.substr(at), frames);
  decoder.finish(frames);
  std::vector<std::string> data;
  for (const Frame& f : frames) data.push_back(f.data);
  if (all) *all = std::move(frames);
  return data;
}

TEST(FrameDecoders, EverySplitOfTheBodyGivesTheSameFrames) {
  struct Case {
    const char* what;
    bool sse;
    std::string bytes;
    std::vector<std::string> frames;
    bool incomplete;
  };
  const Case cases[] = {
      {"sse events, named and not", true,
       "event: delta\r\ndata: {\"a\":1}\r\n\r\n: keep-alive\n\ndata: x\ndata: y\n\n",
       {"{\"a\":1}", "x\ny"}, false},
      {"sse cut inside an event", true, "data: one\n\ndata: tw", {"one"}, true},
      {"json lines with CRLF and blank lines", false, "{\"a\":1}\r\n\n  \n{\"b\":2}\n",
       {"{\"a\":1}", "{\"b\":2}"}, false},
      {"json lines, last line without its end", false, "{\"a\":1}\n{\"b\":2}",
       {"{\"a\":1}", "{\"b\":2}"}, false},
      {"json lines with UTF-8 split anywhere", false, "\"h\xC3\xA9\"\n\"\xE2\x82\xAC\"\n",
       {"\"h\xC3\xA9\"", "\"\xE2\x82\xAC\""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t a = 0; a <= c.bytes.size(); ++a) {
      for (std::size_t b = a; b <= c.bytes.size(); b += 3) {
        std::unique_ptr<FrameDecoder> decoder;
        if (c.sse) {
          decoder = std::make_unique<SseDecoder>();
        } else {
          decoder = std::make_unique<JsonLinesDecoder>();
        }
        ASSERT_EQ(decode(*decoder, c.bytes, {a, b}), c.frames) << "cuts " << a << ", " << b;
        if (c.sse) {
          EXPECT_EQ(decoder->incomplete(), c.incomplete);
        }
      }
    }
  }
}

// An end marker whose blank line never came still ends the body, once its line ended; any
// other event cut off at the end stays a cut.
TEST(FrameDecoders, AnSseEndMarkerWithoutItsBlankLineEndsTheBody) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> frames;
    bool incomplete;
  };
  const std::string a = "data: a\n\n";
  const Case cases[] = {
      {"marker with its blank line", a + "data: [DONE]\n\n", {"a", "[DONE]"}, false},
      {"marker with LF only", a + "data: [DONE]\n", {"a", "[DONE]"}, false},
      {"marker with CRLF only", a + "data: [DONE]\r\n", {"a", "[DONE]"}, false},
      {"marker whose line never ended", a + "data: [DONE]", {"a"}, true},
      {"marker cut", a + "data: [DON", {"a"}, true},
      {"other event without its blank line", a + "data: b\n", {"a"}, true},
      {"marker joined to more data", a + "data: [DONE]\ndata: x\n", {"a"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      SseDecoder decoder(qorv_clients::MAX_FRAME_BYTES, "[DONE]");
      ASSERT_EQ(decode(decoder, c.bytes, {cut}), c.frames) << "cut " << cut;
      EXPECT_EQ(decoder.incomplete(), c.incomplete);
    }
    // Without a marker the standard's rule holds: the unfinished event is dropped.
    SseDecoder plain;
    decode(plain, c.bytes, {});
    EXPECT_EQ(plain.incomplete(), !c.bytes.ends_with("\n\n"));
  }
}

TEST(FrameDecoders, SseFramesKeepTheEventTypeIdAndRetry) {
  SseDecoder decoder;
  std::vector<Frame> frames;
  decode(decoder, "id: 7\nretry: 1500\nevent: response.completed\ndata: {}\n\ndata: z\n\n", {},
         &frames);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].event, "response.completed");
  EXPECT_EQ(frames[0].id, "7");
  EXPECT_EQ(frames[0].retry, 1500u);
  EXPECT_EQ(frames[1].event, "message");
  EXPECT_EQ(frames[1].id, "7");
  EXPECT_FALSE(frames[1].retry);
}

TEST(FrameDecoders, AFrameOverTheBoundIsRefusedInsteadOfGrowingWithoutEnd) {
  const std::string endless(300, 'x');
  {
    JsonLinesDecoder decoder(256);
    std::vector<Frame> frames;
    decoder.feed(endless.substr(0, 200), frames);
    EXPECT_THROW(decoder.feed(endless.substr(200), frames), FrameTooLarge);
    // Lines within the bound pass.
    JsonLinesDecoder fits(256);
    EXPECT_EQ(decode(fits, endless.substr(0, 256) + "\n", {100}).size(), 1u);
  }
  {
    SseDecoder decoder(256);
    std::vector<Frame> frames;
    EXPECT_THROW(decoder.feed("data: " + endless, frames), FrameTooLarge);
  }
}

}  // namespace frames_test
