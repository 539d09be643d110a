#include "qorv_inference/utils/google.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace qorv_inference::utils {
namespace {

using qorv_core::Json;

const Json kInfo = {
    {"type", "service_account"},
    {"project_id", "file-project"},
    {"private_key_id", "abc"},
    {"private_key", "-----BEGIN PRIVATE KEY-----\nMII...\n-----END PRIVATE KEY-----\n"},
    {"client_email", "sa@file-project.iam.gserviceaccount.com"},
    {"token_uri", "https://oauth2.googleapis.com/token"}};

TEST(BuildGoogleAuthParams, Shapes) {
  EXPECT_TRUE(build_google_auth_params(std::nullopt, std::nullopt, nullptr, "p", "l").empty());

  const auto key =
      build_google_auth_params(qorv_core::Secret("k"), std::nullopt, nullptr, "p", "l");
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(key.at("api_key").object<const qorv_core::Secret>()->reveal(), "k");

  auto vertex = build_google_auth_params(std::nullopt, std::nullopt, kInfo, "", std::nullopt);
  std::vector<std::string> names;
  for (const auto& [n, v] : vertex) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"vertexai", "credentials", "project", "location"}));
  EXPECT_EQ(vertex.at("project").json(), "file-project");  // an empty project id falls back
  EXPECT_TRUE(vertex.at("location").is_none());
  const auto creds = vertex.at("credentials").object<const GoogleServiceAccountCredentials>();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->scopes,
            (std::vector<std::string>{"https://www.googleapis.com/auth/cloud-platform"}));

  Json no_project = kInfo;
  no_project.erase("project_id");
  EXPECT_TRUE(build_google_auth_params(std::nullopt, std::nullopt, no_project, std::nullopt, "eu")
                  .at("project")
                  .is_none());
  EXPECT_EQ(build_google_auth_params(std::nullopt, std::nullopt, kInfo, "mine", "eu")
                .at("project")
                .json(),
            "mine");
}

TEST(BuildGoogleAuthParams, FileAndErrors) {
  const std::string path = ::testing::TempDir() + "/qorv_sa.json";
  std::ofstream(path) << kInfo.dump();
  const auto params = build_google_auth_params(std::nullopt, path, nullptr, std::nullopt, "us");
  EXPECT_EQ(params.at("location").json(), "us");
  EXPECT_EQ(params.at("project").json(), "file-project");
  std::remove(path.c_str());

  EXPECT_THROW(build_google_auth_params(std::nullopt, path, nullptr, std::nullopt, std::nullopt),
               qorv_core::FileNotFoundError);
  try {
    build_google_auth_params(qorv_core::Secret(""), "x.json", nullptr, std::nullopt, std::nullopt);
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Only one of `api_key`, `credentials_path`, or `credentials_info` may be "
                 "provided. Use `api_key` for Google Gen AI and service account credentials (file "
                 "path or dict)for Google Vertex AI.");
  }
  EXPECT_THROW(build_google_auth_params(std::nullopt, std::nullopt, Json{{"type", "x"}},
                                        std::nullopt, std::nullopt),
               qorv_core::ValueError);
}

}  // namespace
}  // namespace qorv_inference::utils
