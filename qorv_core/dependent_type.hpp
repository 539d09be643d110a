// dependent_t<On, T>: T, named through the template parameter On.
//
// In a template, a move, a parameter or a local of a non-dependent type (a Json, a record or
// variant holding one) is resolved where the template is defined, so every unit that includes
// the header builds that type's constructors and destructor. Named through On, it is resolved
// only where the template is used.
//
//   #include "qorv_core/dependent_type.hpp"
//   #include "qorv_core/json.hpp"
//   template <typename F>
//   qorv_core::Json first_of(qorv_core::Json list, F) {
//     return static_cast<qorv_core::dependent_t<F, qorv_core::Json>&&>(list[0]);
//   }
#pragma once

#include <type_traits>

namespace qorv_core {

template <typename On, typename T>
using dependent_t = std::conditional_t<sizeof(On) != 0, T, void>;

}  // namespace qorv_core
