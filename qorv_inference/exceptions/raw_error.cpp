#include "qorv_inference/exceptions/raw_error.hpp"

#include <algorithm>

#include "qorv_clients/grpc_status.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace qorv_inference::exceptions {

RawError inspect_error(const std::exception_ptr& error) {
  RawError raw;
  raw.error = error;
  raw.type_name = "builtins." + qorv_core::error_class_name(error);
  raw.message = qorv_core::error_message(error);
  if (!error) return raw;
  try {
    std::rethrow_exception(error);
  } catch (const qorv_clients::ProviderError& e) {
    raw.type_name = e.type_name();
    raw.code = e.code;
    if (e.status_code) raw.status_code = qorv_core::Json(*e.status_code);
    raw.status = e.status;
    raw.body = e.body;
    raw.error_code = e.error_code;
    if (e.response) {
      RawResponse response;
      response.status_code = qorv_core::Json(e.response->status_code);
      response.headers.emplace();
      for (const auto& [name, value] : e.response->headers)
        response.headers->emplace_back(name, value);
      raw.response = std::move(response);
    }
    if (e.grpc_code) raw.grpc_code = qorv_clients::grpc_status_text(*e.grpc_code);
  } catch (const utils::EmbeddedProviderError& e) {
    raw.type_name = "builtins.Exception";
    raw.code = e.code();
    raw.status_code = e.status_code() ? qorv_core::Json(*e.status_code()) : qorv_core::Json();
    raw.body = e.body();
  } catch (...) {
  }
  return raw;
}

void add_answer_beginning(const RawError& error, qorv_core::Json& debug_info) {
  constexpr std::size_t SHOWN = 256;
  if (!error.status_code || !error.status_code->is_number_integer() || !error.body ||
      !error.body->is_string()) {
    return;
  }
  const auto status = error.status_code->get<std::int64_t>();
  if (status < 200 || status > 299) return;
  const std::string& body = error.body->get_ref<const std::string&>();
  std::size_t cut = std::min(body.size(), SHOWN);
  while (cut > 0 && cut < body.size() && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  // Bytes that are not UTF-8 become U+FFFD, so the record can always be written.
  std::string text =
      qorv_core::Json::parse(qorv_core::Json(body.substr(0, cut))
                                 .dump(-1, ' ', false, qorv_core::Json::error_handler_t::replace))
          .get<std::string>();
  if (cut < body.size()) text += "...";
  if (!debug_info.is_object()) debug_info = qorv_core::Json::object();
  if (debug_info.contains("body")) return;
  if (!debug_info.contains("status_code")) debug_info["status_code"] = *error.status_code;
  debug_info["body"] = std::move(text);
}

}  // namespace qorv_inference::exceptions
