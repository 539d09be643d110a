// 11_realtime_file: a voice conversation from a WAV file to a WAV file. The question is read
// from INPUT (any rate, any channels: it is sent as 16 kHz mono), the answer's audio is saved
// as OUTPUT_DIR/output.wav and its text as OUTPUT_DIR/output.txt.
//
//   ./examples_11_realtime_file pipecat --url ws://localhost:8765/ws question.wav answer
//   ./examples_11_realtime_file openai question.wav answer        (OPENAI_API_KEY)
//   ./examples_11_realtime_file xai question.wav answer           (XAI_API_KEY)
//   ./examples_11_realtime_file google question.wav answer        (GOOGLE_API_KEY)
//
// The conversation ends when the provider ends it, or --listen seconds (default 20) after
// the start, whichever comes first. --model names the provider's model.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "qorv_core/secret.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session.hpp"
#include "qorv_inference/realtime_session/input_streamer/file_input_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/file_output_streamer.hpp"

namespace {

namespace rs = qorv_inference::realtime_session;
using qorv_core::Task;

struct Args {
  std::string provider;
  std::string url;
  std::string model;
  std::string input;
  std::string output_dir;
  int listen_seconds = 20;
};

int usage() {
  std::cerr << "usage: 11_realtime_file pipecat|openai|xai|google [--url URL] [--model NAME] "
               "[--listen SECONDS] INPUT.wav OUTPUT_DIR\n";
  return 2;
}

// An input streamer of our own: it says nothing, and ends the conversation after a while.
class StopAfter : public rs::input_streamer::BaseInputStreamer {
 public:
  explicit StopAfter(int seconds) : seconds_(seconds) {}
  Task<void> stream_input() override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::seconds(seconds_));
    co_await timer.async_wait(boost::asio::use_awaitable);
    input_queue->put_nowait(
        rs::schema::RealtimeEvent::activity(rs::schema::RealtimeActivityType::TERMINATION));
  }
  std::string_view _class_name() const override { return "StopAfter"; }

 private:
  int seconds_;
};

// The one place that knows the providers: each builds its session from the arguments.
std::unique_ptr<rs::BaseRealtimeSession> make_session(const Args& args) {
  if (args.provider == "pipecat") return std::make_unique<rs::PipecatRealtimeSession>(args.url);
  if (args.provider == "openai") {
    rs::OpenAIRealtimeSessionOptions options;
    options.model_name = args.model.empty() ? "gpt-realtime" : args.model;
    return std::make_unique<rs::OpenAIRealtimeSession>(std::move(options));
  }
  if (args.provider == "xai") {
    rs::XAIRealtimeSessionOptions options;
    options.model_name = args.model.empty() ? "grok-voice" : args.model;
    return std::make_unique<rs::XAIRealtimeSession>(std::move(options));
  }
  if (args.provider == "google") {
    rs::GoogleRealtimeSessionOptions options;
    options.model_name =
        args.model.empty() ? "gemini-2.5-flash-native-audio-preview-12-2025" : args.model;
    if (const char* key = std::getenv("GOOGLE_API_KEY")) options.api_key = qorv_core::Secret(key);
    return std::make_unique<rs::GoogleRealtimeSession>(std::move(options));
  }
  return nullptr;
}

Task<void> converse(rs::BaseRealtimeSession& session, const Args& args) {
  auto question = std::make_shared<rs::input_streamer::FileInputStreamer>(args.input);
  auto stop = std::make_shared<StopAfter>(args.listen_seconds);
  auto answer = std::make_shared<rs::output_streamer::FileOutputStreamer>(std::nullopt,
                                                                         args.output_dir);
  rs::InputStreamers inputs{question, stop};
  rs::OutputStreamers outputs{answer};
  co_await session.start(inputs, outputs);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--url" && i + 1 < argc) {
      args.url = argv[++i];
    } else if (a == "--model" && i + 1 < argc) {
      args.model = argv[++i];
    } else if (a == "--listen" && i + 1 < argc) {
      args.listen_seconds = std::atoi(argv[++i]);
    } else if (a.starts_with("--")) {
      return usage();
    } else if (args.provider.empty()) {
      args.provider = a;
    } else if (args.input.empty()) {
      args.input = a;
    } else {
      args.output_dir = a;
    }
  }
  if (args.output_dir.empty() || (args.provider == "pipecat" && args.url.empty())) return usage();

  int status = 1;
  try {
    std::unique_ptr<rs::BaseRealtimeSession> session = make_session(args);
    if (!session) return usage();
    boost::asio::io_context io;
    boost::asio::co_spawn(io, converse(*session, args), [&](std::exception_ptr error) {
      if (!error) {
        status = 0;
        return;
      }
      try {
        std::rethrow_exception(error);
      } catch (const qorv_core::ExceptionGroup& group) {
        // A failed conversation names each error of its concurrent loops.
        std::cerr << "Error: " << group.what() << "\n";
        for (const std::exception_ptr& inner : group.exceptions()) {
          try {
            std::rethrow_exception(inner);
          } catch (const std::exception& e) {
            std::cerr << "  " << e.what() << "\n";
          }
        }
      } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << "\n";
      }
    });
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
  }
  return status;
}
