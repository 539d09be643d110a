// Small fixtures shared by the schema record tests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "tests/testing/error_of.hpp"

namespace qorv_inference::schema::testing {

inline std::shared_ptr<const attachment::Attachment> png() {
  return std::make_shared<const attachment::Attachment>(std::string("\x89PNG\r\n\x1a\n", 8),
                                                        "chart.png", "image/png", "png");
}

inline std::shared_ptr<const attachment::UploadedAttachment> uploaded() {
  return std::make_shared<const attachment::UploadedAttachment>("file-abc", "openai");
}

// Its MIME type is given, so nothing is probed.
inline std::shared_ptr<const attachment::URLAttachment> at_url() {
  return std::make_shared<const attachment::URLAttachment>(
      qorv_core::Json{{"url", "https://cdn.example.com/cat.jpg"}, {"mime_type", "image/jpeg"}});
}

// "ClassName: message" of the qorv_core error `f` throws, or "<no error>".
inline std::string error_of(const std::function<void()>& f) {
  return qorv_testing::described_error_of(f);
}

}  // namespace qorv_inference::schema::testing
