/*
 * Runs a conversation in a LiveKit room that a caller's factory supplies. Construction settles the
 * credentials, room name and identity; each conversation then makes a room, signs a token,
 * connects and runs an orchestrator inside a task group. The block and the cancellation handler
 * share one slot holding the room, because either may have to leave it. A failure disconnects
 * inside the block, whereas a cancellation, which is also how a finished conversation ends, leaves
 * that to the handler.
 */
#include "qorv_inference/realtime_session/livekit_realtime_session.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "qorv_clients/client_options.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_support/crypto/jws.hpp"
#include "qorv_support/crypto/uuid.hpp"

namespace qorv_inference::realtime_session {

namespace livekit {

AccessToken::AccessToken(std::string api_key, qorv_core::Secret api_secret)
    : api_key_(std::move(api_key)), api_secret_(std::move(api_secret)) {}

// Like the other setters, it returns the builder itself for chaining. Nothing is signed until
// to_jwt, so the last value set before that call counts.
AccessToken& AccessToken::with_identity(std::string identity) {
  identity_ = std::move(identity);
  return *this;
}

AccessToken& AccessToken::with_grants(VideoGrants grants) {
  grants_ = std::move(grants);
  return *this;
}

AccessToken& AccessToken::with_ttl(std::int64_t seconds) {
  ttl_ = seconds;
  return *this;
}

std::string AccessToken::to_jwt() const {
  namespace crypto = qorv_support::crypto;
  // JWT time claims count whole seconds since the Unix epoch.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  qorv_core::Json video = qorv_core::Json::object();
  // Only grants that are set are written; a default VideoGrants gives an empty "video" object.
  if (grants_.room_join) video["roomJoin"] = true;
  if (!grants_.room.empty()) video["room"] = grants_.room;
  qorv_core::Json claims = qorv_core::Json::object();
  claims["video"] = std::move(video);
  claims["iss"] = api_key_;
  if (!identity_.empty()) claims["sub"] = identity_;
  claims["nbf"] = now;
  // With the default lifetime of 21600 seconds, a token made at 1700000000 expires at 1700021600.
  claims["exp"] = now + ttl_;
  return crypto::jws_hs256(R"({"alg":"HS256"})", qorv_clients::rest::write_json(claims),
                           api_secret_.reveal());
}

}  // namespace livekit

namespace {

constexpr const char* LIVEKIT_BETA_NOTICE =
    "The 'LiveKitRealtimeSession' class is currently in beta and may be subject to changes in "
    "the future.\nIt is intended only for quick prototyping in local environments.\nPlease "
    "avoid using it in production environments.";

}  // namespace

void LiveKitRealtimeSession::initialize(std::string url_, std::optional<std::string> key,
                                        std::optional<qorv_core::Secret> secret,
                                        std::optional<std::string> room,
                                        std::optional<std::string> who,
                                        livekit::RoomFactory factory) {
  room_factory_ = std::move(factory);
  _logger.info(LIVEKIT_BETA_NOTICE);
  // The room transport comes from the caller; without one the "livekit" extra is missing.
  if (room_factory_) {
    qorv_core::check_optional_packages({"soxr"}, {.extras = std::vector<std::string>{"livekit"}});
  } else {
    qorv_core::check_optional_packages({"livekit", "soxr"},
                                       {.extras = std::vector<std::string>{"livekit"}});
  }
  url = std::move(url_);
  api_key = _validate_credential(key, "api_key", "LIVEKIT_API_KEY");
  std::optional<std::string> secret_text;
  // A missing secret stays empty here, which sends the validation on to the environment variable.
  if (secret) secret_text = secret->reveal();
  api_secret = qorv_core::Secret(_validate_credential(secret_text, "api_secret", "LIVEKIT_API_SECRET"));
  // An empty name counts as not given. The generated values are stored, so later conversations of
  // this session use the same room name and identity.
  room_name = room && !room->empty() ? *room : qorv_support::crypto::uuid4();
  identity = who && !who->empty() ? *who : qorv_support::crypto::uuid4();
}

std::string LiveKitRealtimeSession::_validate_credential(
    const std::optional<std::string>& credential, const std::string& param_name,
    qorv_clients::KeyVariable var_name) {
  if (credential && !credential->empty()) return *credential;
  // The argument is known to be missing or empty by now, so only the variable is passed on for the
  // lookup.
  if (auto value = qorv_clients::find_api_key(std::nullopt, var_name)) return value->reveal();
  throw qorv_core::ValueError("If `" + param_name + "` is not provided, the `" +
                              std::string(var_name.name()) + "` environment variable must be set.");
}

std::string LiveKitRealtimeSession::_generate_token() const {
  livekit::VideoGrants grants;
  grants.room_join = true;
  grants.room = room_name;
  // The token carries the stored identity and permits joining this one room. It is built anew for
  // each connection, so its lifetime starts at the connection attempt.
  return livekit::AccessToken(api_key, api_secret).with_identity(identity).with_grants(grants).to_jwt();
}

qorv_core::Task<void> LiveKitRealtimeSession::start_conversation(
    InputStreamers inputs, OutputStreamers outputs, std::shared_ptr<schema::RealtimeState> state) {
  _logger.info("Starting 'LiveKitRealtimeSession'.");
  // The outer pointer is a slot that exists before the room does. Both lambdas copy it, so the
  // handler sees the room that the block puts there later.
  auto room = std::make_shared<std::shared_ptr<livekit::Room>>();
  ConversationBlock block = [this, room, inputs, outputs,
                             state](std::shared_ptr<TerminationMark> mark) -> qorv_core::Task<void> {
    *room = room_factory_();
    if (!*room) throw qorv_core::RuntimeError("The LiveKit room factory gave no room.");
    const std::string token = _generate_token();
    co_await (*room)->connect(url, token);
    // Creating the queues inside the block gives each run empty ones, with no events left from an
    // earlier run.
    auto input_queue = std::make_shared<schema::RealtimeEventQueue>();
    auto output_queue = std::make_shared<schema::RealtimeEventQueue>();
    // C++ forbids co_await inside a catch handler, so the exception is stored and the disconnect
    // is awaited after the handler has ended.
    std::exception_ptr ended;
    try {
      // Capturing by reference works because the group is awaited below, while these locals still
      // exist.
      auto body = [&](qorv_core::TaskGroup& tg) -> qorv_core::Task<void> {
        auto orchestrator = std::make_shared<LiveKitRealtimeOrchestrator>(
            *room, tg, input_queue, output_queue, inputs, outputs, state, _logger);
        orchestrator->termination_mark = mark;
        co_await orchestrator->start();
        // Turns a normal return of start() into a cancellation. Without it the block would end
        // with no error, and neither disconnect path would be taken.
        throw qorv_core::CancelledError("");
      };
      co_await qorv_core::TaskGroup::run(std::move(body));
    } catch (...) {
      ended = std::current_exception();
    }
    // Cancellations skip this branch because on_cancelled disconnects for them; handling them here
    // too would leave the room twice.
    if (ended && !qorv_core::is_cancellation(ended)) {
      // A failed conversation leaves the room too; its own error wins over the disconnect's.
      std::exception_ptr disconnect_error;
      try {
        co_await (*room)->disconnect();
      } catch (...) {
        disconnect_error = std::current_exception();
      }
      if (disconnect_error) {
        _logger.warning("Failed to leave the LiveKit room: %s",
                        qorv_core::error_message(disconnect_error));
      }
    }
    // The original exception goes on unchanged, so _run_conversation can still tell a cancellation
    // from a failure.
    if (ended) std::rethrow_exception(ended);
  };
  // On the cancellation path (the termination, or the caller's) the room is left before the
  // success line; every task of the group has ended by then.
  auto on_cancelled = [room]() -> qorv_core::Task<void> {
    // The slot is still null if the cancellation came before the factory delivered a room.
    if (*room) co_await (*room)->disconnect();
  };
  co_await _run_conversation(std::move(block), std::move(on_cancelled));
}

}  // namespace qorv_inference::realtime_session
