/*
 * Turns a fuser type, given as an enum member or as text, and a mapping of arguments into a new
 * fuser object. The text form only resolves its member and hands over to the enum form, which
 * looks up a factory in one shared map and calls it. Each factory checks its own arguments before
 * constructing, so bad keywords fail here, while a wrong number of weights shows only at fusion.
 * The error texts list the options from the same map, so a type added there appears in them too.
 */
#include "qorv_inference/em_invoker/vector_fuser/build_vector_fuser.hpp"

#include <cctype>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_inference/em_invoker/vector_fuser/average_vector_fuser.hpp"
#include "qorv_inference/em_invoker/vector_fuser/sum_vector_fuser.hpp"

namespace qorv_inference::em_invoker::vector_fuser {
namespace {

using qorv_core::Json;
using qorv_inference::schema::VectorFuserType;

[[noreturn]] void unexpected_keyword(std::string_view class_name, const std::string& key) {
  throw qorv_core::TypeError(std::string(class_name) + ".__init__() got an unexpected keyword " +
                             "argument " + qorv_core::py_repr(key));
}

// Null passes as "no arguments"; both factories call this first, so afterwards anything that is
// not an object can only be null.
void check_mapping(const Json& kwargs) {
  if (!kwargs.is_null() && !kwargs.is_object()) {
    throw qorv_core::TypeError("vector fuser arguments must be a mapping, not " +
                               qorv_core::json_type_name(kwargs));
  }
}

std::shared_ptr<BaseVectorFuser> make_sum(const Json& kwargs) {
  check_mapping(kwargs);
  // The emptiness test must come before begin().key(), which needs an entry to read; only the
  // first keyword is named in the error.
  if (kwargs.is_object() && !kwargs.empty())
    unexpected_keyword("SumVectorFuser", kwargs.begin().key());
  return std::make_shared<SumVectorFuser>();
}

std::shared_ptr<BaseVectorFuser> make_average(const Json& kwargs) {
  check_mapping(kwargs);
  std::optional<std::vector<double>> weights;
  if (kwargs.is_object()) {
    for (const auto& [key, value] : kwargs.items()) {
      if (key != "weights") unexpected_keyword("AverageVectorFuser", key);
      // A null "weights" leaves the optional unset and so selects the plain mean, whereas an empty
      // list sets it and is refused later by the fusion.
      if (value.is_null()) continue;
      if (!value.is_array()) {
        throw qorv_core::TypeError("weights must be a list of numbers, not " +
                                   qorv_core::json_type_name(value));
      }
      std::vector<double> w;
      w.reserve(value.size());
      for (const auto& x : value) {
        // A boolean is no number here, as in the vectors themselves.
        if (!x.is_number()) {
          throw qorv_core::TypeError("weights must be numbers, not " +
                                     qorv_core::json_type_name(x));
        }
        w.push_back(x.get<double>());
      }
      weights = std::move(w);
    }
  }
  return std::make_shared<AverageVectorFuser>(std::move(weights));
}

std::string member_repr(VectorFuserType type) {
  const std::string value(qorv_core::enum_text(type));
  std::string name = value;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first. The text "sum" ends up as <VectorFuserType.SUM: 'sum'>.
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "<VectorFuserType." + name + ": " + qorv_core::py_repr(value) + ">";
}

std::string valid_options() {
  std::string out = "{";
  bool first = true;
  for (const auto& [type, factory] : VECTOR_FUSER_TYPE_MAP()) {
    out += (first ? "" : ", ") + member_repr(type);
    first = false;
  }
  return out + "}";
}

}  // namespace

const std::map<VectorFuserType, VectorFuserFactory>& VECTOR_FUSER_TYPE_MAP() {
  // Built once, on the first call, and shared from then on; the returned reference stays valid
  // until the program ends. Being a std::map, it lists the options in the order of the enum's
  // values.
  static const std::map<VectorFuserType, VectorFuserFactory> map = {
      {VectorFuserType::AVERAGE, make_average},
      {VectorFuserType::SUM, make_sum},
  };
  return map;
}

std::shared_ptr<BaseVectorFuser> build_vector_fuser(VectorFuserType type, const Json& kwargs) {
  const auto& map = VECTOR_FUSER_TYPE_MAP();
  const auto it = map.find(type);
  // Reached for an enum value that has no factory, such as a member added to the enum but not to
  // the map.
  if (it == map.end()) {
    throw qorv_core::ValueError("Invalid vector fuser type: " + member_repr(type) +
                                ". Valid options: " + valid_options());
  }
  return it->second(kwargs);
}

std::shared_ptr<BaseVectorFuser> build_vector_fuser(std::string_view type, const Json& kwargs) {
  const auto member = qorv_core::enum_try_from_string<VectorFuserType>(type);
  if (!member) {
    throw qorv_core::ValueError("Invalid vector fuser type: " + qorv_core::py_repr(type) +
                                ". Valid options: " + valid_options());
  }
  return build_vector_fuser(*member, kwargs);
}

}  // namespace qorv_inference::em_invoker::vector_fuser
