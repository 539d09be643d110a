/*
 * Checks how an AttachmentStore is read from JSON, printed and written back, and which mappings it
 * refuses.
 */
#include "qorv_inference/schema/attachment_store.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::schema {
namespace attachment_store_test {

using qorv_core::Json;

TEST(AttachmentStore, RecordAndText) {
  const auto s = Json::parse(R"({"id": "vs_1", "provider": "openai"})").get<AttachmentStore>();
  EXPECT_EQ(s.metadata, Json::object());
  EXPECT_EQ(s.repr(), "AttachmentStore(id='vs_1', provider='openai', metadata='{}')");
  AttachmentStore t{"vs_2", "google", Json{{"n", 2}}};
  // Metadata text with single quotes in it is wrapped in double quotes; the empty mapping above
  // gets single ones.
  EXPECT_EQ(t.str(), "AttachmentStore(id='vs_2', provider='google', metadata=\"{'n': 2}\")");
  EXPECT_EQ(Json(t).dump(), R"({"id":"vs_2","provider":"google","metadata":{"n":2}})");
  // A missing provider-side id is refused, and so is a null metadata, although an absent one gives
  // an empty object.
  for (const char* bad :
       {R"({"provider": "openai"})", R"({"id": "x", "provider": "openai", "metadata": null})"}) {
    EXPECT_THROW(Json::parse(bad).get<AttachmentStore>(), qorv_core::ValueError) << bad;
  }
}

}  // namespace attachment_store_test
}  // namespace qorv_inference::schema
