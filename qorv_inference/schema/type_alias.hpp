// Defines type aliases for the qorv_inference package: the forms in which contents, tools,
// response schemas, embedding inputs and decision values cross the SDK's interfaces.
//
//   namespace qs = qorv_inference::schema;
//   qs::LMTool tool = std::string("web_search");  // becomes NativeTool::web_search()
//   qs::AttachmentPtr image = photo;
//   qs::EMContent mixed = std::vector<qs::EMContentPart>{std::string("caption"), image};
//   qs::DMValue v = qs::DMObject{{"a", qs::DMList{qs::DMObject{{"b", nullptr}}}}};
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "qorv_core/dependent_type.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/schema/_record.hpp"
#include "qorv_inference/schema/content_alias.hpp"

namespace qorv_inference::schema {

class DMValue;
using DMObject = OrderedMap<DMValue>;
using DMList = std::vector<DMValue>;

// One value of a decision-model question or answer: a JSON-like tree with attachments among
// its leaves. Booleans, integers and floats stay apart.
class DMValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string,
                               AttachmentPtr, DMObject, DMList>;

  // Out of line: each builds the variant, which an including unit would instantiate. The
  // templates hand on their value through a dependent type, for the same reason.
  DMValue();
  DMValue(std::nullptr_t);
  DMValue(bool b);
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      DMValue(I i)
      : value_(static_cast<qorv_core::dependent_t<I, std::int64_t>>(i)) {}
  DMValue(double d);
  DMValue(const char* s);
  DMValue(std::string s);
  template <typename A>
  requires std::is_convertible_v<std::shared_ptr<A>, AttachmentPtr> DMValue(std::shared_ptr<A> a)
      : value_(qorv_core::dependent_t<A, AttachmentPtr>(std::move(a))) {}
  DMValue(DMObject o);
  DMValue(DMList l);
  // Out of line too: inline, destroying any content of decision values built this variant's
  // destructor, and its mapping and list members', in every including unit.
  DMValue(const DMValue& other);
  DMValue(DMValue&& other) noexcept;
  DMValue& operator=(const DMValue& other);
  DMValue& operator=(DMValue&& other) noexcept;
  ~DMValue();

  // Validates a JSON tree: binary values are refused (ValueError naming the path).
  static DMValue from_json(const qorv_core::Json& j);
  // Attachments become their mapping form.
  qorv_core::Json to_json() const;
  std::string repr() const;

  const Storage& storage() const noexcept { return value_; }
  template <typename T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value_);
  }
  template <typename T>
  const T& get() const {
    return std::get<T>(value_);
  }

  bool operator==(const DMValue& other) const;

 private:
  Storage value_;
};

void to_json(qorv_core::Json& j, const DMValue& v);
void from_json(const qorv_core::Json& j, DMValue& v);
std::ostream& operator<<(std::ostream& os, const DMValue& v);

}  // namespace qorv_inference::schema
