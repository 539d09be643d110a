/*
 * Checks two decoders of the AWS event stream encoding: one gives a frame per message, the other a
 * frame per feed that completes something, holding the raw messages. Test bytes come from the wire
 * helpers or are put together field by field. The usual path is feed() with pieces of the bytes,
 * finish() after the last one, then incomplete() to see that nothing is left over. The per-message
 * decoder serves as the reference: the batch tests compare with its frames and its error texts.
 */
#include "qorv_clients/aws/event_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "tests/testing/aws_batches.hpp"
#include "tests/testing/aws_wire.hpp"
#include "tests/testing/chunk_fixtures.hpp"

namespace event_stream_test {

using qorv_clients::Frame;
using qorv_clients::FrameDecodeError;
using qorv_clients::FrameTooLarge;
using qorv_clients::aws::EventStreamDecoder;
namespace wire = qorv_testing::aws;

// Five messages in a fixed order that the tests index into: plain events, a payload with a
// two-byte UTF-8 character, an empty payload, and an exception whose frame has an empty event
// name.
std::string transcript() {
  return wire::event_message("messageStart", R"({"role":"assistant"})") +
         wire::event_message("contentBlockDelta",
                             R"({"contentBlockIndex":0,"delta":{"text":"Hé"},"p":"abcdef"})") +
         wire::event_message("contentBlockStop", R"({"contentBlockIndex":0})") +
         wire::message({{":message-type", "event"}, {":event-type", "messageStop"}}, "") +
         wire::exception_message("throttlingException", R"({"message":"slow down"})");
}

// Each call uses a fresh decoder, so no state passes between piece sizes. `piece` must be above
// zero or the loop would not advance; substr cuts the last piece to what remains. After finish(),
// incomplete() must be false, as the bytes end on a message boundary.
std::vector<Frame> decode_in_pieces(const std::string& bytes, std::size_t piece) {
  EventStreamDecoder decoder;
  std::vector<Frame> out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    decoder.feed(std::string_view(bytes).substr(at, piece), out);
  }
  decoder.finish(out);
  EXPECT_FALSE(decoder.incomplete());
  return out;
}

TEST(EventStreamDecoder, DecodesMessagesSplitAnywhere) {
  const std::string bytes = transcript();
  // One feed of all the bytes is the reference for the split runs. The literal checks below pin
  // the reference itself, so that the runs cannot merely agree on a wrong result.
  const std::vector<Frame> whole = decode_in_pieces(bytes, bytes.size());
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[0].event, "messageStart");
  EXPECT_EQ(whole[1].data, R"({"contentBlockIndex":0,"delta":{"text":"Hé"},"p":"abcdef"})");
  EXPECT_EQ(whole[1].headers.get(":message-type"), "event");
  EXPECT_EQ(whole[3].event, "messageStop");
  EXPECT_EQ(whole[3].data, "");
  // An exception is told apart by its header alone: a caller that looks only at `event` sees an
  // empty name.
  EXPECT_EQ(whole[4].event, "");
  EXPECT_EQ(whole[4].headers.get(":exception-type"), "throttlingException");
  // A prelude is 12 bytes (two lengths and a checksum, four bytes each), so 12 ends the first feed
  // exactly after it and 13 one byte later. A piece of 1 cuts every field apart, and the two bytes
  // of é as well.
  for (std::size_t piece : {1u, 2u, 3u, 7u, 12u, 13u, 64u}) {
    const std::vector<Frame> split = decode_in_pieces(bytes, piece);
    ASSERT_EQ(split.size(), whole.size()) << piece;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(split[i].event, whole[i].event);
      EXPECT_EQ(split[i].data, whole[i].data);
      EXPECT_EQ(split[i].headers, whole[i].headers);
    }
  }
}

// Header values of every type the format has, as text.
TEST(EventStreamDecoder, ReadsEveryHeaderType) {
  std::string block;
  // Starts a header with a one-byte name length, the name and a type byte. The caller appends the
  // value next; types 0 and 1 have none, since the type itself says true or false.
  auto name = [&](const char* n, char type) {
    block += static_cast<char>(std::char_traits<char>::length(n));
    block += n;
    block += type;
  };
  name("t", 0);
  name("f", 1);
  name("b", 2);
  block += static_cast<char>(0xFF);
  name("s", 3);
  // The two bytes differ so that the byte order shows: big-endian reads 258, little-endian would
  // read 513.
  wire::put_be(block, 0x0102, 2);
  name("i", 4);
  wire::put_be(block, 0xFFFFFFFE, 4);
  name("l", 5);
  wire::put_be(block, 1234567890123, 8);
  name("y", 6);
  // A byte array carries a two-byte length before its content, unlike the fixed-size types around
  // it.
  wire::put_be(block, 2, 2);
  block += "\x01\x02";
  name("ts", 8);
  wire::put_be(block, 1700000000000, 8);
  name("u", 9);
  // Sixteen bytes with no length before them: fifteen zeros and 0x2a, which read as 30 zero digits
  // and then 2a.
  block += std::string(15, '\0') + "\x2a";
  std::string message;
  // The total counts the whole message: 12 bytes of prelude, the headers, the payload (none here)
  // and the 4-byte checksum at the end, hence 16 plus the block.
  wire::put_be(message, 16 + block.size(), 4);
  wire::put_be(message, block.size(), 4);
  // Only the two lengths are in `message` at this point, so this is the prelude's checksum. It has
  // to be taken before the headers are appended.
  wire::put_be(message, qorv_clients::aws::crc32(message), 4);
  message += block;
  // The last checksum covers everything before it, the prelude's own checksum included.
  wire::put_be(message, qorv_clients::aws::crc32(message), 4);

  EventStreamDecoder decoder;
  std::vector<Frame> out;
  decoder.feed(message, out);
  ASSERT_EQ(out.size(), 1u);
  const auto& h = out[0].headers;
  EXPECT_EQ(h.get("t"), "true");
  EXPECT_EQ(h.get("f"), "false");
  EXPECT_EQ(h.get("b"), "-1");
  EXPECT_EQ(h.get("s"), "258");
  EXPECT_EQ(h.get("i"), "-2");
  EXPECT_EQ(h.get("l"), "1234567890123");
  EXPECT_EQ(h.get("y"), std::string("\x01\x02"));
  EXPECT_EQ(h.get("ts"), "1700000000000");
  EXPECT_EQ(h.get("u"), "0000000000000000000000000000002a");
}

// A broken message is a decode error, never a frame; the decoder stays broken afterwards.
TEST(EventStreamDecoder, RefusesBrokenMessages) {
  const std::string good = wire::event_message("contentBlockStop", "{}");
  // Flips the lowest bit of one byte and keeps the size, so each case differs from a good message
  // in a single place.
  auto flipped = [&](std::size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  // The prelude's checksum is right here, so the refusal has to come from the lengths themselves.
  // With 32 more bytes the input is 44 long, enough for a total of 40: the decoder cannot just be
  // waiting for more.
  auto with_lengths = [](std::uint64_t total, std::uint64_t headers) {
    std::string bytes;
    wire::put_be(bytes, total, 4);
    wire::put_be(bytes, headers, 4);
    wire::put_be(bytes, qorv_clients::aws::crc32(bytes), 4);
    return bytes + std::string(32, '\0');
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Bytes 0-3 are the total, 4-7 the headers' length and 8-11 the prelude checksum, so offset 9
  // hits the checksum and 2 the total. From the end, the last four bytes are the message checksum
  // and the two before them the payload "{}", so size - 6 is its brace. A total of 40 leaves 24
  // bytes after the fixed 16, too few for 30 of headers.
  const Case cases[] = {
      {"prelude checksum", flipped(9)},
      {"total length under the prelude's own CRC", flipped(2)},
      {"payload byte", flipped(good.size() - 6)},
      {"message checksum", flipped(good.size() - 1)},
      {"total below sixteen", with_lengths(15, 0)},
      {"headers past the end", with_lengths(40, 30)},
      {"unknown header type",
       [] {
         // A header named "x" with type 42. Both checksums below are right, so only the reading of
         // the headers can refuse it.
         std::string block = "\x01x";
         block += static_cast<char>(42);
         std::string m;
         wire::put_be(m, 16 + block.size(), 4);
         wire::put_be(m, block.size(), 4);
         wire::put_be(m, qorv_clients::aws::crc32(m), 4);
         m += block;
         wire::put_be(m, qorv_clients::aws::crc32(m), 4);
         return m;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventStreamDecoder decoder;
    std::vector<Frame> out;
    EXPECT_THROW(decoder.feed(c.bytes, out), FrameDecodeError);
    EXPECT_TRUE(out.empty());
    // These bytes are intact, so what throws is the failure the decoder remembers.
    EXPECT_THROW(decoder.feed(good, out), FrameDecodeError);
  }
  // The good message before a broken one comes out; the error follows at the next step.
  EventStreamDecoder decoder;
  std::vector<Frame> out;
  // This feed must not throw, or the caller would lose sight of the good frame's success. The
  // broken message stays pending, which incomplete() reports until finish() raises it.
  decoder.feed(good + flipped(good.size() - 1), out);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(decoder.incomplete());
  EXPECT_THROW(decoder.finish(out), FrameDecodeError);
}

TEST(EventStreamDecoder, BoundsOneMessageAndReportsAPartialOne) {
  // The payload alone is 200 bytes, so the message is over the bound of 100 given below, while a
  // decoder with the default bound takes it.
  const std::string big = wire::event_message("contentBlockDelta", std::string(200, 'x'));
  EventStreamDecoder small(100);
  std::vector<Frame> out;
  // Refused from its prelude, before the rest of it is buffered.
  EXPECT_THROW(small.feed(big.substr(0, 12), out), FrameTooLarge);

  EventStreamDecoder decoder;
  // Only the last checksum byte is missing. The payload is already there in full, yet no frame may
  // come out before the checksum can be compared.
  decoder.feed(big.substr(0, big.size() - 1), out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(decoder.incomplete());
  decoder.feed(big.substr(big.size() - 1), out);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(decoder.incomplete());
}

// Messages whose encoding botocore's parser accepted (tests/tools/gen_event_stream_seeds.py):
// the decoder reads them, and the test servers' writer gives the same bytes.
TEST(EventStreamDecoder, ReadsAndWritesTheCheckedGoldenMessages) {
  const std::string bytes = qorv_testing::read_fixture("aws/event_stream_golden.bin");
  const qorv_core::Json expected = qorv_testing::fixture_json("aws/event_stream_golden.json");
  EventStreamDecoder decoder;
  std::vector<Frame> frames;
  decoder.feed(bytes, frames);
  ASSERT_EQ(frames.size(), expected.size());
  std::string written;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::vector<std::pair<std::string, std::string>> headers;
    // The headers are kept as a list of pairs because their order counts, both in the comparison
    // and in the bytes written again.
    for (const auto& h : expected[i]["headers"]) headers.emplace_back(h[0], h[1]);
    std::size_t n = 0;
    for (const auto& [name, value] : frames[i].headers) {
      // Stops before an index past the expected headers; the check after the loop catches the
      // opposite case, too few headers.
      ASSERT_LT(n, headers.size());
      EXPECT_EQ(name, headers[n].first);
      EXPECT_EQ(value, headers[n].second);
      ++n;
    }
    EXPECT_EQ(n, headers.size());
    EXPECT_EQ(frames[i].data, expected[i]["payload"].get<std::string>());
    // Written from the expected JSON and not from the decoded frames, so the writer is checked
    // independently of the decoder.
    written += wire::message(headers, expected[i]["payload"].get<std::string>());
  }
  EXPECT_EQ(written, bytes);
}

// The batch decoder's frames, each message read in place as the per-message decoder gives it.
struct Batches {
  std::size_t frames = 0;
  std::vector<Frame> messages{};
};

// A batch has no event name or headers of its own: its data is encoded messages back to back.
// split_batch adds them to one list across all batches, which can then be compared with the
// per-message frames by index.
Batches read_batches(const std::vector<Frame>& frames) {
  Batches out;
  out.frames = frames.size();
  for (const Frame& batch : frames) {
    EXPECT_EQ(batch.event, "");
    EXPECT_TRUE(batch.headers.empty());
    if (!qorv_testing::aws::split_batch(batch.data, out.messages)) {
      ADD_FAILURE() << "not a whole message";
    }
  }
  return out;
}

// One frame per feed that completes a message, holding every message it completed: read in
// place they are the per-message decoder's frames, wherever the bytes are cut.
TEST(EventStreamBatchDecoder, GivesTheCompletedMessagesOfEachFeedInOneFrame) {
  const std::string bytes = transcript();
  const std::vector<Frame> expected = decode_in_pieces(bytes, bytes.size());
  for (std::size_t piece : {1u, 2u, 3u, 7u, 12u, 13u, 64u, 1000u}) {
    SCOPED_TRACE(piece);
    qorv_clients::aws::EventStreamBatchDecoder decoder;
    std::vector<Frame> frames;
    std::size_t feeds_completing = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::size_t before = frames.size();
      decoder.feed(std::string_view(bytes).substr(at, piece), frames);
      EXPECT_LE(frames.size(), before + 1);
      // Adds 0 or 1, as the check above allows at most one new frame per feed. The sum must equal
      // the final frame count, so finish() may not add a frame.
      feeds_completing += frames.size() - before;
    }
    decoder.finish(frames);
    EXPECT_FALSE(decoder.incomplete());
    const Batches batches = read_batches(frames);
    EXPECT_EQ(batches.frames, feeds_completing);
    ASSERT_EQ(batches.messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(batches.messages[i].event, expected[i].event);
      EXPECT_EQ(batches.messages[i].data, expected[i].data);
      EXPECT_EQ(batches.messages[i].headers, expected[i].headers);
    }
  }
  qorv_clients::aws::EventStreamBatchDecoder decoder;
  std::vector<Frame> frames;
  decoder.feed(bytes, frames);
  ASSERT_EQ(frames.size(), 1u);
  // The data is the input byte for byte, with preludes and checksums still in it.
  EXPECT_EQ(frames[0].data, bytes);
}

// The checks are the per-message decoder's: a broken message is never given, the good ones
// before it are, and its error follows; one over the bound is refused from its prelude.
TEST(EventStreamBatchDecoder, RefusesWhatThePerMessageDecoderRefuses) {
  const std::string good = wire::event_message("contentBlockStop", "{}");
  std::string bad_crc = good;
  bad_crc.back() = static_cast<char>(bad_crc.back() ^ 0x01);
  std::string bad_header = "\x01x";
  bad_header += static_cast<char>(42);
  std::string unknown_type;
  wire::put_be(unknown_type, 16 + bad_header.size(), 4);
  wire::put_be(unknown_type, bad_header.size(), 4);
  wire::put_be(unknown_type, qorv_clients::aws::crc32(unknown_type), 4);
  unknown_type += bad_header;
  wire::put_be(unknown_type, qorv_clients::aws::crc32(unknown_type), 4);
  // Each broken message first goes through the per-message decoder to get its error text, and the
  // batch decoder must then fail with the same text.
  for (const std::string& broken : {bad_crc, unknown_type}) {
    std::string expected_error;
    try {
      EventStreamDecoder reference;
      std::vector<Frame> out;
      reference.feed(broken, out);
    } catch (const FrameDecodeError& e) {
      expected_error = e.what();
    }
    ASSERT_FALSE(expected_error.empty());
    qorv_clients::aws::EventStreamBatchDecoder decoder;
    std::vector<Frame> out;
    try {
      decoder.feed(broken, out);
      ADD_FAILURE() << "no error";
    } catch (const FrameDecodeError& e) {
      EXPECT_EQ(e.what(), expected_error);
    }
    EXPECT_TRUE(out.empty());
    EXPECT_THROW(decoder.feed(good, out), FrameDecodeError);

    qorv_clients::aws::EventStreamBatchDecoder after_good;
    // The cut at 5 falls inside the prelude, so the first feed completes nothing. The batch from
    // the second feed must still hold that message whole, followed by the second good one, and
    // leave out the broken one.
    after_good.feed(good.substr(0, 5), out);
    after_good.feed(good.substr(5) + good + broken, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, good + good);
    EXPECT_TRUE(after_good.incomplete());
    EXPECT_THROW(after_good.finish(out), FrameDecodeError);
    out.clear();
  }
  const std::string big = wire::event_message("contentBlockDelta", std::string(200, 'x'));
  qorv_clients::aws::EventStreamBatchDecoder small(100);
  std::vector<Frame> out;
  EXPECT_THROW(small.feed(big.substr(0, 12), out), FrameTooLarge);
  qorv_clients::aws::EventStreamBatchDecoder partial;
  partial.feed(big.substr(0, big.size() - 1), out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(partial.incomplete());
}

}  // namespace event_stream_test
