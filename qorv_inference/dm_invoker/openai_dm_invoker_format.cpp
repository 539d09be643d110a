// OpenAIDMInvoker's request forms: the state as one user message of text and image parts,
// the questions as predicate, choice and score question objects.
#include "qorv_core/exceptions.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_inference/dm_invoker/openai_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/schema/openai.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_support/json/writer.hpp"

namespace qorv_inference::dm_invoker {

namespace od = schema::openai;
using qorv_core::Json;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::DMValue;

namespace {

// Scalars as JSON text, characters outside ASCII as they are.
std::string scalar_text(const Json& value) {
  return qorv_support::json::dumps(value, {.ensure_ascii = false});
}

// Rewraps whichever alternative the content holds, so that top-level content and nested values go
// through the same recursion.
DMValue value_of(const qorv_inference::schema::DMContent& content) {
  return std::visit([](const auto& v) { return DMValue(v); }, content);
}

// The optional must hold a value, since it is dereferenced without a test. Content that is not
// plain text raises with the caller's message.
std::string text_of(const std::optional<qorv_inference::schema::DMContent>& content,
                    const char* message) {
  const auto* text = std::get_if<std::string>(&*content);
  if (!text) throw qorv_core::ValueError(message);
  return *text;
}

}  // namespace

// `images` lives for one call and is shared by the whole recursion, which keeps the image numbers
// unique within the message.
Json OpenAIDMInvoker::_format_state(const qorv_inference::schema::DMContent& state) const {
  std::vector<Json> images;
  std::vector<Json> parts = _format_state_parts(value_of(state), images);
  // An empty list, or a list of empty lists, ends up here. An empty text or an empty mapping does
  // not, as each still yields one text part.
  if (parts.empty()) throw qorv_core::ValueError("State must contain at least one input part.");
  Json message = Json::object();
  message[od::Key::ROLE] = od::InputType::USER;
  message[od::Key::CONTENT] = std::move(parts);
  return Json::array({std::move(message)});
}

// Lists are flattened in order into one run of parts, so nesting leaves no trace in the request. A
// mapping stays together as one JSON text followed by its images.
std::vector<Json> OpenAIDMInvoker::_format_state_parts(const DMValue& value,
                                                       std::vector<Json>& images) const {
  if (value.is<std::string>()) return {_format_text(value.get<std::string>())};
  if (value.is<AttachmentPtr>()) {
    // The image is recorded even though it is also returned directly, so that it takes up a
    // number. In [A, {"photo": B}], A counts as the first image and B's placeholder therefore says
    // #2.
    images.push_back(_format_attachment(value.get<AttachmentPtr>()));
    return {images.back()};
  }
  if (value.is<qorv_inference::schema::DMObject>())
    return _format_mapping(value.get<qorv_inference::schema::DMObject>(), images);
  if (value.is<qorv_inference::schema::DMList>()) {
    std::vector<Json> parts;
    for (const auto& item : value.get<qorv_inference::schema::DMList>()) {
      for (auto& part : _format_state_parts(item, images)) parts.push_back(std::move(part));
    }
    return parts;
  }
  // Remaining values are sent as their JSON text, so the boolean true becomes the text "true".
  return {_format_text(scalar_text(value.to_json()))};
}

std::vector<Json> OpenAIDMInvoker::_format_mapping(const qorv_inference::schema::DMObject& mapping,
                                                   std::vector<Json>& images) const {
  // Marks where this mapping's own images begin. Earlier entries were already emitted by the
  // caller's other parts and would be sent twice if the loop below started at 0.
  const std::size_t start = images.size();
  // Must run before the loop below, because it is this walk that appends the mapping's images.
  const Json copy = _serialize_mapping_value(DMValue(mapping), images);
  std::vector<Json> parts;
  parts.push_back(_format_text(qorv_support::json::dumps(
      copy, {.ensure_ascii = false, .indent = qorv_support::json::Indent(2)})));
  for (std::size_t i = start; i < images.size(); ++i) parts.push_back(images[i]);
  return parts;
}

// Copies the value with its structure intact and puts a numbered placeholder where an attachment
// stood, so the model can tell which image belongs to which key.
Json OpenAIDMInvoker::_serialize_mapping_value(const DMValue& value,
                                               std::vector<Json>& images) const {
  if (value.is<AttachmentPtr>()) {
    images.push_back(_format_attachment(value.get<AttachmentPtr>()));
    // The size is read after the push, so numbering starts at 1: the first image of a message, if
    // named photo.png, becomes "<image #1: photo.png>".
    return _image_placeholder(images.size(), value.get<AttachmentPtr>());
  }
  if (value.is<qorv_inference::schema::DMObject>()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.get<qorv_inference::schema::DMObject>()) {
      out[key] = _serialize_mapping_value(member, images);
    }
    return out;
  }
  if (value.is<qorv_inference::schema::DMList>()) {
    Json out = Json::array();
    for (const auto& member : value.get<qorv_inference::schema::DMList>()) {
      out.push_back(_serialize_mapping_value(member, images));
    }
    return out;
  }
  return value.to_json();
}

std::string OpenAIDMInvoker::_image_placeholder(std::size_t index,
                                                const AttachmentPtr& attachment) {
  return "<image #" + std::to_string(index) + ": " + attachment->filename + ">";
}

Json OpenAIDMInvoker::_format_text(const std::string& content) {
  Json part = Json::object();
  part[od::Key::TYPE] = od::InputType::TEXT;
  part[od::Key::TEXT] = content;
  return part;
}

Json OpenAIDMInvoker::_format_attachment(const AttachmentPtr& content) {
  const std::string& mime = content->mime_type;
  // Only the part before the slash decides: "image/png" is compared as "image", and a type without
  // a slash is refused before the comparison.
  const auto slash = mime.find('/');
  if (slash == std::string::npos) {
    throw qorv_core::ValueError("Attachment MIME type must have a valid type/subtype: '" + mime +
                                "'.");
  }
  if (mime.substr(0, slash) !=
      qorv_core::enum_text(qorv_inference::schema::AttachmentType::IMAGE)) {
    throw qorv_core::ValueError("OpenAIDMInvoker only supports image attachments, got '" + mime +
                                "'.");
  }
  Json part = Json::object();
  if (const Json* options = content->options_for(qorv_inference::schema::ModelProvider::OPENAI);
      options && options->is_object()) {
    // The attachment's provider options form the base of the part. Type and URL are written
    // afterwards, so options can add fields but cannot replace these two.
    part = *options;
  }
  part[od::Key::TYPE] = od::InputType::IMAGE;
  part[od::Key::IMAGE_URL] = content->to_data_url();
  return part;
}

Json OpenAIDMInvoker::_format_questions(
    const qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion>& questions) const {
  // An array keeps the questions in the order of the map; each entry carries its own name, which
  // would otherwise be lost with the key.
  Json out = Json::array();
  for (const auto& [name, question] : questions) out.push_back(_format_question(name, question));
  return out;
}

Json OpenAIDMInvoker::_format_question(const std::string& name,
                                       const qorv_inference::schema::DMQuestion& question) const {
  // Instructions can hold other content, but each question form here takes text only, so anything
  // else raises before the type is looked at.
  const auto* instructions = std::get_if<std::string>(&question.instructions);
  if (!instructions) throw qorv_core::ValueError("Question instructions must be a string.");
  switch (question.type) {
    case qorv_inference::schema::DMQuestionType::NOUL:
      return _format_noul_question(name, *instructions, question);
    case qorv_inference::schema::DMQuestionType::CHOICE:
      return _format_choice_question(name, *instructions, question);
    case qorv_inference::schema::DMQuestionType::SCORE:
      return _format_score_question(name, *instructions, question);
  }
  // Reached only when the type matches none of the cases. Without a default label, compilers can
  // warn when a new enumerator is not handled.
  throw qorv_core::ValueError("Unsupported question type: " +
                              std::string(qorv_core::enum_text(question.type)));
}

// The predicate object built here has no field for criteria, so they are folded into the
// instructions as one line for each outcome that has a description.
Json OpenAIDMInvoker::_format_noul_question(const std::string& name,
                                            const std::string& instructions,
                                            const qorv_inference::schema::DMQuestion& question) {
  const qorv_inference::schema::DMCriteriaMap* criteria =
      question.criteria ? std::get_if<qorv_inference::schema::DMCriteriaMap>(&*question.criteria)
                        : nullptr;
  std::string block;
  // The fixed order puts the true line first, however the caller ordered the criteria.
  for (const std::string_view outcome : {od::Key::TRUE, od::Key::FALSE}) {
    if (!criteria) break;
    const auto* description = criteria->find(outcome);
    // A missing outcome and one with a null description are both skipped, so a question may
    // describe just one side.
    if (!description || !*description) continue;
    const std::string text = text_of(*description, "Noul criteria must be strings.");
    if (text.empty()) continue;
    if (!block.empty()) block += "\n";
    block += "Answer " + std::string(outcome) + " if: " + text;
  }
  Json out = Json::object();
  out[od::Key::NAME] = name;
  out[od::Key::TYPE] = od::OutputType::PREDICATE;
  // The blank line is added only between two non-empty texts. Instructions "Urgent?" with one
  // criterion give "Urgent?", a blank line and the criterion line; empty instructions give the
  // criterion line alone.
  out[od::Key::INSTRUCTIONS] =
      block.empty() ? instructions : (instructions.empty() ? block : instructions + "\n\n" + block);
  return out;
}

Json OpenAIDMInvoker::_format_choice_question(const std::string& name,
                                              const std::string& instructions,
                                              const qorv_inference::schema::DMQuestion& question) {
  Json choices = Json::array();
  if (question.criteria) {
    // `std::get` throws `std::bad_variant_access` if the criteria are not a map. Without criteria
    // the loop is skipped and the request carries an empty choices array.
    for (const auto& [label, description] :
         std::get<qorv_inference::schema::DMCriteriaMap>(*question.criteria)) {
      Json choice = Json::object();
      choice[od::Key::VALUE] = label;
      // A label without a description is still offered as a choice; the description key is left
      // out rather than sent as null.
      if (description) {
        choice[od::Key::DESCRIPTION] = text_of(description, "Choice descriptions must be strings.");
      }
      choices.push_back(std::move(choice));
    }
  }
  Json out = Json::object();
  out[od::Key::NAME] = name;
  out[od::Key::TYPE] = od::OutputType::CHOICE;
  out[od::Key::INSTRUCTIONS] = instructions;
  out[od::Key::CHOICES] = std::move(choices);
  return out;
}

Json OpenAIDMInvoker::_format_score_question(const std::string& name,
                                             const std::string& instructions,
                                             const qorv_inference::schema::DMQuestion& question) {
  Json levels = Json::array();
  if (question.criteria) {
    // Levels carry no number of their own, so their place in the criteria list is the only thing
    // that ranks them and must be kept. Criteria of ["low", "high"] give two levels in that order.
    for (const auto& criterion :
         std::get<qorv_inference::schema::DMCriteriaList>(*question.criteria)) {
      Json level = Json::object();
      level[od::Key::LABEL] = text_of(criterion, "Score criteria must be strings.");
      levels.push_back(std::move(level));
    }
  }
  Json out = Json::object();
  out[od::Key::NAME] = name;
  out[od::Key::TYPE] = od::OutputType::SCORE;
  out[od::Key::INSTRUCTIONS] = instructions;
  out[od::Key::LEVELS] = std::move(levels);
  return out;
}

}  // namespace qorv_inference::dm_invoker
