// Tracked<T>: a value that reads like T and takes a new stamp whenever it may have changed, so
// that what was made from it can be kept while the stamp stays the same.
//
//   qorv_inference::lm_invoker::Tracked<std::vector<int>> values{std::vector<int>{1, 2}};
//   const std::uint64_t seen = values.stamp();
//   values[0] = 3;                          // a non-const access: a new stamp
//   bool changed = values.stamp() != seen;  // true
//   const std::vector<int>& read = values;  // reads change nothing
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <type_traits>
#include <utility>

namespace qorv_inference::lm_invoker {

namespace tracked_detail {
// One counter for every tracked value: a stamp is never seen on two values, nor twice on one.
inline std::atomic<std::uint64_t> last_stamp{0};
inline std::uint64_t next_stamp() noexcept {
  return last_stamp.fetch_add(1, std::memory_order_relaxed) + 1;
}
template <typename T>
concept printable = requires(std::ostream& out, const T& value) {
  out << value;
};
}  // namespace tracked_detail

// Assignment and every non-const access (operator[], begin, a mutating member, edit()) take a
// new stamp before the value can change: a reference taken so is good for the change made
// through it there and then; one kept until after the stamp is next read may go unseen.
// Reads through a const view or the conversion to `const T&` keep the stamp.
template <typename T>
class Tracked {
 public:
  using value_type = typename T::value_type;
  using size_type = typename T::size_type;
  using iterator = typename T::iterator;
  using const_iterator = typename T::const_iterator;

  Tracked() = default;
  explicit Tracked(const T& value) : value_(value) {}
  explicit Tracked(T&& value) : value_(std::move(value)) {}
  // Made in place: with two arguments the copy and move constructors are no candidates, so a
  // JSON initialiser is not tried as a conversion to Tracked.
  template <typename... A>
  explicit Tracked(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
  Tracked(const Tracked& other) : value_(other.value_) {}
  Tracked(Tracked&& other) noexcept : value_(std::move(other.value_)) { other.touch(); }

  Tracked& operator=(const Tracked& other) {
    if (this != &other) value_ = other.value_;
    touch();
    return *this;
  }
  Tracked& operator=(Tracked&& other) noexcept {
    if (this != &other) {
      value_ = std::move(other.value_);
      other.touch();
    }
    touch();
    return *this;
  }
  Tracked& operator=(const T& value) {
    value_ = value;
    touch();
    return *this;
  }
  Tracked& operator=(T&& value) {
    value_ = std::move(value);
    touch();
    return *this;
  }

  // Changes with every assignment and non-const access; never comes back.
  std::uint64_t stamp() const noexcept { return stamp_; }

  const T& read() const noexcept { return value_; }
  T& edit() noexcept {
    touch();
    return value_;
  }
  operator const T&() const noexcept { return value_; }  // NOLINT: reads as T

  // ---- reads ----
  auto size() const noexcept { return value_.size(); }
  bool empty() const noexcept { return value_.empty(); }
  const_iterator begin() const { return value_.begin(); }
  const_iterator end() const { return value_.end(); }
  const_iterator cbegin() const { return value_.cbegin(); }
  const_iterator cend() const { return value_.cend(); }
  template <typename K>
  decltype(auto) operator[](K&& key) const {
    return value_[std::forward<K>(key)];
  }
  template <typename... A>
  decltype(auto) at(A&&... a) const {
    return value_.at(std::forward<A>(a)...);
  }
  decltype(auto) front() const { return value_.front(); }
  decltype(auto) back() const { return value_.back(); }
  template <typename... A>
  decltype(auto) find(A&&... a) const {
    return value_.find(std::forward<A>(a)...);
  }
  template <typename... A>
  decltype(auto) contains(A&&... a) const {
    return value_.contains(std::forward<A>(a)...);
  }
  template <typename... A>
  decltype(auto) count(A&&... a) const {
    return value_.count(std::forward<A>(a)...);
  }
  template <typename... A>
  decltype(auto) value(A&&... a) const {
    return value_.value(std::forward<A>(a)...);
  }
  template <typename... A>
  decltype(auto) dump(A&&... a) const {
    return value_.dump(std::forward<A>(a)...);
  }
  decltype(auto) items() const { return value_.items(); }
  decltype(auto) type() const noexcept { return value_.type(); }
  bool is_null() const noexcept { return value_.is_null(); }
  bool is_object() const noexcept { return value_.is_object(); }
  bool is_array() const noexcept { return value_.is_array(); }
  bool is_structured() const noexcept { return value_.is_structured(); }
  template <typename R>
  decltype(auto) get() const {
    return value_.template get<R>();
  }
  template <typename R>
  decltype(auto) get_ref() const {
    return value_.template get_ref<R>();
  }

  // ---- changes: each takes a new stamp first ----
  iterator begin() { return edit().begin(); }
  iterator end() { return edit().end(); }
  template <typename K>
  decltype(auto) operator[](K&& key) {
    return edit()[std::forward<K>(key)];
  }
  template <typename... A>
  decltype(auto) at(A&&... a) {
    return edit().at(std::forward<A>(a)...);
  }
  decltype(auto) front() { return edit().front(); }
  decltype(auto) back() { return edit().back(); }
  template <typename... A>
  decltype(auto) find(A&&... a) {
    return edit().find(std::forward<A>(a)...);
  }
  decltype(auto) items() { return edit().items(); }
  template <typename... A>
  decltype(auto) push_back(A&&... a) {
    return edit().push_back(std::forward<A>(a)...);
  }
  template <typename... A>
  decltype(auto) emplace_back(A&&... a) {
    return edit().emplace_back(std::forward<A>(a)...);
  }
  template <typename... A>
  decltype(auto) emplace(A&&... a) {
    return edit().emplace(std::forward<A>(a)...);
  }
  template <typename... A>
  decltype(auto) insert(A&&... a) {
    return edit().insert(std::forward<A>(a)...);
  }
  template <typename... A>
  decltype(auto) erase(A&&... a) {
    return edit().erase(std::forward<A>(a)...);
  }
  template <typename... A>
  decltype(auto) update(A&&... a) {
    return edit().update(std::forward<A>(a)...);
  }
  void clear() noexcept { edit().clear(); }
  void pop_back() { edit().pop_back(); }
  template <typename... A>
  void resize(A&&... a) {
    edit().resize(std::forward<A>(a)...);
  }
  template <typename... A>
  void reserve(A&&... a) {
    edit().reserve(std::forward<A>(a)...);
  }
  template <typename R>
  decltype(auto) get_ref() {
    return edit().template get_ref<R>();
  }

  friend bool operator==(const Tracked& a, const Tracked& b) { return a.value_ == b.value_; }
  friend bool operator==(const Tracked& a, const T& b) { return a.value_ == b; }
  // Templates, so that whether T prints is asked only when a Tracked is printed: asked of a
  // JSON value, it tries its conversion to every type a stream prints.
  template <typename U = T>
  requires tracked_detail::printable<U>
  friend std::ostream& operator<<(std::ostream& out, const Tracked& t) {
    return out << t.value_;
  }
  template <typename U = T>
  requires tracked_detail::printable<U>
  friend void PrintTo(const Tracked& t, std::ostream* out) {
    *out << t.value_;
  }
  // A JSON value made from it (`Json copy = tracked;`) is a copy of the value, not a list of
  // its members.
  template <typename J>
  requires std::is_convertible_v<const T&, J>
  friend void to_json(J& json, const Tracked& t) { json = t.value_; }

 private:
  void touch() noexcept { stamp_ = tracked_detail::next_stamp(); }

  T value_{};
  std::uint64_t stamp_ = tracked_detail::next_stamp();
};

}  // namespace qorv_inference::lm_invoker
