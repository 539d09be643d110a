// What the Anthropic skill and skill-version tests share: a client scope that opens one real
// wire client per provider call against a loopback server (the ephemeral lifecycle), the
// provider's skill, version, page and error bodies, and a libzip reader of uploaded archives.
#pragma once

#include <zip.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/anthropic_skill_operations.hpp"
#include "qorv_support/json/writer.hpp"
#include "tests/qorv_inference/lm_invoker/operations/test_invoker.hpp"
#include "tests/testing/client_scope.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/multipart_parts.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace anthropic_skill_testing {

namespace ops = qorv_inference::lm_invoker::operations;
namespace errors = qorv_inference::exceptions;
using ops::skill_operations::AnthropicClientBlock;
using ops::skill_operations::AnthropicClientScope;
using ops::skill_operations::AnthropicSkillOperations;
using ops::skill_operations::AnthropicVersionOperations;
using qorv_core::Json;
using qorv_core::LogCapture;
using qorv_core::LogLevel;
using qorv_core::Task;
using qorv_inference::schema::Skill;
using qorv_inference::schema::attachment::Attachment;
using qorv_test::failure_of;
using qorv_test::run;
using qorv_testing::Exchange;
using qorv_testing::find_part;
using qorv_testing::FormPart;
using qorv_testing::parse_multipart;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

inline constexpr const char* API_KEY = "sk-ant-test";

// Opens and closes one client per call, as the invoker's ephemeral lifecycle does.
struct WireScope {
  std::string base_url;
  bool tls = false;
  int opened = 0;
  int closed = 0;
  // The call (1, 2, ...) whose scope ends in a cancellation, as an outside cancel would.
  int cancel_at = 0;

  AnthropicClientScope scope() {
    return [this](AnthropicClientBlock block) -> Task<void> {
      if (opened + 1 == cancel_at) {
        ++opened;
        throw qorv_core::CancelledError("cancelled");
      }
      std::shared_ptr<qorv_support::http::Client> http = qorv_testing::scope_transport(tls);
      qorv_clients::anthropic::ClientOptions options{.api_key = qorv_core::Secret(API_KEY),
                                                     .base_url = base_url,
                                                     .timeout = std::chrono::seconds(5),
                                                     .http_client = http};
      qorv_clients::anthropic::Client client(std::move(options));
      ++opened;
      co_await qorv_testing::run_client_scope(client, std::move(http), std::move(block), closed);
    };
  }
};

// The skill namespace of a small invoker over a scripted server.
struct Fixture {
  explicit Fixture(std::vector<Exchange> script, bool tls = false)
      : server(std::move(script), qorv_testing::ServerOptions{.tls = tls}),
        wire{server.url("/"), tls},
        skills(invoker, wire.scope()) {}

  std::vector<std::string> infos() const { return log.texts("TestLMInvoker", LogLevel::INFO); }
  std::vector<std::string> warnings() const {
    return log.texts("TestLMInvoker", LogLevel::WARNING);
  }
  std::vector<std::string> deprecations() const {
    return log.texts("qorv_core.deprecated", LogLevel::WARNING);
  }
  // "METHOD target" of every request the server received, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server.received()) out.push_back(r.method + " " + r.target);
    return out;
  }

  LogCapture log;
  ScriptedHttpServer server;
  qorv_test::TestInvoker invoker;
  WireScope wire;
  AnthropicSkillOperations skills;
};

inline ScriptedResponse json_answer(const Json& body, int status = 200) {
  return ScriptedResponse::json(status, qorv_support::json::dumps(body));
}

// The provider's error body for a failed call.
inline ScriptedResponse error_answer(int status, const std::string& type,
                                     const std::string& message) {
  return json_answer(Json{{"type", "error"}, {"error", Json{{"type", type}, {"message", message}}}},
                     status);
}

inline ScriptedResponse internal_error() {
  return error_answer(500, "api_error", "Internal server error");
}

inline Json skill_record(const std::string& id, const std::string& source = "custom",
                         const std::string& latest = "1759178010641129") {
  return Json{{"id", id},
              {"created_at", "2025-10-02T10:00:00Z"},
              {"display_title", "PDF tools"},
              {"latest_version", latest},
              {"source", source},
              {"type", "skill"},
              {"updated_at", "2025-10-03T11:00:00Z"}};
}

inline Json version_record(const std::string& skill_id, const std::string& version) {
  return Json{{"id", "skillver_" + version},
              {"created_at", "2025-10-02T10:00:00Z"},
              {"description", "Reads and fills PDF forms."},
              {"directory", "pdf-tools"},
              {"name", "pdf-tools"},
              {"skill_id", skill_id},
              {"type", "skill_version"},
              {"version", version}};
}

inline ScriptedResponse page(Json data, bool has_more, Json next_page = nullptr) {
  return json_answer(
      Json{{"data", std::move(data)}, {"has_more", has_more}, {"next_page", next_page}});
}

inline Json records(const std::vector<std::string>& ids) {
  Json data = Json::array();
  for (const auto& id : ids) data.push_back(skill_record(id));
  return data;
}

inline Json versions(const std::string& skill_id, const std::vector<std::string>& ids) {
  Json data = Json::array();
  for (const auto& v : ids) data.push_back(version_record(skill_id, v));
  return data;
}

inline std::vector<std::string> ids_of(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.id);
  return out;
}

inline std::vector<std::string> versions_of(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.version.value_or("<none>"));
  return out;
}

inline qorv_inference::schema::AttachmentPtr attachment(std::string data, std::string filename,
                                                        std::string mime_type) {
  const auto dot = filename.rfind('.');
  std::string extension = dot == std::string::npos ? "" : filename.substr(dot + 1);
  return std::make_shared<const Attachment>(std::move(data), std::move(filename),
                                            std::move(mime_type), std::move(extension));
}

inline const std::string SKILL_MD =
    "---\nname: pdf-tools\ndescription: Reads and fills PDF forms.\n---\n\n# PDF tools\n\n"
    "Use the scripts in this folder.\n";

// One entry of an archive as libzip reads it.
struct ZipEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
};

// Every entry of `bytes`, read with libzip itself (not through the SDK's own reader).
inline std::vector<ZipEntry> unzip(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive =
      source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  std::vector<ZipEntry> entries;
  if (!archive) {
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    ADD_FAILURE() << "not a ZIP archive";
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry entry{st.name, std::string(static_cast<std::size_t>(st.size), '\0'), st.comp_method};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file) {
      zip_fread(file, entry.data.data(), entry.data.size());
      zip_fclose(file);
    }
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  zip_error_fini(&error);
  return entries;
}

// The message of the SkillOperationError a task ends with, or what it ended with instead.
template <typename T>
std::string skill_error(Task<T> task) {
  std::exception_ptr failure = failure_of(std::move(task));
  if (!failure) return "<no error>";
  try {
    std::rethrow_exception(failure);
  } catch (const qorv_inference::exceptions::SkillOperationError& e) {
    return e.message();
  } catch (...) {
    return "<" + qorv_core::error_class_name(failure) + ": " + qorv_core::error_message(failure) +
           ">";
  }
}

}  // namespace anthropic_skill_testing
