/*
 * Turns the JSON text of an embeddings response into vectors of doubles, and holds the checks,
 * errors and client options that go with it. A skimmer walks the text once with a cursor, reads
 * number lists directly into vectors and hands other values to the JSON parser. When it meets a
 * form it does not take, it gives up and the text is parsed whole, so callers get the same answer
 * type either way. EmbeddingsAnswer::vector hides the difference by looking first among the lists
 * read beforehand and then in the JSON. The remaining functions decode vectors, put entries in
 * input order and refuse unusable values.
 */
#include "qorv_inference/em_invoker/embeddings_answer.hpp"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "qorv_clients/rest.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/timeout_units.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/exceptions/invalid_answer.hpp"
#include "qorv_inference/utils/openai.hpp"
#include "qorv_support/crypto/base64.hpp"
#include "qorv_support/json/number_list.hpp"

namespace qorv_inference::em_invoker::detail {

using qorv_core::Json;
namespace sj = qorv_support::json;

namespace {

constexpr std::string_view EMBEDDING = "embedding";
constexpr std::string_view EMBEDDINGS = "embeddings";
constexpr std::string_view DATA = "data";
// Kept of every body for a refusal's debug information (which shows 256 characters).
constexpr std::size_t HEAD = 512;

// A one-pass reader over a text it does not own, so the text must outlive it. The methods share
// the cursor `at_`, and a false result from a nested step ends the whole skim. Use a new object
// for each read, as the cursor is not reset.
class Skimmer {
 public:
  explicit Skimmer(std::string_view text) : text_(text) {}

  // The usual shape, or none to read the body whole.
  std::optional<EmbeddingsAnswer> read() {
    EmbeddingsAnswer answer;
    answer.body = Json::object();
    if (!object_members([&](std::string key) {
          // Only an array is worth skimming. Its entries and the lists taken from them are built
          // in locals and stored together, so a repeated "data" array replaces both.
          if (key == DATA && peek() == '[') {
            Json entries = Json::array();
            std::vector<EmbeddingsAnswer::Read> reads;
            if (!data(entries, reads)) return false;
            answer.body[key] = std::move(entries);
            answer.read = std::move(reads);
            return true;
          }
          // A later "data" that is not an array replaces the earlier one in the body, so the lists
          // read from the earlier one must go too. Otherwise vector() would still answer from
          // them.
          if (key == DATA) answer.read.clear();
          return value_into(answer.body, std::move(key));
        })) {
      return std::nullopt;
    }
    space();
    // Text left over after the closing brace means the body is not one JSON value, so the whole
    // reader decides what to do with it.
    if (at_ != text_.size()) return std::nullopt;
    return answer;
  }

  // An answer with one list of number lists at `path`, or none to read the body whole.
  std::optional<VectorListAnswer> read_list(const std::vector<std::string_view>& path) {
    VectorListAnswer answer;
    if (!path_value(answer.body, path, 0, answer.vectors)) return std::nullopt;
    space();
    if (at_ != text_.size()) return std::nullopt;
    return answer;
  }

 private:
  // An object following `path` from `depth`, or at the path's end the list of number lists;
  // false for anything else (another kind of value there, a number past the double range).
  bool path_value(Json& out, const std::vector<std::string_view>& path, std::size_t depth,
                  std::optional<std::vector<qorv_inference::schema::Vector>>& vectors) {
    // Each recursion goes one member deeper, and reaching the path's length means the cursor
    // stands at the list. For the path "embeddings", "float", depth 0 and depth 1 read objects and
    // depth 2 reads the lists. An empty list there gives a present but empty result, which differs
    // from none.
    if (depth == path.size()) {
      if (!eat('[')) return false;
      std::vector<qorv_inference::schema::Vector> lists;
      if (!eat(']')) {
        for (;;) {
          std::vector<double> numbers;
          numbers.reserve(last_list_);
          if (!sj::read_number_list(text_, at_, numbers)) return false;
          last_list_ = numbers.size();
          lists.push_back(std::move(numbers));
          if (eat(',')) continue;
          if (!eat(']')) return false;
          break;
        }
      }
      vectors = std::move(lists);
      return true;
    }
    if (peek() != '{') return false;
    out = Json::object();
    return object_members([&](std::string key) {
      if (key != path[depth]) return value_into(out, std::move(key));
      // A repeated member: the last one counts, as for the whole reading.
      vectors.reset();
      // Erasing first matters for a repeated member: if the new one is the list itself, nothing is
      // written back, and the old value would stay in the body.
      out.erase(key);
      Json inner = nullptr;
      if (!path_value(inner, path, depth + 1, vectors)) return false;
      // Objects on the way are kept, but the list itself is left out. From {"embeddings":
      // {"float": [[1]]}, "id": "x"} the body becomes {"embeddings": {}, "id": "x"}. If the path's
      // member never appears, the skim still succeeds, with `vectors` none.
      if (depth + 1 < path.size()) out[key] = std::move(inner);
      return true;
    });
  }

  // Skips white space before looking, so callers need not do so. At the end of the text it returns
  // a null character, which matches none of the punctuation the callers test for.
  char peek() {
    space();
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  void space() {
    while (at_ < text_.size() && sj::json_space(text_[at_])) ++at_;
  }
  // Consumes the character only when it matches. After a mismatch just the white space before it
  // has been passed, so another character can be tried next.
  bool eat(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  // A key without escapes (any other key sends the body to the whole reading).
  std::optional<std::string> key() {
    if (!eat('"')) return std::nullopt;
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      const auto c = static_cast<unsigned char>(text_[at_]);
      // JSON forbids raw control characters in strings, and bytes from 0x80 up would need UTF-8
      // checking, so both are left to the full parser along with escapes.
      if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
      ++at_;
    }
    if (at_ >= text_.size()) return std::nullopt;
    std::string out(text_.substr(start, at_ - start));
    ++at_;
    return out;
  }
  // Calls `member` with each key once the cursor is past the colon; the callback must consume
  // exactly that member's value. After a comma another key is required, so a trailing comma as in
  // {"a": 1,} fails.
  template <typename Member>
  bool object_members(Member&& member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    for (;;) {
      std::optional<std::string> k = key();
      if (!k || !eat(':')) return false;
      if (!member(std::move(*k))) return false;
      if (eat(',')) continue;
      return eat('}');
    }
  }
  // Any value, read by the bounded JSON reader.
  bool value_into(Json& object, std::string key) {
    space();
    // Finds where the value ends and parses just that slice, so the parser has the final say on
    // whether it is valid. The cursor moves only on success, and a repeated key overwrites the
    // earlier value.
    const std::size_t end = sj::skip_value(text_, at_);
    if (end == std::string_view::npos || end == at_) return false;
    Json value = qorv_core::json_parse_or_discarded(text_.substr(at_, end - at_));
    if (value.is_discarded()) return false;
    object[key] = std::move(value);
    at_ = end;
    return true;
  }
  bool data(Json& entries, std::vector<EmbeddingsAnswer::Read>& reads) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      // Each element must be an object. A null or a number in the list makes object_members fail,
      // and the body is then read whole.
      Json entry = Json::object();
      EmbeddingsAnswer::Read read;
      const bool ok = object_members([&](std::string k) {
        // A value that does not open with a bracket, such as a base64 text, skips this branch and
        // stays in the entry as JSON.
        if ((k == EMBEDDING || k == EMBEDDINGS) && peek() == '[') {
          // The entries' lists are usually of one length: room for the last one's.
          std::vector<double> numbers;
          numbers.reserve(last_list_);
          if (sj::read_number_list(text_, at_, numbers)) {
            last_list_ = numbers.size();
            // A repeated field: the last one counts, as for the whole reading.
            entry.erase(k);
            (k == EMBEDDING ? read.embedding : read.embeddings) = std::move(numbers);
            return true;
          }
        }
        // Reached for other fields and for lists that are not plain numbers. A vector kept from an
        // earlier duplicate is dropped, so the value stored in the entry is the one that counts.
        // The cursor must still be at the value's start here, also after a failed number-list
        // read.
        if (k == EMBEDDING) read.embedding.reset();
        if (k == EMBEDDINGS) read.embeddings.reset();
        return value_into(entry, std::move(k));
      });
      if (!ok) return false;
      // The entry and its lists are appended as a pair, so reads[i] belongs to entries[i];
      // vector() depends on that match.
      entries.push_back(std::move(entry));
      reads.push_back(std::move(read));
      if (eat(',')) continue;
      return eat(']');
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  // The length of the last number list, used just to reserve room: after a list of 3 numbers the
  // next vector starts with capacity for 3. A wrong guess costs memory or a reallocation, not
  // correctness.
  std::size_t last_list_ = 0;
};

}  // namespace

// The pointer leads into `body`, so it is valid only while the answer lives and its body is not
// replaced.
const Json* EmbeddingsAnswer::data() const {
  if (!body.is_object()) return nullptr;
  const auto found = body.find(DATA);
  return found != body.end() && found->is_array() ? &*found : nullptr;
}

std::optional<qorv_inference::schema::Vector> EmbeddingsAnswer::vector(std::size_t i,
                                                                       std::string_view field,
                                                                       bool base64) {
  if (i < read.size()) {
    // Any name other than "embedding" selects the `embeddings` slot, so callers must pass one of
    // those two fields.
    auto& slot = field == EMBEDDING ? read[i].embedding : read[i].embeddings;
    if (slot) {
      std::optional<qorv_inference::schema::Vector> out = std::move(slot);
      // Moving from an optional leaves it engaged, so without the reset a second call would return
      // a moved-from vector. With it, a second call searches the JSON, where the skimmed field is
      // absent, and returns none.
      slot.reset();
      return out;
    }
  }
  const Json* entries = data();
  if (!entries || i >= entries->size() || !(*entries)[i].is_object()) return std::nullopt;
  const Json& entry = (*entries)[i];
  const auto found = entry.find(field);
  if (found == entry.end()) return std::nullopt;
  // A text is decoded only when the caller says base64 was requested; otherwise vector_of refuses
  // it, since it is not an array.
  if (base64 && found->is_string()) {
    return float32_base64_vector(found->get_ref<const std::string&>());
  }
  return vector_of(*found);
}

namespace {

// The skimmed answer when the skimmer read it; else the body read whole, as a plain client's
// response.json() would, for the caller's own reading.
template <typename Answer>
Answer skimmed_or_whole(std::optional<Answer> skimmed, std::string body,
                        const qorv_clients::ErrorTable& errors) {
  // Copied before the body is moved into the response below, as the beginning could no longer be
  // read from it afterwards.
  std::string head = body.substr(0, HEAD);
  if (skimmed) {
    skimmed->head = std::move(head);
    return std::move(*skimmed);
  }
  // The text is wrapped in a response with status 200 so that the shared JSON reader can take it.
  // The lists read beforehand stay empty in this answer, which makes its readers take the numbers
  // from the JSON.
  qorv_support::http::Response response;
  response.status = 200;
  response.body = std::move(body);
  Answer whole;
  whole.body = qorv_clients::rest::response_json(errors, response);
  whole.head = std::move(head);
  return whole;
}

}  // namespace

EmbeddingsAnswer read_embeddings_answer(std::string body, const qorv_clients::ErrorTable& errors) {
  // The skimmer only views `body`, so it has to finish before the next statement moves the text
  // away. What it returned owns its values.
  std::optional<EmbeddingsAnswer> skimmed = Skimmer(body).read();
  return skimmed_or_whole(std::move(skimmed), std::move(body), errors);
}

VectorListAnswer read_vector_list_answer(std::string body, std::vector<std::string_view> path,
                                         const qorv_clients::ErrorTable& errors) {
  std::optional<VectorListAnswer> skimmed = Skimmer(body).read_list(path);
  return skimmed_or_whole(std::move(skimmed), std::move(body), errors);
}

std::optional<std::vector<qorv_inference::schema::Vector>> skimmed_vector_list(
    std::string_view body, std::vector<std::string_view> path) {
  std::optional<VectorListAnswer> skimmed = Skimmer(body).read_list(path);
  // None has two causes: the skim failed, or the body was read but has nothing at `path`, in which
  // case the inner optional is none.
  if (!skimmed) return std::nullopt;
  return std::move(skimmed->vectors);
}

qorv_clients::ProviderError invalid_answer(std::string type_name, std::string what,
                                           const Json& body) {
  return exceptions::invalid_answer(std::move(type_name), std::move(what), body);
}

qorv_clients::ProviderError invalid_answer_text(std::string type_name, std::string what,
                                                std::string head) {
  return exceptions::invalid_answer_text(std::move(type_name), std::move(what), std::move(head));
}

qorv_clients::ProviderError invalid_answer_text(const qorv_clients::ErrorTable& errors,
                                                std::string what, std::string head) {
  return invalid_answer_text(errors.invalid_response_type_name.value_or("ValueError"),
                             std::move(what), std::move(head));
}

qorv_clients::ProviderError invalid_answer(const qorv_clients::ErrorTable& errors, std::string what,
                                           const Json& body, std::string_view fallback) {
  return invalid_answer(errors.invalid_response_type_name.value_or(std::string(fallback)),
                        std::move(what), body);
}

// False also for a request that is not an object or does not name an encoding.
bool asks_base64(const Json& request) {
  if (!request.is_object()) return false;
  const auto found = request.find("encoding_format");
  return found != request.end() && *found == "base64";
}

std::exception_ptr as_invalid_answer(std::exception_ptr failure, const std::string& class_name) {
  return exceptions::as_invalid_answer(std::move(failure), class_name);
}

std::exception_ptr non_finite_vector(const std::vector<qorv_inference::schema::Vector>& vectors,
                                     const std::string& class_name) {
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    for (std::size_t k = 0; k < vectors[i].size(); ++k) {
      const double x = vectors[i][k];
      // The search stops at the first bad value, so later ones are not reported. For the vectors
      // {1, 2} and {3, NaN} the error names input 1, position 1, both counted from zero. JSON has
      // no literal for such values, but base64 floats can carry them.
      if (std::isfinite(x)) continue;
      const std::string value = std::isnan(x) ? "NaN" : x > 0 ? "Infinity" : "-Infinity";
      qorv_clients::ProviderError cause(
          "ValueError", "The vector of input " + std::to_string(i) + " holds " + value +
                            " at position " + std::to_string(k) + "; a vector is finite numbers.");
      // The error describes an answer that did arrive, hence the success status; the body is set
      // to an empty text.
      cause.status_code = 200;
      cause.body = std::string();
      Json debug_info = Json::object();
      debug_info["status_code"] = 200;
      debug_info["input"] = i;
      debug_info["position"] = k;
      // Stored as text because JSON numbers cannot express NaN or an infinity.
      debug_info["value"] = value;
      // Copied out before `cause` is moved into the exception pointer below.
      const std::string message = cause.message();
      return std::make_exception_ptr(exceptions::InvokerRuntimeError(
          exceptions::InvokerErrorArgs{.message = message,
                                       .class_name = class_name,
                                       .debug_info = std::move(debug_info),
                                       .error = std::make_exception_ptr(std::move(cause))}));
    }
  }
  return nullptr;
}

qorv_clients::JsonClientOptions embeddings_client_options(std::string base_url,
                                                          std::optional<qorv_core::Secret> api_key,
                                                          std::optional<double> timeout) {
  // Checked before the URL is moved into the options.
  utils::refuse_url_userinfo(base_url);
  qorv_clients::JsonClientOptions options;
  options.base_url = std::move(base_url);
  if (timeout) options.timeout = qorv_core::timeout_in<std::chrono::milliseconds>(*timeout);
  options.headers.set("Content-Type", "application/json");
  options.headers.set("Accept", "application/json");
  // An empty key is treated like a missing one, so no Authorization header with a bare "Bearer "
  // prefix is sent.
  if (api_key && !api_key->empty()) {
    options.credentials.push_back(
        {.header = "Authorization", .secret = std::move(*api_key), .prefix = "Bearer "});
  }
  return options;
}

void refuse_unknown_kwargs(const Json& kwargs, std::initializer_list<std::string_view> taken,
                           std::string_view constructor) {
  if (!kwargs.is_object()) return;
  for (const auto& [name, value] : kwargs.items()) {
    (void)value;
    bool known = false;
    // A linear search is enough for the short lists of names given here. With `taken` holding
    // "timeout", the arguments {"timeout": 1, "foo": 2} are refused with 'foo' in the message.
    for (std::string_view t : taken) known = known || t == name;
    if (!known) {
      throw qorv_core::TypeError(std::string(constructor) + " got an unexpected keyword argument " +
                                 qorv_core::py_repr(name));
    }
  }
}

qorv_support::http::Headers kwargs_headers(const Json& kwargs) {
  qorv_support::http::Headers headers;
  if (!kwargs.is_object()) return headers;
  const auto found = kwargs.find("headers");
  if (found == kwargs.end() || found->is_null()) return headers;
  if (!found->is_object()) {
    throw qorv_core::TypeError("`headers` must be a mapping of header names to texts, not " +
                               qorv_core::json_type_name(*found));
  }
  for (const auto& [name, value] : found->items()) {
    // Values are not converted to text: {"X-Id": 5} is refused, while {"X-Id": "5"} is accepted.
    if (!value.is_string()) {
      throw qorv_core::TypeError("The header " + qorv_core::py_repr(name) +
                                 " must be a text, not " + qorv_core::json_type_name(value));
    }
    headers.set(name, value.get<std::string>());
  }
  return headers;
}

std::optional<qorv_inference::schema::Vector> vector_of(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  qorv_inference::schema::Vector out;
  out.reserve(value.size());
  for (const auto& x : value) {
    // One element that is not a number refuses the whole list, so positions never shift. An empty
    // list gives an empty vector, not none, and the pipeline rejects that later.
    if (!x.is_number()) return std::nullopt;
    out.push_back(x.get<double>());
  }
  return out;
}

std::optional<qorv_inference::schema::Vector> number_list_text(std::string_view text) {
  std::size_t at = 0;
  qorv_inference::schema::Vector out;
  if (!sj::read_number_list(text, at, out)) return std::nullopt;
  while (at < text.size() && sj::json_space(text[at])) ++at;
  // The list must be the entire text: "[1, 2] " is accepted and "[1, 2] x" is not.
  if (at != text.size()) return std::nullopt;
  return out;
}

std::optional<qorv_inference::schema::Vector> float32_base64_vector(std::string_view text) {
  const std::optional<std::string> decoded =
      qorv_support::crypto::try_base64_decode(text, qorv_support::crypto::Base64Mode::strict);
  if (!decoded) return std::nullopt;
  const std::string& bytes = *decoded;
  // Each float takes four bytes, so another remainder means the text is cut short or holds
  // something else.
  if (bytes.size() % 4 != 0) return std::nullopt;
  qorv_inference::schema::Vector out;
  out.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t word = 0;
    // Starts from the last byte of the group, the most significant one in little-endian order, so
    // the result does not depend on the host's byte order. The bytes 00 00 80 3F give the word
    // 0x3F800000, which is 1.0. The unsigned cast keeps bytes from 0x80 up from being
    // sign-extended into the higher bits.
    for (int k = 3; k >= 0; --k) {
      word = (word << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
    }
    out.push_back(static_cast<double>(std::bit_cast<float>(word)));
  }
  return out;
}

std::vector<std::size_t> entry_order(const Json& data, std::size_t inputs,
                                     const std::string& class_name) {
  std::vector<std::size_t> order(data.size());
  std::size_t indexed = 0;
  for (const auto& entry : data) {
    if (entry.is_object() && entry.contains("index")) ++indexed;
  }
  // Starts as the listed order, which is the result when no entry has an index. The number of
  // entries is not compared with `inputs` in that case, so the caller has to check it.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (indexed == 0) return order;
  // This always throws, so the code after each call to it may rely on the condition having held.
  auto refuse = [&class_name](std::string message) {
    throw exceptions::ProviderInternalError(
        {.message = std::move(message), .class_name = class_name});
  };
  if (indexed != data.size()) {
    refuse("Only " + std::to_string(indexed) + " of the " + std::to_string(data.size()) +
           " entries of the embeddings response carry an \"index\".");
  }
  const std::string not_permutation =
      "The \"index\" values of the embeddings response are not each of the " +
      std::to_string(inputs) + " input positions once.";
  // With equal sizes, positions in range and no repeats, each input must be named exactly once, so
  // no separate search for gaps is needed.
  if (data.size() != inputs) refuse(not_permutation);
  std::vector<bool> seen(inputs, false);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const Json& index = data[i].at("index");
    // The type is tested first, because reading an integer from a text would throw a different
    // error. The negative test comes before the unsigned cast, which would turn -1 into a huge
    // number.
    if (!index.is_number_integer() || index.get<std::int64_t>() < 0 ||
        static_cast<std::uint64_t>(index.get<std::int64_t>()) >= inputs) {
      refuse(not_permutation);
    }
    const auto position = static_cast<std::size_t>(index.get<std::int64_t>());
    if (seen[position]) refuse(not_permutation);
    seen[position] = true;
    // Maps an input position to the entry that holds its vector, not the other way round. Entries
    // with the indexes 2, 0, 1 give the order 1, 2, 0: the first input's vector is in entry 1.
    order[position] = i;
  }
  return order;
}

}  // namespace qorv_inference::em_invoker::detail
