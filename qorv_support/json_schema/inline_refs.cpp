/*
 * Copies a JSON document while putting, in place of each object that has "$ref", a copy of the
 * value the reference names. The walk goes depth first; at a reference the pointer is resolved
 * against the original root and the walk goes on from the target, so references inside targets are
 * expanded too. The references being expanded form a stack shared by the whole walk, which is how
 * a cycle is noticed.
 */
#include "qorv_support/json_schema/inline_refs.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qorv_support::json_schema {

// A named namespace: the library is built in unity units.
namespace inline_refs_detail {

using Json = nlohmann::ordered_json;

// "%25" and friends in a fragment, then the pointer's own "~1" and "~0" per token.
std::string percent_decode(std::string_view text, std::string_view ref) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    auto hex = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // A missing digit and a bad one both give -1, so "%4" at the end is refused like "%zz". For
    // "%25" the digits 2 and 5 make 37, the code of '%'.
    const int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) throw RefError("Malformed reference '" + std::string(ref) + "'.");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

const Json& target_of(const Json& root, const std::string& ref) {
  if (ref.empty() || ref.front() != '#') {
    throw RefError("Reference '" + ref + "' points outside the schema; only '#...' is inlined.");
  }
  // The whole fragment is decoded before it is split, so "%2F" acts as a separator; a slash inside
  // a key has to be written "~1".
  const std::string pointer = percent_decode(std::string_view(ref).substr(1), ref);
  if (pointer.empty()) return root;
  if (pointer.front() != '/') throw RefError("Reference '" + ref + "' is not a JSON pointer.");
  const Json* at = &root;
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = pointer.find('/', start);
    std::string token = pointer.substr(start, end == std::string::npos ? end : end - start);
    std::string name;
    for (std::size_t i = 0; i < token.size(); ++i) {
      // One pass over the token undoes each escape once: "~01" becomes "~1" and is not read again
      // as '/'. A '~' before any other character is kept.
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        name += token[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        name += token[i];
      }
    }
    if (at->is_object()) {
      const auto it = at->find(name);
      if (it == at->end()) throw RefError("Reference '" + ref + "' points to nothing.");
      at = &*it;
    } else if (at->is_array()) {
      std::size_t index = 0;
      bool digits = !name.empty();
      for (char c : name) digits = digits && c >= '0' && c <= '9';
      if (digits) index = std::stoul(name);
      if (!digits || index >= at->size()) {
        throw RefError("Reference '" + ref + "' points to nothing.");
      }
      at = &(*at)[index];
    } else {
      throw RefError("Reference '" + ref + "' points to nothing.");
    }
    if (end == std::string::npos) return *at;
    start = end + 1;
  }
}

class Inliner {
 public:
  explicit Inliner(const Json& root) : root_(root) {}

  Json inline_value(const Json& value) {
    if (value.is_array()) {
      Json out = Json::array();
      for (const Json& item : value) out.push_back(inline_value(item));
      return out;
    }
    if (!value.is_object()) return value;
    if (const auto ref = value.find("$ref"); ref != value.end()) {
      if (!ref->is_string()) throw RefError("A \"$ref\" must be a string.");
      const std::string text = ref->get<std::string>();
      // The same text further up the stack means its target contains itself. Two uses side by side
      // are fine, because the text is popped once its target is done.
      for (const std::string& open : stack_) {
        if (open == text) {
          throw RefError("Reference '" + text +
                         "' is recursive; a recursive schema cannot be inlined.");
        }
      }
      stack_.push_back(text);
      Json out = inline_value(target_of(root_, text));
      stack_.pop_back();
      return out;
    }
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = inline_value(item);
    return out;
  }

 private:
  const Json& root_;
  std::vector<std::string> stack_;
};

}  // namespace inline_refs_detail

nlohmann::ordered_json inline_refs(const nlohmann::ordered_json& schema) {
  inline_refs_detail::Inliner inliner(schema);
  nlohmann::ordered_json out = inliner.inline_value(schema);
  // When the root itself is a reference, the result is the target's copy, and a "$defs" in it
  // belongs to the target, so it stays.
  if (out.is_object() && schema.is_object() && !schema.contains("$ref")) out.erase("$defs");
  return out;
}

}  // namespace qorv_support::json_schema
