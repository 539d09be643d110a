// A program of another project that links the core alone and still uses each component's
// entry class: it builds, and each use raises the missing-package error (ImportError)
// naming the extra the class needs. Prints one line per class; exits 1 when one links but
// does not fail that way.
//
//   entry_classes
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/lm_invoker/xai_lm_invoker.hpp"
#include "qorv_inference/realtime_session.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/content_policy/audio_constraint.hpp"
#include "qorv_inference/schema/content_policy/image_constraint.hpp"

namespace {

namespace rs = qorv_inference::realtime_session;
namespace policy = qorv_inference::schema::content_policy;
using qorv_inference::schema::attachment::Attachment;

// A session of the program's own: the base's `start` is core code too.
class OwnSession : public rs::BaseRealtimeSession {
 public:
  // The override does nothing, so an error that start_own_session sees comes from the base's
  // `start` and not from here.
  qorv_core::Task<void> _start(rs::InputStreamers, rs::OutputStreamers,
                               std::shared_ptr<rs::schema::RealtimeState>) override {
    // Makes the body a coroutine; without it the function would have to return a task object
    // itself.
    co_return;
  }
};

// Runs `start` to its end on a private event loop and rethrows what it raised, so main can treat
// this case like the ones whose constructor throws.
void start_own_session() {
  // Declared before `io`, so it is destroyed after it: a coroutine frame still held by the loop
  // never outlives the session it uses.
  OwnSession session;
  boost::asio::io_context io;
  std::exception_ptr failure;
  // An exception that leaves the coroutine arrives here as an argument; it is kept until the loop
  // has run dry and then rethrown.
  boost::asio::co_spawn(io, session.start(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

std::shared_ptr<const Attachment> attachment(std::string bytes, std::string filename) {
  return std::make_shared<const Attachment>(Attachment::from_bytes(std::move(bytes), filename));
}

// One row of the table in main: `use` has to raise ImportError, and the two strings say what its
// message must contain.
struct Case {
  std::string name;  // the class, as the message names it (empty: not checked)
  // Searched for inside single quotes, so "image" matches only where the message has 'image' with
  // its quotes.
  std::string extra;
  std::function<void()> use;
};

}  // namespace

int main() {
  const std::vector<Case> cases{
      {"", "image",
       [] {
         // The data is just the eight-byte PNG signature with no picture behind it. Constructor
         // and enforce both run inside the lambda, so an ImportError from either one satisfies the
         // case.
         policy::ImageConstraint cap(
             {.max_size = std::int64_t{64}, .unit = policy::ImageUnit::PIXELS});
         (void)cap.enforce(attachment(std::string("\x89PNG\r\n\x1a\n", 8), "a.png"));
       }},
      {"", "audio",
       [] {
         policy::AudioConstraint cap({.max_size = 1, .unit = policy::AudioUnit::SECONDS});
         (void)cap.enforce(attachment("RIFF....WAVEfmt ", "a.wav"));
       }},
      {"", "xai",
       [] {
         // Construction alone is the use here and in the provider sessions below; no call is made
         // on the object.
         qorv_inference::lm_invoker::XAILMInvoker invoker(
             {.model_name = "grok-4", .api_key = qorv_core::Secret("unused")});
       }},
      {"GoogleRealtimeSession", "realtime",
       [] {
         rs::GoogleRealtimeSession session(
             {.model_name = "gemini-live", .api_key = qorv_core::Secret("unused")});
       }},
      {"LiveKitRealtimeSession", "realtime",
       [] {
         rs::LiveKitRealtimeSession session("wss://127.0.0.1:1", "key",
                                            qorv_core::Secret("secret"));
       }},
      {"OpenAIRealtimeSession", "realtime",
       [] {
         rs::OpenAIRealtimeSession session(
             {.model_name = "gpt-realtime", .api_key = qorv_core::Secret("unused")});
       }},
      {"PipecatRealtimeSession", "realtime",
       [] { rs::PipecatRealtimeSession session("ws://127.0.0.1:1/ws"); }},
      {"XAIRealtimeSession", "realtime",
       [] {
         rs::XAIRealtimeSession session(
             {.model_name = "grok-voice", .api_key = qorv_core::Secret("unused")});
       }},
      {"BaseRealtimeSession", "realtime", start_own_session},
  };
  int failures = 0;
  for (const Case& c : cases) {
    // A case without a class name is labelled by its extra, for example "extra 'image'".
    const std::string label = c.name.empty() ? "extra '" + c.extra + "'" : c.name;
    std::string outcome;
    try {
      c.use();
      // Reached only when `use` returned normally, which counts as a failure. The one passing path
      // leaves through `continue`, so whatever gets past the try block is reported and counted.
      outcome = "no error";
    } catch (const qorv_core::ImportError& e) {
      const std::string text = e.what();
      // Both parts are needed: the quoted extra alone could turn up in an unrelated message.
      const bool names_extra = text.find("'" + c.extra + "'") != std::string::npos &&
                               text.find("Required extra") != std::string::npos;
      // An empty name passes without a search.
      const bool names_class = c.name.empty() || text.find(c.name) != std::string::npos;
      if (names_extra && names_class) {
        std::printf("entry classes: %s: ImportError: %s\n", label.c_str(), text.c_str());
        continue;
      }
      outcome = "ImportError not naming it: " + text;
    } catch (const std::exception& e) {
      outcome = std::string("another error: ") + e.what();
    }
    std::fprintf(stderr, "entry classes: %s: expected ImportError naming the extra '%s', got %s\n",
                 label.c_str(), c.extra.c_str(), outcome.c_str());
    // Counting instead of stopping lets one run report each failing case; main turns any count
    // above zero into exit status 1.
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
