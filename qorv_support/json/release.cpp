/*
 * Takes a JSON tree apart by recursion, children before their container, so that clearing a
 * container within the depth bound destroys nothing but scalars and empty containers.
 */
#include "qorv_support/json/release.hpp"

#include <cstddef>

namespace qorv_support::json {

namespace {

// Deeper parts go to the destructor, whose loop needs no stack.
constexpr std::size_t RELEASE_DEPTH = 256;

void empty(Json& value, std::size_t depth) noexcept {
  if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    if (depth < RELEASE_DEPTH) {
      for (auto& member : members) {
        if (member.second.is_structured()) empty(member.second, depth + 1);
      }
    }
    members.clear();
  } else if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    if (depth < RELEASE_DEPTH) {
      for (auto& item : items) {
        if (item.is_structured()) empty(item, depth + 1);
      }
    }
    items.clear();
  }
}

}  // namespace

void release(Json& value) noexcept {
  empty(value, 0);
  // empty leaves a cleared container behind and does not touch scalars or strings; this assignment
  // frees what remains.
  value = nullptr;
}

}  // namespace qorv_support::json
