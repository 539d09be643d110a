// What the OpenAI operation tests share: the OpenAI services of an invoker wired to a
// loopback server (the shared test host with the real Responses formatting and output
// mapping), the reader of the multipart bodies the server received, and a Responses record.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qorv_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/openai/format.hpp"
#include "qorv_inference/lm_invoker/openai/output.hpp"
#include "qorv_inference/lm_invoker/operations/openai_operations_host.hpp"
#include "tests/qorv_inference/lm_invoker/operations/test_invoker.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/multipart_parts.hpp"
#include "tests/testing/operations_wire_host.hpp"

namespace openai_ops_testing {

using qorv_test::run;
using qorv_testing::body_of;
using qorv_testing::find_part;
using qorv_testing::FormPart;
using qorv_testing::parse_multipart;

namespace ops = qorv_inference::lm_invoker::operations;
using qorv_core::Json;
using qorv_core::Task;

// The class passes itself to its base as a template argument, so shared construction helpers such
// as tls() can yield a WireHost; the file tests need that to choose between both forms in one
// expression. What remains here are the two hooks where OpenAI's formatting and output mapping
// differ from other providers.
class WireHost : public qorv_testing::OperationsWireHost<WireHost, ops::OpenAIOperationsHost,
                                                         qorv_clients::openai::Client,
                                                         qorv_clients::openai::ClientOptions> {
 public:
  // The base URL must already include the /v1 prefix, as the tests pass it. The key given here is
  // the one the upload test looks for as "Bearer sk-test".
  explicit WireHost(std::string base_url, std::string model = "gpt-4.1-mini")
      : OperationsWireHost(std::move(base_url), std::move(model), "sk-test", "instructions") {}

  Json format_messages(const std::vector<qorv_inference::schema::Message>& messages) override {
    return qorv_inference::lm_invoker::openai::format_messages(messages);
  }

  qorv_inference::schema::LMOutput process_standard_output(const Json& response) override {
    // Checked before the output is read, so a failed record never yields a partly filled result.
    // Such a record must carry an error object; only its message may be missing, in which case the
    // text is "failed". A record without a status is processed as a normal one.
    if (response.value("status", "") == "failed") {
      throw qorv_core::RuntimeError(response["error"].value("message", "failed"));
    }
    // Items are added to this one output in the order in which they arrive. The analytics step
    // then gets the same object, and its return value is not needed.
    qorv_inference::schema::LMOutput output;
    const qorv_inference::lm_invoker::openai::OutputSettings settings{};
    for (const Json& item : response["output"]) {
      qorv_inference::lm_invoker::openai::process_item(item, output, settings);
    }
    (void)qorv_inference::lm_invoker::openai::process_analytics(response, output);
    return output;
  }
};

// A Responses record answering with one text.
inline Json response_record(const std::string& id, const std::string& text) {
  // The message id is derived from the record's, so "resp_1" gives "msg_resp_1". The usage figures
  // are fixed and add up, 5 + 2 = 7, and tests may rely on them. To get a failed record, callers
  // overwrite status and output and add an error.
  return Json{
      {"id", id},
      {"object", "response"},
      {"created_at", 1700000000},
      {"status", "completed"},
      {"model", "gpt-4.1-mini"},
      {"output",
       Json::array({Json{{"type", "message"},
                         {"id", "msg_" + id},
                         {"role", "assistant"},
                         {"status", "completed"},
                         {"content", Json::array({Json{{"type", "output_text"},
                                                       {"text", text},
                                                       {"annotations", Json::array()}}})}}})},
      {"usage", Json{{"input_tokens", 5},
                     {"input_tokens_details", Json{{"cached_tokens", 0}}},
                     {"output_tokens", 2},
                     {"output_tokens_details", Json{{"reasoning_tokens", 0}}},
                     {"total_tokens", 7}}}};
}

}  // namespace openai_ops_testing
