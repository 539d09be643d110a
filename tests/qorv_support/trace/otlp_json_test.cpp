/*
 * Compares the OTLP JSON made from hand-built spans with a stored fixture, once as a JSON value
 * and once as encoded text. The spans have fixed ids and times, so the result is the same on every
 * run. sample_spans feeds both fixture tests, which means that a change to it needs a matching
 * change in the fixture. The last test covers input the fixture leaves out: an empty batch, a span
 * without a resource and a name that is not valid UTF-8.
 */
#include "qorv_support/trace/otlp_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/testing/paths.hpp"

namespace qorv_support::trace {
namespace otlp_json_test {

using OJson = nlohmann::ordered_json;

TimePoint at(std::int64_t nanos) {
  return TimePoint(std::chrono::nanoseconds(nanos));
}

// Byte i becomes first + step * i, so {0x21, 1} gives 21 22 23 and so on, while {1, 0} gives 01
// throughout. The list must hold two values, as both are read. Id cannot be deduced from the
// argument and has to be named by the caller.
template <typename Id>
Id id_from(std::initializer_list<int> first_and_step) {
  Id id;
  auto it = first_and_step.begin();
  int first = *it++, step = *it;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    id.bytes[i] = static_cast<std::uint8_t>(first + step * static_cast<int>(i));
  }
  return id;
}

// A file that cannot be opened leaves the text empty, and parse then throws, so a missing fixture
// fails the test.
OJson read_fixture(const std::string& name) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/trace/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return OJson::parse(text.str());
}

// Spans of two resources and three scopes, interleaved, so grouping and order both show.
std::vector<SpanData> sample_spans() {
  auto service = std::make_shared<const Resource>(
      Resource::create({{"service.name", "svc"}, {"host.arch", "amd64"}}));
  auto worker = std::make_shared<const Resource>(Resource::create({{"service.name", "worker"}}));
  const InstrumentationScope qorv{"qorv-inference", "0.1.0"};
  const auto trace = id_from<TraceId>({1, 1});
  // Used twice: as the parent id of chat and as the own id of invoke, which makes the two a parent
  // and child in one trace.
  const auto parent = id_from<SpanId>({0x21, 1});

  SpanData chat;
  chat.name = "chat gpt-4.1";
  chat.kind = SpanKind::CLIENT;
  chat.context = {trace, id_from<SpanId>({0x11, 1}), 1, false};
  chat.parent_span_id = parent;
  // Nanosecond values of this size lie far above 2^53, so passing them through a double would
  // change the last digits.
  chat.start_time = at(1700000000123456789);
  chat.end_time = at(1700000000987654321);
  // The token count 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. NaN
  // and infinity have no JSON number form, and the note mixes a two-byte UTF-8 character with
  // quotes that need escaping.
  chat.attributes = {{"gen_ai.request.model", std::string("gpt-4.1")},
                     {"gen_ai.request.stream", true},
                     {"gen_ai.usage.input_tokens", std::int64_t{9007199254740993}},
                     {"delta", std::int64_t{-3}},
                     {"gen_ai.response.time_to_first_chunk", 0.25},
                     {"undefined", std::numeric_limits<double>::quiet_NaN()},
                     {"floor", -std::numeric_limits<double>::infinity()},
                     {"note", std::string("caf\xc3\xa9 \"q\"")}};
  chat.events = {{"retry", at(1700000000500000000), {{"attempt", std::int64_t{2}}}},
                 {"bare", at(1700000000600000000), {}}};
  chat.status = {StatusCode::ERROR, "rate limited"};
  chat.scope = qorv;
  chat.resource = service;

  SpanData invoke;
  invoke.name = "invoke";
  invoke.context = {trace, parent, 1, false};
  invoke.start_time = at(1700000000000000000);
  invoke.end_time = at(1700000001000000000);
  invoke.status = {StatusCode::OK, ""};
  invoke.scope = qorv;
  invoke.resource = service;

  SpanData handler;
  handler.name = "handler";
  handler.kind = SpanKind::SERVER;
  handler.context = {id_from<TraceId>({0xa0, 1}), id_from<SpanId>({0xb0, 1}), 1, false};
  handler.start_time = at(5);
  handler.end_time = at(6);
  handler.scope = {"app", ""};
  handler.resource = service;

  SpanData embed;
  embed.name = "embeddings e";
  embed.kind = SpanKind::PRODUCER;
  embed.context = {id_from<TraceId>({0xc0, 1}), id_from<SpanId>({0xd0, 1}), 1, false};
  embed.start_time = at(7);
  embed.end_time = at(8);
  // Same scope value as chat but another resource, so scopes have to be grouped within their
  // resource and not across the batch.
  embed.scope = qorv;
  embed.resource = worker;

  // chat and invoke share resource and scope yet stand first and last. Merging only neighbours
  // would produce their group twice.
  return {chat, handler, embed, invoke};
}

TEST(OtlpJson, MatchesTheGoldenRequest) {
  auto spans = sample_spans();
  // ordered_json compares member order too.
  EXPECT_EQ(to_otlp_json(spans), read_fixture("otlp_export_request.json"));
}

TEST(OtlpJson, EncodedTextParsesBackAndKeepsUtf8Raw) {
  auto spans = sample_spans();
  auto text = encode_otlp_json(spans);
  EXPECT_EQ(OJson::parse(text), read_fixture("otlp_export_request.json"));
  EXPECT_NE(text.find("caf\xc3\xa9"), std::string::npos);
  // JSON strings carry a newline in escaped form, so a raw one could come only from indented
  // output.
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(OtlpJson, EmptyBatchAndInvalidUtf8) {
  EXPECT_EQ(to_otlp_json({}), (OJson{{"resourceSpans", OJson::array()}}));

  SpanData span;
  // The byte FF cannot occur in UTF-8. The expected name has EF BF BD in its place, which is
  // U+FFFD, the replacement character.
  span.name = "bad \xff text";
  span.context = {id_from<TraceId>({1, 0}), id_from<SpanId>({1, 0}), 1, false};
  // No resource at all still yields a well-formed request.
  auto text = encode_otlp_json(std::span<const SpanData>(&span, 1));
  auto parsed = OJson::parse(text);
  EXPECT_EQ(parsed["resourceSpans"][0]["resource"]["attributes"], OJson::array());
  EXPECT_EQ(parsed["resourceSpans"][0]["scopeSpans"][0]["spans"][0]["name"],
            "bad \xef\xbf\xbd text");
}

}  // namespace otlp_json_test
}  // namespace qorv_support::trace
