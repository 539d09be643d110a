/*
 * Implements the template engine's values: building them, converting them to and from JSON, and
 * comparing and printing them as Python does. Longer texts, lists and mappings charge their memory
 * to the meter current on the thread and give it back when dropped. Mappings share one storage
 * between copies until a write splits it, and from a certain size on they look keys up through an
 * index of the texts made by py_hash_key. Equality, hashing and repr recurse under a shared depth
 * guard, the JSON writer counts its own level, and teardown of nested containers runs on an
 * explicit stack instead of recursion.
 */
#include "qorv_support/jinja/value.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qorv_support/jinja/jinja.hpp"
#include "qorv_support/jinja/unicode.hpp"
#include "qorv_support/json/py_repr.hpp"

namespace qorv_support::jinja {

namespace detail {
namespace {
// One per thread; null means nothing is being counted, and the callers below then skip the
// accounting.
thread_local MemoryMeter* current_meter = nullptr;
}  // namespace

// Meters nest: the new one takes over until its destructor puts the previous one back. They must
// therefore end in reverse order of creation, on the thread that created them.
MemoryMeter::MemoryMeter(std::size_t budget) noexcept : budget_(budget), previous_(current_meter) {
  current_meter = this;
}

MemoryMeter::~MemoryMeter() { current_meter = previous_; }

MemoryMeter* MemoryMeter::current() noexcept { return current_meter; }

// A refused charge is taken off again before the throw, so the caller owes nothing for it, though
// peak_ keeps the attempt. With a budget of 1000 and 900 live, adding 200 sets the peak to 1100,
// returns live to 900 and throws.
void MemoryMeter::add(std::size_t bytes) {
  live_ += bytes;
  if (live_ > peak_) peak_ = live_;
  if (live_ > budget_) {
    live_ -= bytes;
    throw SecurityError("the render exceeds its memory limit");
  }
}
}  // namespace detail

namespace {
// Short texts are left out of the account: their count is bounded by the lists and mappings
// that hold them, which are counted.
constexpr std::size_t kMeteredText = 256;

// A text whose bytes count against the render that made it, until it is dropped.
struct MeteredString final : std::string {
  // The base is built before `metered`, so capacity() here already reads the text that was moved
  // in.
  explicit MeteredString(std::string&& text) : std::string(std::move(text)), metered(capacity()) {}
  // std::string has no virtual destructor. This one still runs because make_shared<MeteredString>
  // fixes the deleter, even once the pointer is held as const void.
  ~MeteredString() {
    if (auto* m = detail::MemoryMeter::current()) m->sub(metered);
  }
  std::size_t metered;
};

// `metered` tells whether the text counts against the current render.
std::shared_ptr<const void> make_text(std::string&& value, bool& metered) {
  auto* meter = detail::MemoryMeter::current();
  metered = false;
  // Compared by capacity, not length, since capacity is what occupies memory: 255 stays an
  // ordinary string, 256 is counted.
  if (meter == nullptr || value.capacity() < kMeteredText) return std::make_shared<std::string>(std::move(value));
  const std::size_t bytes = value.capacity();
  // Charged before the allocation, so an exhausted budget throws with nothing built. If the
  // allocation itself fails, the handler below returns the charge, as no destructor would.
  meter->add(bytes);
  try {
    std::shared_ptr<std::string> text = std::make_shared<MeteredString>(std::move(value));
    metered = true;
    return text;
  } catch (...) {
    meter->sub(bytes);
    throw;
  }
}
}  // namespace

// Created non-const so that unique_string() may extend it.
Value::Value(std::string value) : type_(Type::string), ptr_(make_text(std::move(value), metered_)) {}

// For use after a text was extended in place, when its capacity may have outgrown what was
// charged. A text that was too short to count and has now reached the threshold is changed into
// the counted kind.
void Value::meter_grown_string() {
  auto* meter = detail::MemoryMeter::current();
  if (meter == nullptr || type_ != Type::string) return;
  if (metered_) {
    // metered_ is what tells that ptr_ holds a MeteredString, so this cast is valid only inside
    // this branch.
    auto* text = const_cast<MeteredString*>(static_cast<const MeteredString*>(ptr_.get()));
    // Only the difference is charged: 300 bytes already counted and a capacity of 600 add 300.
    // `metered` is updated after add(), so if that throws, the destructor gives back just what was
    // really charged.
    if (text->capacity() > text->metered) {
      meter->add(text->capacity() - text->metered);
      text->metered = text->capacity();
    }
    return;
  }
  if (as_string().capacity() < kMeteredText) return;
  // Moved into a text of the counted kind: the bytes are not copied.
  const bool safe = flag_;
  *this = Value(std::move(unique_string()));
  // The assignment above replaced the whole value, flag included; without this a Markup text would
  // turn into a plain str.
  flag_ = safe;
}

Value::Value(std::shared_ptr<Object> object) : type_(Type::object), ptr_(std::move(object)) {}

// flag_ depends on the type: on a string it means Markup, on a list it means tuple.
Value Value::make_markup(std::string text) {
  Value v(std::move(text));
  v.flag_ = true;
  return v;
}

// Shares the caller's text instead of going through make_text, so nothing is charged here.
Value Value::make_string(std::shared_ptr<const std::string> text, bool safe) {
  Value v;
  v.type_ = Type::string;
  v.flag_ = safe;
  v.ptr_ = std::move(text);
  return v;
}

Value Value::make_list(std::vector<Value> items) {
  Value v;
  v.type_ = Type::list;
  v.ptr_ = std::make_shared<List>(std::move(items));
  return v;
}

// A tuple is a list with the flag set; code that must tell them apart has to ask for the flag, not
// just the type.
Value Value::make_tuple(std::vector<Value> items) {
  Value v = make_list(std::move(items));
  v.flag_ = true;
  return v;
}

Value Value::make_dict() { return make_dict(std::make_shared<Dict>()); }

// The value holds the same Dict as the caller's pointer, so changes made through either are seen
// by both.
Value Value::make_dict(std::shared_ptr<Dict> dict) {
  Value v;
  v.type_ = Type::dict;
  v.ptr_ = std::move(dict);
  return v;
}

Value Value::make_undefined(UndefinedInfo info) {
  Value v;
  v.type_ = Type::undefined;
  v.ptr_ = std::make_shared<const UndefinedInfo>(std::move(info));
  return v;
}

Value Value::make_undefined_name(std::string_view name) {
  UndefinedInfo info;
  info.name = std::string(name);
  return make_undefined(std::move(info));
}

// The first that applies wins: the hint as given, then the bare name, then the owner with an index
// or an attribute. A name `x` without owner gives 'x' is undefined; an index is printed without
// quotes, an attribute with them.
std::string UndefinedInfo::message() const {
  if (!hint.empty()) return hint;
  if (owner.empty()) {
    if (name.empty()) return "value is undefined";
    return py_repr_string(name) + " is undefined";
  }
  if (key_is_index) return owner + " has no element " + name;
  return owner + " has no attribute " + py_repr_string(name);
}

std::string Value::type_name() const {
  switch (type_) {
    case Type::undefined: return "Undefined";
    case Type::none: return "NoneType";
    case Type::boolean: return "bool";
    case Type::integer: return "int";
    case Type::floating: return "float";
    case Type::string: return flag_ ? "Markup" : "str";
    case Type::list: return flag_ ? "tuple" : "list";
    case Type::dict: return "dict";
    case Type::object: return as_object().type_name();
  }
  return "object";
}

// Recurses through arrays and objects, keeping their order. Kinds with no counterpart here, such
// as binary, end in the default branch and give the same value as null.
Value Value::from_json(const nlohmann::ordered_json& json) {
  switch (json.type()) {
    case nlohmann::ordered_json::value_t::null: return Value();
    case nlohmann::ordered_json::value_t::boolean: return Value(json.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return Value(json.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
      auto u = json.get<std::uint64_t>();
      // Integers here are signed 64-bit. 9223372036854775807 stays an integer, while
      // 9223372036854775808 becomes a double and may lose low digits above that.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<std::int64_t>(u));
    }
    case nlohmann::ordered_json::value_t::number_float: return Value(json.get<double>());
    case nlohmann::ordered_json::value_t::string: return Value(json.get_ref<const std::string&>());
    case nlohmann::ordered_json::value_t::array: {
      std::vector<Value> items;
      items.reserve(json.size());
      for (const auto& item : json) items.push_back(from_json(item));
      return make_list(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
      auto dict = std::make_shared<Dict>();
      auto& entries = dict->mutable_entries();
      entries.reserve(json.size());
      for (auto it = json.begin(); it != json.end(); ++it) {
        // Appended directly, without the key search that set() does for each entry. The new
        // storage has no index yet, so the first look-up that needs one builds it.
        entries.emplace_back(Value(it.key()), from_json(it.value()));
      }
      return make_dict(std::move(dict));
    }
    default: return Value();
  }
}

// Loses some distinctions: undefined values and objects become null, and a tuple becomes an array,
// which from_json would read back as a list.
nlohmann::ordered_json Value::to_json() const {
  switch (type_) {
    case Type::undefined:
    case Type::none:
    case Type::object: return nullptr;
    case Type::boolean: return b_;
    case Type::integer: return i_;
    case Type::floating: return d_;
    case Type::string: return as_string();
    case Type::list: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : items()) out.push_back(item.to_json());
      return out;
    }
    case Type::dict: {
      auto out = nlohmann::ordered_json::object();
      // Keys must be texts in JSON, so others go through py_str. The keys 1 and "1" thus meet in
      // one member, and the later value replaces the earlier.
      for (const auto& [k, v] : as_dict().entries()) out[k.is_string() ? k.as_string() : py_str(k)] = v.to_json();
      return out;
    }
  }
  return nullptr;
}

namespace {

// Moves the containers only this value owns onto `stack`, leaving it shallow.
void take_children(std::vector<Value>& stack, std::vector<Value>& items) {
  for (auto& v : items) {
    // A container that someone else also holds stays behind: clear() then only drops one
    // reference, and its contents must remain intact for the other owner.
    if ((v.is_list() || v.is_dict()) && v.is_unique()) stack.push_back(std::move(v));
  }
  items.clear();
}

void take_children(std::vector<Value>& stack, std::vector<std::pair<Value, Value>>& entries) {
  for (auto& [k, v] : entries) {
    // Only the mapped values are moved out; keys, which may be tuples, are destroyed by clear().
    if ((v.is_list() || v.is_dict()) && v.is_unique()) stack.push_back(std::move(v));
  }
  entries.clear();
}

// Each container hands its children to the stack before it is destroyed at the end of the loop
// turn, so its own destructor finds nothing left to descend into. Without this, a long chain of
// nested lists would use one set of destructor calls per level and could exhaust the call stack.
void destroy_iteratively(std::vector<Value>& stack) {
  while (!stack.empty()) {
    Value v = std::move(stack.back());
    stack.pop_back();
    if (v.is_list()) take_children(stack, v.as_list().items);
    else if (v.is_dict()) v.as_dict().take_children(stack);
  }
}

}  // namespace

void List::meter() {
  auto* m = detail::MemoryMeter::current();
  if (m == nullptr) return;
  std::size_t bytes = sizeof(List) + items.capacity() * sizeof(Value);
  // Only growth is charged, and metered_ changes after add() succeeds, so a refused charge is
  // never given back by the destructor.
  if (bytes > metered_) {
    m->add(bytes - metered_);
    metered_ = bytes;
  }
}

List::~List() {
  if (metered_ != 0) {
    if (auto* m = detail::MemoryMeter::current()) m->sub(metered_);
  }
  std::vector<Value> stack;
  // The items are emptied here, before the member's own destructor would destroy them recursively.
  take_children(stack, items);
  destroy_iteratively(stack);
}

namespace {
// Mappings with fewer entries are scanned from the front, which needs no hash keys to be built.
constexpr std::size_t kIndexFrom = 16;
// Declared ahead because Dict::writable() uses it before its definition, which in turn needs the
// full Storage.
std::pair<Value, Value>* indexed_find(Dict::Storage& st, const std::string& key);
}  // namespace

struct Dict::Storage {
  using Index = std::unordered_map<std::string, std::size_t>;

  std::vector<Entry> entries;
  // Hash key to position: `base` is never changed once built, so copies share it; keys
  // appended since it was built are in `added`. Current while `indexed_size` equals the
  // number of entries (positions only move when entries are removed, which changes it).
  std::shared_ptr<const Index> base;
  Index added;
  // The largest size_t cannot equal a real entry count, so it marks the index as not current.
  std::size_t indexed_size = static_cast<std::size_t>(-1);
  std::size_t own_base_size = 0;  // the part of `base` this storage built, for the meter
  std::size_t metered = 0;

  Storage() = default;
  // A copy for writing: a current index comes along, its base shared, so neither side hashes
  // every key again.
  Storage(const Storage& other) : entries(other.entries) {
    // A stale index is not worth copying and is left to be rebuilt. own_base_size and metered keep
    // their zero defaults: the shared base is charged only to the storage that built it, and the
    // copy has yet to charge its own entries.
    if (other.indexed_size == other.entries.size()) {
      base = other.base;
      added = other.added;
      indexed_size = other.indexed_size;
    }
  }
  Storage& operator=(const Storage&) = delete;
  ~Storage() {
    if (metered != 0) {
      if (auto* m = detail::MemoryMeter::current()) m->sub(metered);
    }
    std::vector<Value> stack;
    ::qorv_support::jinja::take_children(stack, entries);
    destroy_iteratively(stack);
  }

  // Counts just the index entries this storage owns: 16 in a base it built plus 4 added make 20 *
  // 48 = 960 bytes, but a copy that shares that base counts only the 4.
  void meter() {
    auto* m = detail::MemoryMeter::current();
    if (m == nullptr) return;
    // The hash index costs about as much again as the entries it points at.
    std::size_t bytes = sizeof(Storage) + entries.capacity() * sizeof(entries[0]) +
                        (own_base_size + added.size()) * 48;
    if (bytes > metered) {
      m->add(bytes - metered);
      metered = bytes;
    }
  }
};

Dict::Dict() : storage_(std::make_shared<Storage>()) {}
// Copying shares the storage and costs no more than a pointer; the first write through either side
// separates them in writable().
Dict::Dict(const Dict& other) noexcept : storage_(other.storage_) {}
Dict& Dict::operator=(const Dict& other) noexcept {
  storage_ = other.storage_;
  return *this;
}
Dict::~Dict() = default;

// The reference is good only until the next change to this mapping, which may move the entries or
// switch to another storage.
const std::vector<Dict::Entry>& Dict::entries() const noexcept { return storage_->entries; }
std::size_t Dict::size() const noexcept { return storage_->entries.size(); }

// Every change to the entries has to go through here, or it would show up in other mappings
// sharing the storage. The look-up inside is made only for its side effect of building the index;
// its result is dropped.
Dict::Storage& Dict::writable() {
  if (storage_.use_count() > 1) {
    // Indexed once in the shared storage, so that neither this copy nor any later one hashes
    // every key again.
    if (storage_->entries.size() >= kIndexFrom) indexed_find(*storage_, std::string());
    storage_ = std::make_shared<Storage>(*storage_);
    // The copy starts with nothing charged, so its entries are counted now rather than at its next
    // growth.
    storage_->meter();
  }
  return *storage_;
}

// The index is judged current by the number of entries alone. Callers may append, which changes
// that number, but must not replace or reorder keys while leaving it the same.
std::vector<Dict::Entry>& Dict::mutable_entries() { return writable().entries; }

void Dict::meter() { storage_->meter(); }

void Dict::clear() {
  // The other holders keep the old storage, and nothing is copied just to be thrown away.
  if (storage_.use_count() > 1) {
    storage_ = std::make_shared<Storage>();
    return;
  }
  storage_->entries.clear();
}

void Dict::take_children(std::vector<Value>& stack) {
  // Another mapping still uses these entries, so they must not be moved out; dropping this
  // reference is enough.
  if (storage_.use_count() > 1) return;
  ::qorv_support::jinja::take_children(stack, storage_->entries);
}

// Builds a text that is the same for keys that count as equal, with a leading letter for the kind:
// 1 and 1.0 both give i1, 1.5 gives f1.5 and the text 1 gives s1. Lists, mappings and tuples
// containing them yield nullopt, as they are unhashable in Python.
std::optional<std::string> py_hash_key(const Value& value) {
  switch (value.type()) {
    case Value::Type::none: return std::string("n");
    case Value::Type::undefined: return std::string("u");
    case Value::Type::boolean:
    case Value::Type::integer: return "i" + std::to_string(value.as_int());
    case Value::Type::floating: {
      double d = value.as_double();
      // The bound keeps the cast inside the signed 64-bit range, which ends near 9.223e18;
      // converting a larger double would be undefined behaviour. Infinities and NaN fail isfinite
      // and take the float form.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) {
        return "i" + std::to_string(static_cast<std::int64_t>(d));
      }
      return "f" + py_float_repr(d);
    }
    case Value::Type::string: return "s" + value.as_string();
    case Value::Type::list: {
      if (!value.is_tuple()) return std::nullopt;
      NestingGuard guard;
      std::string out = "t(";
      for (const auto& item : value.items()) {
        auto k = py_hash_key(item);
        if (!k) return std::nullopt;
        // The length prefix keeps item borders unambiguous whatever the texts contain: ("a", "b")
        // gives t(2:sa2:sb).
        out += std::to_string(k->size()) + ":" + *k;
      }
      return out + ")";
    }
    case Value::Type::dict: return std::nullopt;
    case Value::Type::object: {
      char buf[32];
      // Objects are keyed by address, in line with py_equal, which compares them by identity.
      std::snprintf(buf, sizeof buf, "o%p", value.identity());
      return std::string(buf);
    }
  }
  return std::nullopt;
}

namespace {
// The entry of a hash key, through the storage's index, brought up to date first: look-ups
// are const for the mapping, and a copy sharing the storage shares its index too.
std::pair<Value, Value>* indexed_find(Dict::Storage& st, const std::string& key) {
  if (st.indexed_size != st.entries.size()) {
    auto index = std::make_shared<Dict::Storage::Index>();
    index->reserve(st.entries.size());
    for (std::size_t i = 0; i < st.entries.size(); ++i) {
      // emplace keeps the first position when two entries have the same hash key, which is also
      // the one a front-to-back scan would find. Unhashable keys are left out.
      if (auto k = py_hash_key(st.entries[i].first)) index->emplace(std::move(*k), i);
    }
    st.own_base_size = index->size();
    st.base = std::move(index);
    // The new base covers every position, so the separately kept additions would be redundant.
    st.added.clear();
    st.indexed_size = st.entries.size();
  }
  if (auto it = st.added.find(key); it != st.added.end()) return &st.entries[it->second];
  if (st.base) {
    if (auto it = st.base->find(key); it != st.base->end()) return &st.entries[it->second];
  }
  return nullptr;
}

Value* find_text_key(Dict::Storage& st, std::string_view key) {
  if (st.entries.size() >= kIndexFrom) {
    // The prefix must match the form py_hash_key gives to strings, or indexed texts would not be
    // found.
    auto* e = indexed_find(st, "s" + std::string(key));
    return e ? &e->second : nullptr;
  }
  for (auto& entry : st.entries) {
    if (entry.first.is_string() && entry.first.as_string() == key) return &entry.second;
  }
  return nullptr;
}

Value* find_key(Dict::Storage& st, const Value& key) {
  if (key.is_string()) return find_text_key(st, key.as_string());
  if (st.entries.size() >= kIndexFrom) {
    auto k = py_hash_key(key);
    // Such a key cannot be in the index, so it is reported as absent.
    if (!k) return nullptr;
    auto* e = indexed_find(st, *k);
    return e ? &e->second : nullptr;
  }
  for (auto& entry : st.entries) {
    if (py_equal(entry.first, key)) return &entry.second;
  }
  return nullptr;
}
}  // namespace

const Value* Dict::find(std::string_view key) const { return find_text_key(*storage_, key); }

const Value* Dict::find(const Value& key) const { return find_key(*storage_, key); }

// Looks up twice on purpose. The first search avoids copying a shared storage when the key is
// absent; its pointer cannot be returned, because writable() may switch to a new storage.
Value* Dict::find_mutable(std::string_view key) {
  if (find_text_key(*storage_, key) == nullptr) return nullptr;
  return find_text_key(writable(), key);
}

void Dict::set(Value key, Value value) {
  Storage& st = writable();
  // An existing entry keeps its position and its original key, as in Python: setting 1.0 where 1
  // is present changes only the value.
  if (Value* existing = find_key(st, key)) {
    *existing = std::move(value);
    return;
  }
  // This and the next line must be read before the append, which changes both the count and the
  // room left.
  const bool keep_index = st.indexed_size == st.entries.size();
  const bool grows = st.entries.size() == st.entries.capacity();
  st.entries.emplace_back(std::move(key), std::move(value));
  if (keep_index) {
    // The base may be shared and is constant, so the new position goes into `added`. With 20
    // entries before the call, the new key is recorded at position 20.
    if (auto k = py_hash_key(st.entries.back().first)) st.added.emplace(std::move(*k), st.entries.size() - 1);
    st.indexed_size = st.entries.size();
  }
  // Charged only when the entry vector had to reallocate, which keeps ordinary insertions cheap;
  // index entries added since the last charge are included then.
  if (grows) st.meter();
}

bool Dict::erase(const Value& key) {
  const auto& entries = storage_->entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (py_equal(entries[i].first, key)) {
      // This may switch to a copy, but the copy has the same order, so i still names the same
      // entry.
      Storage& st = writable();
      st.entries.erase(st.entries.begin() + static_cast<std::ptrdiff_t>(i));
      // Every entry behind the erased one moved down by one, so recorded positions are wrong.
      // Without the mark, one later append could restore the old count and make the index look
      // current.
      st.indexed_size = static_cast<std::size_t>(-1);
      return true;
    }
  }
  return false;
}

// The default for objects that are not callable; callable kinds override it.
Value Object::call(Context&, CallArgs&) {
  throw TypeError("'" + type_name() + "' object is not callable");
}

std::string Object::repr() const {
  std::string out = "<";
  out += type_name();
  out += " object>";
  return out;
}

namespace {
// Shared by all guarded functions on the thread, so a comparison started inside a repr counts on
// from the depth already reached.
thread_local int nesting_depth = 0;
constexpr int kMaxNesting = 200;
}  // namespace

NestingGuard::NestingGuard() {
  if (++nesting_depth > kMaxNesting) {
    // The destructor does not run when the constructor throws, so the count has to be taken back
    // here. Depth 200 is still accepted, the next level is refused.
    --nesting_depth;
    throw SecurityError("value nested too deeply");
  }
}
NestingGuard::~NestingGuard() { --nesting_depth; }

// Numbers are compared across their types first; after that, different types are unequal. The
// guard also ends comparisons of structures that contain themselves.
bool py_equal(const Value& a, const Value& b) {
  using T = Value::Type;
  NestingGuard guard;
  if (a.is_number() && b.is_number()) {
    if (a.is_float() || b.is_float()) return a.as_double() == b.as_double();
    return a.as_int() == b.as_int();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::undefined:
    case T::none: return true;
    // The same shared text needs no byte comparison. The Markup flag is ignored, so a Markup and a
    // str with equal text are equal.
    case T::string: return a.identity() == b.identity() || a.as_string() == b.as_string();
    case T::list: {
      if (a.is_tuple() != b.is_tuple()) return false;
      const auto& x = a.items();
      const auto& y = b.items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!py_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case T::dict: {
      const auto& x = a.as_dict();
      const auto& y = b.as_dict();
      // With equal sizes, finding each key of one side in the other is enough, and the order of
      // entries does not matter.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x.entries()) {
        const Value* other = y.find(k);
        if (other == nullptr || !py_equal(v, *other)) return false;
      }
      return true;
    }
    case T::object: return a.identity() == b.identity();
    default: return false;
  }
}

std::string py_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  // 1234.5 yields 1.2345e+03, which is split below into the digits 12345 and the exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]d[.ddd]e[+-]XX
  bool negative = sci[0] == '-';
  std::size_t start = negative ? 1 : 0;
  std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t i = start; i < epos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exponent = std::atoi(sci.c_str() + epos + 1);
  std::string out = negative ? "-" : "";
  // Python's limits for positional notation: 0.0001 stays as it is, 0.00001 becomes 1e-05, and
  // 1e16 becomes 1e+16.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
    return out;
  }
  if (exponent < 0) {
    out += "0.";
    // The exponent counts the places to the first digit, one of which that digit fills itself:
    // 0.00123 has digits 123 and exponent -3, hence two zeros.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  auto int_len = static_cast<std::size_t>(exponent) + 1;
  // Too few digits are padded and get .0, so the text still reads as a float: 1500.0 has digits 15
  // and int_len 4, giving 1500.0. With digits 12345 and the same int_len the point falls inside,
  // giving 1234.5.
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len, std::string::npos);
  }
  return out;
}

namespace {

void append_hex(std::string& out, const char* prefix, unsigned value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, value);
  out += buf;
}

}  // namespace

std::string py_repr_string(std::string_view text) {
  return qorv_support::json::str_repr(text);
}

namespace {

void repr_append(std::string& out, const Value& value);

void repr_sequence(std::string& out, const Value& value) {
  const auto& items = value.items();
  out += value.is_tuple() ? '(' : '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    repr_append(out, items[i]);
  }
  // The comma makes a tuple of one, as in (1,), differ from a parenthesised value.
  if (value.is_tuple() && items.size() == 1) out += ',';
  out += value.is_tuple() ? ')' : ']';
}

void repr_append(std::string& out, const Value& value) {
  using T = Value::Type;
  // Covers the recursion through repr_sequence too, so a list that contains itself ends in an
  // error instead of endless output.
  NestingGuard guard;
  switch (value.type()) {
    case T::undefined: out += "Undefined"; break;
    case T::none: out += "None"; break;
    case T::boolean: out += value.as_bool() ? "True" : "False"; break;
    case T::integer: out += std::to_string(value.as_int()); break;
    case T::floating: out += py_float_repr(value.as_double()); break;
    case T::string:
      if (value.is_safe()) {
        out += "Markup(" + py_repr_string(value.as_string()) + ")";
      } else {
        out += py_repr_string(value.as_string());
      }
      break;
    case T::list: repr_sequence(out, value); break;
    case T::dict: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.as_dict().entries()) {
        if (!first) out += ", ";
        first = false;
        repr_append(out, k);
        out += ": ";
        repr_append(out, v);
      }
      out += '}';
      break;
    }
    case T::object: out += value.as_object().repr(); break;
  }
}

}  // namespace

std::string py_repr(const Value& value) {
  std::string out;
  repr_append(out, value);
  return out;
}

// Differs from repr only for bare texts, which get no quotes, and bare undefined values, which
// give nothing. Inside a list both still appear in repr form.
void py_str_append(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::Type::undefined: return;  // str() of an undefined value is empty
    case Value::Type::string: out += value.as_string(); return;
    case Value::Type::integer: {
      char buf[32];
      auto res = std::to_chars(buf, buf + sizeof buf, value.as_int());
      out.append(buf, res.ptr);
      return;
    }
    default: repr_append(out, value);
  }
}

std::string py_str(const Value& value) {
  if (value.is_string()) return value.as_string();
  std::string out;
  py_str_append(out, value);
  return out;
}

namespace {

void json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // Other control characters must be escaped in JSON; 0x7f need not be, and is escaped
          // only for ASCII output.
          if (c < 0x20 || (ensure_ascii && c == 0x7f)) {
            append_hex(out, "\\u", c, 4);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    std::size_t begin = i;
    char32_t cp = utf8_decode(text, i);
    if (!ensure_ascii) {
      out.append(text.substr(begin, i - begin));
    } else if (cp >= 0x10000) {
      auto v = static_cast<unsigned>(cp - 0x10000);
      append_hex(out, "\\u", 0xd800 + (v >> 10), 4);
      append_hex(out, "\\u", 0xdc00 + (v & 0x3ff), 4);
    } else {
      append_hex(out, "\\u", static_cast<unsigned>(cp), 4);
    }
  }
  out += '"';
}

// Turns a key into the text JSON requires; undefined values, tuples and objects as keys raise
// TypeError.
std::string json_key(const Value& key) {
  if (key.is_string()) return key.as_string();
  if (key.is_bool()) return key.as_bool() ? "true" : "false";
  if (key.is_none()) return "null";
  if (key.is_int()) return std::to_string(key.as_int());
  if (key.is_float()) return py_float_repr(key.as_double());
  throw TypeError("keys must be str, int, float, bool or None, not " + key.type_name());
}

void json_value(std::string& out, const Value& value, const JsonDumpOptions& options, int level) {
  using T = Value::Type;
  if (level > 200) throw SecurityError("value nested too deeply for JSON");
  // Checked on entry to each value, so the text can pass the limit by what was written since;
  // json_dumps checks the final size once more.
  if (out.size() > options.max_size) throw SecurityError("text exceeds the size limit");
  auto newline = [&](int lvl) {
    // Tested before writing, so a wide indent cannot first fill memory. min() keeps the unsigned
    // subtraction from wrapping: with a limit of 100, 90 written and indent 4 at level 3, 12
    // exceeds the remaining 10 and it throws.
    if (options.indent.size() * static_cast<std::size_t>(lvl) > options.max_size - std::min(options.max_size, out.size())) {
      throw SecurityError("text exceeds the size limit");
    }
    out += '\n';
    for (int i = 0; i < lvl; ++i) out += options.indent;
  };
  // With an indent, a line break follows each comma, so a separator ending in a space would leave
  // trailing blanks; one set explicitly is kept.
  const std::string item_sep =
      options.has_indent && !options.explicit_separators ? std::string(",") : options.item_separator;
  switch (value.type()) {
    case T::none: out += "null"; return;
    case T::boolean: out += value.as_bool() ? "true" : "false"; return;
    case T::integer: out += std::to_string(value.as_int()); return;
    case T::floating: {
      double d = value.as_double();
      // Written as Python's json module does by default, although strict JSON has no such
      // literals.
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += py_float_repr(d);
      return;
    }
    case T::string: json_string(out, value.as_string(), options.ensure_ascii); return;
    case T::list: {
      const auto& items = value.items();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += item_sep;
        if (options.has_indent) newline(level + 1);
        json_value(out, items[i], options, level + 1);
      }
      if (options.has_indent) newline(level);
      out += ']';
      return;
    }
    case T::dict: {
      const auto& entries = value.as_dict().entries();
      if (entries.empty()) {
        out += "{}";
        return;
      }
      std::vector<std::pair<std::string, const Value*>> keyed;
      keyed.reserve(entries.size());
      // All keys are converted before the brace is written, so sorting works on their final texts:
      // 10 comes before 9. The value pointers hold because the mapping is not changed meanwhile.
      for (const auto& [k, v] : entries) keyed.emplace_back(json_key(k), &v);
      if (options.sort_keys) {
        // Stable, so keys that end up with the same text, such as 1 and "1", keep the mapping's
        // order.
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [k, v] : keyed) {
        if (!first) out += item_sep;
        first = false;
        if (options.has_indent) newline(level + 1);
        json_string(out, k, options.ensure_ascii);
        out += options.key_separator;
        json_value(out, *v, options, level + 1);
      }
      if (options.has_indent) newline(level);
      out += '}';
      return;
    }
    // Unlike to_json, which turns them into null, undefined values and objects are refused here.
    default: throw TypeError("Object of type " + value.type_name() + " is not JSON serializable");
  }
}

}  // namespace

std::string json_dumps(const Value& value, const JsonDumpOptions& options) {
  std::string out;
  json_value(out, value, options, 0);
  // Catches what the last value and the closing brackets added after the final check on entry.
  if (out.size() > options.max_size) throw SecurityError("text exceeds the size limit");
  return out;
}

}  // namespace qorv_support::jinja
