// Packing of a single Markdown skill file into the ZIP archive providers take: one entry,
// "<skill name>/SKILL.md".
//
//   namespace lm_invoker = qorv_inference::lm_invoker;
//   namespace operations = lm_invoker::operations;
//   namespace skill_operations = operations::skill_operations;
//   std::string name = skills._extract_skill_name(file->data);
//   std::string zip = skill_operations::pack_skill_archive(name, file->data);   // MIME type "application/zip"
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorv_inference::lm_invoker::operations::skill_operations {

inline constexpr std::string_view SKILL_FILE_NAME = "SKILL.md";

// ValueError when `skill_name` breaks the skill-name rule (so it can never leave its folder);
// RuntimeError when the archive cannot be written.
std::string pack_skill_archive(std::string_view skill_name, std::string_view markdown);
// The (name, content) of every entry of a ZIP archive, in order; ValueError when the bytes
// are not one.
std::vector<std::pair<std::string, std::string>> read_zip_entries(std::string_view archive);

}  // namespace qorv_inference::lm_invoker::operations::skill_operations
