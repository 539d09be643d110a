/*
 * Builds the arguments of the video task calls and runs them in order: create, wait, retrieve. The
 * caller's mappings are merged through add_kwargs after the arguments set here, so a repeated name
 * fails instead of overriding. The ID from create_video_task feeds wait_and_retrieve, which hands
 * the client a status callback and a sleep for its polling and reads the embeddings back only
 * after a "ready" status.
 */
#include "qorv_inference/em_invoker/twelvelabs/video_task.hpp"

#include <utility>

#include "qorv_clients/twelvelabs/twelvelabs_client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/em_invoker/schema/twelvelabs.hpp"
#include "qorv_inference/em_invoker/twelvelabs/format.hpp"
#include "qorv_inference/em_invoker/twelvelabs/output.hpp"

namespace qorv_inference::em_invoker::twelvelabs {

using qorv_core::Json;
using qorv_core::Task;
using Clock = std::chrono::steady_clock;

namespace tl = schema::twelvelabs;

// Named, not anonymous: the unity build joins this file with the other providers'.
namespace video_task_impl {

// Gives log text: an absent or null field becomes "None", a string appears without quotes, and any
// other value as its JSON text, so 3 gives "3".
std::string text_or_none(const Json& object, std::string_view key) {
  const auto found = object.is_object() ? object.find(key) : object.end();
  if (found == object.end() || found->is_null()) return "None";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// wait_for_done(task_id, callback, **params): its only further keyword is sleep_interval.
qorv_clients::twelvelabs::WaitForDoneOptions wait_options(const std::string& task_id,
                                                          const Json& hyperparameters,
                                                          qorv_core::Logger logger,
                                                          PollSleep sleep) {
  // A scratch mapping: seeding both names makes add_kwargs refuse a caller's repeat of either. The
  // `true` only occupies the name; the real callback is set further down.
  Json wait = Json::object();
  wait["task_id"] = task_id;
  wait["callback"] = true;
  add_kwargs(wait, params_of(hyperparameters, tl::VideoEmbeddingParams::WAIT_FOR_DONE_PARAMS),
             "embed.tasks.wait_for_done()");
  qorv_clients::twelvelabs::WaitForDoneOptions options;
  for (const auto& [k, v] : wait.items()) {
    if (k == "task_id" || k == "callback") continue;
    if (k != "sleep_interval") {
      throw qorv_core::TypeError("embed.tasks.wait_for_done() got an unexpected keyword argument " +
                                 qorv_core::py_repr(k));
    }
    if (!v.is_number() || v.is_boolean()) {
      throw qorv_core::TypeError("sleep_interval must be a number of seconds, not " +
                                 qorv_core::json_type_name(v));
    }
    // Fractions of a second are kept down to the clock's tick, so 0.5 becomes 500 ms. Without the
    // key, the client's default interval stays.
    options.sleep_interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(v.get<double>()));
    // A negative number, such as -2, becomes no pause at all instead of a negative duration.
    if (v.get<double>() <= 0) options.sleep_interval = Clock::duration::zero();
  }
  // The logger and the ID are captured by value because the client calls this after the function
  // has returned. The ID in the status answer is preferred, with the captured one as the fallback.
  options.callback = [logger = std::move(logger), task_id](const Json& task) {
    const std::string id = task.is_object() && task.contains("_id") && task["_id"].is_string()
                               ? task["_id"].get<std::string>()
                               : task_id;
    logger.info("Video embedding task status: " + text_or_none(task, "status") +
                " for task: " + id);
  };
  options.sleep = std::move(sleep);
  return options;
}

}  // namespace video_task_impl

Json video_task_kwargs(const std::string& model_name, const Json& content_metadata,
                       const Json& hyperparameters) {
  Json kwargs = Json::object();
  kwargs[std::string(tl::Key::MODEL_NAME)] = model_name;
  add_kwargs(kwargs, content_metadata, "embed.tasks.create()");
  // Merged through add_kwargs, not assigned, so a scope already among the content's arguments
  // raises an error instead of being overwritten. The caller's parameters come last and cannot
  // replace the scopes either.
  Json scopes = Json::object();
  scopes["video_embedding_scope"] =
      Json::array({tl::VideoEmbeddingScope::VIDEO, tl::VideoEmbeddingScope::CLIP});
  add_kwargs(kwargs, scopes, "embed.tasks.create()");
  add_kwargs(kwargs, params_of(hyperparameters, tl::VideoEmbeddingParams::VIDEO_EMBED_CREATE_PARAMS),
             "embed.tasks.create()");
  return kwargs;
}

Task<std::string> create_video_task(qorv_clients::twelvelabs::TwelveLabsClient& client,
                                    Json kwargs) {
  const Json task = co_await client.embed_tasks_create(std::move(kwargs));
  const auto id = task.is_object() ? task.find("_id") : task.end();
  if (id == task.end() || !id->is_string()) {
    // `malformed` does not return, so `id` is a valid string below.
    malformed("The video embedding task was created without an ID.", task);
  }
  co_return id->get<std::string>();
}

// `client` and `hyperparameters` are references used again after the wait, so both must live until
// this task ends.
Task<Json> wait_and_retrieve(qorv_clients::twelvelabs::TwelveLabsClient& client,
                             std::string task_id, const Json& hyperparameters,
                             qorv_core::Logger logger, PollSleep sleep) {
  // A bad wait parameter throws here, before the first status check, though the task already
  // exists by then. The logger is copied because it is used again below.
  qorv_clients::twelvelabs::WaitForDoneOptions options =
      video_task_impl::wait_options(task_id, hyperparameters, logger, std::move(sleep));
  const Json done = co_await client.embed_tasks_wait_for_done(task_id, std::move(options));
  const auto status = done.is_object() ? done.find("status") : done.end();
  // A final answer without a status counts as failed too.
  if (status == done.end() || *status != tl::TaskStatus::READY) {
    throw qorv_core::RuntimeError("Video embedding task failed with ID: " + task_id);
  }
  logger.info("Video embedding task completed with ID: " + task_id);
  // The ID is put in only so that a caller's own "task_id" is refused as a repeat. It is erased
  // afterwards because the client takes it as a separate argument.
  Json retrieve = Json::object();
  retrieve["task_id"] = task_id;
  add_kwargs(retrieve,
             params_of(hyperparameters, tl::VideoEmbeddingParams::VIDEO_EMBED_RETRIEVE_PARAMS),
             "embed.tasks.retrieve()");
  retrieve.erase("task_id");
  co_return co_await client.embed_tasks_retrieve(std::move(task_id), std::move(retrieve));
}

}  // namespace qorv_inference::em_invoker::twelvelabs
