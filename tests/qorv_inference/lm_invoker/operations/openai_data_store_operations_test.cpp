/*
 * Exercises the vector store operations against a scripted HTTP server, with a clock the tests
 * control. Creating, listing and deleting are single requests, while adding a file uploads it,
 * attaches it to the store and then polls until processing ends or time runs out. The helpers
 * script those steps with fixed ids, vs_1 for the store and file-up for the file, so the answers
 * fit together. FakeTime is shared between the Fixture and the clock it installs, which lets a
 * test read the waits without spending them.
 */
#include "qorv_inference/lm_invoker/operations/data_store_operations/openai_data_store_operations.hpp"

#include <gtest/gtest.h>

#include "qorv_support/json/writer.hpp"
#include "tests/qorv_inference/lm_invoker/operations/openai_ops_testing.hpp"

namespace openai_data_store_operations_test {

using namespace openai_ops_testing;
using ops::data_store_operations::DataStoreClock;
using ops::data_store_operations::OpenAIDataStoreOperations;
using qorv_core::LogCapture;
using qorv_core::LogLevel;
using qorv_inference::schema::AttachmentStore;
using qorv_inference::schema::attachment::Attachment;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;

ScriptedResponse json_answer(const Json& body, int status = 200) {
  return ScriptedResponse::json(status, qorv_support::json::dumps(body));
}

// The answer carries a name, although the resulting store's metadata is expected to leave it out.
// Keeping the field here is what gives that check a meaning.
Json store_record(const std::string& id, const std::string& name) {
  return Json{
      {"id", id},
      {"object", "vector_store"},
      {"created_at", 1700000000},
      {"name", name},
      {"usage_bytes", 0},
      {"file_counts",
       Json{{"in_progress", 0}, {"completed", 0}, {"failed", 0}, {"cancelled", 0}, {"total", 0}}},
      {"status", "completed"},
      {"last_active_at", nullptr},
      {"metadata", Json::object()}};
}

// Describes the file as attached to the store, so its status tells of processing there and not of
// the upload. A null last_error means the provider gave no reason, which the failure test relies
// on.
Json store_file(const std::string& status, Json last_error = nullptr) {
  return Json{{"id", "file-up"},          {"object", "vector_store.file"}, {"usage_bytes", 0},
              {"created_at", 1700000000}, {"vector_store_id", "vs_1"},     {"status", status},
              {"last_error", last_error}};
}

// Answers one poll. The target joins the store id and the file id from the upload answer, so
// polling with either id wrong would miss it.
Exchange poll(const std::string& status, Json last_error = nullptr) {
  return Exchange{.method = "GET",
                  .target = "/v1/vector_stores/vs_1/files/file-up",
                  .response = json_answer(store_file(status, std::move(last_error)))};
}

// A clock that moves only when the wait sleeps.
struct FakeTime {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  // The waits in seconds, in the order they were asked for. Their number and their lengths are
  // both checked.
  std::vector<double> sleeps;
};

// The host takes its URL from the server, and the store operations take the invoker and the host,
// so these members have to stay declared in this order.
struct Fixture {
  explicit Fixture(std::vector<Exchange> script)
      : server(std::move(script)), host(server.url("/v1")), stores(invoker, host) {
    // A local copy of the pointer, so the lambdas below hold a share of the time object itself and
    // do not reach it through the fixture.
    auto t = time;
    qorv_core::RetryClock retry = qorv_core::RetryClock::system();
    // Retry back-off is made empty and neither records nor advances the time. The sleeps a test
    // sees therefore come from the processing wait alone.
    retry.sleep = [](Clock::duration) -> Task<void> { co_return; };
    stores.set_clock(DataStoreClock{.now = [t] { return t->now; },
                                    .sleep = [t](double s) -> Task<void> {
                                      // Records the wait and then moves the clock by the same
                                      // amount, so the next reading of now sees the time as
                                      // passed. Without the advance a wait with a deadline would
                                      // never reach it.
                                      t->sleeps.push_back(s);
                                      // The seconds arrive as a double and have to be cast to the
                                      // clock's own duration, because a conversion from floating
                                      // point to whole ticks is not implicit.
                                      t->now += std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(s));
                                      co_return;
                                    },
                                    .retry = retry});
  }
  std::vector<std::string> infos() const { return log.texts("TestLMInvoker", LogLevel::INFO); }

  std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
  LogCapture log;
  ScriptedHttpServer server;
  qorv_test::TestInvoker invoker;
  WireHost host;
  OpenAIDataStoreOperations stores;
};

// The metadata keeps its default, which is why the log line for adding a file prints it as empty.
AttachmentStore store_of(const std::string& id) {
  AttachmentStore store;
  store.id = id;
  store.provider = "openai";
  return store;
}

// Scripts the two requests that come before polling. The attach answer reports in_progress, so a
// test has to append at least one poll before the operation can finish.
std::vector<Exchange> upload_and_attach(Json expected_attach_body) {
  return {
      Exchange{.method = "POST",
               .target = "/v1/files",
               .check =
                   [](const ReceivedRequest& r) {
                     const auto parts = parse_multipart(r);
                     ASSERT_EQ(parts.size(), 2u);
                     EXPECT_EQ(parts[0].name, "purpose");
                     // The purpose differs from the one used for batch input files: a file meant
                     // for a vector store is uploaded as assistants.
                     EXPECT_EQ(parts[0].data, "assistants");
                     EXPECT_EQ(parts[1].filename, "guide.md");
                     EXPECT_EQ(parts[1].content_type, "text/markdown");
                     EXPECT_EQ(parts[1].data, "# Guide");
                   },
               .response = json_answer(Json{{"id", "file-up"}, {"object", "file"}})},
      Exchange{.method = "POST",
               .target = "/v1/vector_stores/vs_1/files",
               .check =
                   [expected_attach_body](const ReceivedRequest& r) {
                     // The expected body is captured by value, because the check runs long after
                     // the function that built it has returned.
                     EXPECT_EQ(r.headers.get("OpenAI-Beta"), "assistants=v2");
                     EXPECT_EQ(body_of(r), expected_attach_body);  // ordered: "file_id" first
                   },
               .response = json_answer(store_file("in_progress"))},
  };
}

// The content, file name and media type given here are the values the upload check looks for, so
// they have to be changed together.
std::shared_ptr<const Attachment> guide() {
  return std::make_shared<const Attachment>("# Guide", "guide.md", "text/markdown", "md");
}

TEST(OpenAIDataStoreOperations, CreateListAndDelete) {
  // The exchanges follow the calls below one to one: two creations, two listings and two
  // deletions. The second of each pair covers the other case, namely no options, an empty list and
  // a refused deletion.
  Fixture f({
      Exchange{.method = "POST",
               .target = "/v1/vector_stores",
               .check =
                   [](const ReceivedRequest& r) {
                     EXPECT_EQ(r.headers.get("OpenAI-Beta"), "assistants=v2");
                     EXPECT_EQ(body_of(r),
                               (Json{{"name", "manuals"},
                                     {"expires_after",
                                      Json{{"anchor", "last_active_at"}, {"days", 7}}}}));
                   },
               .response = json_answer(store_record("vs_1", "manuals"))},
      Exchange{.method = "POST",
               .target = "/v1/vector_stores",
               .check = [](const ReceivedRequest& r) { EXPECT_EQ(body_of(r), Json::object()); },
               .response = json_answer(store_record("vs_2", ""))},
      Exchange{.method = "GET",
               .target = "/v1/vector_stores",
               .response = json_answer(Json{{"object", "list"},
                                            {"data", Json::array({store_record("vs_1", "manuals"),
                                                                  store_record("vs_2", "")})},
                                            {"has_more", true}})},
      Exchange{.method = "GET",
               .target = "/v1/vector_stores",
               .response = json_answer(Json{{"object", "list"}, {"data", Json::array()}})},
      Exchange{.method = "DELETE",
               .target = "/v1/vector_stores/vs_1",
               .response = json_answer(
                   Json{{"id", "vs_1"}, {"object", "vector_store.deleted"}, {"deleted", true}})},
      Exchange{.method = "DELETE",
               .target = "/v1/vector_stores/vs_2",
               .response = json_answer(
                   Json{{"id", "vs_2"}, {"object", "vector_store.deleted"}, {"deleted", false}})},
  });
  // The options go out unchanged as the request body, nested expiry included.
  Json options =
      Json{{"name", "manuals"}, {"expires_after", Json{{"anchor", "last_active_at"}, {"days", 7}}}};
  AttachmentStore store = run(f.stores.create(options));
  EXPECT_EQ(store.id, "vs_1");
  EXPECT_EQ(store.provider, "openai");
  EXPECT_EQ(store.metadata["id"], "vs_1");
  // The metadata keeps the provider's record without its name, while the id is found both in the
  // store and in the metadata.
  EXPECT_FALSE(store.metadata.contains("name"));
  EXPECT_EQ(store.metadata["last_active_at"], nullptr);
  EXPECT_EQ(f.infos().back(), "Created vector store with ID: 'vs_1'.");
  // Without options the request still has a body, an empty object, and the provider's empty name
  // is accepted.
  EXPECT_EQ(run(f.stores.create()).id, "vs_2");

  // One page only, whatever the provider says about more.
  auto stores = run(f.stores.list());
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[1].id, "vs_2");
  EXPECT_EQ(f.infos().back(), "Found 2 vector stores.");
  EXPECT_TRUE(run(f.stores.list()).empty());
  EXPECT_EQ(f.infos().back(), "Found 0 vector stores.");

  run(f.stores.delete_(store_of("vs_1")));
  EXPECT_EQ(f.infos().back(), "Deleted vector store with ID: 'vs_1'.");
  // The HTTP request succeeds, but the answer says deleted is false. That has to count as a
  // failure, or the caller would believe the store is gone.
  auto error = qorv_test::failure_of(f.stores.delete_(store_of("vs_2")));
  const auto& e = qorv_test::as<qorv_inference::exceptions::FileOperationError>(error);
  EXPECT_EQ(qorv_core::error_message(error),
            "[TestLMInvoker] The provider did not delete vector store 'vs_2'.");
  // The provider's answer travels with the error, so the reason can be looked up there.
  EXPECT_EQ(e.debug_info()["response"]["deleted"], false);
  // The last info line is still the one for vs_1, so no success was logged for the store that
  // remained.
  EXPECT_EQ(f.infos().back(), "Deleted vector store with ID: 'vs_1'.");
  f.server.verify();
}

TEST(OpenAIDataStoreOperations, AddFileWaitsUntilProcessed) {
  // The caller's attributes join the file id in the attach body. The id comes from the upload
  // answer and not from the caller.
  auto script =
      upload_and_attach(Json{{"file_id", "file-up"}, {"attributes", Json{{"team", "docs"}}}});
  script.push_back(poll("in_progress"));
  script.push_back(poll("indexing"));  // outside the vocabulary: the wait goes on
  script.push_back(poll("completed"));
  Fixture f(std::move(script));
  Json options = Json{{"attributes", Json{{"team", "docs"}}}};
  run(f.stores.add_file(store_of("vs_1"), guide(), options));
  f.server.verify();
  // Three polls give two waits: in_progress sleeps one second, indexing sleeps another, and
  // completed ends the loop without a third.
  EXPECT_EQ(f.time->sleeps, (std::vector<double>{1.0, 1.0}));
  // The whole log is compared, so the polls add no info lines of their own, and the unfamiliar
  // status is not reported there either.
  EXPECT_EQ(f.infos(), (std::vector<std::string>{
                           "Uploading file 'guide.md' to OpenAI Files API.",
                           "Adding file 'file-up' to vector store AttachmentStore(id='vs_1', "
                           "provider='openai', metadata='{}').",
                           "Added file to data store with ID: 'vs_1'."}));
  // The upload, the attachment and the three polls run inside a single scope.
  EXPECT_EQ(f.host.scopes_opened, 1);
}

TEST(OpenAIDataStoreOperations, AddFileCompletedAtOnceDoesNotSleep) {
  auto script = upload_and_attach(Json{{"file_id", "file-up"}});
  script.push_back(poll("completed"));
  Fixture f(std::move(script));
  run(f.stores.add_file(store_of("vs_1"), guide()));
  f.server.verify();
  // The first poll comes straight after attaching, before any wait, so a file that is ready by
  // then costs no delay.
  EXPECT_TRUE(f.time->sleeps.empty());
}

TEST(OpenAIDataStoreOperations, AddFileFailedProcessing) {
  struct Case {
    std::string status;
    Json last_error;
    std::string message;
    std::string code;
  };
  // Without a last_error the message falls back to "Unknown error" and the code to unknown_error.
  // With one, both come from the provider. The status itself is part of the message, so failed and
  // cancelled read differently.
  const std::vector<Case> cases = {
      {"failed", nullptr, "[TestLMInvoker] File processing failed: Unknown error", "unknown_error"},
      {"cancelled", Json{{"code", "invalid_file"}, {"message", "The file is empty."}},
       "[TestLMInvoker] File processing cancelled: The file is empty.", "invalid_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto script = upload_and_attach(Json{{"file_id", "file-up"}});
    script.push_back(poll(c.status, c.last_error));
    Fixture f(std::move(script));
    auto error = qorv_test::failure_of(f.stores.add_file(store_of("vs_1"), guide()));
    const auto& e = qorv_test::as<qorv_inference::exceptions::FileOperationError>(error);
    EXPECT_EQ(qorv_core::error_message(error), c.message);
    // The file is uploaded and attached by the time processing fails, so the error names both ids
    // for a caller that wants to clean up.
    EXPECT_EQ(e.debug_info()["file_id"], "file-up");
    EXPECT_EQ(e.debug_info()["vector_store_id"], "vs_1");
    EXPECT_EQ(e.debug_info()["status"], c.status);
    EXPECT_EQ(e.debug_info()["error_code"], c.code);
    f.server.verify();
  }
}

TEST(OpenAIDataStoreOperations, AddFileRefusesFixedArgumentsBeforeUploading) {
  // Both values are set by the operation itself, from the upload and from the store. Accepting
  // them as options would let a caller silently override one of the two.
  for (const char* key : {"file_id", "vector_store_id"}) {
    Fixture f({});
    Json options = Json{{key, "x"}};
    auto error = qorv_test::failure_of(f.stores.add_file(store_of("vs_1"), guide(), options));
    EXPECT_EQ(
        qorv_core::error_message(error),
        std::string("vector_stores.files.create() got multiple values for keyword argument '") +
            key + "'");
    // Nothing was received, so the refusal comes before the upload and leaves no stray file at the
    // provider.
    EXPECT_TRUE(f.server.received().empty());
  }
}

// The wait has its own bound, and running out of it names the file that stays attached.
TEST(OpenAIDataStoreOperations, AddFileTimesOutNamingTheFile) {
  auto script = upload_and_attach(Json{{"file_id", "file-up"}});
  // Four polls fit a bound of three seconds with one second between them: at 0, 1, 2 and 3
  // seconds. The last still finds the file in progress, the bound is reached, and no fourth sleep
  // follows.
  for (int i = 0; i < 4; ++i) script.push_back(poll("in_progress"));
  Fixture f(std::move(script));
  // Has to be set before add_file runs, and is measured on the fake clock, so the test itself does
  // not take three seconds.
  f.stores.set_file_processing_timeout(3.0);
  auto error = qorv_test::failure_of(f.stores.add_file(store_of("vs_1"), guide()));
  const auto& e = qorv_test::as<qorv_inference::exceptions::FileOperationError>(error);
  EXPECT_EQ(qorv_core::error_message(error),
            "[TestLMInvoker] File 'file-up' was still being processed by vector store 'vs_1' "
            "after 3.0 seconds; it stays attached at the provider.");
  EXPECT_EQ(e.debug_info()["file_id"], "file-up");
  // The timeout is kept as the underlying error, so a caller can tell a wait that ran out from
  // processing that failed, although both arrive as FileOperationError.
  EXPECT_NO_THROW((void)qorv_test::as<qorv_core::TimeoutError>(e.error()));
  EXPECT_EQ(f.time->sleeps.size(), 3u);
  f.server.verify();
}

TEST(OpenAIDataStoreOperations, SupportedMethods) {
  Fixture f({});
  // The name listed is delete, while the C++ method is delete_ because delete is a keyword.
  EXPECT_EQ(f.stores.supported_methods(), (ops::MethodSet{"create", "add_file", "list", "delete"}));
}

}  // namespace openai_data_store_operations_test
