/*
 * Drives the xAI file operations through an invoker against the fake server and checks both ends:
 * what the caller gets back and what the server recorded. The fixture points a fresh invoker at
 * the plain server's port, and the tests then read or seed the server's shared state under its
 * mutex. One test takes a single file through upload, retrieve, download and delete, each step
 * relying on the one before. The others cover listing over several pages and the error for an id
 * the server does not know.
 */
#include "qorv_inference/lm_invoker/operations/file_operations/xai_file_operations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/xai_lm_invoker.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"
#include "tests/qorv_inference/lm_invoker/xai/fake_xai_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace {

namespace qs = ::qorv_inference::schema;
using qorv_core::Json;
using qorv_inference::lm_invoker::XAILMInvoker;
using qorv_inference::lm_invoker::XAILMInvokerOptions;
using xai_testing::Servers;

// The client's upload chunk size (1 MiB).
constexpr std::size_t XAI_UPLOAD_CHUNK = std::size_t{1} << 20;

class XAIFilesTest : public ::testing::Test {
 protected:
  // The server outlives each test, so its state is reset here; otherwise files and recorded
  // requests would carry over into the next test's exact comparisons.
  void SetUp() override {
    ASSERT_NE(Servers::get().plain, nullptr);
    Servers::get().state.reset();
    XAILMInvokerOptions o;
    o.model_name = "grok-4";
    o.api_key = qorv_core::Secret("xai-files-key");
    o.model_kwargs = Json{{"api_host", "127.0.0.1:" + std::to_string(Servers::get().plain_port)},
                          {"use_insecure_channel", true}};
    invoker_ = std::make_shared<XAILMInvoker>(std::move(o));
  }
  xai_testing::State& state() { return Servers::get().state; }
  // The reference belongs to invoker_, so it must not be kept past the fixture.
  qorv_inference::lm_invoker::operations::file_operations::FileOperations& files() {
    return invoker_->file();
  }
  std::shared_ptr<XAILMInvoker> invoker_;
};

// Appends 16-byte pieces until the size is reached or passed, then cuts to the exact length: for
// 1000, the 9-byte header and 62 pieces make 1001, cut by one. A size under 9 would cut the header
// itself.
qs::AttachmentPtr pdf_of(std::size_t size, std::string name) {
  std::string data = "%PDF-1.4\n";
  while (data.size() < size) data += "0123456789abcdef";
  data.resize(size);
  return std::make_shared<const qs::attachment::Attachment>(
      std::move(data), std::move(name), std::string("application/pdf"), std::string("pdf"));
}

TEST_F(XAIFilesTest, UploadInChunksThenRetrieveDownloadAndDelete) {
  EXPECT_EQ(files().supported_methods(), (qorv_inference::lm_invoker::operations::MethodSet{
                                             "upload", "list", "retrieve", "download", "delete"}));
  // Two full chunks and a short one, 2098152 bytes, so both the split and the remainder are
  // exercised.
  const std::size_t size = 2 * XAI_UPLOAD_CHUNK + 1000;
  auto pdf = pdf_of(size, "report.pdf");
  auto stored = qorv_testing::run_loop(files().upload(pdf));
  EXPECT_EQ(stored->id, "file-1");
  EXPECT_EQ(stored->provider, "xai");
  EXPECT_EQ(stored->metadata, Json({{"filename", "report.pdf"},
                                    {"size", static_cast<std::int64_t>(size)},
                                    {"created_at", 1765000000}}));
  {
    // Held only for this block, so that the lock is free again before the next call reaches the
    // server.
    std::lock_guard lock(state().mutex);
    EXPECT_EQ(state().upload_chunks,
              (std::vector<std::size_t>{XAI_UPLOAD_CHUNK, XAI_UPLOAD_CHUNK, 1000}));
    EXPECT_EQ(state().files.at(0).data, pdf->data);
    EXPECT_EQ(state().authorizations.back(), "Bearer xai-files-key");
  }

  auto again = qorv_testing::run_loop(files().retrieve("file-1"));
  EXPECT_EQ(again->metadata, stored->metadata);

  auto content = qorv_testing::run_loop(files().download("file-1"));
  EXPECT_EQ(content->data, pdf->data);  // joined from two streamed pieces
  EXPECT_EQ(content->mime_type, "application/pdf");
  // The uploaded name does not come back with the content; only the extension is checked.
  EXPECT_NE(content->filename, "report.pdf");
  EXPECT_EQ(content->filename.substr(content->filename.size() - 4), ".pdf");

  qorv_testing::run_loop(files().delete_(stored));
  std::lock_guard lock(state().mutex);
  EXPECT_TRUE(state().files.empty());
}

TEST_F(XAIFilesTest, ListingFollowsThePaginationTokenToTheEnd) {
  EXPECT_TRUE(qorv_testing::run_loop(files().list()).empty());
  {
    std::lock_guard lock(state().mutex);
    for (int i = 1; i <= 5; ++i) {
      state().files.push_back({"file-" + std::to_string(i), "f" + std::to_string(i), "x"});
    }
    // The empty listing above left its own token here, which would spoil the exact comparison
    // below.
    state().list_tokens.clear();
  }
  auto all = qorv_testing::run_loop(files().list());
  std::vector<std::string> ids;
  for (const auto& f : all) ids.push_back(f->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"file-1", "file-2", "file-3", "file-4", "file-5"}));
  std::lock_guard lock(state().mutex);
  // Three requests bring the five files: the first with an empty token, the next two with the
  // token for where to go on.
  EXPECT_EQ(state().list_tokens, (std::vector<std::string>{"", "page-2", "page-4"}));
}

TEST_F(XAIFilesTest, AnUnknownFileIsAFileOperationError) {
  try {
    (void)qorv_testing::run_loop(files().retrieve("nope"));
    // Reached only when nothing was thrown; an exception of another type passes the handler and
    // fails the test through gtest.
    ADD_FAILURE() << "retrieved an unknown file";
  } catch (const qorv_inference::exceptions::FileOperationError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Failed to execute `file.retrieve()`: File not found: nope"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("XAIFileOperations"), std::string::npos) << text;
  }
}

}  // namespace
