/*
 * Checks how a skill's name is read from the front matter of a Markdown file, how skill and
 * version operations dispatch to provider hooks, and how a skill is packed into a zip. Two small
 * provider classes supply the hooks, and the tests call the public operations or
 * `_extract_skill_name` directly. File data goes through that reader to give either a valid name
 * or a SkillOperationError carrying the provider's class name. Hooks left alone refuse as
 * unsupported, while a foreign exception thrown in an overridden hook comes back wrapped. A seeded
 * random test closes the file by feeding the reader YAML-like noise.
 */
#include "qorv_inference/lm_invoker/operations/skill_operations/skill_operations.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tests/qorv_inference/lm_invoker/operations/test_invoker.hpp"

namespace {

using namespace qorv_test;
using ops::skill_operations::SkillOperations;
using ops::skill_operations::VersionOperations;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::Skill;

// Overrides just `_list` and `_delete`, so the tests can see a working hook, a failing hook and,
// through `create`, one that was left to the base class.
class ProviderVersions : public VersionOperations {
 public:
  explicit ProviderVersions(ops::OperationsInvoker& inv) : VersionOperations(inv, this) {}
  std::string class_name() const override { return "ProviderVersionOperations"; }
  Task<std::vector<Skill>> _list(std::string skill_id) override {
    co_return std::vector<Skill>{
        Skill{.id = skill_id, .provider = "p", .skill_type = "custom", .version = "1"}};
  }
  // The co_return after the throw makes this a coroutine. Without it the function would throw at
  // the call itself instead of through the returned task.
  Task<void> _delete(std::string, std::string) override {
    throw qorv_core::ValueError("no such version");
    co_return;
  }
};

// Holds the hooks that `create`, `list`, `list_skill` and `version` reach. `update` has no hook
// here, which the unsupported case below relies on.
class ProviderSkills : public SkillOperations {
 public:
  explicit ProviderSkills(ops::OperationsInvoker& inv) : SkillOperations(inv, this) {}
  std::string class_name() const override { return "ProviderSkillOperations"; }
  // Reads a Markdown skill file as a provider would before packing it.
  Task<Skill> _create(qorv_inference::schema::AttachmentPtr file, std::optional<std::string> name,
                      Json) override {
    // Runs even when a name is passed, so a malformed file fails the creation whatever the caller
    // asked for. The name read here is used when `name` is empty.
    std::string skill_name = _extract_skill_name(file->data);
    co_return Skill{
        .id = "s1", .name = name.value_or(skill_name), .provider = "p", .skill_type = "custom"};
  }
  Task<std::vector<Skill>> _list() override { co_return std::vector<Skill>{Skill{.id = "s1"}}; }
  // Counts its calls, so a test can tell a cached version namespace from one rebuilt on each
  // access.
  std::unique_ptr<VersionOperations> _make_version() override {
    ++versions_made;
    return std::make_unique<ProviderVersions>(_invoker);
  }
  int versions_made = 0;
};

// Folds both outcomes into one string so that a single table can list names and errors. The
// "error: " prefix keeps them apart, as a valid name has no colon or space. Another exception type
// is not caught and fails the test.
std::string read_error(const SkillOperations& ops, std::string_view data) {
  try {
    return ops._extract_skill_name(data);
  } catch (const qorv_inference::exceptions::SkillOperationError& e) {
    return "error: " + e.message();
  }
}

// The name a skill file yields, or the error message (after the "[Class] " prefix).
TEST(SkillFiles, NameFromFrontMatter) {
  TestInvoker inv;
  ProviderSkills skills(inv);
  const std::string bad = "error: [ProviderSkillOperations] Invalid skill format.";
  // 64 characters is the longest name accepted. The table also tries 65, by adding one more 'a'.
  const std::string n64(64, 'a');
  // The opening line must be exactly "---\n": a BOM, a leading or trailing space, a blank line
  // before it or CRLF is refused. The closing line is looser, since "----" and "--- the end" both
  // end the block, and it may end the file without a newline. The value is resolved as YAML and
  // then turned back into text before it is checked: 0x1F becomes "31", 0042 becomes "42", and
  // true becomes "True", which fails on its capital letter. A missing, empty or blank name counts
  // as a format error, not as an invalid name.
  struct Case {
    std::string data;
    std::string expected;
  } cases[] = {
      {"---\nname: my-skill\n---\n# Body\n", "my-skill"},
      {"---\r\nname: my-skill\r\n---\r\n# Body\r\n", bad},
      {"", bad},
      {"\xEF\xBB\xBF---\nname: my-skill\n---\n", bad},
      {" ---\nname: my-skill\n---\n", bad},
      {"\n---\nname: my-skill\n---\n", bad},
      {"--- \nname: my-skill\n---\n", bad},
      {"---\nname: my-skill\n----\nbody", "my-skill"},
      {"---\nname: my-skill\n--- the end\nbody", "my-skill"},
      {"---\nname: my-skill\n---", "my-skill"},
      {"---\nname: my-skill", bad},
      {"---\n", bad},
      {"---\n---\nname: my-skill\n---\n", "my-skill"},
      {"---\n\n---\n", bad},
      {"---\n- a\n- b\n---\n", bad},
      {"---\njust text\n---\n", bad},
      {"---\nother: x\n---\n", bad},
      {"---\nname:\n---\n", bad},
      {"---\nname: ''\n---\n", bad},
      {"---\nname: '   '\n---\n", bad},
      {"---\nname: \"\\u3000\\t\"\n---\n", bad},
      {"---\nName: my-skill\n---\n", bad},
      {"---\nname: My Skill\n---\n",
       "error: [ProviderSkillOperations] Invalid skill name 'My Skill'."},
      {"---\nname: 'my-skill '\n---\n",
       "error: [ProviderSkillOperations] Invalid skill name 'my-skill '."},
      {"---\nname: " + n64 + "\n---\n", n64},
      {"---\nname: " + n64 + "a\n---\n",
       "error: [ProviderSkillOperations] Invalid skill name '" + n64 + "a'."},
      {"---\nname: a--b\n---\n", "error: [ProviderSkillOperations] Invalid skill name 'a--b'."},
      {"---\nname: -a\n---\n", "error: [ProviderSkillOperations] Invalid skill name '-a'."},
      {"---\nname: a-\n---\n", "error: [ProviderSkillOperations] Invalid skill name 'a-'."},
      {"---\nname: a-b-c\n---\n", "a-b-c"},
      {"---\nname: |\n  my-skill\nother: x\n---\n",
       "error: [ProviderSkillOperations] Invalid skill name 'my-skill\\n'."},
      {"---\nname: 0042\n---\n", "42"},
      {"---\nname: 0x1F\n---\n", "31"},
      {"---\nname: -3\n---\n", "error: [ProviderSkillOperations] Invalid skill name '-3'."},
      {"---\nname: true\n---\n", "error: [ProviderSkillOperations] Invalid skill name 'True'."},
      {"---\nname: 1.5\n---\n", "error: [ProviderSkillOperations] Invalid skill name '1.5'."},
      {"---\nname: [a]\n---\n", "error: [ProviderSkillOperations] Invalid skill name \"['a']\"."},
      {"---\nname: \"caf\xC3\xA9\"\n---\n",
       "error: [ProviderSkillOperations] Invalid skill name 'caf\xC3\xA9'."},
      {"---\nname: !!str 7\n---\n", "7"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed data shows which input
  // failed.
  for (const auto& c : cases) EXPECT_EQ(read_error(skills, c.data), c.expected) << c.data;
}

// When decoding or parsing fails, the message is the plain format error followed by ": " and the
// cause's text, and `error()` keeps the cause itself.
TEST(SkillFiles, ReaderFailuresCarryTheirCause) {
  TestInvoker inv;
  ProviderSkills skills(inv);
  struct Case {
    std::string data;
    // Compared with the start of the message only, so a case can leave out parser wording that it
    // does not pin. In the first case the offset counts from the start of the file: four bytes of
    // "---\n", six of "name: " and three of "caf" put the bad byte at 13.
    std::string prefix;
  } cases[] = {
      {"---\nname: caf\xE9\n---\n",
       "[ProviderSkillOperations] Invalid skill format.: 'utf-8' codec can't decode byte 0xe9 in "
       "position 13: "
       "invalid continuation byte"},
      {"---\nname: [unclosed\n---\n", "[ProviderSkillOperations] Invalid skill format.: "},
      {"---\nname: !!python/object:os.system x\n---\n",
       "[ProviderSkillOperations] Invalid skill format.: could not determine a constructor for the "
       "tag "
       "'tag:yaml.org,2002:python/object:os.system'"},
      {"---\nname: !custom x\n---\n",
       "[ProviderSkillOperations] Invalid skill format.: could not determine a constructor for the "
       "tag '!custom'"},
      {"---\nname: a\n...\nname: b\n---\n", "[ProviderSkillOperations] Invalid skill format.: "},
      // A stray flow entry made the parser produce empty documents forever.
      {"---\n,x\n---\n", "[ProviderSkillOperations] Invalid skill format.: "},
      {"---\n,a\"?a[\t%\n!}\n---\n", "[ProviderSkillOperations] Invalid skill format.: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    try {
      skills._extract_skill_name(c.data);
      // Reached only when no exception was thrown, so a silently accepted file is reported too.
      ADD_FAILURE() << "accepted";
    } catch (const qorv_inference::exceptions::SkillOperationError& e) {
      EXPECT_EQ(e.message().substr(0, c.prefix.size()), c.prefix) << e.message();
      EXPECT_TRUE(e.error() != nullptr);
      EXPECT_EQ(e.invoker_class_name(), "ProviderSkillOperations");
    }
  }
}

// A few hundred bytes of nested aliases would expand to billions of nodes.
TEST(SkillFiles, AliasExpansionIsBounded) {
  // `a` holds 10 scalars and each of the nine lists after it repeats the one before ten times, so
  // `b` stands for 100 and `j` for 10^10 once expanded.
  std::string yaml = "---\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // `prev` trails `c` by one letter, giving lines such as "b: &b [*a, *a, ...]".
  for (char c = 'b'; c <= 'j'; ++c, ++prev) {
    yaml += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) yaml += std::string(i ? ", *" : "*") + prev;
    yaml += "]\n";
  }
  // The name itself is valid, so the refusal can come only from the size of the expansion.
  yaml += "name: my-skill\n---\n";
  TestInvoker inv;
  ProviderSkills skills(inv);
  try {
    skills._extract_skill_name(yaml);
    FAIL();
  } catch (const qorv_inference::exceptions::SkillOperationError& e) {
    EXPECT_NE(e.message().find("more than 10000 nodes"), std::string::npos) << e.message();
  }
  // About 200 nodes is far below the node limit, so this input tests nesting depth instead. Its
  // name is valid as well.
  std::string deep =
      "---\nname: my-skill\nx: " + std::string(200, '[') + std::string(200, ']') + "\n---\n";
  EXPECT_THROW(skills._extract_skill_name(deep), qorv_inference::exceptions::SkillOperationError);
}

TEST(SkillOperations, ProviderOperationsAndVersions) {
  TestInvoker inv("AnthropicLMInvoker");
  ProviderSkills skills(inv);
  auto file = std::make_shared<const qorv_inference::schema::attachment::Attachment>(
      qorv_inference::schema::attachment::Attachment::from_bytes("---\nname: my-skill\n---\n# Hi\n",
                                                                 "SKILL.md"));
  // No name is passed, so the result has to come from the front matter.
  auto created = run(skills.create(file));
  EXPECT_EQ(created.name, "my-skill");

  // The reading error passes the wrapper unchanged.
  auto bad = std::make_shared<const qorv_inference::schema::attachment::Attachment>(
      qorv_inference::schema::attachment::Attachment::from_bytes("no front matter", "SKILL.md"));
  auto error = failure_of(skills.create(bad));
  EXPECT_EQ(as<qorv_inference::exceptions::SkillOperationError>(error).message(),
            "[ProviderSkillOperations] Invalid skill format.");

  // Must exist before `list_skill` runs in order to catch the notice it logs.
  qorv_core::LogCapture capture;
  auto listed = run(skills.list_skill());
  EXPECT_EQ(listed.size(), 1u);
  EXPECT_TRUE(capture.contains("Use `skill.list()` instead."));
  // Kept in a variable because `as` returns a reference into the exception that this pointer keeps
  // alive.
  auto update_error = failure_of(skills.update("s1", file));
  EXPECT_NO_THROW(as<qorv_inference::exceptions::OperationUnsupportedError>(update_error));

  // A second access must return the same object, and the counter proves that the factory hook ran
  // once.
  VersionOperations& v = skills.version();
  EXPECT_EQ(&skills.version(), &v);
  EXPECT_EQ(skills.versions_made, 1);
  EXPECT_EQ(run(v.list("s1")).at(0).version, "1");
  auto create_error = failure_of(v.create("s1", file));
  EXPECT_NO_THROW(as<qorv_inference::exceptions::OperationUnsupportedError>(create_error));
  // The hook's ValueError is wrapped under the public label `skill.version.delete()`, with the
  // class name of the version namespace and not that of the skill namespace or the invoker.
  auto delete_error = failure_of(v.delete_("s1", "1"));
  const auto& wrapped = as<qorv_inference::exceptions::SkillOperationError>(delete_error);
  EXPECT_EQ(
      wrapped.message(),
      "[ProviderVersionOperations] Failed to execute `skill.version.delete()`: no such version");
}

}  // namespace

#include "qorv_inference/lm_invoker/operations/skill_operations/skill_archive.hpp"

namespace {

TEST(SkillArchive, OneEntryInAFolderNamedAfterTheSkill) {
  using namespace qorv_inference::lm_invoker::operations::skill_operations;
  // The non-ASCII bytes in the body check that the content is stored byte for byte.
  const std::string markdown = "---\nname: my-skill\n---\n# Body \xE2\x98\x83\n";
  const std::string zip = pack_skill_archive("my-skill", markdown);
  // A zip archive with entries begins with the signature of its first local file header.
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
  auto entries = read_zip_entries(zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "my-skill/SKILL.md");
  EXPECT_EQ(entries[0].second, markdown);
  // The name becomes the folder part of the entry path, so one with path separators is refused
  // before it can point elsewhere.
  EXPECT_THROW(pack_skill_archive("../etc", markdown), qorv_core::ValueError);
  EXPECT_THROW(read_zip_entries("not a zip"), qorv_core::ValueError);
}

}  // namespace

namespace {

// Arbitrary bytes after a valid opening line either give a valid name or a SkillOperationError.
TEST(SkillFiles, ArbitraryFrontMatterFailsOnlyWithTheSkillError) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  // Weighted towards YAML punctuation, with bytes that mostly form invalid UTF-8, so that the
  // decoder and the parser are both exercised.
  const std::string alphabet = "name: -&*[]{}!|>'\"\n\t#?,%@`ab\xC3\xA9\xFF";
  TestInvoker inv;
  ProviderSkills skills(inv);
  // The environment variable allows longer runs. Text that is not a number makes atoi return 0,
  // and then no round is run.
  const int rounds =
      std::getenv("QORV_FUZZ_ROUNDS") ? std::atoi(std::getenv("QORV_FUZZ_ROUNDS")) : 3000;
  for (int n = 0; n < rounds; ++n) {
    std::string text = "---\n";
    // Gives 0 to 39 characters, so an empty block is among the inputs.
    int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    text += "\n---\n";
    try {
      // A returned name must pass the same validity check that callers can use. A
      // SkillOperationError is equally fine, and any other exception escapes the loop and fails
      // the test.
      EXPECT_TRUE(ops::skill_operations::is_valid_skill_name(skills._extract_skill_name(text)));
    } catch (const qorv_inference::exceptions::SkillOperationError&) {
    }
  }
}

}  // namespace
