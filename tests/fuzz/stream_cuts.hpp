// How the stream fuzz entries check that an assembler does not depend on where the service
// cut its fragments: the same items run whole and with fragments split in two (at a code
// point, as a service cuts them), and the two runs must end alike: the same output, or the
// same SDK error, and the same events once the ids are dropped and the pieces of one block's
// content joined.
//
//   qorv_fuzz::Cuts cuts(data[0]);
//   const auto whole = qorv_fuzz::assemble(assembler_a, items);
//   const auto cut = qorv_fuzz::assemble(assembler_b, cut_items(items, cuts));
//   qorv_fuzz::expect_same(whole, cut);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/schema/lm_output.hpp"

namespace qorv_fuzz {

// Cut points drawn from one fuzz byte.
class Cuts {
 public:
  explicit Cuts(std::uint8_t seed) : state_(seed * 2654435761u + 12345u) {}

  // A cut strictly inside `text`, not inside a UTF-8 sequence; npos for a text of fewer than
  // two code points, or when this fragment is to stay whole.
  std::size_t inside(std::string_view text) {
    std::vector<std::size_t> points;
    for (std::size_t i = 1; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) points.push_back(i);
    }
    const std::uint32_t draw = next();
    if (points.empty() || draw % 5 == 0) return std::string_view::npos;
    return points[(draw >> 3) % points.size()];
  }

 private:
  std::uint32_t next() {
    state_ = state_ * 1103515245u + 12345u;
    return state_ >> 8;
  }
  std::uint32_t state_;
};

// The string at `slot` cut by `cuts`: `head` and `tail` get the two pieces, each a copy of
// `item` with the piece in place. False (nothing set) when the string stays whole.
inline bool cut_string(const qorv_core::Json& item, const qorv_core::Json::json_pointer& slot,
                       Cuts& cuts, qorv_core::Json& head, qorv_core::Json& tail) {
  if (!item.contains(slot) || !item.at(slot).is_string()) return false;
  const std::string& text = item.at(slot).get_ref<const std::string&>();
  const std::size_t at = cuts.inside(text);
  if (at == std::string_view::npos) return false;
  head = item;
  tail = item;
  head[slot] = text.substr(0, at);
  tail[slot] = text.substr(at);
  return true;
}

// The JSON lines of `input`, in order.
inline std::vector<qorv_core::Json> json_lines(std::string_view input) {
  std::vector<qorv_core::Json> out;
  std::size_t at = 0;
  while (at <= input.size()) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    qorv_core::Json item = qorv_core::json_parse_or_discarded(input.substr(at, end - at));
    at = end + 1;
    if (!item.is_discarded()) out.push_back(std::move(item));
  }
  return out;
}

// How one run ended.
struct Run {
  // Empty: the stream gave an output; else the SDK error's type and message.
  std::string failure{};
  // Type, value type, value and metadata of each event; adjacent content of one block joined.
  std::vector<qorv_core::Json> events{};
  qorv_core::Json output{};
};

inline void add_events(std::vector<qorv_core::Event>& events, Run& run,
                       std::string& last_id) {
  for (qorv_core::Event& e : events) {
    const std::string id = e.id.value_or("");
    if (!run.events.empty() && !id.empty() && id == last_id && e.value.is_string()) {
      qorv_core::Json& last = run.events.back();
      if (last["type"] == e.type && last["value"].is_string()) {
        last["value"].get_ref<std::string&>() += e.value.get_ref<const std::string&>();
        continue;
      }
    }
    last_id = id;
    run.events.push_back({{"type", e.type},
                          {"value_type", e.value_type ? qorv_core::Json(*e.value_type) : nullptr},
                          {"value", std::move(e.value)},
                          {"metadata", std::move(e.metadata)}});
  }
}

// Feeds every item, then finishes. The SDK's own errors end the run; any other exception
// (a JSON type error: a field read without checking its kind) aborts.
template <typename Assembler>
Run assemble(Assembler& assembler, std::vector<qorv_core::Json> items) {
  Run run;
  std::string last_id;
  qorv_inference::lm_invoker::StreamStep step;
  std::size_t at = 0;
  try {
    for (; at < items.size(); ++at) {
      qorv_core::Json& item = items[at];
      step.clear();
      assembler.feed(item, step);
      add_events(step.events, run, last_id);
      if (step.error) std::rethrow_exception(step.error);
    }
    if constexpr (std::is_same_v<decltype(assembler.finish()),
                                 qorv_inference::lm_invoker::StreamEnd>) {
      qorv_inference::lm_invoker::StreamEnd end = assembler.finish();
      add_events(end.events, run, last_id);
      run.output = end.output;
    } else {
      run.output = assembler.finish();
    }
  } catch (const qorv_core::Exception& e) {
    run.failure = std::string(typeid(e).name()) + ": " + e.what();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    for (std::size_t i = 0; i < items.size() && i <= at; ++i) {
      std::fprintf(stderr, "%s\n",
                   items[i].dump(-1, ' ', false, qorv_core::Json::error_handler_t::replace).c_str());
    }
    std::abort();
  } catch (...) {
    std::abort();
  }
  return run;
}

// The whole stream and its cut form ended alike; the events are compared for runs that
// gave an output (a failing item sends nothing, and which piece fails may differ).
inline void expect_same(const Run& whole, const Run& cut) {
  auto differ = [&](const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "the cut stream's %s differs:\n  whole: %s\n  cut:   %s\n", what,
                 a.c_str(), b.c_str());
    __builtin_trap();
  };
  auto text = [](const qorv_core::Json& j) {
    return j.dump(-1, ' ', false, qorv_core::Json::error_handler_t::replace);
  };
  if (whole.failure != cut.failure) differ("ending", whole.failure, cut.failure);
  if (!whole.failure.empty()) return;
  if (whole.output != cut.output) differ("output", text(whole.output), text(cut.output));
  if (whole.events != cut.events) {
    differ("events", text(qorv_core::Json(whole.events)), text(qorv_core::Json(cut.events)));
  }
}

}  // namespace qorv_fuzz
