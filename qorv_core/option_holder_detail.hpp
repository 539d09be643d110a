// The out-of-line members of OptionHolder<T>, for the library files that instantiate them
// with QORV_CORE_OPTION_HOLDER_INSTANTIATE (one file per type: an including unit never builds
// T's special members).
#pragma once

#include <utility>

#include "qorv_core/option_holder.hpp"

namespace qorv_core {

template <typename T>
OptionHolder<T>::OptionHolder(T value) : value_(new T(std::move(value))) {}

template <typename T>
OptionHolder<T>::OptionHolder(const OptionHolder& other)
    : value_(other.value_ ? new T(*other.value_) : nullptr) {}

template <typename T>
OptionHolder<T>::OptionHolder(OptionHolder&& other)
    : value_(other.value_ ? new T(std::move(*other.value_)) : nullptr) {}

// Built apart, then swapped in: a failed copy leaves this holder as it was.
template <typename T>
OptionHolder<T>& OptionHolder<T>::operator=(const OptionHolder& other) {
  if (this != &other) {
    OptionHolder copy(other);
    std::swap(value_, copy.value_);
  }
  return *this;
}

template <typename T>
OptionHolder<T>& OptionHolder<T>::operator=(OptionHolder&& other) {
  if (this != &other) {
    OptionHolder moved(std::move(other));
    std::swap(value_, moved.value_);
  }
  return *this;
}

template <typename T>
OptionHolder<T>::~OptionHolder() {
  delete value_;
}

template <typename T>
const T& OptionHolder<T>::get() const {
  static const T empty{};
  return value_ ? *value_ : empty;
}

template <typename T>
T& OptionHolder<T>::get() {
  if (!value_) value_ = new T();
  return *value_;
}

}  // namespace qorv_core

// The members the header leaves undefined, written at global scope (an explicit
// instantiation must sit in a namespace enclosing qorv_core's); T is a type name without
// commas (an alias), qualified from the global namespace.
#define QORV_CORE_OPTION_HOLDER_INSTANTIATE(T)                                  \
  namespace qorv_core {                                                         \
  template OptionHolder<T>::OptionHolder(T);                                    \
  template OptionHolder<T>::OptionHolder(const OptionHolder<T>&);               \
  template OptionHolder<T>::OptionHolder(OptionHolder<T>&&);                    \
  template OptionHolder<T>& OptionHolder<T>::operator=(const OptionHolder<T>&); \
  template OptionHolder<T>& OptionHolder<T>::operator=(OptionHolder<T>&&);      \
  template OptionHolder<T>::~OptionHolder();                                    \
  template const T& OptionHolder<T>::get() const;                               \
  template T& OptionHolder<T>::get();                                           \
  }
