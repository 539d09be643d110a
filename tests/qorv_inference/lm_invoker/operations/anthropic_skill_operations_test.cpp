#include "qorv_inference/lm_invoker/operations/skill_operations/anthropic_skill_operations.hpp"

#include <gtest/gtest.h>

#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "tests/qorv_inference/lm_invoker/operations/anthropic_skill_testing.hpp"

namespace anthropic_skill_operations_test {

using namespace anthropic_skill_testing;

const std::string UNSUPPORTED_TAIL =
    ". Please provide skills in ZIP archive containing SKILL.md or a single SKILL.md file.";

// The one uploaded file of a skill creation request.
const FormPart& uploaded_file(const std::vector<FormPart>& parts) {
  static const FormPart none{};
  const FormPart* file = find_part(parts, "files[]");
  EXPECT_TRUE(file != nullptr) << "no file part";
  return file ? *file : none;
}

TEST(AnthropicSkillOperations, CreateUploadsAZipPackageUnopened) {
  // Not even a valid archive: the package is the provider's to judge.
  const std::string zip = std::string("PK\x03\x04 not really\0\xff", 18);
  Fixture f({Exchange{.method = "POST",
                      .target = "/v1/skills",
                      .check =
                          [&](const ReceivedRequest& r) {
                            EXPECT_EQ(r.headers.get("x-api-key"), API_KEY);
                            const auto parts = parse_multipart(r);
                            ASSERT_EQ(parts.size(), 2u);
                            EXPECT_EQ(parts[0].name, "display_title");
                            EXPECT_EQ(parts[0].data, "PDF tools");
                            EXPECT_EQ(parts[1].name, "files[]");
                            // The MIME type decides, whatever the name says.
                            EXPECT_EQ(parts[1].filename, "notes.md");
                            EXPECT_EQ(parts[1].data, zip);
                          },
                      .response = json_answer(skill_record("skill_01"))}},
            /*tls=*/true);
  Skill skill = run(f.skills.create(attachment(zip, "notes.md", "application/zip"), "PDF tools"));
  f.server.verify();
  EXPECT_EQ(skill.id, "skill_01");
  EXPECT_EQ(skill.name, std::nullopt);
  EXPECT_EQ(skill.provider, "anthropic");
  EXPECT_EQ(skill.skill_type, "custom");
  EXPECT_EQ(skill.version, "1759178010641129");
  EXPECT_EQ(skill.metadata.dump(), Json({{"created_at", "2025-10-02T10:00:00Z"},
                                         {"updated_at", "2025-10-03T11:00:00Z"},
                                         {"latest_version", "1759178010641129"}})
                                       .dump());
  EXPECT_EQ(f.infos(), (std::vector<std::string>{"Created skill 'skill_01'."}));
  EXPECT_EQ(f.wire.opened, 1);
  EXPECT_EQ(f.wire.closed, 1);
}

TEST(AnthropicSkillOperations, CreateFromASkillFilePacksItIntoADeflatedArchive) {
  std::string upload_name, archive;
  Fixture f({Exchange{.method = "POST",
                      .target = "/v1/skills",
                      .check =
                          [&](const ReceivedRequest& r) {
                            const auto parts = parse_multipart(r);
                            const FormPart& file = uploaded_file(parts);
                            upload_name = file.filename.value_or("");
                            archive = file.data;
                          },
                      .response = json_answer(skill_record("skill_02"))}});
  // The markdown's own file name plays no part beyond its extension.
  run(f.skills.create(attachment(SKILL_MD, "notes.md", "text/markdown")));
  f.server.verify();
  EXPECT_EQ(upload_name, "pdf-tools.zip");
  const auto entries = unzip(archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "pdf-tools/SKILL.md");
  EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries[0].data, SKILL_MD);
  // The packed file still declares the skill the archive's folder is named after.
  EXPECT_EQ(f.skills._extract_skill_name(entries[0].data), "pdf-tools");
  EXPECT_EQ(entries[0].data.substr(0, 20), "---\nname: pdf-tools\n");
}

TEST(AnthropicSkillOperations, DisplayTitleFromTheNameOrTheCallersOptions) {
  struct Case {
    std::optional<std::string> name;
    Json options;
    std::optional<std::string> sent;
  } cases[] = {
      {std::nullopt, Json::object(), std::nullopt},
      {"", Json::object(), std::nullopt},
      {std::nullopt, Json{{"display_title", "Theirs"}}, "Theirs"},
      {"", Json{{"display_title", "Theirs"}}, "Theirs"},
      {"Mine", Json{{"display_title", "Theirs"}}, "Mine"},
      {"Mine", Json::object(), "Mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>") + " " + c.options.dump());
    std::optional<std::string> sent;
    std::size_t fields = 0;
    Fixture f({Exchange{.method = "POST",
                        .target = "/v1/skills",
                        .check =
                            [&](const ReceivedRequest& r) {
                              const auto parts = parse_multipart(r);
                              fields = parts.size() - 1;
                              if (const FormPart* p = find_part(parts, "display_title"))
                                sent = p->data;
                            },
                        .response = json_answer(skill_record("skill_03"))}});
    run(f.skills.create(attachment("PK", "s.zip", "application/zip"), c.name, c.options));
    f.server.verify();
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(fields, c.sent ? 1u : 0u);
  }
}

TEST(AnthropicSkillOperations, CreateRefusesBeforeAnyRequest) {
  struct Case {
    std::string data, filename, mime_type;
    Json options;
    std::string message;
  } cases[] = {
      {"%PDF-1.4", "report.pdf", "application/pdf", Json::object(),
       "[AnthropicSkillOperations] Unsupported file type: application/pdf" + UNSUPPORTED_TAIL},
      // Only the exact ending, and only the exact ZIP type.
      {SKILL_MD, "SKILL.MD", "text/markdown", Json::object(),
       "[AnthropicSkillOperations] Unsupported file type: text/markdown" + UNSUPPORTED_TAIL},
      {"PK", "pack.zip", "application/x-zip-compressed", Json::object(),
       "[AnthropicSkillOperations] Unsupported file type: application/x-zip-compressed" +
           UNSUPPORTED_TAIL},
      {"# no front matter\n", "SKILL.md", "text/markdown", Json::object(),
       "[AnthropicSkillOperations] Invalid skill format."},
      {"---\nname: PDF Tools\n---\n", "SKILL.md", "text/markdown", Json::object(),
       "[AnthropicSkillOperations] Invalid skill name 'PDF Tools'."},
      // A second upload list beside the one built here.
      {"PK", "s.zip", "application/zip", Json{{"files", Json::array({"other.zip"})}},
       "[AnthropicSkillOperations] Failed to execute `skill.create()`: The `files` option "
       "collides with the skill's upload list; give the files once."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename + " " + c.mime_type);
    Fixture f({});
    EXPECT_EQ(skill_error(f.skills.create(attachment(c.data, c.filename, c.mime_type), std::nullopt,
                                          c.options)),
              c.message);
    EXPECT_TRUE(f.server.received().empty());
    EXPECT_TRUE(f.infos().empty());
  }
  Fixture f({});
  EXPECT_EQ(skill_error(f.skills.create(nullptr)),
            "[AnthropicSkillOperations] Failed to execute `skill.create()`: `file` must be an "
            "attachment, got None.");
  EXPECT_TRUE(f.server.received().empty());
}

TEST(AnthropicSkillOperations, ListFollowsEveryPageInOrder) {
  Fixture f({
      Exchange{.method = "GET",
               .target = "/v1/skills",
               .response = page(records({"skill_1", "skill_2"}), true, "page_2")},
      // A page without records is followed like any other.
      Exchange{.method = "GET",
               .target = "/v1/skills?page=page_2",
               .response = page(Json::array(), true, "page_3")},
      Exchange{.method = "GET",
               .target = "/v1/skills?page=page_3",
               .response = page(records({"skill_3", "skill_4", "skill_5"}), false, "page_4")},
  });
  auto skills = run(f.skills.list());
  f.server.verify();
  EXPECT_EQ(ids_of(skills),
            (std::vector<std::string>{"skill_1", "skill_2", "skill_3", "skill_4", "skill_5"}));
  EXPECT_EQ(f.infos(), (std::vector<std::string>{"Found 5 skills."}));
  EXPECT_TRUE(f.warnings().empty());
  // Each page in a client scope of its own.
  EXPECT_EQ(f.wire.opened, 3);
  EXPECT_EQ(f.wire.closed, 3);
}

TEST(AnthropicSkillOperations, ListEndsWhereThePagesSayNoMoreFollow) {
  struct Case {
    std::string name;
    std::vector<Exchange> script;
    std::vector<std::string> ids;
    std::string info;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"empty account",
       {Exchange{.method = "GET", .target = "/v1/skills", .response = page(Json::array(), false)}},
       {},
       "Found 0 skills."});
  cases.push_back({"has_more false with a token",
                   {Exchange{.method = "GET",
                             .target = "/v1/skills",
                             .response = page(records({"skill_1"}), false, "page_2")}},
                   {"skill_1"},
                   "Found 1 skills."});
  cases.push_back({"has_more without a token",
                   {Exchange{.method = "GET",
                             .target = "/v1/skills",
                             .response = page(records({"skill_1", "skill_2"}), true, "")}},
                   {"skill_1", "skill_2"},
                   "Found 2 skills."});
  cases.push_back({"has_more with a null token",
                   {Exchange{.method = "GET",
                             .target = "/v1/skills",
                             .response = page(records({"skill_1"}), true, nullptr)}},
                   {"skill_1"},
                   "Found 1 skills."});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(std::move(c.script));
    EXPECT_EQ(ids_of(run(f.skills.list())), c.ids);
    f.server.verify();
    EXPECT_EQ(f.infos(), (std::vector<std::string>{c.info}));
  }
}

TEST(AnthropicSkillOperations, ListStopsWhenAPageTokenRepeats) {
  Fixture f({
      Exchange{.method = "GET",
               .target = "/v1/skills",
               .response = page(records({"skill_1"}), true, "page_2")},
      Exchange{.method = "GET",
               .target = "/v1/skills?page=page_2",
               .response = page(records({"skill_2", "skill_3"}), true, "page_3")},
      Exchange{.method = "GET",
               .target = "/v1/skills?page=page_3",
               .response = page(records({"skill_4"}), true, "page_2")},
  });
  auto skills = run(f.skills.list());
  f.server.verify();
  EXPECT_EQ(ids_of(skills), (std::vector<std::string>{"skill_1", "skill_2", "skill_3", "skill_4"}));
  EXPECT_EQ(f.warnings(), (std::vector<std::string>{
                              "Pagination loop detected: next_page page_2 was already processed"}));
  EXPECT_EQ(f.infos(), (std::vector<std::string>{"Found 4 skills."}));
}

TEST(AnthropicSkillOperations, ListSkillIsADeprecatedList) {
  auto script = [] {
    return std::vector<Exchange>{
        Exchange{.method = "GET",
                 .target = "/v1/skills",
                 .response = page(records({"skill_1", "skill_2"}), false)},
    };
  };
  // One fixture at a time: a log capture sees every logger of the process.
  std::vector<Skill> plain_result;
  {
    Fixture plain(script());
    plain_result = run(plain.skills.list());
    EXPECT_TRUE(plain.deprecations().empty());
  }
  Fixture old(script());
  EXPECT_EQ(run(old.skills.list_skill()), plain_result);
  EXPECT_EQ(old.deprecations(),
            (std::vector<std::string>{"list_skill is deprecated since v0.6.0 and will be removed "
                                      "in v0.7.0. Use `skill.list()` instead."}));
  EXPECT_EQ(old.infos(), (std::vector<std::string>{"Found 2 skills."}));
}

TEST(AnthropicSkillOperations, RecordsBecomeSkills) {
  struct Case {
    std::string name;
    Json record;
    std::optional<std::string> version;
  };
  Json own = skill_record("skill_1");
  own["version"] = "2";
  Json empty = skill_record("skill_1");
  empty["version"] = "";
  Json null_version = skill_record("skill_1");
  null_version["version"] = nullptr;
  Json no_latest = skill_record("skill_1");
  no_latest["latest_version"] = nullptr;
  const Case cases[] = {
      {"latest only", skill_record("skill_1"), "1759178010641129"},
      {"own version", own, "2"},
      {"empty version", empty, "1759178010641129"},
      {"null version", null_version, "1759178010641129"},
      {"no version at all", no_latest, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Skill skill = AnthropicSkillOperations::_parse_skill(c.record);
    EXPECT_EQ(skill.version, c.version);
    EXPECT_EQ(skill.id, "skill_1");
    EXPECT_EQ(skill.name, std::nullopt);
    EXPECT_EQ(skill.metadata["latest_version"], c.record["latest_version"]);
  }
  // A record the listing cannot read ends it: nothing is returned and no count is logged.
  Json missing = skill_record("skill_2");
  missing.erase("source");
  Fixture f({Exchange{.method = "GET",
                      .target = "/v1/skills",
                      .response = page(records({"skill_1"}), true, "page_2")},
             Exchange{.method = "GET",
                      .target = "/v1/skills?page=page_2",
                      .response = page(Json::array({missing}), false)}});
  EXPECT_EQ(skill_error(f.skills.list()),
            "[AnthropicSkillOperations] Failed to execute `skill.list()`: The skill record has no "
            "attribute 'source'.");
  f.server.verify();
  EXPECT_TRUE(f.infos().empty());
}

TEST(AnthropicSkillOperations, RetrieveReadsOneSkill) {
  Json record = skill_record("skill_01", "anthropic");
  record["version"] = "20251013";
  Fixture f(
      {Exchange{.method = "GET", .target = "/v1/skills/skill_01", .response = json_answer(record)},
       Exchange{
           .method = "GET",
           .target = "/v1/skills/skill_missing",
           .response = error_answer(404, "not_found_error", "Skill not found: skill_missing")}});
  Skill skill = run(f.skills.retrieve("skill_01"));
  EXPECT_EQ(skill.skill_type, "anthropic");
  EXPECT_EQ(skill.version, "20251013");
  EXPECT_EQ(f.infos(), (std::vector<std::string>{"Retrieved skill 'skill_01'."}));
  std::exception_ptr failure = failure_of(f.skills.retrieve("skill_missing"));
  f.server.verify();
  const auto& error = qorv_test::as<qorv_inference::exceptions::SkillOperationError>(failure);
  EXPECT_EQ(error.code(), "QORV-INF-SKILL-OPERATION");
  EXPECT_EQ(error.invoker_class_name(), "AnthropicSkillOperations");
  // The provider's own message is part of the text.
  EXPECT_EQ(error.message().rfind("[AnthropicSkillOperations] Failed to execute "
                                  "`skill.retrieve()`: ",
                                  0),
            0u)
      << error.message();
  EXPECT_NE(error.message().find("Skill not found: skill_missing"), std::string::npos);
  EXPECT_TRUE(error.error() != nullptr);
  EXPECT_EQ(f.infos().size(), 1u);
}

TEST(AnthropicSkillOperations, SupportedMethods) {
  Fixture f({});
  EXPECT_EQ(f.skills.supported_methods(),
            (ops::MethodSet{"create", "list", "list_skill", "retrieve", "delete", "update",
                            "list_versions"}));
  // Made once and kept.
  EXPECT_EQ(&f.skills.version(), &f.skills.version());
  EXPECT_EQ(f.skills.version().class_name(), "AnthropicVersionOperations");
}

Exchange version_delete(const std::string& version, ScriptedResponse response) {
  return Exchange{.method = "DELETE",
                  .target = "/v1/skills/skill_01/versions/" + version,
                  .response = std::move(response)};
}

ScriptedResponse version_deleted(const std::string& version) {
  return json_answer(Json{{"id", version}, {"type", "skill_version_deleted"}});
}

// The skill, then its versions "3", "2", "1" on one page.
std::vector<Exchange> listing(std::vector<std::string> ids = {"3", "2", "1"}) {
  return {Exchange{.method = "GET",
                   .target = "/v1/skills/skill_01",
                   .response = json_answer(skill_record("skill_01"))},
          Exchange{.method = "GET",
                   .target = "/v1/skills/skill_01/versions",
                   .response = page(versions("skill_01", ids), false)}};
}

const Exchange SKILL_DELETE{
    .method = "DELETE",
    .target = "/v1/skills/skill_01",
    .response = json_answer(Json{{"id", "skill_01"}, {"type", "skill_deleted"}})};

TEST(AnthropicSkillOperations, DeleteRemovesEveryVersionThenTheSkill) {
  struct Case {
    std::string name;
    std::vector<std::string> versions;
  } cases[] = {{"three versions", {"3", "2", "1"}}, {"no versions", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Exchange> script = listing(c.versions);
    for (const auto& v : c.versions) script.push_back(version_delete(v, version_deleted(v)));
    script.push_back(SKILL_DELETE);
    Fixture f(std::move(script));
    run(f.skills.delete_("skill_01"));
    f.server.verify();
    std::vector<std::string> infos{"Found " + std::to_string(c.versions.size()) +
                                   " versions for skill 'skill_01'."};
    for (const auto& v : c.versions)
      infos.push_back("Deleted version '" + v + "' of skill 'skill_01'.");
    infos.push_back("Deleted skill 'skill_01'.");
    EXPECT_EQ(f.infos(), infos);
  }
}

// The provider's message decides: an internal server error is collected, anything else
// ends the deletion at once.
TEST(AnthropicSkillOperations, DeleteCollectsInternalServerErrorsOnly) {
  const std::string LIMITATION = ". This is a known limitation of the Skills beta API.";
  struct Case {
    std::string name;
    std::vector<Exchange> deletions;
    bool skill_deleted;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"every version fails",
                   {version_delete("3", internal_error()), version_delete("2", internal_error()),
                    version_delete("1", internal_error())},
                   false,
                   "[AnthropicSkillOperations] Failed to delete versions ['3', '2', '1'] of "
                   "skill 'skill_01' due to internal server error" +
                       LIMITATION});
  cases.push_back(
      {"the latest fails",
       {version_delete("3", internal_error()), version_delete("2", version_deleted("2")),
        version_delete("1", version_deleted("1"))},
       false,
       "[AnthropicSkillOperations] Failed to delete versions ['3'] of skill "
       "'skill_01' due to internal server error" +
           LIMITATION});
  // Letter case of the provider's message does not matter.
  cases.push_back(
      {"upper-case message",
       {version_delete("3", error_answer(500, "api_error", "INTERNAL SERVER ERROR, try later")),
        version_delete("2", version_deleted("2")), version_delete("1", version_deleted("1"))},
       false,
       "[AnthropicSkillOperations] Failed to delete versions ['3'] of skill 'skill_01' due to "
       "internal server error" +
           LIMITATION});
  // The second of three fails otherwise: the first stays deleted, the third is not tried.
  cases.push_back({"another error",
                   {version_delete("3", version_deleted("3")),
                    version_delete("2", error_answer(403, "permission_error",
                                                     "Not allowed to delete this version"))},
                   false,
                   "[AnthropicVersionOperations] Failed to execute `skill.version.delete()`: "
                   "Not allowed to delete this version"});
  // Overloaded is a server error too, but not the one the provider's limitation raises.
  cases.push_back({"overloaded",
                   {version_delete("3", internal_error()),
                    version_delete("2", error_answer(529, "overloaded_error", "Overloaded"))},
                   false,
                   "[AnthropicVersionOperations] Failed to execute `skill.version.delete()`: "
                   "Overloaded"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Exchange> script = listing();
    for (auto& d : c.deletions) script.push_back(std::move(d));
    const std::size_t expected_requests = script.size();
    Fixture f(std::move(script));
    const std::string error = skill_error(f.skills.delete_("skill_01"));
    f.server.verify();
    EXPECT_EQ(error, c.error);
    // No skill deletion request after a failed version deletion.
    EXPECT_EQ(f.server.received().size(), expected_requests);
    for (const auto& info : f.infos()) EXPECT_EQ(info.find("Deleted skill"), std::string::npos);
  }
}

TEST(AnthropicSkillOperations, DeleteStopsAtACancellation) {
  // The skill lookup and the listing, then the first version's deletion is cancelled.
  Fixture f(listing());
  f.wire.cancel_at = 3;
  std::exception_ptr failure = failure_of(f.skills.delete_("skill_01"));
  f.server.verify();
  EXPECT_EQ(qorv_core::error_class_name(failure), "CancelledError");
  EXPECT_EQ(f.wire.opened, 3);
  EXPECT_EQ(f.server.received().size(), 2u);
}

TEST(AnthropicSkillOperations, DeleteOfAnUnknownSkillDeletesNothing) {
  Fixture f({Exchange{.method = "GET",
                      .target = "/v1/skills/skill_01",
                      .response = error_answer(404, "not_found_error", "Skill not found")}});
  EXPECT_EQ(skill_error(f.skills.delete_("skill_01")),
            "[AnthropicVersionOperations] Failed to execute `skill.version.list()`: Skill not "
            "found");
  f.server.verify();
  EXPECT_EQ(f.server.received().size(), 1u);
}

// The invoker's own namespace: made once, calling through the invoker's client and logger.
TEST(AnthropicSkillOperations, TheInvokersSkillNamespace) {
  LogCapture log;
  ScriptedHttpServer server({
      Exchange{.method = "GET",
               .target = "/v1/skills/skill_01",
               .check =
                   [](const ReceivedRequest& r) {
                     EXPECT_EQ(r.headers.get("x-api-key"), API_KEY);
                     EXPECT_EQ(r.headers.get("anthropic-version"), "2023-06-01");
                   },
               .response = json_answer(skill_record("skill_01"))},
      Exchange{.method = "GET",
               .target = "/v1/skills/skill_01",
               .response = json_answer(skill_record("skill_01"))},
      Exchange{.method = "GET",
               .target = "/v1/skills/skill_01/versions",
               .response = page(versions("skill_01", {"1"}), false)},
      Exchange{.method = "DELETE",
               .target = "/v1/skills/skill_01/versions/1",
               .response = json_answer(Json{{"id", "1"}, {"type", "skill_version_deleted"}})},
      SKILL_DELETE,
  });
  qorv_inference::lm_invoker::AnthropicLMInvokerOptions options;
  options.model_name = "claude-sonnet-4-6";
  options.api_key = qorv_core::Secret(API_KEY);
  options.model_kwargs = Json{{"base_url", server.url("/")}};
  auto invoker =
      std::make_shared<qorv_inference::lm_invoker::AnthropicLMInvoker>(std::move(options));
  auto& skills = invoker->skill();
  EXPECT_EQ(&skills, &invoker->skill());
  ASSERT_TRUE(dynamic_cast<AnthropicSkillOperations*>(&skills) != nullptr);
  EXPECT_EQ(skills.class_name(), "AnthropicSkillOperations");
  EXPECT_EQ(run(skills.retrieve("skill_01")).id, "skill_01");
  run(skills.delete_("skill_01"));
  server.verify();
  EXPECT_EQ(log.texts("AnthropicLMInvoker", LogLevel::INFO),
            (std::vector<std::string>{
                "Retrieved skill 'skill_01'.", "Found 1 versions for skill 'skill_01'.",
                "Deleted version '1' of skill 'skill_01'.", "Deleted skill 'skill_01'."}));
}

}  // namespace anthropic_skill_operations_test
