/*
 * Decides whether a request is too large to carry its attachments inline, and if so stores them
 * and puts references in their place. upload_items measures the messages and returns positions;
 * auto_upload takes those positions with the same message list, so nothing may be inserted,
 * removed or reordered between the two calls. Several worker coroutines share one cursor and one
 * result list, and the map passed in by the caller remembers finished uploads.
 */
#include "qorv_inference/lm_invoker/google/uploads.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <variant>

#include "qorv_core/gather.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/file_operations.hpp"
#include "qorv_inference/utils/size.hpp"

namespace qorv_inference::lm_invoker::google {

namespace qs = ::qorv_inference::schema;
using qorv_core::Json;

UploadItems upload_items(const std::vector<qs::Message>& messages,
                         const qs::AutoUploadConfig& auto_upload, double limit_mb,
                         const qorv_core::Logger& logger) {
  UploadItems items;
  if (!auto_upload.enabled) return items;
  // Texts alone, without metadata, offer nothing to upload, and their serialization cannot
  // fail (the texts were checked): no need to measure it.
  const bool texts_only = std::all_of(messages.begin(), messages.end(), [](const qs::Message& m) {
    return (m.metadata.is_null() || (m.metadata.is_object() && m.metadata.empty())) &&
           std::all_of(m.contents.begin(), m.contents.end(), [](const qs::MessageContent& c) {
             return std::holds_alternative<std::string>(c);
           });
  });
  if (texts_only) return items;
  // The length of the messages' whole serialization, counted without writing the base64
  // text of the attachments out once more (it holds no character the writer escapes).
  Json serialized = Json::array();
  std::size_t data_bytes = 0;
  for (const qs::Message& message : messages) {
    Json entry = message;
    auto contents = entry.find("contents");
    if (contents != entry.end() && contents->is_array()) {
      for (Json& content : *contents) {
        auto data = content.is_object() ? content.find("data") : content.end();
        if (content.is_object() && data != content.end() && data->is_string()) {
          // The attachment's characters are counted here and blanked in the copy, so serialized
          // size plus `data_bytes` equals the full size; the two quotes stay in the serialization
          // and are not counted twice.
          data_bytes += data->get_ref<const std::string&>().size();
          *data = "";
        }
      }
    }
    serialized.push_back(std::move(entry));
  }
  // The encoded length counts, not the raw one: 78,643,200 raw bytes become 104,857,600 base64
  // characters, which is 100.00 MB and already reaches a limit of 100, since only a smaller size
  // returns below.
  const double size =
      (utils::get_size(serialized, utils::SizeUnit::BYTES) + static_cast<double>(data_bytes)) /
      (1024.0 * 1024.0);
  if (size < limit_mb) return items;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    for (std::size_t c = 0; c < messages[m].contents.size(); ++c) {
      const auto* attachment = std::get_if<qs::AttachmentPtr>(&messages[m].contents[c]);
      // Once the total reaches the limit, size no longer matters: a small attachment is listed
      // too. Null pointers and attachments without bytes are left as they are.
      if (attachment && *attachment && !(*attachment)->data.empty()) {
        items.emplace_back(m, c);
      }
    }
  }
  if (!items.empty()) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Inputs size (%.2f MB) exceeds the threshold (%.2f MB) for inline attachments "
                  "usage. Auto uploading attachments to Google's files API.",
                  size, limit_mb);
    logger.info("%s", std::string(text));
  }
  return items;
}

qorv_core::Task<std::vector<qs::Message>> auto_upload(
    std::vector<qs::Message> messages, UploadItems items, const qs::AutoUploadConfig& auto_upload,
    UploadedFiles& uploads, operations::file_operations::FileOperations& files) {
  // One slot per item, filled by index, so uploads may finish in any order and still land at their
  // own positions.
  std::vector<qs::AttachmentPtr> results(items.size());
  std::size_t next = 0;
  // The closure holds references into this coroutine's frame and must outlive the tasks made from
  // it; it does, because the gather below is awaited before the function ends.
  auto worker = [&]() -> qorv_core::Task<void> {
    while (next < items.size()) {
      // No suspension lies between the test, the read and the increment, so workers that
      // interleave at the upload's co_await take different items.
      const std::size_t i = next++;
      const auto [m, c] = items[i];
      qs::AttachmentPtr source = std::get<qs::AttachmentPtr>(messages[m].contents[c]);
      auto known = uploads.find(source.get());
      // The address alone is not enough: a freed attachment's address can be given to a new one.
      // The weak pointer then no longer locks to `source`, and the entry is replaced by a fresh
      // upload.
      if (known != uploads.end() && known->second.source.lock() == source) {
        results[i] = known->second.uploaded;
        continue;
      }
      qs::AttachmentPtr stored = co_await files.upload(source);
      uploads[source.get()] = UploadedFile{.source = source, .uploaded = stored};
      results[i] = std::move(stored);
    }
  };
  const std::size_t workers =
      std::min<std::size_t>(items.size(), static_cast<std::size_t>(auto_upload.max_concurrency));
  std::vector<qorv_core::Task<void>> tasks;
  for (std::size_t w = 0; w < workers; ++w) tasks.push_back(worker());
  co_await qorv_core::parallel_gather(std::move(tasks));
  // New lists: the caller's messages stay as they were.
  for (std::size_t i = 0; i < items.size(); ++i) {
    messages[items[i].first].contents[items[i].second] = results[i];
  }
  co_return messages;
}

}  // namespace qorv_inference::lm_invoker::google
