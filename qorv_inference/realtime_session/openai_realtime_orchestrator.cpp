/*
 * Translates between the conversation's events and those of an OpenAI realtime connection.
 * Outgoing text becomes a user message followed by a request for a response; outgoing audio is
 * resampled, base64-encoded and appended to the service's input buffer, and the end of input sends
 * what the resampler still holds. The receive pass reads until the connection yields no more
 * events and turns audio, text and text-done events into output events. A normal close by the
 * server during a send ends the conversation rather than only failing that send.
 */
#include "qorv_inference/realtime_session/openai_realtime_orchestrator.hpp"

#include <string>
#include <utility>

#include "qorv_inference/realtime_session/constants/audio.hpp"
#include "qorv_inference/realtime_session/schema/realtime_event.hpp"
#include "qorv_inference/realtime_session/stream_end.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/utils/io_utils.hpp"

namespace qorv_inference::realtime_session {

namespace openai_realtime_detail {

// The service's rate for "audio/pcm", its only PCM input format.
constexpr int SERVICE_INPUT_RATE = 24000;

// A delta as text: strings as they are, other values in their JSON form.
std::string delta_text(const qorv_core::Json& delta) {
  // Null gives empty text, which receive_pass drops; dump() would have produced the word "null".
  if (delta.is_null()) return {};
  if (delta.is_string()) return delta.get<std::string>();
  // A numeric delta of 12, for instance, becomes the text "12".
  return delta.dump();
}

bool truthy(const qorv_core::Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // Zero is the only number that counts as false, whether integer or floating point.
  if (value.is_number()) return value != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

}  // namespace openai_realtime_detail

OpenAIRealtimeOrchestrator::OpenAIRealtimeOrchestrator(
    std::shared_ptr<qorv_clients::openai::RealtimeConnection> connection,
    qorv_core::TaskGroup& task_group, std::shared_ptr<schema::RealtimeEventQueue> input_queue,
    std::shared_ptr<schema::RealtimeEventQueue> output_queue, InputStreamers input_streamers,
    OutputStreamers output_streamers, std::shared_ptr<schema::RealtimeState> state,
    qorv_core::Logger logger)
    : BaseRealtimeOrchestrator(task_group, std::move(input_queue), std::move(output_queue),
                               std::move(input_streamers), std::move(output_streamers),
                               std::move(state), std::move(logger)),
      connection(std::move(connection)) {}

qorv_core::Task<void> OpenAIRealtimeOrchestrator::_send_event(const schema::RealtimeEvent& event) {
  std::exception_ptr failed;
  try {
    co_await send_now(event);
  } catch (...) {
    failed = std::current_exception();
  }
  // The server ended the stream while this went out: the conversation's end, as the receive
  // loop's termination would make it.
  if (is_normal_close(failed)) _terminate();
  // The error still reaches the caller after a normal close; termination is requested in addition
  // to it, not in its place.
  if (failed) std::rethrow_exception(failed);
}

qorv_core::Task<void> OpenAIRealtimeOrchestrator::send_now(const schema::RealtimeEvent& event) {
  using openai_realtime::InputType;
  using openai_realtime::Key;
  if (event.data_type == schema::RealtimeDataType::TEXT) {
    qorv_core::Json part = {{Key::TYPE, Key::INPUT_TEXT}, {Key::TEXT, event.text()}};
    qorv_core::Json item = {{Key::TYPE, InputType::MESSAGE},
                            {Key::ROLE, InputType::USER},
                            {Key::CONTENT, qorv_core::Json::array({std::move(part)})}};
    // The order matters: the message must be part of the conversation before a response is
    // requested, or the response would not take it into account.
    co_await connection->conversation_item_create(std::move(item));
    co_await connection->response_create();
    co_return;
  }
  if (event.data_type != schema::RealtimeDataType::AUDIO) co_return;
  // get_if yields null when the event holds another kind of data, so such an event is skipped like
  // an empty one instead of throwing.
  const auto* bytes = std::get_if<schema::RealtimeBytes>(&event.data);
  if (bytes == nullptr || bytes->empty()) co_return;
  // Built at the first audio chunk and then kept, because the filter carries samples from one
  // chunk into the next. A null pointer also tells _end_input that no audio was ever processed.
  if (!resampler_) {
    qorv_support::media::PcmResamplerOptions options{
        .input_rate = constants::InputAudioConfig::SAMPLE_RATE,
        .output_rate = openai_realtime_detail::SERVICE_INPUT_RATE,
        .input_channels = constants::InputAudioConfig::CHANNELS,
        .output_channels = 1};
    resampler_ = std::make_unique<qorv_support::media::PcmResampler>(options);
  }
  const std::string pcm =
      resampler_->process(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // Until the filter has a whole block, the samples wait for the next chunk or the flush.
  co_await append(pcm);
}

qorv_core::Task<void> OpenAIRealtimeOrchestrator::append(const std::string& pcm) {
  // Keeps an append without audio from going out, both when the filter is still filling and when
  // the flush leaves nothing.
  if (pcm.empty()) co_return;
  // Base64 turns every 3 bytes into 4 characters, so 960 bytes of PCM travel as 1280 characters.
  std::string audio = qorv_inference::schema::attachment::detail::b64encode(pcm);
  co_await connection->input_audio_buffer_append(std::move(audio));
}

qorv_core::Task<void> OpenAIRealtimeOrchestrator::_end_input() {
  // Without a resampler no audio came in, so there is no tail to send.
  if (!resampler_) co_return;
  const std::string tail = resampler_->flush();
  std::exception_ptr failed;
  try {
    co_await append(tail);
  } catch (...) {
    failed = std::current_exception();
  }
  // A server that has closed already takes nothing more; the conversation ends all the same.
  if (failed && !is_normal_close(failed)) std::rethrow_exception(failed);
}

schema::RealtimeBytes OpenAIRealtimeOrchestrator::_decode_audio(const qorv_core::Json& encoded_audio) {
  // A missing, null, false or zero delta means no audio and returns without a warning. A payload
  // that fails to decode is logged, and both cases return empty bytes, which receive_pass does not
  // queue.
  if (!openai_realtime_detail::truthy(encoded_audio)) return {};
  auto decoded =
      utils::detail::b64decode_strict(openai_realtime_detail::delta_text(encoded_audio));
  if (!decoded) {
    _logger.warning("Unable to decode audio payload.");
    return {};
  }
  return schema::to_bytes(*decoded);
}

qorv_core::Task<void> OpenAIRealtimeOrchestrator::receive_pass() {
  using openai_realtime::OutputType;
  while (auto event = co_await connection->recv()) {
    const qorv_core::Json& type = (*event)["type"];
    // Events whose type is missing or not a string are skipped, which also keeps get_ref below
    // from throwing on a mismatched type.
    if (!type.is_string()) continue;
    // This refers into the current event and is valid only until the next one is received.
    const auto& name = type.get_ref<const std::string&>();
    if (name == OutputType::OUTPUT_AUDIO) {
      // The contains check passes a null value for a missing delta instead of adding a member to
      // the event.
      auto audio = _decode_audio(event->contains("delta") ? (*event)["delta"] : qorv_core::Json());
      if (!audio.empty()) output_queue->put_nowait(schema::RealtimeEvent::output_audio(std::move(audio)));
    } else if (name == OutputType::OUTPUT_TEXT) {
      std::string text = openai_realtime_detail::delta_text(
          event->contains("delta") ? (*event)["delta"] : qorv_core::Json());
      if (!text.empty()) output_queue->put_nowait(schema::RealtimeEvent::output_text(std::move(text)));
    } else if (name == OutputType::TEXT_DONE) {
      output_queue->put_nowait(
          schema::RealtimeEvent::activity(schema::RealtimeActivityType::TEXT_COMPLETE));
    }
  }
}

qorv_core::Task<void> OpenAIRealtimeOrchestrator::_receive_model_output() {
  // Keeps the orchestrator alive while this coroutine is suspended, since receive_pass reaches it
  // only through a raw this pointer.
  auto self = shared_from_this();
  co_await terminate_after(*input_queue, receive_pass());
}

}  // namespace qorv_inference::realtime_session
