/*
 * Runs skill operations against the Anthropic skills endpoints and converts the JSON records into
 * Skill values. Each request is a block passed to _with_client, which runs it inside the stored
 * client scope; where a result is needed, the block writes it into a local of the waiting
 * coroutine, which then logs, parses or returns it. Lists are walked page by page through a shared
 * paginator. Updating, listing versions and the version deletions that precede a skill's own
 * deletion are delegated to the version namespace, which is constructed with this object.
 */
#include "qorv_inference/lm_invoker/operations/skill_operations/anthropic_skill_operations.hpp"

#include <set>

#include "qorv_clients/anthropic/skills.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/skill_archive.hpp"
#include "qorv_inference/lm_invoker/schema/anthropic.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::lm_invoker::operations::skill_operations {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::Skill;
using Key = qorv_inference::lm_invoker::schema::anthropic::Key;

namespace {

constexpr std::string_view DISPLAY_TITLE = "display_title";
constexpr std::string_view CREATED_AT = "created_at";
constexpr std::string_view UPDATED_AT = "updated_at";
constexpr std::string_view LATEST_VERSION = "latest_version";
constexpr std::string_view DIRECTORY = "directory";
constexpr std::string_view HAS_MORE = "has_more";
constexpr std::string_view NEXT_PAGE = "next_page";
constexpr std::string_view COUNT_PLACEHOLDER = "{count}";

std::string quoted_id(const std::string& id) {
  return qorv_core::py_repr(id);
}

std::string anthropic_provider() {
  return std::string(qorv_core::enum_text(qorv_inference::schema::ModelProvider::ANTHROPIC));
}

// A field the record must have; the missing-attribute failure names the record's kind.
const Json& field(const Json& record, std::string_view key, std::string_view kind) {
  // A key that is present with a null value is returned, not refused; the caller decides whether
  // null is acceptable. The reference points into `record`, which must outlive it.
  if (record.is_object()) {
    auto it = record.find(std::string(key));
    if (it != record.end()) return *it;
  }
  throw qorv_core::KeyError("The " + std::string(kind) + " has no attribute '" + std::string(key) +
                            "'.");
}

std::string text_of(const Json& value, std::string_view key) {
  if (!value.is_string()) {
    throw qorv_core::TypeError("Expected " + std::string(key) + " to be a string, got " +
                               qorv_core::py_str(value) + ".");
  }
  return value.get<std::string>();
}

std::optional<std::string> optional_text(const Json& value, std::string_view key) {
  if (value.is_null()) return std::nullopt;
  return text_of(value, key);
}

// A page's token for the next page; none when the page names none.
std::string next_page_of(const Json& page) {
  if (!page.is_object()) return "";
  auto it = page.find(std::string(NEXT_PAGE));
  // A null or other non-string token counts as none, which ends the walk in _paginate_skills
  // instead of raising.
  if (it == page.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Anything but a literal true, including a missing key or the string "true", means there is no
// further page.
bool has_more(const Json& page) {
  if (!page.is_object()) return false;
  auto it = page.find(std::string(HAS_MORE));
  return it != page.end() && it->is_boolean() && it->get<bool>();
}

// Stricter than the two paging readers above: a page without a data list raises, so a malformed
// page is not mistaken for an empty one.
const Json& page_data(const Json& page) {
  const Json& data = field(page, Key::DATA, "page");
  if (!data.is_array()) throw qorv_core::TypeError("Expected data to be a list of records.");
  return data;
}

std::string fill_count(std::string text, std::size_t count) {
  const auto at = text.find(COUNT_PLACEHOLDER);
  // Only the first placeholder is replaced: "Found {count} skills." with 3 gives "Found 3
  // skills."; text without one stays as it is.
  if (at != std::string::npos) text.replace(at, COUNT_PLACEHOLDER.size(), std::to_string(count));
  return text;
}

// Lowers ASCII letters only and leaves other bytes alone, whatever the locale. Text searched for
// in the result must itself be lower case, as INTERNAL_SERVER_ERROR_MSG is.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// ['v1', 'v2'], as the failed versions are printed.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted_id(items[i]);
  }
  return out + "]";
}

}  // namespace

const qorv_inference::schema::attachment::Attachment& attachment_of(
    const qorv_inference::schema::AttachmentPtr& file) {
  if (!file) throw qorv_core::ValueError("`file` must be an attachment, got None.");
  return *file;
}

AnthropicSkillOperations::AnthropicSkillOperations(AnthropicLMInvoker& invoker)
    : AnthropicSkillOperations(invoker, [&invoker](AnthropicClientBlock block) -> Task<void> {
        // The stored scope captures the invoker by reference, so the invoker must outlive this
        // object.
        co_await invoker.with_client(std::move(block));
      }) {}

AnthropicSkillOperations::AnthropicSkillOperations(OperationsInvoker& invoker,
                                                   AnthropicClientScope scope)
    : SkillOperations(invoker, this), scope_(std::move(scope)) {}

const MethodSet& AnthropicSkillOperations::_supported_methods() const {
  static const MethodSet methods = {"create", "list",   "list_skill",   "retrieve",
                                    "delete", "update", "list_versions"};
  return methods;
}

Task<void> AnthropicSkillOperations::_with_client(AnthropicClientBlock block) const {
  co_await scope_(std::move(block));
}

std::unique_ptr<VersionOperations> AnthropicSkillOperations::_make_version() {
  return std::make_unique<AnthropicVersionOperations>(_invoker, *this);
}

// ---- records ----

Skill AnthropicSkillOperations::_parse_skill(const Json& data) {
  Skill skill;
  skill.id = text_of(field(data, Key::ID, "skill record"), Key::ID);
  skill.provider = anthropic_provider();
  skill.skill_type = text_of(field(data, Key::SOURCE, "skill record"), Key::SOURCE);
  // Only some records carry a version of their own.
  std::optional<std::string> own;
  if (data.is_object()) {
    auto it = data.find(std::string(Key::VERSION));
    if (it != data.end()) own = optional_text(*it, Key::VERSION);
  }
  const Json& latest = field(data, LATEST_VERSION, "skill record");
  // With version "" or null and latest_version "7" the skill gets "7"; a non-empty version of its
  // own wins. The latest_version key must exist but may be null, which then leaves the version
  // unset.
  skill.version = own && !own->empty() ? own : optional_text(latest, LATEST_VERSION);
  skill.metadata = Json::object();
  skill.metadata[std::string(CREATED_AT)] = field(data, CREATED_AT, "skill record");
  skill.metadata[std::string(UPDATED_AT)] = field(data, UPDATED_AT, "skill record");
  skill.metadata[std::string(LATEST_VERSION)] = latest;
  return skill;
}

Skill AnthropicSkillOperations::_parse_skill_version(const Json& data,
                                                     const std::string& skill_type) {
  Skill skill;
  skill.id = text_of(field(data, Key::SKILL_ID, "skill version record"), Key::SKILL_ID);
  skill.provider = anthropic_provider();
  skill.skill_type = skill_type;
  skill.version = optional_text(field(data, Key::VERSION, "skill version record"), Key::VERSION);
  skill.metadata = Json::object();
  for (std::string_view key : {Key::NAME, CREATED_AT, Key::DESCRIPTION, DIRECTORY}) {
    // All four keys are required, though their values may be null.
    skill.metadata[std::string(key)] = field(data, key, "skill version record");
  }
  return skill;
}

// ---- packaging ----

std::vector<SkillUploadFile> AnthropicSkillOperations::_format_skill_file(
    const qorv_inference::schema::attachment::Attachment& file) const {
  // The MIME type is tested before the name, so a file "a.md" declared as application/zip is
  // uploaded as it is.
  if (file.mime_type == SKILL_ZIP_MIME_TYPE) return {SkillUploadFile{file.filename, file.data}};
  const std::string_view name = file.filename;
  // The length test comes first because the subtraction below would wrap around for a name shorter
  // than ".md".
  if (name.size() >= SKILL_MARKDOWN_EXTENSION.size() &&
      name.substr(name.size() - SKILL_MARKDOWN_EXTENSION.size()) == SKILL_MARKDOWN_EXTENSION) {
    // The archive is named after the skill, not the attachment: a file notes.md whose content
    // declares pdf-tools is uploaded as pdf-tools.zip.
    const std::string skill_name = _extract_skill_name(file.data);
    return {SkillUploadFile{skill_name + ".zip", pack_skill_archive(skill_name, file.data)}};
  }
  throw qorv_inference::exceptions::SkillOperationError(
      {.message = "Unsupported file type: " + file.mime_type +
                  ". Please provide skills in ZIP archive containing SKILL.md or a single "
                  "SKILL.md file.",
       .class_name = class_name()});
}

// ---- retrieval and pagination ----

Task<Json> AnthropicSkillOperations::_retrieve_raw(std::string skill_id) {
  Json record;
  // The captures by reference stay valid because this coroutine's frame, with skill_id and record,
  // remains suspended until _with_client has finished the block.
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    record = co_await qorv_clients::anthropic::skills_retrieve(client, skill_id);
  };
  co_await _with_client(std::move(block));
  co_return record;
}

Task<Skill> AnthropicSkillOperations::_retrieve_skill_info(std::string skill_id) {
  const Json record = co_await _retrieve_raw(std::move(skill_id));
  co_return _parse_skill(record);
}

Task<std::vector<Skill>> AnthropicSkillOperations::_paginate_skills(
    Json initial_page, std::function<Skill(const Json&)> parser_func,
    std::function<Task<Json>(std::string)> next_page_fetcher, std::string log_message) {
  std::vector<Skill> items;
  std::set<std::string> seen;
  Json page = std::move(initial_page);
  // The first page is parsed before the loop, since the caller has already fetched it; a record
  // that fails to parse aborts the whole list.
  for (const Json& record : page_data(page)) items.push_back(parser_func(record));
  while (has_more(page)) {
    const std::string token = next_page_of(page);
    // Without a token there is nothing to ask for, so the records gathered so far are returned
    // even though has_more is true.
    if (token.empty()) break;
    // If page 1 names token a, page 2 names b and page 3 names a again, the walk stops after page
    // 3 instead of circling for ever. The records of page 3 are already in the list.
    if (seen.count(token)) {
      _invoker._logger().warning("Pagination loop detected: next_page " + token +
                                 " was already processed");
      break;
    }
    seen.insert(token);
    page = co_await next_page_fetcher(token);
    for (const Json& record : page_data(page)) items.push_back(parser_func(record));
  }
  _invoker._logger().info(fill_count(std::move(log_message), items.size()));
  co_return items;
}

// ---- operations ----

Task<Skill> AnthropicSkillOperations::_create(qorv_inference::schema::AttachmentPtr file,
                                              std::optional<std::string> name, Json options) {
  // Checked and packed before a client scope is opened, so an absent or unsupported file fails
  // without any request.
  std::vector<SkillUploadFile> files = _format_skill_file(attachment_of(file));
  // Null options become an object so that the title can be added; an empty name leaves a
  // display_title already in the options untouched.
  if (options.is_null()) options = Json::object();
  // Options that are no mapping are the client's to refuse.
  if (name && !name->empty() && options.is_object()) options[std::string(DISPLAY_TITLE)] = *name;
  Json record;
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    record = co_await qorv_clients::anthropic::skills_create(client, client_files(files), options);
  };
  co_await _with_client(std::move(block));
  // Logged before the record is read: the skill exists at the provider either way.
  _invoker._logger().info(
      "Created skill " + quoted_id(text_of(field(record, Key::ID, "skill record"), Key::ID)) + ".");
  // Parsing can still throw on an incomplete record; the log line above has by then recorded the
  // id.
  co_return _parse_skill(record);
}

Task<std::vector<Skill>> AnthropicSkillOperations::_list() {
  // Each page is fetched in a client scope of its own. The closure is moved into _paginate_skills,
  // whose parameter keeps it alive across the awaits.
  std::function<Task<Json>(std::string)> fetch_next_page =
      [this](std::string page_token) -> Task<Json> {
    Json page;
    AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
      page = co_await qorv_clients::anthropic::skills_list(client, page_token);
    };
    co_await _with_client(std::move(block));
    co_return page;
  };
  Json first;
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    first = co_await qorv_clients::anthropic::skills_list(client, std::nullopt);
  };
  co_await _with_client(std::move(block));
  co_return co_await _paginate_skills(std::move(first), &AnthropicSkillOperations::_parse_skill,
                                      std::move(fetch_next_page), "Found {count} skills.");
}

Task<std::vector<Skill>> AnthropicSkillOperations::_list_skill() {
  co_return co_await list();
}

Task<Skill> AnthropicSkillOperations::_retrieve(std::string skill_id) {
  const Json record = co_await _retrieve_raw(skill_id);
  _invoker._logger().info("Retrieved skill " + quoted_id(skill_id) + ".");
  co_return _parse_skill(record);
}

Task<void> AnthropicSkillOperations::_delete(std::string skill_id) {
  // The provider refuses to delete a skill that still has versions.
  const std::vector<Skill> versions = co_await version().list(skill_id);
  std::vector<std::string> failed;
  for (const Skill& listed : versions) {
    const std::string id = listed.version.value_or("");
    std::exception_ptr failure;
    try {
      co_await version().delete_(skill_id, id);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    // Tested before the error text, so that a cancellation ends the loop at once instead of being
    // collected as a failed version.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    // Deleting the latest version may fail this way; the others are still worth deleting.
    if (lower(error_text(failure)).find(INTERNAL_SERVER_ERROR_MSG) == std::string::npos)
      std::rethrow_exception(failure);
    // With versions 3, 2 and 1 where only 3 fails this way, 2 and 1 are still deleted and the
    // error names ['3'].
    failed.push_back(id);
  }
  // Thrown before the skill itself is deleted. Versions already removed are not restored.
  if (!failed.empty()) {
    throw qorv_inference::exceptions::SkillOperationError(
        {.message = "Failed to delete versions " + quoted_list(failed) + " of skill " +
                    quoted_id(skill_id) + " due to " + std::string(INTERNAL_SERVER_ERROR_MSG) +
                    ". This is a known limitation of the Skills beta API.",
         .class_name = class_name()});
  }
  // Reached only when each listed version was deleted or there were none.
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    (void)co_await qorv_clients::anthropic::skills_delete(client, skill_id);
  };
  co_await _with_client(std::move(block));
  _invoker._logger().info("Deleted skill " + quoted_id(skill_id) + ".");
}

Task<Skill> AnthropicSkillOperations::_update(std::string skill_id,
                                              qorv_inference::schema::AttachmentPtr file,
                                              Json options) {
  // An update creates a further version of the same skill, so its result and errors are those of
  // version().create.
  co_return co_await version().create(std::move(skill_id), std::move(file), std::move(options));
}

Task<std::vector<Skill>> AnthropicSkillOperations::_list_versions(std::string skill_id) {
  co_return co_await version().list(std::move(skill_id));
}

}  // namespace qorv_inference::lm_invoker::operations::skill_operations
