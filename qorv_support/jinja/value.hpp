// The values a template sees: data (none, booleans, numbers, texts, lists, mappings) and the
// objects the environment installs. Nothing here reaches a host object, so the sandbox is the
// value model itself.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qorv_support::jinja {

class Value;
class Object;
class Context;
struct CallArgs;

namespace detail {
// The bytes of lists, mappings and long texts a render holds at once, against its memory
// budget: one per render, current on the rendering thread while it lives. Values made outside
// a render (the variables) are not counted until a render grows them.
class MemoryMeter {
 public:
  explicit MemoryMeter(std::size_t budget) noexcept;
  ~MemoryMeter();
  MemoryMeter(const MemoryMeter&) = delete;
  MemoryMeter& operator=(const MemoryMeter&) = delete;

  static MemoryMeter* current() noexcept;
  void set_budget(std::size_t budget) noexcept { budget_ = budget; }
  // Fails with a SecurityError when the render would hold more than its budget.
  void add(std::size_t bytes);
  void sub(std::size_t bytes) noexcept { live_ = bytes < live_ ? live_ - bytes : 0; }
  std::size_t live() const noexcept { return live_; }
  std::size_t peak() const noexcept { return peak_; }

 private:
  std::size_t budget_;
  std::size_t live_ = 0;
  std::size_t peak_ = 0;
  MemoryMeter* previous_;
};
}  // namespace detail

// Its members that copy or destroy values are defined once Value is complete (clang
// instantiates them where they are written).
struct List {
  std::vector<Value> items;
  List() = default;
  explicit List(std::vector<Value> v);
  List(const List& other);
  List& operator=(const List& other);
  ~List();  // iterative, so deeply nested data cannot exhaust the stack
  // Counts the items' storage, after it grew, against the current render's memory budget.
  void meter();

 private:
  std::size_t metered_ = 0;
};

class Dict;

// Why a value is undefined; the message is built only when someone asks for it.
struct UndefinedInfo {
  std::string name;           // the missing name, attribute or rendered key
  std::string owner;          // "'dict object'" and the like; empty for a plain name
  std::string hint;           // a fixed message that replaces the generated one
  bool key_is_index = false;  // "has no element" rather than "has no attribute"
  std::string message() const;
};

class Value {
 public:
  enum class Type : std::uint8_t { undefined, none, boolean, integer, floating, string, list, dict, object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool value) noexcept : type_(Type::boolean) { b_ = value; }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T value) noexcept : type_(Type::integer) {
    i_ = static_cast<std::int64_t>(value);
  }
  Value(double value) noexcept : type_(Type::floating) { d_ = value; }
  Value(std::string value);
  Value(std::string_view value) : Value(std::string(value)) {}
  Value(const char* value) : Value(std::string(value)) {}
  explicit Value(std::shared_ptr<Object> object);

  static Value make_markup(std::string text);
  static Value make_string(std::shared_ptr<const std::string> text, bool safe = false);
  static Value make_list(std::vector<Value> items = {});
  static Value make_tuple(std::vector<Value> items);
  static Value make_dict();
  static Value make_dict(std::shared_ptr<Dict> dict);
  static Value make_undefined(UndefinedInfo info);
  static Value make_undefined_name(std::string_view name);

  static Value from_json(const nlohmann::ordered_json& json);
  // Undefined and objects become null; tuples become arrays.
  nlohmann::ordered_json to_json() const;

  Type type() const noexcept { return type_; }
  bool is_undefined() const noexcept { return type_ == Type::undefined; }
  bool is_none() const noexcept { return type_ == Type::none; }
  bool is_bool() const noexcept { return type_ == Type::boolean; }
  bool is_int() const noexcept { return type_ == Type::integer; }
  bool is_float() const noexcept { return type_ == Type::floating; }
  // Python's numbers: bool is an int.
  bool is_number() const noexcept {
    return type_ == Type::integer || type_ == Type::floating || type_ == Type::boolean;
  }
  bool is_string() const noexcept { return type_ == Type::string; }
  bool is_list() const noexcept { return type_ == Type::list; }
  bool is_tuple() const noexcept { return type_ == Type::list && flag_; }
  bool is_dict() const noexcept { return type_ == Type::dict; }
  bool is_object() const noexcept { return type_ == Type::object; }
  bool is_safe() const noexcept { return type_ == Type::string && flag_; }

  bool as_bool() const noexcept { return b_; }
  std::int64_t as_int() const noexcept { return type_ == Type::boolean ? (b_ ? 1 : 0) : i_; }
  double as_double() const noexcept {
    return type_ == Type::floating ? d_ : static_cast<double>(as_int());
  }
  const std::string& as_string() const noexcept { return *static_cast<const std::string*>(ptr_.get()); }
  const std::shared_ptr<const std::string> string_ptr() const {
    return std::static_pointer_cast<const std::string>(ptr_);
  }
  // Lists, mappings and objects are shared and mutable, as in Python.
  List& as_list() const noexcept { return *const_cast<List*>(static_cast<const List*>(ptr_.get())); }
  const std::vector<Value>& items() const noexcept { return as_list().items; }
  Dict& as_dict() const noexcept { return *const_cast<Dict*>(static_cast<const Dict*>(ptr_.get())); }
  Object& as_object() const noexcept { return *const_cast<Object*>(static_cast<const Object*>(ptr_.get())); }
  std::shared_ptr<Object> object_ptr() const {
    return std::const_pointer_cast<Object>(std::static_pointer_cast<const Object>(ptr_));
  }
  const UndefinedInfo* undefined_info() const noexcept {
    return static_cast<const UndefinedInfo*>(ptr_.get());
  }
  // A text no other value shares may be extended in place (chains of + and ~).
  bool is_unique_string() const noexcept { return type_ == Type::string && ptr_.use_count() == 1; }
  bool is_unique() const noexcept { return ptr_.use_count() == 1; }
  std::string& unique_string() noexcept { return *const_cast<std::string*>(static_cast<const std::string*>(ptr_.get())); }
  // After a unique text grew through unique_string(): counts its new size against the current
  // render's memory budget (SecurityError past it), as if the text had been made that size.
  void meter_grown_string();
  // Identity for `sameas` and object equality.
  const void* identity() const noexcept { return ptr_.get(); }

  // Python's type name: NoneType, bool, int, float, str, list, tuple, dict, ...
  std::string type_name() const;

 private:
  Type type_ = Type::none;
  bool flag_ = false;  // string: markup-safe; list: tuple
  bool metered_ = false;  // string: its bytes count against the render that made it
  union {
    bool b_;
    std::int64_t i_ = 0;
    double d_;
  };
  std::shared_ptr<const void> ptr_;
};

inline List::List(std::vector<Value> v) : items(std::move(v)) { meter(); }
inline List::List(const List& other) : items(other.items) { meter(); }
inline List& List::operator=(const List& other) {
  items = other.items;
  meter();
  return *this;
}

// Python's hash equivalence as a text: equal keys (1, 1.0, True) give equal texts; lists,
// mappings and other unhashable values give nullopt.
std::optional<std::string> py_hash_key(const Value& value);

// An insertion-ordered mapping with Python key equality (1 == 1.0 == True). Large mappings
// keep a hash index, rebuilt whenever the number of entries changed behind its back. A copy
// shares the entries and the index with its original until either is written (dict(big),
// big.copy()), so copying a large mapping costs nothing until one side changes.
class Dict {
 public:
  using Entry = std::pair<Value, Value>;

  Dict();
  Dict(const Dict& other) noexcept;
  Dict& operator=(const Dict& other) noexcept;
  ~Dict();

  const std::vector<Entry>& entries() const noexcept;
  // The entries to change in place; a storage shared with a copy is copied first. The index
  // is rebuilt at the next look-up whenever the number of entries changed.
  std::vector<Entry>& mutable_entries();
  // Counts the entries' storage, after it grew, against the current render's memory budget.
  void meter();

  const Value* find(std::string_view key) const;
  const Value* find(const std::string& key) const { return find(std::string_view(key)); }
  const Value* find(const char* key) const { return find(std::string_view(key)); }
  const Value* find(const Value& key) const;
  // The stored value of a text key, to change in place (copying a shared storage first).
  Value* find_mutable(std::string_view key);
  void set(Value key, Value value);
  bool erase(const Value& key);
  void clear();
  std::size_t size() const noexcept;
  // Moves the lists and mappings only this mapping holds onto `stack` and empties it, so
  // deep data is destroyed without recursion; a storage shared with a copy is left alone.
  void take_children(std::vector<Value>& stack);

  struct Storage;

 private:
  Storage& writable();
  std::shared_ptr<Storage> storage_;
};

// Objects the environment installs: callables, namespace, cycler, joiner, loop, macros.
class Object {
 public:
  virtual ~Object() = default;
  // Python's type name, for messages.
  virtual std::string type_name() const = 0;
  virtual bool get_attr(std::string_view name, Value& out) const {
    (void)name;
    (void)out;
    return false;
  }
  // True when the attribute was stored (namespace objects only).
  virtual bool set_attr(std::string_view name, Value value) {
    (void)name;
    (void)value;
    return false;
  }
  // The stored attribute itself, to update in place; nullptr unless a namespace holds it.
  virtual Value* attr_slot(std::string_view name) {
    (void)name;
    return nullptr;
  }
  virtual bool callable() const { return false; }
  virtual Value call(Context& context, CallArgs& args);
  virtual std::string repr() const;
  // Drops held values when the render that made the object ends, so reference cycles made
  // by a template (a namespace holding itself) do not outlive it.
  virtual void release() {}
  // The scope a macro closes over; a scope whose only holders are its own macros is garbage.
  virtual const void* closure() const noexcept { return nullptr; }
};

// Bounds the recursion of comparisons and printing, which a list holding itself would
// otherwise make endless; past the bound a SecurityError ends the render.
class NestingGuard {
 public:
  NestingGuard();
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

// Python comparisons and printing; these never consult a context.
bool py_equal(const Value& a, const Value& b);
std::string py_repr(const Value& value);
// str(value); undefined prints as the empty text.
std::string py_str(const Value& value);
void py_str_append(std::string& out, const Value& value);
std::string py_repr_string(std::string_view text);
std::string py_float_repr(double value);

struct JsonDumpOptions {
  bool ensure_ascii = true;
  bool sort_keys = false;
  bool has_indent = false;
  std::string indent;  // the indent unit when has_indent
  bool explicit_separators = false;  // with an indent, "," unless separators were given
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  std::size_t max_size = static_cast<std::size_t>(-1);  // SecurityError past this many bytes
};
// json.dumps; throws TypeError for values JSON cannot hold.
std::string json_dumps(const Value& value, const JsonDumpOptions& options);

}  // namespace qorv_support::jinja
