#include "qorv_clients/openai/realtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "tests/qorv_clients/client_testing.hpp"
#include "tests/testing/websocket_server.hpp"

namespace openai_realtime_test {

using client_testing::run;
using qorv_clients::openai::RealtimeConnection;
using qorv_clients::openai::RealtimeConnectOptions;
using qorv_clients::openai::RealtimeEventText;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::WebSocketScript;
using qorv_testing::WebSocketServer;

// What a connection read: each event's JSON, "discarded" for a message that is not an object.
struct Read {
  std::vector<std::string> events;
  bool refused = false;
};

Task<Read> converse(RealtimeConnectOptions options, bool skip_malformed) {
  auto connection = co_await RealtimeConnection::connect(std::move(options));
  Json item = {{"text", "caf\xC3\xA9"}};
  co_await connection->conversation_item_create(std::move(item));
  Read read;
  try {
    for (;;) {
      std::optional<Json> event;
      if (skip_malformed) {
        event = co_await connection->recv_or_discarded();
      } else {
        event = co_await connection->recv();
      }
      if (!event) break;
      read.events.push_back(event->is_discarded() ? "discarded" : event->dump());
    }
  } catch (const qorv_core::ValueError&) {
    read.refused = true;
  }
  co_await connection->close();
  co_return read;
}

// The two JSON texts a connection writes, the endpoint joined or taken whole, and the two
// ways a message that is not a JSON object is read.
TEST(RealtimeConnection, EventTextEndpointAndMessagesThatAreNoObject) {
  auto script = [] {
    WebSocketScript s;
    s.receive(1).send_text("[1]").send_text("not json").send_text(R"({"type":"x"})").close(1000);
    return s;
  };
  WebSocketServer server({script(), script()});

  RealtimeConnectOptions spaced{.api_key = qorv_core::Secret("sk-1"),
                                .model = "a b/c",
                                .base_url = server.url("/v1/realtime"),
                                .path = "",
                                .event_text = RealtimeEventText::SPACED};
  const Read lenient = run(converse(spaced, true));
  EXPECT_EQ(lenient.events,
            (std::vector<std::string>{"discarded", "discarded", R"({"type":"x"})"}));
  EXPECT_FALSE(lenient.refused);

  RealtimeConnectOptions compact{
      .api_key = qorv_core::Secret("sk-2"), .model = "m", .base_url = server.url("/v1/")};
  const Read strict = run(converse(compact, false));
  EXPECT_TRUE(strict.events.empty());
  EXPECT_TRUE(strict.refused) << "an array is no event";

  ASSERT_TRUE(server.wait());
  const auto first = server.connection(0);
  EXPECT_EQ(first.target, "/v1/realtime?model=a%20b%2Fc");
  EXPECT_EQ(first.header("Authorization"), "Bearer sk-1");
  ASSERT_EQ(first.received.size(), 1u);
  EXPECT_EQ(first.received[0].data,
            R"({"type": "conversation.item.create", "item": {"text": "caf\u00e9"}})");
  const auto second = server.connection(1);
  EXPECT_EQ(second.target, "/v1/realtime?model=m");
  EXPECT_EQ(second.header("Authorization"), "Bearer sk-2");
  ASSERT_EQ(second.received.size(), 1u);
  EXPECT_EQ(second.received[0].data,
            "{\"type\":\"conversation.item.create\",\"item\":{\"text\":\"caf\xC3\xA9\"}}");
}

// An endpoint taken whole keeps its own query ahead of the model's, and one trailing "/" does
// not become part of the path.
TEST(RealtimeConnection, EndpointUrlsJoinTheModelAsAQueryValue) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"wss://api.x.ai/v1/realtime", "", "wss://api.x.ai/v1/realtime?model=grok%26x%3D1"},
      {"wss://h/v1/realtime/", "", "wss://h/v1/realtime?model=grok%26x%3D1"},
      {"wss://h/v1/realtime?region=eu", "", "wss://h/v1/realtime?region=eu&model=grok%26x%3D1"},
      {"wss://api.openai.com/v1", "/realtime",
       "wss://api.openai.com/v1/realtime?model=grok%26x%3D1"}};
  for (const Case& c : cases) {
    EXPECT_EQ(RealtimeConnection::url_for(c.base, c.path, "grok&x=1"), c.url) << c.base;
  }
}

}  // namespace openai_realtime_test
