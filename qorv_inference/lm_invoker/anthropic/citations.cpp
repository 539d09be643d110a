/*
 * Turns the citation records of a text block into chunks, and regroups a finished output so that
 * split-up text reads as one piece. Control comes in twice: process_block calls process_citations
 * after the block's own text has been appended, and process_standard_output calls
 * postprocess_output when the last block is in. The regrouping goes by position alone: a citation
 * belongs to the run of text items it stands in, as nothing else links the two in the item list.
 */
#include "qorv_inference/lm_invoker/anthropic/citations.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "qorv_inference/lm_invoker/anthropic/output.hpp"
#include "qorv_inference/lm_invoker/schema/anthropic.hpp"
#include "qorv_inference/schema/enums.hpp"

namespace qorv_inference::lm_invoker::anthropic {

using qorv_core::Json;
namespace wire = lm_invoker::schema::anthropic;
using wire::Key;
using wire::OutputType;

namespace {

// The fields of each citation record as the provider's client declares them; its mapping
// form lists them all, absent ones as null, in this order.
struct CitationShape {
  // Shapes with fewer than seven names end in empty views, which citation_chunk skips:
  // web_search_result_location fills five slots and leaves two empty.
  std::string_view type;
  std::array<std::string_view, 7> fields;
};

constexpr std::array<CitationShape, 5> CITATION_SHAPES{{
    {"char_location",
     {"cited_text", "document_index", "document_title", "end_char_index", "file_id",
      "start_char_index", "type"}},
    {"page_location",
     {"cited_text", "document_index", "document_title", "end_page_number", "file_id",
      "start_page_number", "type"}},
    {"content_block_location",
     {"cited_text", "document_index", "document_title", "end_block_index", "file_id",
      "start_block_index", "type"}},
    {"web_search_result_location", {"cited_text", "encrypted_index", "title", "type", "url"}},
    {"search_result_location",
     {"cited_text", "end_block_index", "search_result_index", "source", "start_block_index",
      "title", "type"}},
}};

const CitationShape* shape_of(const Json& citation) {
  const Json& type = get_value(citation, Key::TYPE);
  if (!type.is_string()) return nullptr;
  for (const CitationShape& shape : CITATION_SHAPES) {
    if (shape.type == type.get_ref<const std::string&>()) return &shape;
  }
  return nullptr;
}

bool kept(std::string_view key) {
  // Encrypted fields are opaque to the caller, and the cited text is the chunk's content.
  return key != Key::CITED_TEXT && key.rfind(Key::ENCRYPTED, 0) != 0;
}

bool is_text_item(const qorv_inference::schema::LMOutputItem& item) {
  return item.type == qorv_core::enum_text(qorv_inference::schema::LMOutputType::TEXT);
}

}  // namespace

qorv_core::Chunk citation_chunk(const Json& citation, const std::string& output_text) {
  qorv_core::Chunk chunk;
  const Json& cited = get_value(citation, Key::CITED_TEXT);
  chunk.content = cited.is_string() ? cited.get<std::string>() : std::string();
  Json metadata = Json::object();
  if (const CitationShape* shape = shape_of(citation)) {
    // A listed field missing from the record still gets an entry, because get_value yields null
    // for it: a char_location without "file_id" has a null "file_id" in its metadata.
    for (std::string_view name : shape->fields) {
      if (!name.empty() && kept(name)) metadata[std::string(name)] = get_value(citation, name);
    }
  }
  // Picks up fields the table does not name, and for an unknown type the whole record apart from
  // the dropped keys. The contains test leaves entries of the first pass as they are.
  if (citation.is_object()) {
    for (auto it = citation.begin(); it != citation.end(); ++it) {
      if (kept(it.key()) && !metadata.contains(it.key())) metadata[it.key()] = it.value();
    }
  }
  // Set last, so it overrides a field of the same name in the record.
  metadata[std::string(Key::OUTPUT_TEXT)] = output_text;
  chunk.metadata = std::move(metadata);
  return chunk;
}

void process_citations(const Json& block, qorv_inference::schema::LMOutput& output) {
  const Json& type = get_value(block, Key::TYPE);
  if (!type.is_string() || type.get_ref<const std::string&>() != OutputType::TEXT) return;
  const Json& citations = get_value(block, Key::CITATIONS);
  if (!citations.is_array() || citations.empty()) return;
  const Json& text = get_value(block, Key::TEXT);
  const std::string output_text = text.is_string() ? text.get<std::string>() : std::string();
  std::vector<qorv_core::Chunk> chunks;
  chunks.reserve(citations.size());
  for (const Json& citation : citations) {
    if (citation.is_object()) chunks.push_back(citation_chunk(citation, output_text));
  }
  output.add_citation(std::move(chunks));
}

void flush_buffers(std::vector<qorv_inference::schema::LMOutputItem>& processed,
                   std::vector<qorv_inference::schema::LMOutputItem>& citation_buffer,
                   std::vector<std::string>& text_buffer) {
  // Tests the number of pieces, not their length: citations with no text before them add no text
  // item.
  if (!text_buffer.empty()) {
    std::string joined;
    for (const std::string& text : text_buffer) joined += text;
    processed.emplace_back(qorv_inference::schema::LMOutputType::TEXT, std::move(joined));
    text_buffer.clear();
  }
  for (qorv_inference::schema::LMOutputItem& item : citation_buffer)
    processed.push_back(std::move(item));
  // Moving the items out leaves empty shells in the vector; without the clear the next flush would
  // append them again.
  citation_buffer.clear();
}

// Example: text "A", citation c1, text "B", a tool call, text "C" come out as "AB", c1, the tool
// call, "C". The citation waits in its buffer while "B" joins "A", and the tool call forces both
// buffers out ahead of itself.
qorv_inference::schema::LMOutput& postprocess_output(qorv_inference::schema::LMOutput& output) {
  const auto citation_type = qorv_core::enum_text(qorv_inference::schema::LMOutputType::CITATION);
  bool any_citation = false;
  for (const qorv_inference::schema::LMOutputItem& item : output.outputs) {
    any_citation = any_citation || item.type == citation_type;
  }
  if (!any_citation) return output;
  std::vector<qorv_inference::schema::LMOutputItem> processed;
  std::vector<qorv_inference::schema::LMOutputItem> citation_buffer;
  std::vector<std::string> text_buffer;
  for (qorv_inference::schema::LMOutputItem& item : output.outputs) {
    if (item.type == citation_type) {
      citation_buffer.push_back(std::move(item));
    } else if (is_text_item(item) && std::holds_alternative<std::string>(item.output)) {
      text_buffer.push_back(std::move(std::get<std::string>(item.output)));
    } else {
      flush_buffers(processed, citation_buffer, text_buffer);
      processed.push_back(std::move(item));
    }
  }
  // A run that reaches the end of the list has no later item to flush it.
  flush_buffers(processed, citation_buffer, text_buffer);
  output.outputs = std::move(processed);
  return output;
}

}  // namespace qorv_inference::lm_invoker::anthropic
