/*
 * Validates a JSON schema, itself treated as plain data, against a set of meta-schema documents,
 * and returns either nothing or one message in Python's wording. The documents are parsed and
 * their patterns compiled once, on first use, and shared by later checks without being changed.
 * Each check first measures the input's nesting, then recurses through meta-schema and input side
 * by side, with a stack of entered documents that decides where dynamic references lead. Faults in
 * the input come back as text, while a meta-schema that the walk cannot handle raises
 * std::logic_error.
 */
#include "qorv_support/json_schema/check.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_support/json/py_repr.hpp"
#include "qorv_support/json/reader.hpp"
#include "qorv_support/json/writer.hpp"
#include "qorv_support/json_schema/metaschema.hpp"

// The check walks the meta-schema keyword by keyword, in the meta-schema's own key order,
// and stops at the first error: the error the Python validator raises from check_schema.
// Only the keywords the meta-schema itself uses are implemented; "format" is an annotation
// there (no format checker), so it never fails.

namespace qorv_support::json_schema {
namespace {

using Json = nlohmann::ordered_json;

// A schema nested deeper than this is refused instead of exhausting the stack.
constexpr std::size_t kMaxNesting = 256;

// --- Python's repr of JSON values, for the messages ---------------------------------

void repr(std::string& out, const Json& value) {
  // Appends to one shared buffer, so nested values build their text in place. Recursion follows
  // the value's nesting, which check() has bounded by the time a message is made.
  switch (value.type()) {
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += json::float_repr(value.get<double>());
      return;
    case Json::value_t::string:
      json::append_str_repr(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        repr(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        json::append_str_repr(out, key);
        out += ": ";
        repr(out, item);
      }
      out += '}';
      return;
    }
    // Null lands here, as does any other kind not listed above.
    default:
      out += "None";
      return;
  }
}

std::string repr(const Json& value) {
  std::string out;
  repr(out, value);
  return out;
}

// --- Python's notions of type and equality over JSON values ---------------------------

bool is_number(const Json& v) {
  return v.is_number();  // booleans are not numbers in nlohmann's model either
}

// An integer, or a float whose value is integral (1.0 counts, as in the Python validator).
bool is_integer(const Json& v) {
  // True for signed and unsigned integers alike, so the float test below sees neither.
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  // The finite test matters for infinity, which equals its own floor and would otherwise pass as
  // an integer.
  return std::isfinite(d) && std::floor(d) == d;
}

// An empty result means the type name is unknown, which is different from a false match. is_type
// turns it into an exception, while is_of_type hands it to the caller.
std::optional<bool> type_match(const Json& v, std::string_view type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "null") return v.is_null();
  if (type == "number") return is_number(v);
  if (type == "integer") return is_integer(v);
  return std::nullopt;
}

bool is_type(const Json& v, std::string_view type) {
  if (const std::optional<bool> matches = type_match(v, type)) return *matches;
  throw std::logic_error("meta-schema uses an unknown type: " + std::string(type));
}

// Numbers compare by value whatever their representation; NaN is unordered, so every
// comparison with it is false, as in Python.
std::partial_ordering compare_numbers(const Json& a, const Json& b) {
  // Integers are compared as integers, signs first, because signed and unsigned storage can meet
  // here. For -1 against 18446744073709551615, converting both to unsigned would make them equal;
  // the sign test answers "less" before any conversion.
  if (a.is_number_integer() && b.is_number_integer()) {
    const bool a_neg = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_neg = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return a_neg ? std::partial_ordering::less : std::partial_ordering::greater;
    if (a_neg) return a.get<std::int64_t>() <=> b.get<std::int64_t>();
    // Neither value is negative at this point, so both fit the unsigned type whichever way they
    // are stored.
    return a.get<std::uint64_t>() <=> b.get<std::uint64_t>();
  }
  // At least one side is a float. 1 against 1.0 gives equivalent, which is what lets equal() treat
  // them as the same value.
  return a.get<long double>() <=> b.get<long double>();
}

// Equality that keeps True apart from 1 and False from 0, recursively.
bool equal(const Json& a, const Json& b) {
  // Must come before the type test, since 1 and 1.0 have different type tags. Booleans are not
  // numbers here, so true against 1 falls through to that test and is unequal.
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Keys are unique within an object, so equal sizes plus each key of `a` found in `b` means the
    // same key set. Looking up by key makes member order irrelevant, which `==` on ordered_json
    // would not.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !equal(value, *it)) return false;
    }
    return true;
  }
  return a == b;
}

// --- The meta-schema ------------------------------------------------------------------

struct Document {
  // The document's "$id". find() matches it whole, and resolve() uses the part up to its last
  // slash as the base for relative references.
  std::string id;
  Json root;
};

class Regex {
 public:
  explicit Regex(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Python's re: "$" also matches before a final newline, which is PCRE2's default too.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    // Throwing here leaks nothing: the destructor does not run, but there is no compiled code to
    // free.
    if (!code_) throw std::logic_error("meta-schema pattern does not compile: " + pattern);
  }
  ~Regex() { pcre2_code_free(code_); }
  // The object owns a raw handle, so a copy would free it twice. Declaring these also rules out
  // moves, which is why the map holds the objects through unique_ptr.
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Finds a match anywhere in the text, as Python's re.search does, unless the pattern anchors
  // itself. Match data is made per call, so the shared compiled pattern is only read. A negative
  // result covers both "no match" and a matching error, and both give false.
  bool search(std::string_view text) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                               data, nullptr);
    pcre2_match_data_free(data);
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// Holds the parsed documents and one compiled Regex per distinct pattern text. Nothing changes
// after construction, so pointers to documents and to nodes inside them stay valid for the life of
// the object.
class MetaSchema {
 public:
  MetaSchema() {
    const Json all = json::loads(detail::metaschema_documents());
    // Order matters: the first document listed becomes top(), where each check starts.
    for (const auto& doc : all) {
      documents_.push_back(Document{doc.at("$id").get<std::string>(), doc});
    }
    // Patterns are compiled up front, so a bad one fails at construction and not in the middle of
    // a check.
    for (const auto& doc : documents_) compile_patterns(doc.root);
  }

  const Document& top() const { return documents_.front(); }

  const Document* find(std::string_view id) const {
    for (const auto& doc : documents_) {
      if (doc.id == id) return &doc;
    }
    return nullptr;
  }

  // Throws std::out_of_range for a pattern that compile_patterns did not collect.
  const Regex& regex(const std::string& pattern) const { return *patterns_.at(pattern); }

 private:
  void compile_patterns(const Json& node) {
    if (node.is_object()) {
      for (const auto& [key, value] : node.items()) {
        // A key "pattern" may also be a property name whose value is a subschema. The string test
        // skips that case, and the recursive call below still visits the subschema.
        if (key == "pattern" && value.is_string() && !patterns_.count(value)) {
          patterns_.emplace(value.get<std::string>(),
                            std::make_unique<Regex>(value.get<std::string>()));
        }
        compile_patterns(value);
      }
    } else if (node.is_array()) {
      for (const auto& item : node) compile_patterns(item);
    }
  }

  std::vector<Document> documents_;
  std::map<std::string, std::unique_ptr<Regex>, std::less<>> patterns_;
};

const MetaSchema& metaschema() {
  // Built on the first call, with initialization that is thread-safe by the language. If the
  // constructor throws, the next call tries again.
  static const MetaSchema instance;
  return instance;
}

// JSON pointer ("/$defs/stringArray") into `root`.
const Json& follow_pointer(const Json& root, std::string_view pointer) {
  // Takes one token per round. "/$defs/stringArray" first yields "$defs" and leaves
  // "/stringArray"; an empty pointer returns the root. A non-empty pointer must start with "/",
  // which resolve() checks before calling.
  const Json* node = &root;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the "/"
    const auto end = pointer.find('/');
    std::string token(pointer.substr(0, end));
    pointer = end == std::string_view::npos ? std::string_view{} : pointer.substr(end);
    // Undoes the pointer escapes in one forward pass, stepping past each replaced character. "~01"
    // therefore becomes "~1" and is not decoded a second time into "/".
    for (std::size_t i = 0; (i = token.find('~', i)) != std::string::npos; ++i) {
      token.replace(i, 2, token.compare(i, 2, "~1") == 0 ? "/" : "~");
    }
    // Arrays take the token as a decimal index. A key or index that does not exist makes at()
    // throw.
    node = node->is_array() ? &node->at(std::stoul(token)) : &node->at(token);
  }
  return *node;
}

// Depth of nested arrays and objects, counted without recursion.
std::size_t nesting_depth(const Json& value) {
  // Scalars count as 0, [] as 1 and [[1]] as 2.
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    // The entry is copied out before the pop, because pop_back destroys it and the pushes below
    // may reallocate the vector.
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth);
    // Exact depth no longer matters past the limit. At level 257 `deepest` is already 257, enough
    // for the caller's comparison with 256.
    if (depth > kMaxNesting) break;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// Good for one check() call: the top document pushed there is not popped again, so check_schema
// makes a new object each time.
class Checker {
 public:
  std::optional<std::string> check(const Json& schema) {
    // Bounding the depth up front bounds every recursion below (the walk, equality, repr).
    if (nesting_depth(schema) > kMaxNesting) {
      return "Schema is nested too deeply (more than " + std::to_string(kMaxNesting) + " levels)";
    }
    const auto& top = metaschema().top();
    // Gives descend_into a scope to compare with, and makes the top document the first candidate
    // for dynamic references.
    scopes_.push_back(&top);
    return first_error(schema, top.root, top);
  }

 private:
  // The two belong together: references found inside `schema` are resolved against `document`.
  struct Target {
    const Document* document;
    const Json* schema;
  };

  // Splits the reference at "#" into a document path and a fragment; without a path it stays in
  // `base`. With a base id of "x/y/schema", the reference "meta/core" looks up "x/y/meta/core".
  Target resolve(std::string_view ref, const Document& base) const {
    const auto hash = ref.find('#');
    const std::string_view path = ref.substr(0, hash);
    const std::string_view fragment =
        hash == std::string_view::npos ? std::string_view{} : ref.substr(hash + 1);
    const Document* doc = &base;
    if (!path.empty()) {
      const auto dir = base.id.rfind('/');
      doc = metaschema().find(base.id.substr(0, dir + 1) + std::string(path));
      if (!doc) throw std::logic_error("meta-schema reference not found: " + std::string(ref));
    }
    if (fragment.empty() || fragment.front() == '/') {
      return {doc, &follow_pointer(doc->root, fragment)};
    }
    // A plain-name fragment: only the documents' own dynamic anchors are named so.
    if (doc->root.value("$dynamicAnchor", "") == fragment) return {doc, &doc->root};
    throw std::logic_error("meta-schema anchor not found: " + std::string(ref));
  }

  // The outermost document in the dynamic scope that declares the anchor wins.
  Target resolve_dynamic(std::string_view ref, const Document& base) const {
    // Scopes are searched from the outermost in. A "#meta" met inside a sub-document thus leads
    // back to the top document if that declares the anchor, so nested schemas are checked against
    // the whole meta-schema and not just that part. With no match it resolves like a plain
    // reference.
    const auto hash = ref.find('#');
    const std::string_view fragment =
        hash == std::string_view::npos ? std::string_view{} : ref.substr(hash + 1);
    for (const Document* scope : scopes_) {
      if (scope->root.value("$dynamicAnchor", "") == fragment) return {scope, &scope->root};
    }
    return resolve(ref, base);
  }

  std::optional<std::string> descend_into(const Json& instance, Target target) {
    // Only a change of document opens a scope; a reference within the same document leaves the
    // stack alone. The pop restores the caller's scope whether or not an error was found, which
    // anyOf relies on when it tries further branches.
    const bool entered = target.document != scopes_.back();
    if (entered) scopes_.push_back(target.document);
    auto error = first_error(instance, *target.schema, *target.document);
    if (entered) scopes_.pop_back();
    return error;
  }

  std::optional<std::string> first_error(const Json& instance, const Json& schema,
                                         const Document& doc) {
    if (schema.is_boolean()) {
      if (schema.get<bool>()) return std::nullopt;
      return "False schema does not allow " + repr(instance);
    }
    // The whole `schema` goes along with each keyword because some, such as
    // "additionalProperties", depend on their siblings.
    for (const auto& [keyword, value] : schema.items()) {
      if (auto error = keyword_error(keyword, value, instance, schema, doc)) {
        return error;
      }
    }
    return std::nullopt;
  }

  // `instance` is the part of the user's schema under test, while `value` and `schema` come from
  // the meta-schema. An empty result means this keyword is satisfied or does not apply to the
  // instance's type.
  std::optional<std::string> keyword_error(const std::string& keyword, const Json& value,
                                           const Json& instance, const Json& schema,
                                           const Document& doc) {
    // A reference does not replace its siblings: once it passes, first_error goes on to the next
    // keyword.
    if (keyword == "$ref") return descend_into(instance, resolve(value.get<std::string>(), doc));
    if (keyword == "$dynamicRef") {
      return descend_into(instance, resolve_dynamic(value.get<std::string>(), doc));
    }
    if (keyword == "allOf") {
      for (const auto& sub : value) {
        if (auto error = first_error(instance, sub, doc)) return error;
      }
      return std::nullopt;
    }
    if (keyword == "anyOf") {
      for (const auto& sub : value) {
        // Errors from failed branches are dropped; if none passes, one general message about the
        // whole instance replaces them.
        if (!first_error(instance, sub, doc)) return std::nullopt;
      }
      return repr(instance) + " is not valid under any of the given schemas";
    }
    if (keyword == "type") {
      if (value.is_string()) {
        if (is_type(instance, value.get_ref<const std::string&>())) return std::nullopt;
        return repr(instance) + " is not of type " + repr(value);
      }
      // Collects the refused names for the message. The number 5 against ["object", "boolean"]
      // gives: 5 is not of type 'object', 'boolean'.
      std::string names;
      for (const auto& type : value) {
        if (is_type(instance, type.get_ref<const std::string&>())) return std::nullopt;
        if (!names.empty()) names += ", ";
        names += repr(type);
      }
      return repr(instance) + " is not of type " + names;
    }
    if (keyword == "properties") {
      if (!instance.is_object()) return std::nullopt;
      // Iterates in the meta-schema's order, not the instance's, which decides the error reported
      // when several properties are wrong.
      for (const auto& [name, sub] : value.items()) {
        auto it = instance.find(name);
        if (it == instance.end()) continue;
        if (auto error = first_error(*it, sub, doc)) return error;
      }
      return std::nullopt;
    }
    if (keyword == "additionalProperties") {
      if (!instance.is_object()) return std::nullopt;
      if (schema.contains("patternProperties")) {
        throw std::logic_error("meta-schema uses patternProperties");
      }
      // Only "properties" in this same schema object counts as declared, not names reached through
      // "$ref" or "allOf".
      const Json* declared = schema.contains("properties") ? &schema.at("properties") : nullptr;
      for (const auto& [name, item] : instance.items()) {
        if (declared && declared->contains(name)) continue;
        if (value.is_boolean() && !value.get<bool>()) {
          throw std::logic_error("meta-schema forbids additional properties");
        }
        if (auto error = first_error(item, value, doc)) return error;
      }
      return std::nullopt;
    }
    if (keyword == "propertyNames") {
      if (!instance.is_object()) return std::nullopt;
      for (const auto& [name, item] : instance.items()) {
        // The name is wrapped as a JSON string so that keywords such as "pattern" apply to it and
        // messages quote it.
        if (auto error = first_error(Json(name), value, doc)) return error;
      }
      return std::nullopt;
    }
    if (keyword == "items") {
      if (!instance.is_array()) return std::nullopt;
      if (schema.contains("prefixItems")) throw std::logic_error("meta-schema uses prefixItems");
      for (const auto& item : instance) {
        if (auto error = first_error(item, value, doc)) return error;
      }
      return std::nullopt;
    }
    if (keyword == "minItems") {
      if (instance.is_array() && instance.size() < value.get<std::size_t>()) {
        return repr(instance) + " is too short";
      }
      return std::nullopt;
    }
    if (keyword == "uniqueItems") {
      if (!value.get<bool>() || !instance.is_array()) return std::nullopt;
      // Compares each pair once with equal(), so [1, 1.0] has duplicates and [1, true] does not.
      // The cost grows with the square of the length.
      for (std::size_t i = 0; i < instance.size(); ++i) {
        for (std::size_t j = i + 1; j < instance.size(); ++j) {
          if (equal(instance[i], instance[j])) return repr(instance) + " has non-unique elements";
        }
      }
      return std::nullopt;
    }
    if (keyword == "enum") {
      for (const auto& item : value) {
        if (equal(instance, item)) return std::nullopt;
      }
      return repr(instance) + " is not one of " + repr(value);
    }
    if (keyword == "minimum") {
      // An unordered result is not less than zero, so NaN passes both this test and the exclusive
      // one below.
      if (is_number(instance) && compare_numbers(instance, value) < 0) {
        return repr(instance) + " is less than the minimum of " + repr(value);
      }
      return std::nullopt;
    }
    if (keyword == "exclusiveMinimum") {
      // The bound itself fails here: 0 against an exclusive minimum of 0 compares as equivalent
      // and is reported.
      if (is_number(instance) && compare_numbers(instance, value) <= 0) {
        return repr(instance) + " is less than or equal to the minimum of " + repr(value);
      }
      return std::nullopt;
    }
    if (keyword == "pattern") {
      if (!instance.is_string()) return std::nullopt;
      const auto& pattern = value.get_ref<const std::string&>();
      if (metaschema().regex(pattern).search(instance.get_ref<const std::string&>())) {
        return std::nullopt;
      }
      return repr(instance) + " does not match " + repr(value);
    }
    // These say nothing about validity in this walk. "$defs" is reached through references and
    // "$dynamicAnchor" is read during their resolution. Any other keyword gets the exception
    // below, so a new one in the meta-schema cannot go silently unchecked.
    static constexpr std::string_view kAnnotations[] = {
        "$schema", "$id",         "$vocabulary", "$dynamicAnchor", "$comment", "title",
        "format",  "description", "default",     "deprecated",     "$defs"};
    for (auto annotation : kAnnotations) {
      if (keyword == annotation) return std::nullopt;
    }
    throw std::logic_error("meta-schema uses an unsupported keyword: " + keyword);
  }

  // Documents entered so far, outermost first. The pointers refer to the shared MetaSchema and are
  // not owned.
  std::vector<const Document*> scopes_;
};

}  // namespace

// Empty when the schema is valid, otherwise the first error's message.
std::optional<std::string> check_schema(const nlohmann::ordered_json& schema) {
  return Checker{}.check(schema);
}

// Uses the same type rules as the check, so 1.0 is an "integer", but an unknown type name gives an
// empty result instead of an exception.
std::optional<bool> is_of_type(const nlohmann::ordered_json& value, std::string_view type) {
  return type_match(value, type);
}

}  // namespace qorv_support::json_schema
