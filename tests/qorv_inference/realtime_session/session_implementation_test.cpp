#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_inference/realtime_session/core/implementation.hpp"
#include "tests/testing/scripted_run.hpp"

namespace session_implementation_test {

using namespace qorv_inference::realtime_session;

// The program as one that links no realtime component sees it, while it lives.
class WithoutComponent {
 public:
  WithoutComponent() : saved_(&session_implementation("test")) {
    install_session_implementation(nullptr);
  }
  ~WithoutComponent() { install_session_implementation(saved_); }
  WithoutComponent(const WithoutComponent&) = delete;
  WithoutComponent& operator=(const WithoutComponent&) = delete;

 private:
  const SessionImplementation* saved_;
};

class OwnSession : public BaseRealtimeSession {
 public:
  bool started = false;
  qorv_core::Task<void> _start(InputStreamers, OutputStreamers,
                               std::shared_ptr<schema::RealtimeState>) override {
    started = true;
    co_return;
  }
};

// What a session constructed at namespace scope, while the program starts, would find.
const bool available_while_starting = session_implementation_available();

struct Case {
  std::string class_name;
  std::function<void()> construct;
};

std::vector<Case> every_session() {
  return {
      {"GoogleRealtimeSession",
       [] { GoogleRealtimeSession s({.model_name = "m", .api_key = qorv_core::Secret("k")}); }},
      {"LiveKitRealtimeSession",
       [] { LiveKitRealtimeSession s("wss://127.0.0.1:1", "key", qorv_core::Secret("secret")); }},
      {"OpenAIRealtimeSession",
       [] { OpenAIRealtimeSession s({.model_name = "m", .api_key = qorv_core::Secret("k")}); }},
      {"PipecatRealtimeSession", [] { PipecatRealtimeSession s("ws://127.0.0.1:1/ws"); }},
      {"XAIRealtimeSession",
       [] { XAIRealtimeSession s({.model_name = "m", .api_key = qorv_core::Secret("k")}); }},
  };
}

// Without the component every session's constructor, and the base's start, raise the
// missing-package error naming the class and the extra; with it back, they work again.
TEST(SessionImplementation, WithoutTheComponentEverySessionRaisesTheMissingPackageError) {
  ASSERT_TRUE(session_implementation_available());
  {
    WithoutComponent without;
    EXPECT_FALSE(session_implementation_available());
    for (const Case& c : every_session()) {
      SCOPED_TRACE(c.class_name);
      try {
        c.construct();
        ADD_FAILURE() << "constructed without the component";
      } catch (const qorv_core::ImportError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("'" + c.class_name + "'"), std::string::npos) << text;
        EXPECT_NE(text.find("Required extra: 'realtime'."), std::string::npos) << text;
      }
    }
    OwnSession own;
    boost::asio::io_context io;
    EXPECT_THROW(qorv_testing::run_on(io, own.start(std::nullopt, std::nullopt)),
                 qorv_core::ImportError);
    EXPECT_FALSE(own.started);
  }
  EXPECT_TRUE(session_implementation_available());
  OpenAIRealtimeSession openai({.model_name = "m", .api_key = qorv_core::Secret("k")});
  EXPECT_EQ(openai.model_name, "m");
}

// The component installs its table ahead of the program's own namespace-scope objects,
// whatever the order of the units on the link line.
TEST(SessionImplementation, InstalledBeforeTheProgramsOwnStaticObjects) {
  EXPECT_TRUE(available_while_starting);
}

}  // namespace session_implementation_test
