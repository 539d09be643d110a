// OptionHolder<T>: an options member of type T (an optional or a variant holding Json, a list
// of tools or transformers) kept behind a pointer. A file that includes an invoker header and
// never reads the member does not instantiate T: the holder's special members are defined in
// the library, and what reads or builds T is instantiated only where it is used.
//
// It is written and read as a T: it converts from every form T accepts (`.thinking = true`,
// `.retry_config = qorv_core::RetryConfig{}`, `.client_config = Json::object()`), reads as a
// `const T&`, and offers the optional's members when T is an optional.
//
// A value class that keeps its one member this way and whose moves must neither throw nor
// allocate holds an OptionHolder<T, MovedFrom::EMPTY>: a move passes the pointer on and the
// moved-from holder is empty, reading as an empty holder does.
//
// It depends on the standard library alone, so every layer above may hold members with it
// (invoker_core re-exports it as invoker_core::OptionHolder).
//
//   #include <optional>
//   #include "qorv_core/option_holder.hpp"
//   qorv_core::OptionHolder<std::optional<int>> limit = 3;
//   if (limit) {
//     int given = *limit;
//   }
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace qorv_core {

// What a holder's member converts from besides T itself: an optional's value.
template <typename T>
struct option_held_value {
  using type = T;
};
template <typename V>
struct option_held_value<std::optional<V>> {
  using type = V;
};

// What an empty holder reads as: T{}, or what a specialisation's make() returns for a type
// whose default is another value (declared beside the type, defined in the library).
template <typename T>
struct OptionHolderEmpty {
  static T make() { return T{}; }
};

// What a moved-from holder reads as: a moved-from T (an options member, which constructors read
// after a base took the groups), or the empty value (the value moved with its pointer).
enum class MovedFrom { MOVED_VALUE, EMPTY };

template <typename T, MovedFrom Moves = MovedFrom::MOVED_VALUE>
class OptionHolder {
 public:
  // Empty: reads as OptionHolderEmpty<T>::make() (T{}: an absent optional, a variant's first
  // alternative).
  OptionHolder() noexcept = default;
  OptionHolder(T value);  // NOLINT(google-explicit-constructor)
  // Every form that converts to T or to an optional's value, as a T member took them (a Json
  // converts to an optional only through its value: it also converts to anything itself). T is
  // built where the member is written.
  template <typename U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, OptionHolder> &&
           (std::is_convertible_v<U&&, typename option_held_value<T>::type> ||
            std::is_convertible_v<U&&, T>))
      OptionHolder(U&& value)  // NOLINT(google-explicit-constructor)
      : OptionHolder(T(std::forward<U>(value))) {}

  // Copies copy the value. Moves move the value itself, so a moved-from holder reads as a
  // moved-from T (an optional stays engaged), as the member did when it was a T; with
  // MovedFrom::EMPTY they pass the pointer on and cannot throw.
  OptionHolder(const OptionHolder& other);
  OptionHolder(OptionHolder&& other) noexcept(Moves == MovedFrom::EMPTY);
  OptionHolder& operator=(const OptionHolder& other);
  OptionHolder& operator=(OptionHolder&& other) noexcept(Moves == MovedFrom::EMPTY);
  ~OptionHolder();

  const T& get() const;
  T& get();
  operator const T&() const { return get(); }  // NOLINT(google-explicit-constructor)

  // An optional's members, for T = std::optional<V>. Templates, so that asking whether a
  // holder of a variant has them (JSON's conversion checks do) answers no.
  explicit operator bool() const { return get().has_value(); }
  bool has_value() const { return get().has_value(); }
  template <typename U = T>
  auto operator*() -> decltype(*std::declval<U&>()) {
    return *get();
  }
  template <typename U = T>
  auto operator*() const -> decltype(*std::declval<const U&>()) {
    return *get();
  }
  template <typename U = T>
  auto operator->() -> decltype(std::declval<U&>().operator->()) {
    return get().operator->();
  }
  template <typename U = T>
  auto operator->() const -> decltype(std::declval<const U&>().operator->()) {
    return get().operator->();
  }
  template <typename U = T>
  auto value() -> decltype(std::declval<U&>().value()) {
    return get().value();
  }
  template <typename U = T>
  auto value() const -> decltype(std::declval<const U&>().value()) {
    return get().value();
  }

 private:
  T* value_ = nullptr;
};

}  // namespace qorv_core
