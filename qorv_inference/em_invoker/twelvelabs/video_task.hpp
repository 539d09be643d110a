// TwelveLabs video embedding task flow: the task is created, waited for (a status check at
// once, then one per pause) and read back. The invoker never cancels or deletes a task.
//
//   namespace twelvelabs = qorv_inference::em_invoker::twelvelabs;
//   qorv_core::Json kwargs = twelvelabs::video_task_kwargs("marengo3.0", request, hyperparameters);
//   std::string task_id = co_await twelvelabs::create_video_task(client, std::move(kwargs));
//   qorv_core::Json embeddings = co_await twelvelabs::wait_and_retrieve(
//       client, std::move(task_id), hyperparameters, logger, poll_sleep);
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::twelvelabs {
class TwelveLabsClient;
}  // namespace qorv_clients::twelvelabs

namespace qorv_inference::em_invoker::twelvelabs {

// The pause between two status checks; none: a real sleep.
using PollSleep = std::function<qorv_core::Task<void>(std::chrono::steady_clock::duration)>;

// embed.tasks.create's arguments: the model, the video's {input_key: value}, both embedding
// scopes ("video", "clip"), then the caller's "video_embed_create_params". A repeat is the
// call's TypeError.
qorv_core::Json video_task_kwargs(const std::string& model_name,
                                  const qorv_core::Json& content_metadata,
                                  const qorv_core::Json& hyperparameters);
// Creates the task; its ID. The invalid-response error for an answer without "_id".
qorv_core::Task<std::string> create_video_task(qorv_clients::twelvelabs::TwelveLabsClient& client,
                                               qorv_core::Json kwargs);
// Waits for the task with the caller's "wait_for_done_params" (`sleep_interval` only), each
// status logged; RuntimeError "Video embedding task failed with ID: <id>" for a final status
// other than "ready"; the retrieval answer (with "video_embed_retrieve_params") otherwise.
qorv_core::Task<qorv_core::Json> wait_and_retrieve(
    qorv_clients::twelvelabs::TwelveLabsClient& client, std::string task_id,
    const qorv_core::Json& hyperparameters, qorv_core::Logger logger, PollSleep sleep);

}  // namespace qorv_inference::em_invoker::twelvelabs
