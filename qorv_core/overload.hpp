// One callable from several lambdas, for std::visit.
//
//   #include "qorv_core/json.hpp"
//   std::visit(qorv_core::Overload{[](const std::string& s) { return s; },
//                       [](const qorv_core::Json& j) { return j.dump(); }},
//              content);
#pragma once

namespace qorv_core {

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace qorv_core
