// The out-of-line members of OptionHolder<T>, for the library files that instantiate them
// with QORV_CORE_OPTION_HOLDER_INSTANTIATE (one file per type: an including unit never builds
// T's special members).
#pragma once

#include <utility>

#include "qorv_core/option_holder.hpp"

namespace qorv_core {

template <typename T, MovedFrom Moves>
OptionHolder<T, Moves>::OptionHolder(T value) : value_(new T(std::move(value))) {}

template <typename T, MovedFrom Moves>
OptionHolder<T, Moves>::OptionHolder(const OptionHolder& other)
    : value_(other.value_ ? new T(*other.value_) : nullptr) {}

template <typename T, MovedFrom Moves>
OptionHolder<T, Moves>::OptionHolder(OptionHolder&& other) noexcept(Moves == MovedFrom::EMPTY) {
  if constexpr (Moves == MovedFrom::EMPTY) {
    std::swap(value_, other.value_);
  } else if (other.value_) {
    value_ = new T(std::move(*other.value_));
  }
}

// Built apart, then swapped in: a failed copy leaves this holder as it was.
template <typename T, MovedFrom Moves>
OptionHolder<T, Moves>& OptionHolder<T, Moves>::operator=(const OptionHolder& other) {
  if (this != &other) {
    OptionHolder copy(other);
    std::swap(value_, copy.value_);
  }
  return *this;
}

template <typename T, MovedFrom Moves>
OptionHolder<T, Moves>& OptionHolder<T, Moves>::operator=(OptionHolder&& other) noexcept(
    Moves == MovedFrom::EMPTY) {
  if (this != &other) {
    OptionHolder moved(std::move(other));
    std::swap(value_, moved.value_);
  }
  return *this;
}

template <typename T, MovedFrom Moves>
OptionHolder<T, Moves>::~OptionHolder() {
  delete value_;
}

template <typename T, MovedFrom Moves>
const T& OptionHolder<T, Moves>::get() const {
  static const T empty = OptionHolderEmpty<T>::make();
  return value_ ? *value_ : empty;
}

template <typename T, MovedFrom Moves>
T& OptionHolder<T, Moves>::get() {
  if (!value_) value_ = new T(OptionHolderEmpty<T>::make());
  return *value_;
}

}  // namespace qorv_core

// The members the header leaves undefined, written at global scope (an explicit
// instantiation must sit in a namespace enclosing qorv_core's); T is a type name without
// commas (an alias), qualified from the global namespace. The _MOVED_FROM form takes the
// MovedFrom enumerator (`EMPTY`).
#define QORV_CORE_OPTION_HOLDER_INSTANTIATE(T) \
  QORV_CORE_OPTION_HOLDER_INSTANTIATE_MOVED_FROM(T, MOVED_VALUE)

#define QORV_CORE_OPTION_HOLDER_INSTANTIATE_MOVED_FROM(T, MOVED_FROM)                          \
  namespace qorv_core {                                                                        \
  template OptionHolder<T, MovedFrom::MOVED_FROM>::OptionHolder(T);                            \
  template OptionHolder<T, MovedFrom::MOVED_FROM>::OptionHolder(                               \
      const OptionHolder<T, MovedFrom::MOVED_FROM>&);                                          \
  template OptionHolder<T, MovedFrom::MOVED_FROM>::OptionHolder(                               \
      OptionHolder<T, MovedFrom::MOVED_FROM>&&);                                               \
  template OptionHolder<T, MovedFrom::MOVED_FROM>& OptionHolder<                               \
      T, MovedFrom::MOVED_FROM>::operator=(const OptionHolder<T, MovedFrom::MOVED_FROM>&);     \
  template OptionHolder<T, MovedFrom::MOVED_FROM>&                                             \
  OptionHolder<T, MovedFrom::MOVED_FROM>::operator=(OptionHolder<T, MovedFrom::MOVED_FROM>&&); \
  template OptionHolder<T, MovedFrom::MOVED_FROM>::~OptionHolder();                            \
  template const T& OptionHolder<T, MovedFrom::MOVED_FROM>::get() const;                       \
  template T& OptionHolder<T, MovedFrom::MOVED_FROM>::get();                                   \
  }
