// The bounds of one render of the template engine, apart from the engine itself: a header
// that takes them as a setting need not include the engine.
//
//   qorv_support::jinja::Limits limits;
//   limits.max_output = 1u << 20;  // a render writes at most 1 MiB
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorv_support::jinja {

// Bounds of one render; exceeding any ends it with a SecurityError. The fixed bounds hold for
// any input; the iteration, work, text, list and output bounds also grow with the variables
// the render is given, so a long conversation renders while a hostile template given little
// data stays bounded. A render given N items (list elements and mapping entries, counted
// through the whole structure) holding B bytes of text may go N * per_item + B * per_byte
// further. A zero rate keeps that bound fixed.
struct Limits {
  std::int64_t max_range = 100000;            // items one range() may produce
  std::size_t max_string_length = 16u << 20;  // bytes of any text built by an operator or filter
  std::size_t max_list_length = 1000000;      // items of any list built by repetition or +
  std::size_t max_output = 16u << 20;         // bytes written; a captured block's text counts once
  std::size_t max_loop_iterations = 1000000;  // loop iterations over the whole render
  // items and bytes processed by loops, calls, filters, operators
  std::size_t max_work = 100000000;
  std::size_t max_memory = 256u << 20;    // bytes of lists, mappings and texts held at once
  std::size_t max_recursion_depth = 100;  // nested macro calls and recursive loops
  std::size_t max_nesting_depth = 100;    // nested blocks and expressions when parsing

  std::size_t loop_iterations_per_item = 10000;  // a loop over the items inside a loop over them
  std::size_t work_per_item = 100000;
  std::size_t work_per_byte = 32;  // a text is read, copied and searched several times over
  std::size_t list_length_per_item = 4;
  std::size_t string_length_per_byte = 4;
  std::size_t output_per_byte = 8;
  std::size_t memory_per_item = 1024;
  std::size_t memory_per_byte = 16;

  // These limits grown for a render given `items` items and `bytes` bytes of text.
  Limits scaled(std::size_t items, std::size_t bytes) const;
};

}  // namespace qorv_support::jinja
