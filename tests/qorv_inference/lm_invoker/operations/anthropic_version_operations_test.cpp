#include "qorv_inference/lm_invoker/operations/skill_operations/version_operations/anthropic_version_operations.hpp"

#include <gtest/gtest.h>

#include "tests/qorv_inference/lm_invoker/operations/anthropic_skill_testing.hpp"

namespace anthropic_version_operations_test {

using namespace anthropic_skill_testing;

Exchange lookup(const std::string& skill_id, const std::string& source = "custom") {
  return Exchange{.method = "GET",
                  .target = "/v1/skills/" + skill_id,
                  .response = json_answer(skill_record(skill_id, source))};
}

Exchange unknown_skill(const std::string& skill_id) {
  return Exchange{.method = "GET",
                  .target = "/v1/skills/" + skill_id,
                  .response = error_answer(404, "not_found_error", "Skill not found")};
}

TEST(AnthropicVersionOperations, SupportedMethods) {
  Fixture f({});
  EXPECT_EQ(f.skills.version().supported_methods(),
            (ops::MethodSet{"list", "create", "retrieve", "delete"}));
}

TEST(AnthropicVersionOperations, ListFollowsEveryPageWithTheSkillsType) {
  Fixture f({
      lookup("skill_01", "anthropic"),
      Exchange{.method = "GET",
               .target = "/v1/skills/skill_01/versions",
               .response = page(versions("skill_01", {"3", "2"}), true, "tok_a")},
      Exchange{.method = "GET",
               .target = "/v1/skills/skill_01/versions?page=tok_a",
               .response = page(versions("skill_01", {"1"}), false)},
  });
  auto listed = run(f.skills.version().list("skill_01"));
  f.server.verify();
  EXPECT_EQ(versions_of(listed), (std::vector<std::string>{"3", "2", "1"}));
  for (const Skill& v : listed) {
    EXPECT_EQ(v.id, "skill_01");
    EXPECT_EQ(v.provider, "anthropic");
    // The skill's type from the lookup: a version record carries none.
    EXPECT_EQ(v.skill_type, "anthropic");
    EXPECT_EQ(v.name, std::nullopt);
  }
  EXPECT_EQ(listed[0].metadata.dump(), Json({{"name", "pdf-tools"},
                                             {"created_at", "2025-10-02T10:00:00Z"},
                                             {"description", "Reads and fills PDF forms."},
                                             {"directory", "pdf-tools"}})
                                           .dump());
  EXPECT_EQ(f.infos(), (std::vector<std::string>{"Found 3 versions for skill 'skill_01'."}));
  EXPECT_EQ(f.wire.opened, 3);
}

TEST(AnthropicVersionOperations, ListEdges) {
  struct Case {
    std::string name;
    std::vector<Exchange> script;
    std::vector<std::string> versions;
    std::vector<std::string> infos;
    std::vector<std::string> warnings;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"no versions",
                   {lookup("skill_01"), Exchange{.method = "GET",
                                                 .target = "/v1/skills/skill_01/versions",
                                                 .response = page(Json::array(), false)}},
                   {},
                   {"Found 0 versions for skill 'skill_01'."},
                   {},
                   "<no error>"});
  cases.push_back({"repeated token",
                   {lookup("skill_01"),
                    Exchange{.method = "GET",
                             .target = "/v1/skills/skill_01/versions",
                             .response = page(versions("skill_01", {"2"}), true, "tok_a")},
                    Exchange{.method = "GET",
                             .target = "/v1/skills/skill_01/versions?page=tok_a",
                             .response = page(versions("skill_01", {"1"}), true, "tok_a")}},
                   {"2", "1"},
                   {"Found 2 versions for skill 'skill_01'."},
                   {"Pagination loop detected: next_page tok_a was already processed"},
                   "<no error>"});
  // Nothing is asked of the versions of a skill the provider does not know.
  cases.push_back(
      {"unknown skill",
       {unknown_skill("skill_x")},
       {},
       {},
       {},
       "[AnthropicVersionOperations] Failed to execute `skill.version.list()`: Skill not "
       "found"});
  // A later page failing drops what the earlier ones gave.
  cases.push_back({"failing page",
                   {lookup("skill_01"),
                    Exchange{.method = "GET",
                             .target = "/v1/skills/skill_01/versions",
                             .response = page(versions("skill_01", {"2"}), true, "tok_a")},
                    Exchange{.method = "GET",
                             .target = "/v1/skills/skill_01/versions?page=tok_a",
                             .response = internal_error()}},
                   {},
                   {},
                   {},
                   "[AnthropicVersionOperations] Failed to execute `skill.version.list()`: "
                   "Internal server error"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string skill_id = c.name == "unknown skill" ? "skill_x" : "skill_01";
    Fixture f(std::move(c.script));
    std::vector<Skill> listed;
    std::string error = "<no error>";
    try {
      listed = run(f.skills.version().list(skill_id));
    } catch (const qorv_inference::exceptions::SkillOperationError& e) {
      error = e.message();
    }
    f.server.verify();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(versions_of(listed), c.versions);
    EXPECT_EQ(f.infos(), c.infos);
    EXPECT_EQ(f.warnings(), c.warnings);
  }
}

TEST(AnthropicVersionOperations, CreateLooksTheSkillUpThenUploads) {
  std::vector<FormPart> parts;
  Fixture f({lookup("skill_01", "custom"),
             Exchange{.method = "POST",
                      .target = "/v1/skills/skill_01/versions",
                      .check = [&](const ReceivedRequest& r) { parts = parse_multipart(r); },
                      .response = json_answer(version_record("skill_01", "1759300000000000"))}},
            /*tls=*/true);
  Json options = {{"display_title", "v2"}};
  Skill created = run(f.skills.version().create(
      "skill_01", attachment(SKILL_MD, "SKILL.md", "text/markdown"), options));
  f.server.verify();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "display_title");
  EXPECT_EQ(parts[0].data, "v2");
  EXPECT_EQ(parts[1].name, "files[]");
  EXPECT_EQ(parts[1].filename, "pdf-tools.zip");
  const auto entries = unzip(parts[1].data);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "pdf-tools/SKILL.md");
  EXPECT_EQ(entries[0].data, SKILL_MD);
  EXPECT_EQ(created.id, "skill_01");
  EXPECT_EQ(created.version, "1759300000000000");
  EXPECT_EQ(created.skill_type, "custom");
  EXPECT_EQ(
      f.infos(),
      (std::vector<std::string>{"Created new version '1759300000000000' for skill 'skill_01'."}));
  EXPECT_EQ(f.requests(), (std::vector<std::string>{"GET /v1/skills/skill_01",
                                                    "POST /v1/skills/skill_01/versions"}));
}

TEST(AnthropicVersionOperations, CreateFailures) {
  struct Case {
    std::string name;
    std::vector<Exchange> script;
    qorv_inference::schema::AttachmentPtr file;
    Json options;
    std::string error;
    std::vector<std::string> requests;
  };
  std::vector<Case> cases;
  // The packaging's own error, unwrapped, after the lookup.
  cases.push_back({"unsupported file",
                   {lookup("skill_01")},
                   attachment("%PDF", "a.pdf", "application/pdf"),
                   Json::object(),
                   "[AnthropicSkillOperations] Unsupported file type: application/pdf. Please "
                   "provide skills in ZIP archive containing SKILL.md or a single SKILL.md file.",
                   {"GET /v1/skills/skill_01"}});
  cases.push_back({"second upload list",
                   {lookup("skill_01")},
                   attachment("PK", "s.zip", "application/zip"),
                   Json{{"files", "x"}},
                   "[AnthropicVersionOperations] Failed to execute `skill.version.create()`: The "
                   "`files` option collides with the skill's upload list; give the files once.",
                   {"GET /v1/skills/skill_01"}});
  cases.push_back({"unknown skill",
                   {unknown_skill("skill_01")},
                   attachment("PK", "s.zip", "application/zip"),
                   Json::object(),
                   "[AnthropicVersionOperations] Failed to execute `skill.version.create()`: "
                   "Skill not found",
                   {"GET /v1/skills/skill_01"}});
  cases.push_back({"refused upload",
                   {lookup("skill_01"),
                    Exchange{.method = "POST",
                             .target = "/v1/skills/skill_01/versions",
                             .response = error_answer(400, "invalid_request_error",
                                                      "SKILL.md must be at the top level")}},
                   attachment("PK", "s.zip", "application/zip"),
                   Json::object(),
                   "[AnthropicVersionOperations] Failed to execute `skill.version.create()`: "
                   "SKILL.md must be at the top level",
                   {"GET /v1/skills/skill_01", "POST /v1/skills/skill_01/versions"}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(std::move(c.script));
    const std::string error = skill_error(f.skills.version().create("skill_01", c.file, c.options));
    f.server.verify();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(f.requests(), c.requests);
    EXPECT_TRUE(f.infos().empty());
  }
}

TEST(AnthropicVersionOperations, RetrieveReadsTheVersionThenTheSkill) {
  Fixture f({Exchange{.method = "GET",
                      .target = "/v1/skills/skill_01/versions/1759178010641129",
                      .response = json_answer(version_record("skill_01", "1759178010641129"))},
             lookup("skill_01", "anthropic"),
             Exchange{.method = "GET",
                      .target = "/v1/skills/skill_01/versions/404",
                      .response = error_answer(404, "not_found_error", "Version not found")}});
  Skill v = run(f.skills.version().retrieve("skill_01", "1759178010641129"));
  EXPECT_EQ(v.id, "skill_01");
  EXPECT_EQ(v.version, "1759178010641129");
  EXPECT_EQ(v.skill_type, "anthropic");
  const std::string error = skill_error(f.skills.version().retrieve("skill_01", "404"));
  f.server.verify();
  EXPECT_EQ(error,
            "[AnthropicVersionOperations] Failed to execute `skill.version.retrieve()`: "
            "Version not found");
  // No skill lookup after a failed version call; nothing logged either way.
  EXPECT_EQ(f.server.received().size(), 3u);
  EXPECT_TRUE(f.infos().empty());
}

TEST(AnthropicVersionOperations, DeleteLogsOnlyWhatTheProviderAccepted) {
  Fixture f({Exchange{.method = "DELETE",
                      .target = "/v1/skills/skill_01/versions/1759178010641129",
                      .response = json_answer(
                          Json{{"id", "1759178010641129"}, {"type", "skill_version_deleted"}})},
             Exchange{.method = "DELETE",
                      .target = "/v1/skills/skill_01/versions/404",
                      .response = error_answer(404, "not_found_error", "Version not found")}});
  run(f.skills.version().delete_("skill_01", "1759178010641129"));
  EXPECT_EQ(f.infos(),
            (std::vector<std::string>{"Deleted version '1759178010641129' of skill 'skill_01'."}));
  EXPECT_EQ(skill_error(f.skills.version().delete_("skill_01", "404")),
            "[AnthropicVersionOperations] Failed to execute `skill.version.delete()`: "
            "Version not found");
  f.server.verify();
  EXPECT_EQ(f.infos().size(), 1u);
}

TEST(AnthropicVersionOperations, DeprecatedSkillOperationsForwardToTheVersions) {
  auto create_script = [] {
    return std::vector<Exchange>{
        lookup("skill_01"), Exchange{.method = "POST",
                                     .target = "/v1/skills/skill_01/versions",
                                     .check =
                                         [](const ReceivedRequest& r) {
                                           const auto parts = parse_multipart(r);
                                           ASSERT_EQ(parts.size(), 2u);
                                           EXPECT_EQ(parts[0].name, "display_title");
                                         },
                                     .response = json_answer(version_record("skill_01", "2"))}};
  };
  auto list_script = [] {
    return std::vector<Exchange>{
        lookup("skill_01"), Exchange{.method = "GET",
                                     .target = "/v1/skills/skill_01/versions",
                                     .response = page(versions("skill_01", {"2", "1"}), false)}};
  };
  const auto file = attachment("PK", "s.zip", "application/zip");
  const Json options = {{"display_title", "Next"}};
  // One fixture at a time: a log capture sees every logger of the process.
  Skill created;
  std::vector<Skill> listed;
  {
    Fixture fresh(create_script());
    created = run(fresh.skills.version().create("skill_01", file, options));
    EXPECT_TRUE(fresh.deprecations().empty());
  }
  {
    Fixture fresh(list_script());
    listed = run(fresh.skills.version().list("skill_01"));
    EXPECT_TRUE(fresh.deprecations().empty());
  }
  {
    Fixture old(create_script());
    EXPECT_EQ(run(old.skills.update("skill_01", file, options)), created);
    EXPECT_EQ(old.deprecations(),
              (std::vector<std::string>{
                  "update is deprecated since v0.6.0 and will be removed in v0.7.0. Use "
                  "`skill.version.create(skill_id, file, **kwargs)` instead."}));
  }
  {
    Fixture old(list_script());
    EXPECT_EQ(run(old.skills.list_versions("skill_01")), listed);
    EXPECT_EQ(old.deprecations(),
              (std::vector<std::string>{
                  "list_versions is deprecated since v0.6.0 and will be removed in v0.7.0. Use "
                  "`skill.version.list(skill_id)` instead."}));
  }
  // The version namespace's error passes through the forwarder unchanged.
  Fixture failing({unknown_skill("skill_01")});
  EXPECT_EQ(skill_error(failing.skills.list_versions("skill_01")),
            "[AnthropicVersionOperations] Failed to execute `skill.version.list()`: Skill not "
            "found");
}

}  // namespace anthropic_version_operations_test
