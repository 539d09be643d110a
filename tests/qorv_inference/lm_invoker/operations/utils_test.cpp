/*
 * Checks the rules that the operation namespaces share: what a bare namespace refuses, how a
 * provider's failures are wrapped, and what passes through untouched. Small provider classes
 * override hooks with failures that the tests can swap, and `failure_of` and `as` from the test
 * invoker header turn each outcome into a typed error to inspect. File operations wrap foreign
 * errors in the family error, whereas data store overrides let theirs through as they are.
 * Cancellation must also come out unchanged, which one test proves by cancelling an upload while
 * it is suspended.
 */
#include "qorv_inference/lm_invoker/operations/utils.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/qorv_inference/lm_invoker/operations/test_invoker.hpp"

namespace {

using namespace qorv_test;
using ops::file_operations::FileOperations;
using ops::file_operations::UploadedAttachmentPtr;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::AttachmentPtr;

// Every refusal of a bare namespace, by the invoker's class name and the operation's text.
TEST(OperationNamespaces, BareNamespacesRefuseEveryOperation) {
  // The messages below carry this name and not the class name of the namespace, because a bare
  // namespace speaks for its invoker.
  TestInvoker inv("BedrockLMInvoker");
  auto file = std::make_shared<const qorv_inference::schema::attachment::Attachment>(
      qorv_inference::schema::attachment::Attachment::from_bytes("x", "a.txt"));
  // Pairs the label expected in the message with a call that is delayed until the loop, so that
  // each failure is reported under its own trace.
  struct Case {
    std::string text;
    std::function<std::exception_ptr()> run;
  };
  auto& b = inv.batch();
  auto& f = inv.file();
  auto& d = inv.data_store();
  auto& s = inv.skill();
  // Built directly, since `s.version()` on a bare skill namespace throws instead of returning one.
  ops::skill_operations::VersionOperations v(inv);
  // Null and empty arguments are passed on purpose: the refusal has to come before any argument is
  // used. `list_skill` reports itself as `skill.list()`, while `list_versions` keeps its own
  // label.
  const std::vector<Case> cases = {
      {"batch.create()", [&] { return failure_of(b.create({})); }},
      {"batch.status()", [&] { return failure_of(b.status("b1")); }},
      {"batch.retrieve()", [&] { return failure_of(b.retrieve("b1")); }},
      {"batch.list()", [&] { return failure_of(b.list()); }},
      {"batch.cancel()", [&] { return failure_of(b.cancel("b1")); }},
      {"file.upload()", [&] { return failure_of(f.upload(nullptr)); }},
      {"file.list()", [&] { return failure_of(f.list()); }},
      {"file.delete()", [&] { return failure_of(f.delete_(nullptr)); }},
      {"file.retrieve()", [&] { return failure_of(f.retrieve("x")); }},
      {"file.download()", [&] { return failure_of(f.download("x")); }},
      {"data_store.create()",
       [&] {
         return failure_of(d.create(Json{{"name", "n"}}));
       }},
      {"data_store.list()", [&] { return failure_of(d.list()); }},
      {"data_store.delete()", [&] { return failure_of(d.delete_({})); }},
      {"data_store.add_file()",
       [&] {
         return failure_of(d.add_file({}, nullptr, Json{{"x", 1}}));
       }},
      {"skill.create()", [&] { return failure_of(s.create(file)); }},
      {"skill.list()", [&] { return failure_of(s.list()); }},
      {"skill.list()", [&] { return failure_of(s.list_skill()); }},
      {"skill.retrieve()", [&] { return failure_of(s.retrieve("s")); }},
      {"skill.delete()", [&] { return failure_of(s.delete_("s")); }},
      {"skill.update()", [&] { return failure_of(s.update("s", file)); }},
      {"skill.list_versions()", [&] { return failure_of(s.list_versions("s")); }},
      {"skill.version.list()", [&] { return failure_of(v.list("s")); }},
      {"skill.version.create()", [&] { return failure_of(v.create("s", file)); }},
      {"skill.version.retrieve()", [&] { return failure_of(v.retrieve("s", "1")); }},
      {"skill.version.delete()", [&] { return failure_of(v.delete_("s", "1")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Must outlive `e`, which refers to the exception that this pointer holds.
    const auto error = c.run();
    const auto& e = as<qorv_inference::exceptions::OperationUnsupportedError>(error);
    EXPECT_EQ(e.invoker_class_name(), "BedrockLMInvoker");
    EXPECT_EQ(e.message(),
              "[BedrockLMInvoker] 'BedrockLMInvoker' does not support `" + c.text + "`.");
    EXPECT_EQ(e.code(), "QORV-INF-UNSUPPORTED-OPERATION");
  }
  // Asked twice, so a first refusal must not leave anything behind that would let the second
  // access succeed. Here the throw comes straight from the accessor, without a task to await.
  for (int i = 0; i < 2; ++i) {
    try {
      s.version();
      FAIL();
    } catch (const qorv_inference::exceptions::OperationUnsupportedError& e) {
      EXPECT_EQ(e.message(),
                "[BedrockLMInvoker] 'BedrockLMInvoker' does not support `skill.version`.");
    }
  }
  for (const ops::SupportedMethodsMixin* ns :
       std::vector<const ops::SupportedMethodsMixin*>{&b, &f, &d, &s, &v}) {
    EXPECT_TRUE(ns->supported_methods().empty()) << ns->class_name();
  }
  // Prompt is the exception among the namespaces, as it offers operations without a provider
  // class.
  EXPECT_EQ(inv.prompt().supported_methods(), (ops::MethodSet{"build", "clear", "invoke"}));
  // Later accesses must return the object that was created first.
  EXPECT_EQ(&inv.file(), &f);
}

// A provider file namespace overriding only upload and list.
class ProviderFiles : public FileOperations {
 public:
  // Passing `this` to the base constructor is what sets a provider class apart from a bare
  // namespace, which is built from the invoker alone.
  explicit ProviderFiles(ops::OperationsInvoker& inv) : FileOperations(inv, this) {}
  // Returned by reference, so the set is static to outlive the call. It is written by hand and has
  // to be kept in step with the hooks overridden below.
  const ops::MethodSet& _supported_methods() const override {
    static const ops::MethodSet m = {"upload", "list"};
    return m;
  }
  std::string class_name() const override { return "ProviderFiles"; }

  // Awaits `step` first, so a test can suspend the operation inside the wrapper, and then runs
  // `fail`. The null result is reached only if `fail` returns.
  Task<UploadedAttachmentPtr> _upload(AttachmentPtr) override {
    co_await step();
    fail();
    co_return nullptr;
  }
  Task<std::vector<UploadedAttachmentPtr>> _list() override {
    // Handing on to the base refusal is a failure of this operation.
    co_return co_await FileOperations::_list();
  }

  // Replaceable by each test to choose what the hook throws.
  std::function<void()> fail = [] { throw qorv_core::ValueError("bad file"); };
  // Completes at once by default. A lambda stored here must stay in place while its coroutine is
  // suspended, because the coroutine reaches its captures through the lambda object.
  std::function<Task<void>()> step = []() -> Task<void> { co_return; };
};

// One more level: a new hook gets wrapped, inherited ones stay wrapped once.
class DeeperFiles : public ProviderFiles {
 public:
  explicit DeeperFiles(ops::OperationsInvoker& inv) : ProviderFiles(inv) {
    // The parent constructor passes a pointer typed as ProviderFiles, which does not show the
    // `_retrieve` override added here. The wrapping is therefore applied again with this class's
    // own type.
    _apply_operation_wrapping(this);
  }
  std::string class_name() const override { return "DeeperFiles"; }
  Task<UploadedAttachmentPtr> _retrieve(std::string id) override {
    // Calls the parent's wrapped operation: its failure is wrapped once, with its label.
    co_await upload(nullptr);
    co_return nullptr;
    (void)id;
  }
  // Replaces the parent's set instead of extending it, so `upload` is not reported here although
  // it can still be called.
  const ops::MethodSet& _supported_methods() const override {
    static const ops::MethodSet m = {"retrieve"};
    return m;
  }
};

TEST(OperationNamespaces, ProviderOperationsFailOnlyWithTheFamilyError) {
  TestInvoker inv("OpenAILMInvoker");
  ProviderFiles files(inv);
  EXPECT_EQ(files.supported_methods(), (ops::MethodSet{"upload", "list"}));

  auto e = failure_of(files.upload(nullptr));
  // The wrapper names the provider class, not the invoker, and keeps the original ValueError in
  // `error()`.
  const auto& wrapped = as<qorv_inference::exceptions::FileOperationError>(e);
  EXPECT_EQ(wrapped.invoker_class_name(), "ProviderFiles");
  EXPECT_EQ(wrapped.message(), "[ProviderFiles] Failed to execute `file.upload()`: bad file");
  EXPECT_THROW(std::rethrow_exception(wrapped.error()), qorv_core::ValueError);

  // With an empty cause text the message still ends in ": ", with nothing put in its place.
  files.fail = [] { throw qorv_core::ValueError(""); };
  EXPECT_EQ(as<qorv_inference::exceptions::FileOperationError>(failure_of(files.upload(nullptr)))
                .message(),
            "[ProviderFiles] Failed to execute `file.upload()`: ");

  // The family's own error passes unchanged.
  files.fail = [] {
    // The error class adds the "[ProviderFiles] " prefix itself, so "own words" gains it once and
    // no "Failed to execute" text.
    throw qorv_inference::exceptions::FileOperationError(
        qorv_inference::exceptions::InvokerErrorArgs{.message = "own words",
                                                     .class_name = "ProviderFiles"});
  };
  EXPECT_EQ(as<qorv_inference::exceptions::FileOperationError>(failure_of(files.upload(nullptr)))
                .message(),
            "[ProviderFiles] own words");

  // A refusal raised inside a provider's own operation is wrapped; an inherited base
  // operation refuses unwrapped.
  const auto list_error = failure_of(files.list());
  const auto& from_list = as<qorv_inference::exceptions::FileOperationError>(list_error);
  // `rfind` with position 0 returns 0 only when the message starts with this text, so whatever
  // follows is left open.
  EXPECT_EQ(from_list.message().rfind(
                "[ProviderFiles] Failed to execute `file.list()`: OperationUnsupportedError: "
                "[OpenAILMInvoker] 'OpenAILMInvoker' does not support `file.list()`.",
                0),
            0u)
      << from_list.message();
  EXPECT_NO_THROW(as<qorv_inference::exceptions::OperationUnsupportedError>(from_list.error()));
  EXPECT_NO_THROW(
      as<qorv_inference::exceptions::OperationUnsupportedError>(failure_of(files.download("x"))));

  DeeperFiles deeper(inv);
  const auto nested_error = failure_of(deeper.retrieve("x"));
  const auto& nested = as<qorv_inference::exceptions::FileOperationError>(nested_error);
  // The inner `upload` has already produced a family error, so the outer `retrieve` passes it on.
  // The label is therefore `file.upload()`, while the class name is that of the object actually in
  // use.
  EXPECT_EQ(nested.message(), "[DeeperFiles] Failed to execute `file.upload()`: bad file");
  EXPECT_EQ(deeper.supported_methods(), (ops::MethodSet{"retrieve"}));
}

TEST(OperationNamespaces, CancellationPassesTheWrapperUnchanged) {
  TestInvoker inv;
  ProviderFiles files(inv);
  boost::asio::io_context io;
  // An hour is far beyond the test's own limits, so in practice only the cancel below ends the
  // wait.
  boost::asio::steady_timer gate(io, std::chrono::hours(1));
  bool waiting = false;
  files.step = [&]() -> Task<void> {
    // Set just before suspending, which tells the driving loop that the operation has got inside
    // the wrapped hook.
    waiting = true;
    co_await gate.async_wait(boost::asio::use_awaitable);
  };
  std::exception_ptr seen;
  bool done = false;
  // The completion handler stores the outcome instead of rethrowing it, so the raw exception can
  // be examined after the context has run.
  boost::asio::co_spawn(io, files.upload(nullptr),
                        [&](std::exception_ptr e, UploadedAttachmentPtr) {
                          seen = e;
                          done = true;
                        });
  // Cancelled once the wrapped step waits, however long it takes to get there.
  while (!waiting && io.run_one() > 0) {
  }
  // Ends the wait with an aborted error, which `use_awaitable` throws inside the hook, below the
  // wrapper.
  gate.cancel();
  // Delivers the cancellation and lets the coroutine finish, with a time limit so that a stuck
  // operation cannot hang the test.
  io.run_for(std::chrono::seconds(5));
  // Stops here if the handler has not run, because `seen` would then be null for lack of a result.
  ASSERT_TRUE(done);
  EXPECT_TRUE(ops::is_cancellation(seen));
  // Confirms that the wrapper did not turn the cancellation into an invoker error on its way out.
  EXPECT_EQ(qorv_inference::exceptions::as_invoker_error(seen), nullptr);
}

// Overrides the public operations themselves, not underscore hooks, and inherits the constructors,
// so it never passes `this` for wrapping.
class ProviderStores : public ops::data_store_operations::DataStoreOperations {
 public:
  using DataStoreOperations::DataStoreOperations;
  // The co_return keeps this a coroutine, so the error arrives through the task and not at the
  // call.
  Task<void> add_file(qorv_inference::schema::AttachmentStore, AttachmentPtr, Json) override {
    throw qorv_core::RuntimeError("provider said no");
    co_return;
  }
  Task<std::vector<qorv_inference::schema::AttachmentStore>> list() override {
    // Hands on to the base refusal. In the file family the same step ends up wrapped, while here
    // the refusal must stay as it is.
    co_return co_await DataStoreOperations::list();
  }
};

TEST(OperationNamespaces, DataStoreFailuresAreNotWrapped) {
  TestInvoker inv("AnthropicLMInvoker");
  ProviderStores stores(inv);
  EXPECT_EQ(as<qorv_core::RuntimeError>(failure_of(stores.add_file({}, nullptr, Json::object())))
                .message(),
            "provider said no");
  EXPECT_NO_THROW(
      as<qorv_inference::exceptions::OperationUnsupportedError>(failure_of(stores.list())));
}

}  // namespace
