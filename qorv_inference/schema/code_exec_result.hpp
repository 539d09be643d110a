// CodeExecResult: code the model had the provider run, and what the run produced.
//
//   qorv_inference::schema::CodeExecResult r{.id = "ci_1", .code = "print(1 + 1)"};
//   r.output.push_back(std::string("2\n"));   // grows when the results arrive later
#pragma once

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/_record.hpp"

namespace qorv_inference::schema {

// One piece of a run's output: printed text or an attachment (an image the code made).
using CodeExecOutput = std::variant<std::string, AttachmentPtr>;

// Defines a code execution result when a language model is configured to execute code.
struct CodeExecResult {
  std::string id{};
  std::string code{};
  std::vector<CodeExecOutput> output{};

  void validate() const;
  bool operator==(const CodeExecResult& other) const;
  std::string repr() const;
  std::string str() const;
};

// Attachments in `output` become their mapping form.
void to_json(qorv_core::Json& j, const CodeExecResult& v);
// An `output` mapping item is read as an attachment; undeclared keys are dropped.
void from_json(const qorv_core::Json& j, CodeExecResult& v);
std::ostream& operator<<(std::ostream& os, const CodeExecResult& v);

}  // namespace qorv_inference::schema
