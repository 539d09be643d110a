// The invocation pipeline of BaseEMInvoker: one provider call for all contents inside one
// client span under the invoker's retry, then the fusion of mixed-modality items.
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <string>
#include <utility>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/gather.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"
#include "qorv_inference/em_invoker/embeddings_answer.hpp"
#include "qorv_inference/exceptions/error_translator.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/invoker_core/input_checks.hpp"
#include "qorv_inference/observability/tracing.hpp"
#include "qorv_inference/utils/validation.hpp"

namespace qorv_inference::em_invoker {

using observability::SpanAttribute;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;

namespace {

// The number of vectors a request must bring back. A content list or a JSON array counts its
// elements, and any other JSON value counts as one input, so a request that is a single object
// expects exactly one vector.
std::size_t item_count(const EMRequestContent& content) {
  if (const auto* items = std::get_if<std::vector<EMContent>>(&content)) return items->size();
  const Json& json = std::get<Json>(content);
  return json.is_array() ? json.size() : 1;
}

// Every text a request would carry is UTF-8, or the call is refused before it is made.
void check_content_texts(const std::vector<EMContent>& content) {
  constexpr std::string_view what = "a content";
  for (const auto& item : content) {
    // Texts are checked both as plain items and as parts of a mixed item. Contents of another kind
    // fall through both branches unchecked, because they are not strings.
    if (const auto* text = std::get_if<std::string>(&item)) {
      invoker_core::check_text(*text, what);
    } else if (const auto* members =
                   std::get_if<std::vector<qorv_inference::schema::EMContentPart>>(&item)) {
      for (const auto& member : *members) {
        if (const auto* part = std::get_if<std::string>(&member)) {
          invoker_core::check_text(*part, what);
        }
      }
    }
  }
}

// Tells which errors reach the caller as they are: invoker errors, timeouts, not-implemented
// errors and cancellation. The type behind an exception_ptr can be examined only by rethrowing it,
// and the empty catch-all lets other types go on to the cancellation test.
bool passes_untranslated(const std::exception_ptr& error) {
  if (exceptions::as_invoker_error(error) != nullptr) return true;
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::TimeoutError&) {
    return true;
  } catch (const qorv_core::NotImplementedError&) {
    return true;
  } catch (...) {
  }
  return qorv_core::is_cancellation(error);
}

}  // namespace

Task<Vector> BaseEMInvoker::invoke(EMContent content, std::optional<Json> hyperparameters,
                                   std::optional<Json> trace_attributes) {
  // A single content travels as a list of one, with `is_list_input` false so that
  // _format_hyperparameters can tell the two calls apart.
  std::vector<EMContent> one;
  one.push_back(std::move(content));
  std::vector<Vector> vectors =
      co_await _run(std::move(one), false, std::move(hyperparameters), std::move(trace_attributes));
  // Calling front() on an empty vector is undefined behaviour, so an empty result becomes an error
  // first.
  if (vectors.empty()) throw qorv_core::IndexError("list index out of range");
  co_return std::move(vectors.front());
}

Task<std::vector<Vector>> BaseEMInvoker::invoke(std::vector<EMContent> content,
                                                std::optional<Json> hyperparameters,
                                                std::optional<Json> trace_attributes) {
  co_return co_await _run(std::move(content), true, std::move(hyperparameters),
                          std::move(trace_attributes));
}

Task<std::vector<Vector>> BaseEMInvoker::_run(std::vector<EMContent> content, bool is_list_input,
                                              std::optional<Json> hyperparameters,
                                              std::optional<Json> trace_attributes) {
  // Kept in a named local so that it lives in the coroutine frame until the whole call ends,
  // fusion included. Discarding it would destroy it at once.
  const auto admitted = _admit_caller(co_await boost::asio::this_coro::executor);
  _logger().info("Invoking %r", _model_id.to_log_string());
  co_await _prepare_invocation();
  const Json attributes =
      utils::validate_trace_attributes(trace_attributes.value_or(Json(nullptr)), _logger());
  // Hyperparameters given by the caller replace the defaults as a whole at this point; an empty
  // object therefore does not bring the defaults back.
  Json chosen = hyperparameters ? std::move(*hyperparameters) : default_hyperparameters;
  const Json formatted_hyperparameters = _format_hyperparameters(std::move(chosen), is_list_input);

  // From here to _format_content nothing has been sent and no span is open, so an error thrown by
  // these steps leaves directly, without the translator. The checks come first because the later
  // steps move the content onward.
  _validate_content(content);
  check_content_texts(content);
  invoker_core::check_json_texts(formatted_hyperparameters, "the hyperparameters");
  std::vector<EMContent> policed = _enforce_content_policy(std::move(content));
  // The blueprint has one entry per item, holding either one position in the flat list or the
  // positions of a mixed item's members. For a text A and a mixed item of B and C, the flat list
  // A, B, C goes with the entries 0 and {1, 2}. Truncation and formatting must keep the number and
  // order of the flat items, since these positions later index the returned vectors.
  auto [flat, blueprint] = _prepare_vector_fusion(std::move(policed));
  std::vector<EMContent> truncated = _truncate_input(std::move(flat));
  const EMRequestContent request = _format_content(std::move(truncated));

  std::vector<Vector> vectors =
      co_await _invoke_with_span(request, formatted_hyperparameters, attributes);

  // Fusion happens after the client span, so its failures are handled here. Cancellation is
  // rethrown unchanged, and other errors go through the translator.
  std::exception_ptr failure;
  try {
    vectors = co_await _fuse_vectors(std::move(vectors), std::move(blueprint));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (qorv_core::is_cancellation(failure)) std::rethrow_exception(failure);
    std::rethrow_exception(_translator()(failure));
  }
  co_return vectors;
}

// A step that runs before the hyperparameters and content are processed; this base version does
// nothing.
Task<void> BaseEMInvoker::_prepare_invocation() {
  co_return;
}

std::shared_ptr<qorv_support::trace::Span> BaseEMInvoker::_build_invoke_span(
    const Json& trace_attributes) const {
  return _start_invoke_span("embeddings", observability::to_span_attributes(trace_attributes));
}

Task<std::vector<Vector>> BaseEMInvoker::_invoke_with_span(const EMRequestContent& content,
                                                           const Json& hyperparameters,
                                                           const Json& trace_attributes) {
  const std::shared_ptr<qorv_support::trace::Span> span = _build_invoke_span(trace_attributes);
  std::vector<Vector> vectors;
  std::exception_ptr failure;
  try {
    // The content and hyperparameters go in as references, not copies. They stay valid across
    // attempts because _run's frame owns them and is suspended until this call finishes.
    vectors = co_await qorv_core::retry(&BaseEMInvoker::_invoke, this, std::cref(content),
                                        std::cref(hyperparameters), retry_config());
    // Fusion and the single-content result take vectors by position: a short, long or
    // shifted answer must never pass as a success.
    const std::size_t sent = item_count(content);
    // This check and the two after it stand outside the retry, so a malformed answer does not
    // cause another attempt.
    if (vectors.size() != sent) {
      throw exceptions::ProviderInternalError(
          {.message = "The provider returned " + std::to_string(vectors.size()) + " vectors for " +
                      std::to_string(sent) + " inputs.",
           .class_name = class_name()});
    }
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      // Input numbers in the message start at zero: an empty second vector among three is reported
      // as input 1 of 3.
      if (vectors[i].empty()) {
        throw exceptions::ProviderInternalError(
            {.message = "The provider returned an empty vector for input " + std::to_string(i) +
                        " of " + std::to_string(sent) + ".",
             .class_name = class_name()});
      }
    }
    // A NaN or an infinity would poison every similarity computed from the vector.
    if (std::exception_ptr non_finite = detail::non_finite_vector(vectors, class_name())) {
      std::rethrow_exception(non_finite);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A 2xx answer that is not the API's shape, whatever class the tables gave it.
    failure = detail::as_invalid_answer(std::move(failure), class_name());
    if (!passes_untranslated(failure)) failure = _translator()(failure);
    _fail_span(*span, failure);
  }
  span->end();
  co_return vectors;
}

Task<std::vector<Vector>> BaseEMInvoker::_fuse_vectors(std::vector<Vector> vectors,
                                                       FusionBlueprint blueprint) const {
  // Without a fuser the vectors are returned as they came and the blueprint is ignored, so a mixed
  // item would keep one vector per member.
  if (!vector_fuser) co_return vectors;
  std::vector<Task<Vector>> fusions;
  for (const auto& entry : blueprint) {
    const auto* positions = std::get_if<std::vector<std::size_t>>(&entry);
    if (!positions) continue;
    std::vector<Vector> members;
    members.reserve(positions->size());
    for (const std::size_t p : *positions) {
      if (p >= vectors.size()) throw qorv_core::IndexError("list index out of range");
      // Members are copied because the second loop still reads from `vectors`; it moves the single
      // ones out only after the fusions are done.
      members.push_back(vectors[p]);
    }
    fusions.push_back(vector_fuser->fuse(std::move(members)));
  }
  // The fusions run together. The loop below relies on the results coming back in the order of the
  // tasks, which is blueprint order.
  std::vector<Vector> fused = co_await qorv_core::parallel_gather(std::move(fusions));
  std::vector<Vector> out;
  out.reserve(blueprint.size());
  // Counts fused results apart from blueprint entries. With entries 0, {1, 2}, 3 and four vectors,
  // the output is vector 0, fused result 0 and vector 3: three vectors for three items.
  std::size_t next = 0;
  for (const auto& entry : blueprint) {
    if (const auto* position = std::get_if<std::size_t>(&entry)) {
      if (*position >= vectors.size()) throw qorv_core::IndexError("list index out of range");
      // Moving the vector out means that a position may appear as a single entry just once; a
      // second use would find a moved-from vector.
      out.push_back(std::move(vectors[*position]));
    } else {
      out.push_back(std::move(fused[next++]));
    }
  }
  co_return out;
}

}  // namespace qorv_inference::em_invoker
