/*
 * Raises the error for a client type that offers no close operation, and shortens C++ type names
 * for such messages.
 */
#include "qorv_inference/client_management/hooked_client.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace qorv_inference::client_management {

namespace detail {

std::string short_type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  // The demangler allocates its result with malloc, and name already holds a copy; free accepts
  // the null left by a failed demangling.
  std::free(demangled);
  // Python names a class without its module: drop namespaces outside template arguments.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    // For "a::B<c::D>" start moves to 3, the inner "::" is skipped at depth 1, and "B<c::D>" is
    // returned.
    if (depth == 0 && name.compare(i, 2, "::") == 0) start = i + 2;
  }
  return name.substr(start);
}

}  // namespace detail

void throw_no_standard_close(const std::type_info& type) {
  throw qorv_core::ValueError(
      "Client of type '" + detail::short_type_name(type) +
      "' does not expose a standard close method (aclose, coroutine close, or sync close). "
      "Provide an explicit teardown hook or pass noop_hook for unmanaged clients.");
}

}  // namespace qorv_inference::client_management
