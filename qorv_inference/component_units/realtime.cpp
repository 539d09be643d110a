// The realtime component: the sessions' implementation behind the core's session classes
// (realtime_session/core/implementation.hpp), and the packages that its own libraries stand
// in for, so a program that links only this component (no media component) can build the
// sessions that resample and decode audio. Its link option keeps this unit in the program
// (nothing else refers to it).
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/realtime_session/core/implementation.hpp"
#include "qorv_inference/realtime_session/input_streamer/keyboard_input_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/console_output_streamer.hpp"
#include "qorv_support/media/resampler.hpp"

namespace qorv_inference::realtime_session {

// The sessions' own members, reached as their friend.
struct RealtimeComponent {
  using State = SessionImplementation::State;

  // A coroutine holding only a reference to the session, so the session must stay alive until the
  // returned task has finished. The streamers are taken by value and live in the coroutine frame
  // across the suspension.
  static qorv_core::Task<void> start(BaseRealtimeSession& session,
                                     std::optional<InputStreamers> input_streamers,
                                     std::optional<OutputStreamers> output_streamers) {
    // Only an absent optional selects the keyboard. A list that was passed in but is empty is
    // moved through as it is, so a caller can start with no input streamer at all. The outputs
    // below follow the same rule with the console.
    InputStreamers inputs =
        input_streamers ? std::move(*input_streamers)
                        : InputStreamers{std::make_shared<input_streamer::KeyboardInputStreamer>()};
    OutputStreamers outputs =
        output_streamers
            ? std::move(*output_streamers)
            : OutputStreamers{std::make_shared<output_streamer::ConsoleOutputStreamer>()};
    // Made once, before the retry call, and not inside the operation that is retried.
    auto state = std::make_shared<schema::RealtimeState>();
    // The member pointer and its arguments are handed over separately, so that retry makes the
    // call to _start itself under the session's own retry_config.
    co_await qorv_core::retry(&BaseRealtimeSession::_start, &session, std::move(inputs),
                              std::move(outputs), std::move(state), session.retry_config);
  }

  // Static, so its address is a plain function pointer that fits the table below, while the
  // session comes in as an explicit parameter.
  static void google_initialize(GoogleRealtimeSession& session,
                                GoogleRealtimeSessionOptions options) {
    session.initialize(std::move(options));
  }
  // Not a coroutine, unlike start: it hands back the session's own task, which adds no second
  // frame. The arguments are moved on before the caller awaits anything.
  static qorv_core::Task<void> google_start(GoogleRealtimeSession& session, InputStreamers inputs,
                                            OutputStreamers outputs, State state) {
    return session.start_conversation(std::move(inputs), std::move(outputs), std::move(state));
  }

  // The optionals go on untouched: an absent key, secret, room name or identity gets no default
  // here.
  static void livekit_initialize(LiveKitRealtimeSession& session, std::string url,
                                 std::optional<std::string> api_key,
                                 std::optional<qorv_core::Secret> api_secret,
                                 std::optional<std::string> room_name,
                                 std::optional<std::string> identity,
                                 livekit::RoomFactory room_factory) {
    session.initialize(std::move(url), std::move(api_key), std::move(api_secret),
                       std::move(room_name), std::move(identity), std::move(room_factory));
  }
  static qorv_core::Task<void> livekit_start(LiveKitRealtimeSession& session, InputStreamers inputs,
                                             OutputStreamers outputs, State state) {
    return session.start_conversation(std::move(inputs), std::move(outputs), std::move(state));
  }

  static void openai_initialize(OpenAIRealtimeSession& session,
                                OpenAIRealtimeSessionOptions options) {
    session.initialize(std::move(options));
  }
  static qorv_core::Task<void> openai_start(OpenAIRealtimeSession& session, InputStreamers inputs,
                                            OutputStreamers outputs, State state) {
    return session.start_conversation(std::move(inputs), std::move(outputs), std::move(state));
  }

  static void pipecat_initialize(PipecatRealtimeSession& session, std::string websocket_url) {
    session.initialize(std::move(websocket_url));
  }
  static qorv_core::Task<void> pipecat_start(PipecatRealtimeSession& session, InputStreamers inputs,
                                             OutputStreamers outputs, State state) {
    return session.start_conversation(std::move(inputs), std::move(outputs), std::move(state));
  }

  static void xai_initialize(XAIRealtimeSession& session, XAIRealtimeSessionOptions options) {
    session.initialize(std::move(options));
  }
  static qorv_core::Task<void> xai_start(XAIRealtimeSession& session, InputStreamers inputs,
                                         OutputStreamers outputs, State state) {
    return session.start_conversation(std::move(inputs), std::move(outputs), std::move(state));
  }
};

}  // namespace qorv_inference::realtime_session

// Named, not unnamed: this unit joins the realtime folder's unity build.
namespace qorv_inference::realtime_component {

using realtime_session::RealtimeComponent;

// A constant with static storage, so it is ready before any constructor runs and its address stays
// valid for the whole program. Designated initializers must keep the order in which
// SessionImplementation declares its members.
constexpr realtime_session::SessionImplementation IMPLEMENTATION{
    .start = &RealtimeComponent::start,
    .google_initialize = &RealtimeComponent::google_initialize,
    .google_start = &RealtimeComponent::google_start,
    .livekit_initialize = &RealtimeComponent::livekit_initialize,
    .livekit_start = &RealtimeComponent::livekit_start,
    .openai_initialize = &RealtimeComponent::openai_initialize,
    .openai_start = &RealtimeComponent::openai_start,
    .pipecat_initialize = &RealtimeComponent::pipecat_initialize,
    .pipecat_start = &RealtimeComponent::pipecat_start,
    .xai_initialize = &RealtimeComponent::xai_initialize,
    .xai_start = &RealtimeComponent::xai_start,
};

#if defined(QORV_HAS_RT_AVFORMAT) && defined(QORV_HAS_RT_AVCODEC) && \
    defined(QORV_HAS_RT_AVUTIL) && defined(QORV_HAS_RT_SWRESAMPLE)
// Needs all four macros: with three of the four defined, the constant is false and neither package
// is announced.
constexpr bool HAS_FFMPEG = true;
#else
constexpr bool HAS_FFMPEG = false;
#endif

// Ahead of the default priority: a session the program constructs at namespace scope, in
// whichever unit, finds the table and the packages already there.
struct Installer {
  Installer() {
    // Asked at run time, unlike the FFmpeg constant, so this call runs during static
    // initialization, before objects of default priority in other units are constructed.
    if (qorv_support::media::resampler_available()) qorv_core::provide_optional_packages({"soxr"});
    // The media component can announce the same two names, so a program linking both may make this
    // call twice.
    if (HAS_FFMPEG) qorv_core::provide_optional_packages({"pydub", "av"});
    // Only the table's address is handed over.
    realtime_session::install_session_implementation(&IMPLEMENTATION);
  }
};
// Lower numbers are constructed first, and objects without the attribute come last. The media and
// xai installers also use 1000, so nothing here may rely on running before or after them.
[[maybe_unused]] [[gnu::init_priority(1000)]] const Installer installer;

}  // namespace qorv_inference::realtime_component

// Empty on purpose: C linkage gives it an unmangled name that a linker option can require, and
// pulling in this object file brings the installer with it.
extern "C" void qorv_inference_realtime_component() {}
