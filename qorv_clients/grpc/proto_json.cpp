/*
 * Walks a protobuf message through reflection, in two halves that share no state. On the way out,
 * message_json and value_json call each other, and each value takes the form that reading the
 * printer's text back would give. On the way in, a Reader serves one proto_from_json call: fill
 * looks up each key, set or add converts the value, and path_ records the place so a refusal can
 * name it. Timestamps are written by hand; other google.protobuf types, and on the way in also
 * maps and bytes, go through protobuf's own JSON code. A refusal travels as a private exception
 * that proto_from_json turns into its result.
 */
#include "qorv_clients/grpc/proto_json.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <cfloat>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_support/crypto/crypto.hpp"
#include "qorv_support/json/utf8.hpp"

namespace qorv_clients {

namespace proto_json {

namespace pb = google::protobuf;
using qorv_core::Json;
using FD = pb::FieldDescriptor;

// The printer's and parser's bound on nesting.
constexpr int MAX_DEPTH = 100;

constexpr std::string_view WELL_KNOWN_PREFIX = "google.protobuf.";
constexpr std::string_view TIMESTAMP = "google.protobuf.Timestamp";

// Goes by package, not by a list of types. The prefix ends in a dot, so a package whose name
// merely begins the same way does not match.
bool well_known(const pb::Descriptor* type) {
  return type->full_name().compare(0, WELL_KNOWN_PREFIX.size(), WELL_KNOWN_PREFIX) == 0;
}

using qorv_support::json::detail::valid_utf8;

// ---- message -> Json --------------------------------------------------------------------

void add_member(Json& object, const std::string& name, Json value) {
  // Field names are unique: no search for an existing key.
  object.get_ref<Json::object_t&>().emplace_back(name, std::move(value));
}

// What the printer's text reads back as: an integral text as an integer, else a double.
Json number_of(const char* first, const char* last) {
  // The text decides, not the value's type: a double 5.0 is printed as "5" and becomes the integer
  // 5, while 1e+20 has an exponent and stays a double.
  if (std::string_view(first, static_cast<std::size_t>(last - first)).find_first_of(".eE") ==
      std::string_view::npos) {
    std::int64_t i = 0;
    if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
      return Json(i);
    }
  }
  double d = 0;
  std::from_chars(first, last, d);
  return Json(d);
}

// The printer writes a double with 15 significant digits, 17 when 15 do not read back the
// same; a float with 6, else 9. The reader then sees that text.
Json real_json(double value, bool single) {
  // JSON has no number for these three, so they become texts, the same ones Reader::real takes
  // back.
  if (std::isnan(value)) return Json("NaN");
  if (std::isinf(value)) return Json(value > 0 ? "Infinity" : "-Infinity");
  char buffer[40];
  const auto text = [&](int digits) {
    return std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits)
        .ptr;
  };
  // The short form is tried first so that 0.1 stays "0.1". One third fails at 15 digits
  // (0.333333333333333 reads back as another double) and gets 17.
  char* end = text(single ? FLT_DIG : DBL_DIG);
  bool same = false;
  if (single) {
    float back = 0;
    // Compared as floats: 0.1f widened to double is 0.10000000149..., yet its six-digit text "0.1"
    // reads back to the same float, so the Json holds 0.1 without the widening noise.
    same = std::from_chars(buffer, end, back).ec == std::errc() && back == static_cast<float>(value);
  } else {
    double back = 0;
    same = std::from_chars(buffer, end, back).ec == std::errc() && back == value;
  }
  if (!same) end = text(single ? FLT_DIG + 3 : DBL_DIG + 2);
  return number_of(buffer, end);
}


// The other well-known types keep the printer's own forms: printed alone and read back.
Json printed_json(const pb::Message& message) {
  std::string text;
  pb::util::JsonPrintOptions options;
  // Keeps declared names inside these types too, in line with the names message_json writes.
  options.preserve_proto_field_names = true;
  const auto status = pb::util::MessageToJsonString(message, &text, options);
  // The printer can refuse a value, such as a Duration out of its range; the caller then sees a
  // ValueError, as it does for a bad Timestamp.
  if (!status.ok()) throw qorv_core::ValueError(std::string(status.message()));
  std::string why;
  Json parsed = qorv_core::json_parse_or_discarded(text, &why);
  if (parsed.is_discarded()) throw qorv_core::ValueError(why);
  return parsed;
}

// RFC 3339 in UTC with 0, 3, 6 or 9 digits of fraction, within years 1 to 9999.
Json timestamp_json(const pb::Message& message, const std::string& field) {
  const pb::Descriptor* type = message.GetDescriptor();
  const pb::Reflection* r = message.GetReflection();
  // Read by field number through the descriptor, so the generated Timestamp class is not needed
  // here.
  const std::int64_t seconds = r->GetInt64(message, type->FindFieldByNumber(1));
  const std::int32_t nanos = r->GetInt32(message, type->FindFieldByNumber(2));
  constexpr std::int64_t MIN_SECONDS = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t MAX_SECONDS = 253402300799;  // 9999-12-31T23:59:59Z
  // Checked before the date arithmetic, which keeps the year within the four digits printed below.
  // The field name in the message is empty when the Timestamp is itself the message converted.
  if (seconds < MIN_SECONDS || seconds > MAX_SECONDS) {
    throw qorv_core::ValueError("Timestamp seconds exceeds limit for field: " + field);
  }
  if (nanos < 0 || nanos >= 1000000000) {
    throw qorv_core::ValueError("Timestamp nanos exceeds limit for field: " + field);
  }
  // Days to a civil date (proleptic Gregorian).
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  // The division above rounds down, so this stays within 0 to 86399 before 1970 as well: seconds =
  // -1 gives days = -1 and second_of_day = 86399, which is 1969-12-31T23:59:59.
  std::int64_t second_of_day = seconds - days * 86400;
  // Counts days from 0000-03-01 instead of 1970-01-01. With years starting in March the leap day
  // comes last, so it shifts no other month. 2000-02-29 is day 11016, which becomes 730484.
  days += 719468;
  // An era is 400 years, always 146097 days. For 730484 the era is 4 and the day within it, doe,
  // is 146096, the era's last day.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // Takes the leap days out before dividing by 365: (146096 - 100 + 4 - 1) / 365 gives year 399 of
  // the era. Without the last term the era's final day would fall into a year 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on span 153 days, which makes month lengths a linear formula. For doy =
  // 365, mp is 11 and the day is 365 - 337 + 1 = 29.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March = 0, so 10 and 11 are January and February, which belong to the next
  // civil year; hence the 1 added below. The example ends as month 2 of 399 + 1600 + 1 = 2000.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buffer[48];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d",
                        static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                        static_cast<int>(second_of_day / 3600),
                        static_cast<int>(second_of_day / 60 % 60),
                        static_cast<int>(second_of_day % 60));
  // The shortest group of three that loses nothing: 500000000 gives ".500", 1500000 gives
  // ".001500" and 1500 gives ".000001500".
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      n += std::snprintf(buffer + n, sizeof buffer - n, ".%03d", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      n += std::snprintf(buffer + n, sizeof buffer - n, ".%06d", nanos / 1000);
    } else {
      n += std::snprintf(buffer + n, sizeof buffer - n, ".%09d", nanos);
    }
  }
  // Overwrites the terminating null, which is why the string is built from n and not from a C
  // string. The longest text has 30 characters.
  buffer[n++] = 'Z';
  return Json(std::string(buffer, static_cast<std::size_t>(n)));
}

// Declared early because value_json and message_json call each other. `field` only serves the
// Timestamp errors, `depth` is 0 at the root, and `take` allows texts to be moved out of the
// message.
Json message_json(const pb::Message& message, const std::string& field, int depth, bool take);

// The text of a string field; with `take` moved out of the message, which its caller owns and
// throws away (an empty one is left alone: it may be the shared default).
Json text_json(const std::string& text, bool take) {
  if (take && !text.empty()) {
    return Json(std::move(const_cast<std::string&>(text)));  // NOLINT: the caller's own message
  }
  return Json(text);
}

// A number without a declared name is kept as a number instead of failing, so a value newer than
// this program's descriptor still gets through.
Json enum_json(const FD* f, int number) {
  if (f->enum_type()->full_name() == "google.protobuf.NullValue") return Json(nullptr);
  if (const pb::EnumValueDescriptor* value = f->enum_type()->FindValueByNumber(number))
    return Json(value->name());
  return Json(static_cast<std::int64_t>(number));
}

// One value of `f`: the singular one (index < 0) or the element at `index`.
Json value_json(const pb::Message& m, const pb::Reflection* r, const FD* f, int index,
                int depth, bool take) {
  const bool one = index < 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      return Json(static_cast<std::int64_t>(one ? r->GetInt32(m, f)
                                                : r->GetRepeatedInt32(m, f, index)));
    case FD::CPPTYPE_UINT32:
      // Widened to a signed 64-bit integer, so 4294967295 stays positive.
      return Json(static_cast<std::int64_t>(one ? r->GetUInt32(m, f)
                                                : r->GetRepeatedUInt32(m, f, index)));
    case FD::CPPTYPE_INT64:
      // 64-bit integers go out as text because a reader that keeps numbers as doubles loses
      // exactness past 2^53.
      return Json(std::to_string(one ? r->GetInt64(m, f) : r->GetRepeatedInt64(m, f, index)));
    case FD::CPPTYPE_UINT64:
      return Json(std::to_string(one ? r->GetUInt64(m, f) : r->GetRepeatedUInt64(m, f, index)));
    case FD::CPPTYPE_DOUBLE:
      return real_json(one ? r->GetDouble(m, f) : r->GetRepeatedDouble(m, f, index), false);
    case FD::CPPTYPE_FLOAT:
      return real_json(one ? r->GetFloat(m, f) : r->GetRepeatedFloat(m, f, index), true);
    case FD::CPPTYPE_BOOL:
      return Json(one ? r->GetBool(m, f) : r->GetRepeatedBool(m, f, index));
    case FD::CPPTYPE_ENUM:
      // GetEnumValue gives the raw number even when no name is declared for it, which enum_json
      // relies on.
      return enum_json(f, one ? r->GetEnumValue(m, f) : r->GetRepeatedEnumValue(m, f, index));
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      // Reflection returns either a reference into the message or one to scratch, which it has
      // then filled.
      const std::string& text = one ? r->GetStringReference(m, f, &scratch)
                                    : r->GetRepeatedStringReference(m, f, index, &scratch);
      if (f->type() == FD::TYPE_BYTES) return Json(qorv_support::crypto::base64_encode(text));
      // scratch is a local copy, so it can be moved out whatever `take` says; only a text inside
      // the message needs that permission.
      if (&text == &scratch) return Json(std::move(scratch));
      return text_json(text, take);
    }
    case FD::CPPTYPE_MESSAGE:
      return message_json(one ? r->GetMessage(m, f) : r->GetRepeatedMessage(m, f, index),
                          f->name(), depth + 1, take);
  }
  return Json();
}

// JSON member names are texts, so integer and boolean keys are spelled out. Protobuf allows no
// other key types, so the default is not reached by a valid map.
std::string map_key(const pb::Message& entry, const pb::Reflection* r, const FD* key) {
  switch (key->cpp_type()) {
    case FD::CPPTYPE_STRING:
      return r->GetString(entry, key);
    case FD::CPPTYPE_BOOL:
      return r->GetBool(entry, key) ? "true" : "false";
    case FD::CPPTYPE_INT32:
      return std::to_string(r->GetInt32(entry, key));
    case FD::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(entry, key));
    case FD::CPPTYPE_INT64:
      return std::to_string(r->GetInt64(entry, key));
    case FD::CPPTYPE_UINT64:
      return std::to_string(r->GetUInt64(entry, key));
    default:
      return {};
  }
}

Json message_json(const pb::Message& message, const std::string& field, int depth, bool take) {
  if (depth > MAX_DEPTH) throw qorv_core::ValueError("Message too deep. Max recursion depth reached");
  const pb::Descriptor* type = message.GetDescriptor();
  // Comes before the walk over the fields, so a well-known type passed in at the root also takes
  // its special form instead of an object of its fields.
  if (well_known(type)) {
    if (type->full_name() == TIMESTAMP) return timestamp_json(message, field);
    return printed_json(message);
  }
  const pb::Reflection* r = message.GetReflection();
  std::vector<const FD*> fields;
  fields.reserve(static_cast<std::size_t>(type->field_count()));  // one block, never grown
  r->ListFields(message, &fields);  // the set ones, by number: the wire's order
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(fields.size());
  for (const FD* f : fields) {
    if (f->is_map()) {
      Json entries = Json::object();
      const FD* key = f->message_type()->map_key();
      const FD* value = f->message_type()->map_value();
      for (int i = 0, n = r->FieldSize(message, f); i < n; ++i) {
        // Reflection shows a map as a repeated field of entry messages, each with one key and one
        // value.
        const pb::Message& entry = r->GetRepeatedMessage(message, f, i);
        const pb::Reflection* er = entry.GetReflection();
        // Index -1 because an entry's value is a singular field. Assigning by key keeps one member
        // per key, the last one winning. Texts in maps are copied even when `take` is set.
        entries[map_key(entry, er, key)] = value_json(entry, er, value, -1, depth, false);
      }
      add_member(out, f->name(), std::move(entries));
    } else if (f->is_repeated()) {
      Json items = Json::array();
      const int n = r->FieldSize(message, f);
      items.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) items.push_back(value_json(message, r, f, i, depth, take));
      add_member(out, f->name(), std::move(items));
    } else {
      add_member(out, f->name(), value_json(message, r, f, -1, depth, take));
    }
  }
  return out;
}

// ---- Json -> message --------------------------------------------------------------------

struct Refused {
  // Not derived from std::exception, so a handler for those lets it pass; proto_from_json catches
  // it by type.
  ProtoJsonRefusal refusal;
};

// Good for one reading only: a refusal leaves path_ as it stood at that point.
class Reader {
 public:
  void fill(const Json& json, pb::Message& message, int depth) {
    if (depth > MAX_DEPTH) refuse("Message too deep. Max recursion depth reached");
    if (!json.is_object()) refuse("expects an object, got " + json.dump());
    const pb::Descriptor* type = message.GetDescriptor();
    const pb::Reflection* r = message.GetReflection();
    for (const auto& [key, value] : json.items()) {
      // Checked before the key can enter path_ or a refusal's reason.
      if (!valid_utf8(key)) not_utf8();
      const FD* f = type->FindFieldByName(key);
      if (f == nullptr) f = by_json_name(type, key);
      // Pushed before the unknown-field refusal so that its path includes the key. Each way out of
      // this iteration that does not throw has to pop it again.
      path_.push_back({&key, -1});
      if (f == nullptr) refuse("Cannot find field " + key + " in message " + type->full_name());
      // google.protobuf.Value has a null of its own, so there a null is data and must reach the
      // parser.
      const bool null_value =
          f->message_type() != nullptr && f->message_type()->full_name() == "google.protobuf.Value";
      if (value.is_null() && !null_value) {
        path_.pop_back();
        continue;
      }
      // The message started out cleared, so a member already set came from an earlier key.
      // Optional fields' synthetic oneofs are not counted. A null member was skipped above and
      // does not conflict.
      if (const pb::OneofDescriptor* oneof = f->real_containing_oneof()) {
        if (r->HasOneof(message, oneof)) {
          refuse("oneof field '" + oneof->name() + "' is already set. Cannot set '" + f->name() +
                 "'");
        }
      }
      // Has to come before the repeated test: maps count as repeated, and lists of bytes or
      // well-known types are handed over whole.
      if (delegated(f)) {
        parse_alone(key, value, message);
      } else if (f->is_repeated()) {
        // A single value is a list of one; a null in a list is skipped, as the parser does.
        if (!value.is_array()) {
          add(value, message, r, f, depth);
        } else {
          int index = 0;
          for (const auto& item : value) {
            // Skipped nulls are counted too, so the index matches the caller's list: in [null,
            // "x"] a refusal of "x" names [1].
            path_.back().index = index++;
            if (!item.is_null()) add(item, message, r, f, depth);
          }
        }
      } else {
        set(value, message, r, f, depth);
      }
      path_.pop_back();
    }
  }

 private:
  struct Step {
    const std::string* key;
    int index;
  };

  // The slower fallback, tried only when the declared name misses: a scan comparing each field's
  // camelCase name.
  static const FD* by_json_name(const pb::Descriptor* type, const std::string& key) {
    for (int i = 0; i < type->field_count(); ++i) {
      if (type->field(i)->json_name() == key) return type->field(i);
    }
    return nullptr;
  }

  static bool delegated(const FD* f) {
    return f->is_map() || f->type() == FD::TYPE_BYTES ||
           (f->message_type() != nullptr && well_known(f->message_type()));
  }

  [[noreturn]] void refuse(const std::string& why) const {
    std::string where;
    // Joins the steps with dots and adds an index only for list items, giving for example
    // "messages[0].role".
    for (const Step& s : path_) {
      if (!where.empty()) where += '.';
      where += *s.key;
      if (s.index >= 0) where += "[" + std::to_string(s.index) + "]";
    }
    throw Refused{{ProtoJsonRefusal::Kind::DOES_NOT_FIT, where.empty() ? why : where + ": " + why}};
  }
  [[noreturn]] static void not_utf8() {
    throw Refused{{ProtoJsonRefusal::Kind::NOT_UTF8, "a text is not UTF-8"}};
  }
  [[noreturn]] void invalid(const Json& value, const char* kind) const {
    refuse("invalid value " + value.dump() + " for type " + kind);
  }

  // Maps, bytes and the well-known types: protobuf's own parser reads the one field into a
  // message of its own, which is merged in (every key is read once).
  void parse_alone(const std::string& key, const Json& value, pb::Message& message) {
    std::string text;
    try {
      // Builds an object with just this member under the caller's own key. dump throws on a text
      // that is not UTF-8, which becomes that kind of refusal.
      text = "{" + Json(key).dump() + ":" + value.dump() + "}";
    } catch (const std::exception&) {
      not_utf8();
    }
    // An empty message of the same type, so the parser can resolve the field. Its nesting count
    // starts afresh here, not from fill's depth.
    std::unique_ptr<pb::Message> alone(message.New());
    pb::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    const auto status = pb::util::JsonStringToMessage(text, alone.get(), options);
    if (!status.ok()) refuse(std::string(status.message()));
    message.MergeFrom(*alone);
  }

  template <typename Int>
  Int integer(const Json& v, const char* kind) const {
    if (v.is_number_integer()) {
      // Unsigned values are read as unsigned first: 18446744073709551615 fits a uint64 field and
      // is refused for int64, where a signed read would turn it into -1.
      if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) invalid(v, kind);
        return static_cast<Int>(u);
      }
      const auto i = v.get<std::int64_t>();
      if constexpr (std::is_signed_v<Int>) {
        if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
          invalid(v, kind);
      } else {
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<Int>::max())
          invalid(v, kind);
      }
      return static_cast<Int>(i);
    }
    if (v.is_number_float()) {
      const double d = v.get<double>();
      // An integral value in range: [-2^(n-1), 2^(n-1)) or [0, 2^n), exact as doubles.
      constexpr int BITS = static_cast<int>(sizeof(Int)) * 8;
      // The upper bound is exclusive because the largest 64-bit value is not exact as a double and
      // would round up to 2^63 or 2^64. For int32, 2147483647.0 passes and 2147483648.0 does not.
      const double low = std::is_signed_v<Int> ? -std::ldexp(1.0, BITS - 1) : 0.0;
      const double top = std::ldexp(1.0, std::is_signed_v<Int> ? BITS - 1 : BITS);
      // 3.0 is taken and 3.5 refused. The range test must precede the cast, which is undefined for
      // a double outside Int.
      if (!std::isfinite(d) || d != std::trunc(d) || d < low || d >= top) invalid(v, kind);
      return static_cast<Int>(d);
    }
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      Int out = 0;
      const char* first = s.data();
      const char* last = s.data() + s.size();
      if (first != last && *first == '+') ++first;  // NOLINT: the parser takes a sign
      // The whole text has to be consumed: "", "12a" and numbers that overflow Int fall through to
      // the refusal.
      if (auto r = std::from_chars(first, last, out);
          first != last && r.ec == std::errc() && r.ptr == last) {
        return out;
      }
    }
    invalid(v, kind);
  }

  double real(const Json& v, bool single) const {
    const char* kind = single ? "TYPE_FLOAT" : "TYPE_DOUBLE";
    double d = 0;
    if (v.is_number()) {
      d = v.get<double>();
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      // Only these exact spellings give a value that is not finite.
      if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (s == "Infinity") return std::numeric_limits<double>::infinity();
      if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
      const char* first = s.data();
      const char* last = s.data() + s.size();
      if (first != last && *first == '+') ++first;
      auto r = std::from_chars(first, last, d);
      // from_chars also reads "inf" and "nan", so the finite test refuses those spellings; "1e400"
      // already fails as out of range.
      if (first == last || r.ec != std::errc() || r.ptr != last || !std::isfinite(d))
        invalid(v, kind);
    } else {
      invalid(v, kind);
    }
    // Keeps the caller's cast to float in range: 1e39 is refused, while infinities and NaN pass
    // through.
    if (single && std::isfinite(d) &&
        (d > std::numeric_limits<float>::max() || d < -std::numeric_limits<float>::max())) {
      invalid(v, kind);
    }
    return d;
  }

  // The parser's words for a truth value, in any case.
  bool boolean(const Json& v) const {
    // Numbers are not truth values here: the text "1" is true but the number 1 is refused.
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) {
      std::string word = v.get<std::string>();
      // tolower is undefined for negative char values, hence the cast to unsigned char.
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const char* yes : {"true", "t", "yes", "y", "1"}) {
        if (word == yes) return true;
      }
      for (const char* no : {"false", "f", "no", "n", "0"}) {
        if (word == no) return false;
      }
    }
    invalid(v, "TYPE_BOOL");
  }

  int enumeration(const Json& v, const FD* f) const {
    const pb::EnumDescriptor* type = f->enum_type();
    if (v.is_string()) {
      std::string name = v.get<std::string>();
      if (const auto* value = type->FindValueByName(name)) return value->number();
      if (!valid_utf8(name)) not_utf8();
      // A declared number given as text.
      std::int32_t number = 0;
      if (auto r = std::from_chars(name.data(), name.data() + name.size(), number);
          !name.empty() && r.ec == std::errc() && r.ptr == name.data() + name.size()) {
        // A number given as text must be declared, while a Json number below is only checked to
        // fit 32 bits and may have no name.
        if (const auto* value = type->FindValueByNumber(number)) return value->number();
      }
    } else if (v.is_number()) {
      return integer<std::int32_t>(v, "TYPE_ENUM");
    }
    refuse("invalid value " + v.dump() + " for enum " + type->full_name());
  }

  // The reference points into the caller's Json; nothing is copied until the reflection setter
  // takes it.
  const std::string& text(const Json& v) const {
    if (!v.is_string()) invalid(v, "TYPE_STRING");
    const auto& s = v.get_ref<const std::string&>();
    if (!valid_utf8(s)) not_utf8();
    return s;
  }

  void set(const Json& v, pb::Message& m, const pb::Reflection* r, const FD* f, int depth) {
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        return r->SetInt32(&m, f, integer<std::int32_t>(v, "TYPE_INT32"));
      case FD::CPPTYPE_UINT32:
        return r->SetUInt32(&m, f, integer<std::uint32_t>(v, "TYPE_UINT32"));
      case FD::CPPTYPE_INT64:
        return r->SetInt64(&m, f, integer<std::int64_t>(v, "TYPE_INT64"));
      case FD::CPPTYPE_UINT64:
        return r->SetUInt64(&m, f, integer<std::uint64_t>(v, "TYPE_UINT64"));
      case FD::CPPTYPE_DOUBLE:
        return r->SetDouble(&m, f, real(v, false));
      case FD::CPPTYPE_FLOAT:
        return r->SetFloat(&m, f, static_cast<float>(real(v, true)));
      case FD::CPPTYPE_BOOL:
        return r->SetBool(&m, f, boolean(v));
      case FD::CPPTYPE_ENUM:
        return r->SetEnumValue(&m, f, enumeration(v, f));
      case FD::CPPTYPE_STRING:
        // Only string fields arrive here; bytes share this C++ type but were sent to parse_alone
        // by fill.
        return r->SetString(&m, f, text(v));
      case FD::CPPTYPE_MESSAGE:
        // MutableMessage creates the submessage before its fields are read, so an empty object {}
        // still marks the field as present.
        return fill(v, *r->MutableMessage(&m, f), depth + 1);
    }
  }

  // The counterpart of set for repeated fields, called once per element; each call appends, so the
  // list keeps the order of the input.
  void add(const Json& v, pb::Message& m, const pb::Reflection* r, const FD* f, int depth) {
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        return r->AddInt32(&m, f, integer<std::int32_t>(v, "TYPE_INT32"));
      case FD::CPPTYPE_UINT32:
        return r->AddUInt32(&m, f, integer<std::uint32_t>(v, "TYPE_UINT32"));
      case FD::CPPTYPE_INT64:
        return r->AddInt64(&m, f, integer<std::int64_t>(v, "TYPE_INT64"));
      case FD::CPPTYPE_UINT64:
        return r->AddUInt64(&m, f, integer<std::uint64_t>(v, "TYPE_UINT64"));
      case FD::CPPTYPE_DOUBLE:
        return r->AddDouble(&m, f, real(v, false));
      case FD::CPPTYPE_FLOAT:
        return r->AddFloat(&m, f, static_cast<float>(real(v, true)));
      case FD::CPPTYPE_BOOL:
        return r->AddBool(&m, f, boolean(v));
      case FD::CPPTYPE_ENUM:
        return r->AddEnumValue(&m, f, enumeration(v, f));
      case FD::CPPTYPE_STRING:
        return r->AddString(&m, f, text(v));
      case FD::CPPTYPE_MESSAGE:
        return fill(v, *r->AddMessage(&m, f), depth + 1);
    }
  }

  // The keys from the root down to the value being read. The steps point at keys of the Json under
  // way, which must outlive them.
  std::vector<Step> path_;
};

}  // namespace proto_json

qorv_core::Json proto_to_json(const google::protobuf::Message& message) {
  return proto_json::message_json(message, std::string(), 0, false);
}

qorv_core::Json proto_to_json(google::protobuf::Message&& message) {
  return proto_json::message_json(message, std::string(), 0, true);
}

std::optional<ProtoJsonRefusal> proto_from_json(const qorv_core::Json& json,
                                                google::protobuf::Message& message) {
  // Needed for the oneof check in fill, which takes any member already set for one given by the
  // same input.
  message.Clear();
  try {
    proto_json::Reader().fill(json, message, 0);
  } catch (const proto_json::Refused& refused) {
    // Fields read before the refusal remain set, so the message is not usable as a complete
    // request.
    return refused.refusal;
  }
  return std::nullopt;
}

EnumNames::EnumNames(const google::protobuf::EnumDescriptor& type) {
  values_.reserve(static_cast<std::size_t>(type.value_count()));
  for (int i = 0; i < type.value_count(); ++i) {
    // Names are copied, so lookups no longer touch the descriptor. Every alias of a number gets
    // its own entry, in declaration order.
    values_.emplace_back(type.value(i)->number(), type.value(i)->name());
  }
}

// The returned pointer refers into values_ and lasts only as long as this object.
const std::string* EnumNames::name(int number) const noexcept {
  for (const auto& [known, name] : values_) {
    if (known == number) return &name;
  }
  return nullptr;
}

// Compares exactly, case included; each alias finds its shared number.
std::optional<int> EnumNames::number(std::string_view name) const noexcept {
  for (const auto& [number, known] : values_) {
    if (known == name) return number;
  }
  return std::nullopt;
}

}  // namespace qorv_clients
