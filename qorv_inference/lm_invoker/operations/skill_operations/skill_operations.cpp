/*
 * Extracts a skill's name from the YAML front matter of a Markdown file and routes the public
 * skill calls to provider hooks. The file's bytes pass a UTF-8 check, the front matter is cut out,
 * yaml-cpp events build it into JSON under size and depth bounds, and the name found there must
 * meet the name rule; failures on this path end as SkillOperationError. The public calls look up
 * their name in the set of wrapped operations: hooks overridden by a provider run through wrap(),
 * the others are awaited directly. The base hooks refuse, except _list_skill, which forwards to
 * list().
 */
#include "qorv_inference/lm_invoker/operations/skill_operations/skill_operations.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>

#include "qorv_core/deprecated.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_support/json/py_space.hpp"

namespace qorv_inference::lm_invoker::operations::skill_operations {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::Skill;

namespace {

// A type of its own, so that _parse_frontmatter can catch a decoding failure and keep it as the
// cause of the SkillOperationError.
class UnicodeDecodeError : public qorv_core::ValueError {
 public:
  using ValueError::ValueError;
  std::string class_name() const override { return "UnicodeDecodeError"; }
};

// A YAML failure of our own reading (a refused tag, a bound exceeded).
class YAMLReadError : public qorv_core::ValueError {
 public:
  using ValueError::ValueError;
  std::string class_name() const override { return "YAMLError"; }
};

// Strict UTF-8 (RFC 3629); the failure worded as Python's decoder words it.
void check_utf8(std::string_view data) {
  // char may be signed; without the cast, bytes from 0x80 up could compare as negative.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  for (std::size_t i = 0; i < data.size();) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    // These bounds apply to the first continuation byte only. Narrowing them excludes overlong
    // forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4). For
    // example, ED A0 80 would encode U+D800 and is refused because A0 exceeds 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      need = 1;
    else if (c == 0xE0)
      need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC)
      need = 2;
    else if (c == 0xED)
      need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF)
      need = 2;
    else if (c == 0xF0)
      need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      need = 3;
    else if (c == 0xF4)
      need = 3, hi = 0x8F;
    char buf[160];
    // Nothing above matched: a stray continuation byte 80 to BF, or C0, C1 and F5 to FF, which
    // cannot start a character.
    if (need == 0) {
      std::snprintf(buf, sizeof buf,
                    "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid start byte", c,
                    i);
      throw UnicodeDecodeError(buf);
    }
    std::size_t k = 0;
    for (; k < need; ++k) {
      std::size_t at = i + 1 + k;
      // With k continuation bytes already accepted, the message spans the lead byte to the last
      // good one: E2 82 at positions 5 and 6, then the end, reports 5-6. With none accepted, the
      // lead byte alone is named.
      if (at >= data.size()) {
        if (k == 0)
          std::snprintf(
              buf, sizeof buf,
              "'utf-8' codec can't decode byte 0x%02x in position %zu: unexpected end of data", c,
              i);
        else
          std::snprintf(
              buf, sizeof buf,
              "'utf-8' codec can't decode bytes in position %zu-%zu: unexpected end of data", i,
              i + k);
        throw UnicodeDecodeError(buf);
      }
      unsigned char b = byte(at);
      bool ok = k == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) {
        if (k == 0)
          std::snprintf(
              buf, sizeof buf,
              "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid continuation byte",
              c, i);
        else
          std::snprintf(
              buf, sizeof buf,
              "'utf-8' codec can't decode bytes in position %zu-%zu: invalid continuation byte", i,
              i + k);
        throw UnicodeDecodeError(buf);
      }
    }
    i += need + 1;
  }
}

// An empty string gives false, so a lone sign is not taken for a number.
bool all_of(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

// A whole number as JSON; past 64 bits, its canonical decimal digits as text.
Json integer(std::string_view text, int base) {
  bool negative = !text.empty() && text[0] == '-';
  // The sign is removed because strtoull would accept a minus and wrap the result; it is applied
  // again below. Callers have already checked the digits, so no parse error is looked for.
  std::string digits(text.substr(!text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0));
  // Drops the two-character prefix; strtoull would stop at the "o" of "0o17" and return 0.
  if (base != 10) digits = digits.substr(2);
  // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would be
  // misread.
  errno = 0;
  unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
  // A negative magnitude may reach 9223372036854775808, one more than INT64_MAX.
  if (errno == ERANGE || (negative && v > static_cast<unsigned long long>(INT64_MAX) + 1)) {
    // Leading zeros go, so decimal 0018446744073709551616 becomes the text "18446744073709551616".
    std::size_t first = digits.find_first_not_of('0');
    std::string canon = first == std::string::npos ? "0" : digits.substr(first);
    return (negative ? "-" : "") + canon;
  }
  // The lowest value is returned as a constant because its magnitude does not fit in int64_t and
  // so cannot be negated there.
  if (negative)
    return v == static_cast<unsigned long long>(INT64_MAX) + 1 ? INT64_MIN
                                                               : -static_cast<std::int64_t>(v);
  return v;
}

// A plain scalar typed by the YAML 1.2 core schema.
Json plain_scalar(const std::string& s) {
  // Handling the empty string first also makes the v[0] reads below valid.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view v = s;
  std::string_view unsigned_part = v.substr(v[0] == '-' || v[0] == '+' ? 1 : 0);
  // Leading zeros do not mean octal here: 010 is ten, while 0o10 below is eight.
  if (all_of(unsigned_part, "0123456789")) return integer(v, 10);
  // The octal and hexadecimal prefixes are looked for in the unstripped text, so 0x1F is 31 but
  // -0x1F stays a string.
  if (v.size() > 2 && v.substr(0, 2) == "0o" && all_of(v.substr(2), "01234567"))
    return integer(v, 8);
  if (v.size() > 2 && v.substr(0, 2) == "0x" && all_of(v.substr(2), "0123456789abcdefABCDEF"))
    return integer(v, 16);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return v[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  // Moves i past a run of digits and tells whether there was at least one.
  auto digits = [&] {
    std::size_t start = i;
    while (i < unsigned_part.size() && unsigned_part[i] >= '0' && unsigned_part[i] <= '9') ++i;
    return i > start;
  };
  bool ok;
  if (!unsigned_part.empty() && unsigned_part[0] == '.') {
    ++i;
    ok = digits();
  } else {
    ok = digits();
    if (ok && i < unsigned_part.size() && unsigned_part[i] == '.') {
      ++i;
      // The result is ignored because digits after the point are optional: "1." is a number.
      digits();
    }
  }
  if (ok && i < unsigned_part.size() && (unsigned_part[i] == 'e' || unsigned_part[i] == 'E')) {
    ++i;
    if (i < unsigned_part.size() && (unsigned_part[i] == '-' || unsigned_part[i] == '+')) ++i;
    ok = digits();
  }
  // The whole text must be used up. "1.5e3" gives 1500.0; "1.2.3" stops at its second point and
  // "1e" lacks exponent digits, so both stay strings.
  if (ok && i == unsigned_part.size()) return std::strtod(s.c_str(), nullptr);
  return s;
}

// The standard "!!" shorthand expands to this prefix, so !!str arrives as the prefix followed by
// "str".
constexpr std::string_view CORE = "tag:yaml.org,2002:";

std::string where(const YAML::Mark& mark) {
  if (mark.line < 0) return "";
  return " at line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1);
}

// Passes nodes without a specific tag. Otherwise the tag must be a core one that suits the kind of
// node: !!seq on a scalar is refused just like an unknown tag.
void check_tag(const std::string& tag, std::initializer_list<std::string_view> allowed,
               const YAML::Mark& mark) {
  if (tag.empty() || tag == "?" || tag == "!") return;
  if (tag.rfind(CORE, 0) == 0) {
    std::string_view name = std::string_view(tag).substr(CORE.size());
    for (auto a : allowed)
      if (a == name) return;
  }
  throw YAMLReadError("could not determine a constructor for the tag " + qorv_core::py_repr(tag) +
                      where(mark));
}

// yaml-cpp reports a plain scalar as "?" and a quoted one as "!", so 123 becomes a number while
// "123" in quotes stays text. An explicit core tag must agree with the value: !!int 5 passes,
// !!int 5.0 throws.
Json typed_scalar(const YAML::Mark& mark, const std::string& tag, const std::string& text) {
  if (tag == "?") return plain_scalar(text);
  if (tag == "!" || tag.empty()) return text;
  check_tag(tag, {"str", "int", "float", "bool", "null"}, mark);
  std::string_view name = std::string_view(tag).substr(CORE.size());
  if (name == "str") return text;
  Json typed = plain_scalar(text);
  bool fits = (name == "int" && typed.is_number_integer()) ||
              (name == "float" && typed.is_number()) || (name == "bool" && typed.is_boolean()) ||
              (name == "null" && typed.is_null());
  if (!fits)
    throw YAMLReadError("the value " + qorv_core::py_repr(text) + " is not a valid " + tag +
                        where(mark));
  // Makes an integer under a float tag a double, so !!float 3 yields 3.0.
  if (name == "float") return typed.get<double>();
  return typed;
}

// Builds JSON straight from the parser's events: tags outside the core schema are refused,
// and aliases (which the parser only names) are expanded under a bound on the nodes built
// and on the depth, so a few hundred bytes of aliases cannot grow without limit.
class JsonBuilder : public YAML::EventHandler {
 public:
  // Moves the result out, so it can be taken once per builder.
  Json take_root() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(mark, nullptr, anchor, 1, 0);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // A collection is entered in anchors_ only when it closes, so an alias to a collection still
    // open around it is not found here. That is what stops endless recursion.
    auto it = anchors_.find(anchor);
    if (it == anchors_.end())
      throw YAMLReadError("found a recursive or unknown alias" + where(mark));
    // The alias is charged the full recorded size of its target: nine aliases to a 10-node list
    // add 90 nodes.
    add(mark, it->second.value, YAML::NullAnchor, it->second.nodes, it->second.depth);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    add(mark, typed_scalar(mark, tag, value), anchor, 1, 0);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    check_tag(tag, {"seq"}, mark);
    open(mark, Json::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    check_tag(tag, {"map"}, mark);
    open(mark, Json::object(), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    Json value;
    YAML::anchor_t anchor;
    YAML::Mark mark;
    // The total before this collection itself was counted, so the difference taken in close()
    // includes the collection.
    std::size_t nodes_before;
    std::size_t depth;  // deepest nesting below this frame
    // A mapping key waiting for its value; while it is empty, the next node placed in a mapping is
    // read as a key.
    std::optional<std::string> key{};
  };
  // A finished anchored node with the node count and depth that each alias to it must be charged.
  struct Anchored {
    Json value;
    std::size_t nodes;
    std::size_t depth;
  };

  // Must run before a node is placed or pushed, since the depth check adds the node's own depth to
  // the collections now open. An alias of depth 3 inside 62 open collections makes 65, over the
  // limit of 64. Mapping keys count as nodes too: {a: 1} costs three.
  void count(std::size_t nodes, std::size_t depth) {
    nodes_ += nodes;
    if (nodes_ > FRONTMATTER_MAX_NODES) {
      throw YAMLReadError("the document expands to more than " +
                          std::to_string(FRONTMATTER_MAX_NODES) + " nodes");
    }
    if (stack_.size() + depth > FRONTMATTER_MAX_DEPTH) {
      throw YAMLReadError("the document nests deeper than " +
                          std::to_string(FRONTMATTER_MAX_DEPTH) + " levels");
    }
  }

  void open(const YAML::Mark& mark, Json empty, YAML::anchor_t anchor) {
    count(1, 1);
    // count() has already added this collection, hence the minus one.
    stack_.push_back(Frame{std::move(empty), anchor, mark, nodes_ - 1, 0});
  }

  void close() {
    // The frame is popped before place() runs, so that the parent is on top and receives the
    // finished value.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    // For [a, [b, c]] the inner list opens with two nodes counted and closes at five, so its size
    // is three.
    const std::size_t nodes = nodes_ - frame.nodes_before;
    if (frame.anchor != YAML::NullAnchor)
      anchors_[frame.anchor] = {frame.value, nodes, frame.depth + 1};
    // The frame's nodes are counted already.
    place(frame.mark, std::move(frame.value), frame.depth + 1);
  }

  void add(const YAML::Mark& mark, Json value, YAML::anchor_t anchor, std::size_t nodes,
           std::size_t depth) {
    count(nodes, depth);
    // The anchor keeps its own copy, which has to be made before the value is moved into place.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = {value, nodes, depth};
    place(mark, std::move(value), depth);
  }

  void place(const YAML::Mark& mark, Json value, std::size_t depth) {
    // No collection is open, so this node is the document's root.
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    // Passes the deepest nesting upwards, so that a closing parent knows its own depth for later
    // aliases.
    top.depth = std::max(top.depth, depth);
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
    } else if (!top.key) {
      if (value.is_object() || value.is_array())
        throw YAMLReadError("found an unhashable mapping key" + where(mark));
      // JSON keys are strings, so other scalars are turned into text: the key 1 becomes "1".
      top.key = value.is_string() ? value.get<std::string>() : qorv_core::py_str(value);
    } else {
      // A repeated key overwrites the earlier value, so the last one wins.
      top.value[*top.key] = std::move(value);
      top.key.reset();
    }
  }

  Json root_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  // Total after alias expansion; it never goes down, not even when a collection closes.
  std::size_t nodes_ = 0;
};

// One YAML document as JSON; a second document is a failure (and bounds a parser that would
// keep producing empty documents from stray tokens).
Json load_single_document(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  JsonBuilder builder;
  // With no document in the text the result is null, which _parse_frontmatter then rejects as not
  // being a mapping.
  if (!parser.HandleNextDocument(builder)) return Json();
  Json root = builder.take_root();
  // The second builder keeps the probe for another document away from the first result and its
  // node count.
  JsonBuilder rest;
  if (parser.HandleNextDocument(rest)) {
    throw YAMLReadError("expected a single document in the stream, but found another document");
  }
  return root;
}

}  // namespace

// Hand-written counterpart of SKILL_NAME_PATTERN; a change to the rule has to be made in both.
bool is_valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    // Reading name[i + 1] stays in range because a trailing hyphen was refused above. In "a--b"
    // the check fails at i = 1.
    if (!ok || (c == '-' && name[i + 1] == '-')) return false;
  }
  return true;
}

// Does not return, and callers depend on it: _parse_frontmatter dereferences the front matter
// right after the call that reports it absent.
void SkillOperations::invalid(std::string message, std::exception_ptr cause) const {
  throw qorv_inference::exceptions::SkillOperationError(
      {.message = std::move(message), .class_name = class_name(), .error = cause});
}

std::optional<std::string_view> SkillOperations::_extract_frontmatter(std::string_view text) {
  if (text.substr(0, 4) != "---\n") return std::nullopt;
  // The search starts after the opening newline, so at least one line, even a blank one, must
  // stand between the delimiters. In "---\nname: my-skill\n---\n" the match is at 18, and the 14
  // characters from 4 are returned.
  std::size_t close = text.find("\n---", 4);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(4, close - 4);
}

Json SkillOperations::_parse_frontmatter(std::string_view data) const {
  try {
    // Covers the whole file, so a bad byte in the Markdown body is also refused.
    check_utf8(data);
  } catch (const UnicodeDecodeError& e) {
    invalid(std::string(INVALID_SKILL_FORMAT_MSG) + ": " + e.what(), std::current_exception());
  }
  auto frontmatter = _extract_frontmatter(data);
  if (!frontmatter) invalid(std::string(INVALID_SKILL_FORMAT_MSG));
  Json root;
  std::exception_ptr failure;
  std::string description;
  try {
    // Two unrelated exception types can come out: yaml-cpp's own for syntax errors, and
    // YAMLReadError for refused tags, exceeded bounds or a second document. Both are recorded and
    // reported by one call below.
    root = load_single_document(std::string(*frontmatter));
  } catch (const YAML::Exception& e) {
    failure = std::current_exception();
    description = e.what();
  } catch (const YAMLReadError& e) {
    failure = std::current_exception();
    description = e.what();
  }
  if (failure) invalid(std::string(INVALID_SKILL_FORMAT_MSG) + ": " + description, failure);
  // Valid YAML can still be a list, a scalar or null; only a mapping can hold the name field.
  if (!root.is_object()) invalid(std::string(INVALID_SKILL_FORMAT_MSG));
  return root;
}

std::string SkillOperations::_extract_skill_name(std::string_view data) const {
  const Json mapping = _parse_frontmatter(data);
  auto it = mapping.find(std::string(NAME_FIELD));
  // A missing, null or blank name is a format error; a name that is present but breaks the rule
  // gets its own message below.
  if (it == mapping.end() || it->is_null() ||
      (it->is_string() && qorv_support::json::py_is_blank(it->get_ref<const std::string&>()))) {
    invalid(std::string(INVALID_SKILL_FORMAT_MSG));
  }
  // An unquoted number is accepted as a name through its text: name: 2024 gives "2024".
  std::string name = it->is_string() ? it->get<std::string>() : qorv_core::py_str(*it);
  if (!is_valid_skill_name(name)) invalid("Invalid skill name " + qorv_core::py_repr(name) + ".");
  return name;
}

VersionOperations& SkillOperations::version() {
  // If _make_version throws, version_ stays empty and the next access tries again.
  if (!version_) version_ = _make_version();
  return *version_;
}

std::unique_ptr<VersionOperations> SkillOperations::_make_version() {
  refuse_operation(_invoker, "skill.version");
}

namespace {
const qorv_core::DeprecatedOptions LIST_SKILL{"0.6.0", "0.7.0", "Use `skill.list()` instead."};
const qorv_core::DeprecatedOptions UPDATE{
    "0.6.0", "0.7.0", "Use `skill.version.create(skill_id, file, **kwargs)` instead."};
const qorv_core::DeprecatedOptions LIST_VERSIONS{"0.6.0", "0.7.0",
                                                 "Use `skill.version.list(skill_id)` instead."};
}  // namespace

Task<Skill> SkillOperations::create(qorv_inference::schema::AttachmentPtr file,
                                    std::optional<std::string> name, Json options) {
  // The hook is not overridden, so it runs without the error wrapping and the arguments can be
  // moved into it.
  if (!is_wrapped("create"))
    co_return co_await _create(std::move(file), std::move(name), std::move(options));
  // The lambda refers to the parameters, which live in this coroutine's frame until the await
  // below ends, and copies them into the hook, so they remain intact after a call. The explicit
  // std::function type lets wrap() deduce its result type; a bare lambda would not match.
  const std::function<Task<Skill>()> op = [&] { return _create(file, name, options); };
  co_return co_await wrap("create", op);
}

Task<std::vector<Skill>> SkillOperations::list() {
  if (!is_wrapped("list")) co_return co_await _list();
  const std::function<Task<std::vector<Skill>>()> op = [&] { return _list(); };
  co_return co_await wrap("list", op);
}

Task<std::vector<Skill>> SkillOperations::list_skill() {
  // Issued ahead of the wrapped check, so both paths give the warning.
  qorv_core::warn_deprecated("list_skill", LIST_SKILL);
  if (!is_wrapped("list_skill")) co_return co_await _list_skill();
  const std::function<Task<std::vector<Skill>>()> op = [&] { return _list_skill(); };
  co_return co_await wrap("list_skill", op);
}

Task<Skill> SkillOperations::retrieve(std::string skill_id) {
  if (!is_wrapped("retrieve")) co_return co_await _retrieve(std::move(skill_id));
  const std::function<Task<Skill>()> op = [&] { return _retrieve(skill_id); };
  co_return co_await wrap("retrieve", op);
}

Task<void> SkillOperations::delete_(std::string skill_id) {
  // The key is "delete", without the underscore, and must equal the one _apply_operation_wrapping
  // inserts; a mismatch would quietly skip the wrapping.
  if (!is_wrapped("delete")) co_return co_await _delete(std::move(skill_id));
  const std::function<Task<void>()> op = [&] { return _delete(skill_id); };
  co_await wrap("delete", op);
}

Task<Skill> SkillOperations::update(std::string skill_id,
                                    qorv_inference::schema::AttachmentPtr file, Json options) {
  qorv_core::warn_deprecated("update", UPDATE);
  if (!is_wrapped("update"))
    co_return co_await _update(std::move(skill_id), std::move(file), std::move(options));
  const std::function<Task<Skill>()> op = [&] { return _update(skill_id, file, options); };
  co_return co_await wrap("update", op);
}

Task<std::vector<Skill>> SkillOperations::list_versions(std::string skill_id) {
  qorv_core::warn_deprecated("list_versions", LIST_VERSIONS);
  if (!is_wrapped("list_versions")) co_return co_await _list_versions(std::move(skill_id));
  const std::function<Task<std::vector<Skill>>()> op = [&] { return _list_versions(skill_id); };
  co_return co_await wrap("list_versions", op);
}

Task<Skill> SkillOperations::_create(qorv_inference::schema::AttachmentPtr,
                                     std::optional<std::string>, Json) {
  refuse_operation(_invoker, "skill.create()");
  // The co_return makes this function a coroutine, so the refusal travels through the task instead
  // of being thrown by the plain call. The other refusing task hooks rely on the same thing.
  co_return Skill{};
}
Task<std::vector<Skill>> SkillOperations::_list() {
  refuse_operation(_invoker, "skill.list()");
  co_return std::vector<Skill>{};
}
Task<std::vector<Skill>> SkillOperations::_list_skill() {
  // Calls the public list(), so a provider that overrides only _list also serves list_skill(), and
  // a wrapped failure is then reported under "skill.list".
  co_return co_await list();
}
Task<Skill> SkillOperations::_retrieve(std::string) {
  refuse_operation(_invoker, "skill.retrieve()");
  co_return Skill{};
}
Task<void> SkillOperations::_delete(std::string) {
  refuse_operation(_invoker, "skill.delete()");
  co_return;
}
Task<Skill> SkillOperations::_update(std::string, qorv_inference::schema::AttachmentPtr, Json) {
  // Unlike _list_skill, this deprecated hook has no fallback to its replacement; a provider must
  // override it to support update().
  refuse_operation(_invoker, "skill.update()");
  co_return Skill{};
}
Task<std::vector<Skill>> SkillOperations::_list_versions(std::string) {
  refuse_operation(_invoker, "skill.list_versions()");
  co_return std::vector<Skill>{};
}

}  // namespace qorv_inference::lm_invoker::operations::skill_operations
