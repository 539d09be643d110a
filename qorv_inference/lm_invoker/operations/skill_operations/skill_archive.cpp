/*
 * Packs Markdown text into an in-memory ZIP archive and turns ZIP bytes back into name and content
 * pairs, through libzip and without touching the disk. Packing lets libzip write into a buffer
 * source; the bytes exist only once the archive is closed, so the same source is then opened again
 * and copied out. Reading works directly on the caller's bytes. Much of the order of calls follows
 * from libzip's ownership rules, which differ between success and failure.
 */
#include "qorv_inference/lm_invoker/operations/skill_operations/skill_archive.hpp"

#include <zip.h>

#include <cstdio>
#include <memory>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/skill_operations.hpp"

namespace qorv_inference::lm_invoker::operations::skill_operations {

namespace {

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;

// The text belongs to the error object, so it is copied before zip_error_fini releases it.
std::string zip_message(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

}  // namespace

std::string pack_skill_archive(std::string_view skill_name, std::string_view markdown) {
  if (!is_valid_skill_name(skill_name)) {
    throw qorv_core::ValueError("Invalid skill name " + qorv_core::py_repr(skill_name) + ".");
  }
  zip_error_t error;
  zip_error_init(&error);
  Source buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) throw qorv_core::RuntimeError("Cannot create a ZIP archive: " + zip_message(&error));
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (!archive)
    throw qorv_core::RuntimeError("Cannot create a ZIP archive: " + zip_message(&error));
  // Opening handed our single reference to the archive; this second one is what `buffer` releases
  // at scope exit.
  zip_source_keep(buffer.get());  // the archive's close must leave the bytes to us
  const std::string entry = std::string(skill_name) + "/" + std::string(SKILL_FILE_NAME);
  // The final 0 means libzip neither copies nor frees the text, so `markdown` must stay alive
  // until zip_close, which does the actual reading.
  zip_source_t* data = zip_source_buffer(archive, markdown.data(), markdown.size(), 0);
  if (!data || zip_file_add(archive, entry.c_str(), data, ZIP_FL_ENC_UTF_8) < 0) {
    // zip_file_add takes the source over only on success, so after a failure it is still ours to
    // free.
    if (data) zip_source_free(data);
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    throw qorv_core::RuntimeError("Cannot write the ZIP archive: " + text);
  }
  // A failed close leaves the archive open, hence the discard; its message is copied first because
  // the archive owns it.
  if (zip_close(archive) < 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    throw qorv_core::RuntimeError("Cannot write the ZIP archive: " + text);
  }
  std::string out;
  // Seeking to the end makes zip_source_tell below report the total size.
  if (zip_source_open(buffer.get()) < 0 || zip_source_seek(buffer.get(), 0, SEEK_END) < 0) {
    throw qorv_core::RuntimeError("Cannot read the ZIP archive back");
  }
  out.resize(static_cast<std::size_t>(zip_source_tell(buffer.get())));
  zip_source_seek(buffer.get(), 0, SEEK_SET);
  zip_int64_t got = zip_source_read(buffer.get(), out.data(), out.size());
  zip_source_close(buffer.get());
  if (got != static_cast<zip_int64_t>(out.size()))
    throw qorv_core::RuntimeError("Cannot read the ZIP archive back");
  return out;
}

std::vector<std::pair<std::string, std::string>> read_zip_entries(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) throw qorv_core::ValueError("Not a ZIP archive: " + zip_message(&error));
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    // Only a successful open gives the source to the archive; from then on zip_discard releases
    // both.
    zip_source_free(source);
    throw qorv_core::ValueError("Not a ZIP archive: " + zip_message(&error));
  }
  std::vector<std::pair<std::string, std::string>> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_file_t* f = zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) == 0
                        ? zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0)
                        : nullptr;
    if (!f) {
      zip_discard(archive);
      throw qorv_core::ValueError("Unreadable ZIP entry");
    }
    std::string content(static_cast<std::size_t>(st.size), '\0');
    zip_int64_t got = zip_fread(f, content.data(), content.size());
    zip_fclose(f);
    // Catches a read error (-1) as well as an entry shorter than its recorded size.
    if (got != static_cast<zip_int64_t>(content.size())) {
      zip_discard(archive);
      throw qorv_core::ValueError("Unreadable ZIP entry");
    }
    // st.name points into the archive, so it must be copied before the discard.
    entries.emplace_back(st.name, std::move(content));
  }
  zip_discard(archive);
  return entries;
}

}  // namespace qorv_inference::lm_invoker::operations::skill_operations
