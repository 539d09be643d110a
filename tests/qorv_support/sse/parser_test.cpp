/*
 * Checks the event-stream parser on a table of small inputs and on a longer transcript, with the
 * main demand that the result never depends on how the bytes were cut. Each input is parsed whole
 * and then again in pieces through parse_split(), which uses a new Parser per run. State that must
 * survive a cut includes half a line, half a CRLF pair, half a multi-byte character and half a
 * byte order mark. The remaining tests cover the retry and id values kept by the parser, reset(),
 * and the size limit per event.
 */
#include "qorv_support/sse/parser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qorv_support::sse {

// Found by GoogleTest through argument-dependent lookup.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{event=" << e.event << " data=" << testing::PrintToString(e.data) << " id=" << e.id;
  if (e.retry) *os << " retry=" << *e.retry;
  *os << "}";
}

namespace {

using namespace std::string_literals;

// Takes the data first, as most expectations need nothing else, and reorders it for Event, whose
// first member is the type.
Event ev(std::string data, std::string type = "message", std::string id = "",
         std::optional<std::uint64_t> retry = std::nullopt) {
  return Event{std::move(type), std::move(data), std::move(id), retry};
}

struct Case {
  const char* name;
  std::string input;
  std::vector<Event> events;
  // True where the input stops inside an event, so that the parser should report unfinished work.
  bool incomplete = false;
};

// Ids persist: after "id: 7" the next event also carries 7, until a bare "id" line empties it. A
// retry value belongs only to the event it came with, and is ignored if it is not all digits, is
// empty, or exceeds 64 bits, as twenty nines do.
const std::vector<Case>& cases() {
  // Each data line adds its value and a newline, and the final newline is removed on dispatch:
  // "a", "b" and a bare "data" give "a\nb\n". Bad UTF-8 turns into replacement characters: one for
  // FF, one for the cut-off pair E2 82, but three for ED A0 80, an encoded surrogate. The row with
  // a NUL needs the s suffix, since a plain literal would end at that byte.
  static const std::vector<Case> table = {
      {"basic", "data: hello\n\n", {ev("hello")}},
      {"multi_line_data", "data: a\ndata: b\ndata\n\n", {ev("a\nb\n")}},
      {"one_space_removed", "data:  x\n\ndata:y\n\n", {ev(" x"), ev("y")}},
      {"colon_in_value", "data: a: b\n\n", {ev("a: b")}},
      {"empty_data_still_dispatches", "data:\n\n", {ev("")}},
      {"event_type_resets", "event: add\ndata: 1\n\ndata: 2\n\n", {ev("1", "add"), ev("2")}},
      {"no_data_no_event", "event: foo\nid: 1\n\ndata: x\n\n", {ev("x", "message", "1")}},
      {"comments", ": ping\n\ndata: x\n: mid\n\n", {ev("x")}},
      {"unknown_fields", "foo: bar\nDATA: no\ndata: x\n\n", {ev("x")}},
      {"id_carries_over",
       "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {ev("a", "message", "7"), ev("b", "message", "7"), ev("c")}},
      {"id_with_nul_ignored", "id: 1\n\nid: a\0b\ndata: x\n\n"s, {ev("x", "message", "1")}},
      {"retry",
       "retry: 1500\ndata: x\n\nretry: 15a\ndata: y\n\nretry:\ndata: z\n\n",
       {ev("x", "message", "", 1500), ev("y"), ev("z")}},
      {"retry_overflow_ignored", "retry: 99999999999999999999\ndata: x\n\n", {ev("x")}},
      {"crlf_cr_lf_mixed", "data: a\r\ndata: b\rdata: c\n\r\n", {ev("a\nb\nc")}},
      {"cr_cr_dispatches", "data: x\r\rdata: y\r\n\r\n", {ev("x"), ev("y")}},
      {"lf_cr_is_two_lines", "data: x\n\rdata: y\n\n", {ev("x"), ev("y")}},
      {"bom_dropped_once",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       {ev("x")}},
      // A second mark is part of the first field name, so that line is ignored.
      {"second_bom_kept",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: x\n\ndata: y\n\n",
       {ev("y")}},
      {"partial_bom_is_text",
       "\xEF\xBB"
       "data: x\n\ndata: y\n\n",
       {ev("y")}},
      {"multibyte_utf8",
       "data: h\xC3\xA9llo \xE2\x82\xAC \xF0\x9D\x84\x9E \xE4\xBD\xA0\n\n",
       {ev("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9D\x84\x9E \xE4\xBD\xA0")}},
      {"invalid_utf8_replaced",
       "data: \xFF|\xE2\x82|\xED\xA0\x80|\xC3\n\n",
       {ev("\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD")}},
      {"truncated_after_data_line", "data: x\n", {}, true},
      {"truncated_inside_line", "data: x\n\ndata: y", {ev("x")}, true},
      {"trailing_cr_complete", "data: x\r\r", {ev("x")}},
  };
  return table;
}

// The cuts are ascending offsets into the input, not sizes. Two equal offsets produce an empty
// feed, which must do no harm.
std::vector<Event> parse_split(const std::string& input, const std::vector<std::size_t>& cuts,
                               bool* incomplete = nullptr) {
  Parser parser;
  std::vector<Event> out;
  std::size_t pos = 0;
  for (std::size_t cut : cuts) {
    parser.feed(std::string_view(input).substr(pos, cut - pos), out);
    pos = cut;
  }
  // Feeds what follows the last cut, or the whole input when there are no cuts.
  parser.feed(std::string_view(input).substr(pos), out);
  if (incomplete) *incomplete = parser.incomplete();
  return out;
}

TEST(SseParser, CaseTableWholeAndSplitAtEveryOffset) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    bool incomplete = false;
    EXPECT_EQ(parse_split(c.input, {}, &incomplete), c.events);
    EXPECT_EQ(incomplete, c.incomplete);
    // Both ends are included, so an empty first feed and an empty last feed are tried as well.
    for (std::size_t k = 0; k <= c.input.size(); ++k) {
      SCOPED_TRACE("split at " + std::to_string(k));
      // Stops at the first bad offset; otherwise one error could be repeated for nearly every
      // split.
      ASSERT_EQ(parse_split(c.input, {k}, &incomplete), c.events);
      ASSERT_EQ(incomplete, c.incomplete);
    }
    std::vector<std::size_t> every;
    // Cuts after every byte but the last: three bytes get cuts 1 and 2, hence three feeds of one
    // byte.
    for (std::size_t k = 1; k < c.input.size(); ++k) every.push_back(k);
    EXPECT_EQ(parse_split(c.input, every), c.events) << "one byte at a time";
  }
}

// A stream shaped like a provider's: typed events, JSON payloads with multi-byte text,
// keep-alive comments, CRLF line ends and a byte order mark.
std::string provider_transcript() {
  std::string s = "\xEF\xBB\xBF: connected\r\n\r\n";
  for (int i = 0; i < 40; ++i) {
    s += "event: content_block_delta\r\n";
    s += "id: " + std::to_string(i) + "\r\n";
    s += "data: {\"index\":" + std::to_string(i) +
         ",\"delta\":{\"text\":\"caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x98\x80 \xE6\xBC\xA2\"}}\r\n";
    // Applies to events 0, 7, 14, 21, 28 and 35, and places a comment inside the event, which must
    // not end it.
    if (i % 7 == 0) s += "data: {\"second\":\"line\"}\r\n: keep-alive\r\n";
    s += "\r\n";
  }
  // Ends its lines with plain LF after all the CRLF, and sets no id, so this event inherits 39.
  s += "event: message_stop\ndata: {}\n\n";
  return s;
}

TEST(SseParser, TranscriptIdenticalUnderAnySplit) {
  const std::string input = provider_transcript();
  const std::vector<Event> whole = parse_split(input, {});
  // Forty deltas and the stop event; the opening comment with its blank line yields none.
  ASSERT_EQ(whole.size(), 41u);
  EXPECT_EQ(whole[0].event, "content_block_delta");
  EXPECT_EQ(whole[0].data,
            "{\"index\":0,\"delta\":{\"text\":\"caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x98\x80 "
            "\xE6\xBC\xA2\"}}\n{\"second\":\"line\"}");
  EXPECT_EQ(whole[39].id, "39");
  EXPECT_EQ(whole[40], ev("{}", "message_stop", "39"));

  for (std::size_t k = 0; k <= input.size(); ++k)
    ASSERT_EQ(parse_split(input, {k}), whole) << "split at " << k;

  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 300; ++round) {
    std::uniform_int_distribution<std::size_t> count(1, 60), pos(0, input.size());
    std::vector<std::size_t> cuts(count(rng));
    for (auto& c : cuts) c = pos(rng);
    // parse_split() subtracts the previous offset from the next one in unsigned arithmetic, so
    // unsorted cuts would wrap around.
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(parse_split(input, cuts), whole) << "round " << round;
  }
}

TEST(SseParser, StreamStateAndReset) {
  Parser parser;
  // With no data line there is no event to dispatch, yet both values must still be taken over by
  // the parser.
  parser.feed("retry: 3000\nid: abc\n\n");
  EXPECT_EQ(parser.retry(), 3000u);
  EXPECT_EQ(parser.last_event_id(), "abc");
  EXPECT_FALSE(parser.incomplete());
  parser.feed("data: pend");
  EXPECT_TRUE(parser.incomplete());
  parser.reset();
  EXPECT_FALSE(parser.incomplete());
  EXPECT_EQ(parser.last_event_id(), "");
  // The mark is accepted again because reset() returns the parser to the start of a stream; in
  // mid-stream it would spoil the field name.
  EXPECT_EQ(parser.feed("\xEF\xBB\xBF"
                        "data: x\n\n"),
            std::vector<Event>{ev("x")});
}

TEST(SseParser, EventSizeIsBounded) {
  // The first input never ends its line, so the limit must apply to a line still being collected.
  // In the second no line exceeds 20 bytes, but three values of ten digits with their newlines
  // come to 33, over the limit of 32.
  const std::vector<std::string> inputs = {
      "data: " + std::string(100, 'x'),                     // one endless line
      std::string(20, ':') + "\n" + "data: 0123456789\n" +  // data growing line by line
          "data: 0123456789\ndata: 0123456789\n",
  };
  for (const auto& input : inputs) {
    Parser parser(ParserOptions{.max_event_bytes = 32});
    // One byte per call shows that the limit counts what has been gathered, not the size of a
    // single feed.
    EXPECT_THROW(
        {
          for (char c : input) parser.feed(std::string_view(&c, 1));
        },
        EventTooLarge);
  }
  // Each event is 24 bytes long, so fifty of them send 1200 bytes through one parser without
  // reaching the limit of 32.
  Parser parser(ParserOptions{.max_event_bytes = 32});
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(parser.feed("data: 0123456789abcdef\n\n").size(), 1u) << "limit is per event";
}

}  // namespace
}  // namespace qorv_support::sse
