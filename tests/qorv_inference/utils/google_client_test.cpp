#include "qorv_inference/utils/google_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "qorv_clients/google_genai/client.hpp"
#include "qorv_core/exceptions.hpp"

namespace qorv_inference::utils {
namespace {

using qorv_core::Json;
using std::chrono::milliseconds;

const Json kAccount = {
    {"type", "service_account"},
    {"project_id", "file-project"},
    {"private_key", "-----BEGIN PRIVATE KEY-----\nMII...\n-----END PRIVATE KEY-----\n"},
    {"client_email", "sa@file-project.iam.gserviceaccount.com"},
    {"token_uri", "https://oauth2.googleapis.com/token"}};

std::optional<Json> some(const Json& value) {
  return std::optional<Json>(std::in_place, value);
}

// The record shows the seconds as milliseconds; the client's bound is the same seconds rounded
// up to a whole millisecond, never a truncation of the record's double.
TEST(GoogleClientSetup, TheRecordAndTheClientTimeOutComeFromTheSameSeconds) {
  struct Case {
    std::optional<double> seconds;
    Json record;
    std::optional<milliseconds> bound;
  };
  const Case cases[] = {{30.0, 30000.0, milliseconds(30000)},
                        {1.1, 1.1 * 1000.0, milliseconds(1100)},
                        {0.0004, 0.0004 * 1000.0, milliseconds(1)},
                        {2.0004, 2.0004 * 1000.0, milliseconds(2001)},
                        {0.0, nullptr, std::nullopt},
                        {std::nullopt, nullptr, std::nullopt}};
  for (const Case& c : cases) {
    const GoogleClientSetup setup =
        google_client_setup(std::nullopt, c.seconds, {.api_key = qorv_core::Secret("k")});
    EXPECT_EQ(setup.client_params.at("http_options").json(), (Json{{"timeout", c.record}}));
    EXPECT_EQ(setup.settings.timeout, c.bound) << c.record;
  }
}

TEST(GoogleClientSetup, TheInvokersEntriesReplaceTheCallersAndTheKeyStaysSecret) {
  const GoogleClientSetup keyed = google_client_setup(
      Json{{"api_key", "caller-key"}, {"http_options", {{"timeout", 1}}}, {"base_url", "http://h"}},
      10.0, {.api_key = qorv_core::Secret("own-key")});
  ASSERT_TRUE(keyed.settings.api_key);
  EXPECT_EQ(keyed.settings.api_key->reveal(), "own-key");
  EXPECT_EQ(keyed.settings.base_url, "http://h");
  EXPECT_FALSE(keyed.settings.vertexai);
  // The record holds the key as a SecretStr object, never as data a dump would print.
  for (const auto& [name, value] : keyed.client_params) {
    if (name == "api_key") {
      EXPECT_FALSE(value.is_json());
      EXPECT_EQ(value.type_name(), "SecretStr");
    } else {
      EXPECT_EQ(value.json().dump().find("own-key"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(keyed.client_params.at("http_options").json(), (Json{{"timeout", 10000.0}}));

  // Without a key of its own, the caller's entry is the client's key.
  const GoogleClientSetup callers = google_client_setup(Json{{"api_key", "caller-key"}}, 10.0, {});
  ASSERT_TRUE(callers.settings.api_key);
  EXPECT_EQ(callers.settings.api_key->reveal(), "caller-key");
  EXPECT_FALSE(google_client_setup(std::nullopt, 10.0, {}).settings.api_key);

  const GoogleClientSetup vertex =
      google_client_setup(Json{{"project", 5}, {"location", "caller-location"}}, 10.0,
                          {.credentials_info = some(kAccount), .location = "europe-west4"});
  EXPECT_TRUE(vertex.settings.vertexai);
  EXPECT_FALSE(vertex.settings.refusal);
  EXPECT_EQ(vertex.settings.project, "file-project");
  EXPECT_EQ(vertex.settings.location, "europe-west4");
  EXPECT_EQ(vertex.settings.credentials,
            vertex.client_params.at("credentials").object<const GoogleServiceAccountCredentials>());
}

// What no client takes is refused by each client build, as the call that builds it always
// refused it, not by the construction.
TEST(GoogleClientSetup, ParametersNoClientTakesAreRefusedAtEachClientBuild) {
  struct Case {
    Json model_kwargs;
    bool type_error;
    std::string message;
  };
  const Case cases[] = {
      {{{"base_url", "http://h"}, {"bogus", 1}},
       true,
       "Client.__init__() got an unexpected keyword argument 'bogus'"},
      {{{"base_url", 5}}, true, "The `base_url` client argument must be a string."},
      {{{"vertexai", true}}, false, "Vertex AI needs service-account credentials."},
  };
  for (const Case& c : cases) {
    const GoogleClientSetup setup =
        google_client_setup(some(c.model_kwargs), 10.0, {.api_key = qorv_core::Secret("k")});
    for (int build = 0; build < 2; ++build) {
      try {
        google_client(setup.settings, nullptr);
        ADD_FAILURE() << "built a client of " << c.model_kwargs;
      } catch (const qorv_core::TypeError& e) {
        EXPECT_TRUE(c.type_error) << c.model_kwargs;
        EXPECT_EQ(std::string(e.what()), c.message);
      } catch (const qorv_core::ValueError& e) {
        EXPECT_FALSE(c.type_error) << c.model_kwargs;
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  EXPECT_TRUE(google_client_setup(Json{{"vertexai", true}}, 10.0, {}).settings.vertexai);
}

TEST(GoogleClientSetup, RefusesAtConstructionWhatTheRecordCannotHold) {
  EXPECT_THROW(google_client_setup(Json::array(), 10.0, {}), qorv_core::TypeError);
  EXPECT_THROW(google_client_setup(std::nullopt, 10.0, {.api_key = qorv_core::Secret("a\nb")}),
               qorv_core::ValueError);
  EXPECT_THROW(google_client_setup(Json{{"base_url", "https://u:p@h"}}, 10.0, {}),
               qorv_core::ValueError);
  EXPECT_THROW(
      google_client_setup(std::nullopt, 10.0,
                          {.api_key = qorv_core::Secret("k"), .credentials_info = some(kAccount)}),
      qorv_core::ValueError);
}

}  // namespace
}  // namespace qorv_inference::utils
