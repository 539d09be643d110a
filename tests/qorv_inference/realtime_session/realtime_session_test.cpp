/*
 * Runs whole realtime conversations in process and checks what is sent, delivered, logged and
 * raised, and in which order streamers open and close. Pushed or file input goes through the
 * session to an orchestrator's _send_event; what the orchestrator's _receive_model_output queues
 * comes back to the output streamers' handle. The fakes share one Journal by reference, so a test
 * can compare the exact sequence of calls across streamers. Helper coroutines run beside the
 * session, poll the streamers with yield_once, and push a termination or cancel only once the
 * expected progress is visible. The last part tests the streamer base classes directly, without a
 * session.
 */
#include "qorv_inference/realtime_session/realtime_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/conversation.hpp"
#include "qorv_inference/realtime_session/input_streamer/event_input_streamer.hpp"
#include "qorv_inference/realtime_session/input_streamer/file_input_streamer.hpp"
#include "qorv_inference/realtime_session/input_streamer/keyboard_input_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/console_output_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/event_output_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/file_output_streamer.hpp"
#include "qorv_inference/realtime_session/yield.hpp"
#include "tests/qorv_inference/realtime_session/device_sandbox.hpp"
#include "tests/qorv_inference/realtime_session/realtime_wire.hpp"
#include "tests/testing/scripted_run.hpp"

namespace realtime_session_test {

using namespace qorv_inference::realtime_session;
using namespace qorv_inference::realtime_session::schema;
using input_streamer::BaseInputStreamer;
using input_streamer::EventInputStreamer;
using output_streamer::BaseOutputStreamer;
using qorv_core::Task;
using qorv_core::TaskGroup;

// Streamers that write what happens to them into one shared journal.
struct Journal {
  // Holds "init NAME", "stream NAME" and "close NAME" in call order. Calls to handle leave no line
  // here, so the expected sequences do not depend on how many events were delivered.
  std::vector<std::string> lines;
  // Filled by ScriptedOrchestrator only; it stays empty when the session runs the
  // EchoOrchestrator.
  std::vector<RealtimeEvent> sent;  // what reached the provider
};

class JournalInput : public BaseInputStreamer {
 public:
  JournalInput(std::string name, Journal& j) : name_(std::move(name)), j_(j) {}
  // When not empty, close throws a RuntimeError with this text, after the streamer has already
  // been unbound.
  std::string close_error;
  bool cancel_itself = false;
  Task<void> initialize(std::shared_ptr<RealtimeState> s,
                        std::shared_ptr<RealtimeEventQueue> q) override {
    // Written before the base class runs, so the journal shows the attempt whether or not
    // initialisation succeeds.
    j_.lines.push_back("init " + name_);
    co_await BaseInputStreamer::initialize(std::move(s), std::move(q));
  }
  Task<void> stream_input() override {
    j_.lines.push_back("stream " + name_);
    // The cancellation comes from inside the streamer's own coroutine; nobody has called cancel on
    // its task.
    if (cancel_itself) throw qorv_core::CancelledError("");
    co_return;
  }
  Task<void> close() override {
    j_.lines.push_back("close " + name_);
    // The base close comes before the throw, so a streamer whose close reports a failure has still
    // let go of its state and queue.
    co_await BaseInputStreamer::close();
    if (!close_error.empty()) throw qorv_core::RuntimeError(close_error);
  }
  std::string_view _class_name() const override { return "JournalInput"; }

 private:
  std::string name_;
  // Held by reference: the Journal must outlive the streamer, which is why the tests declare it
  // before them.
  Journal& j_;
};

class JournalOutput : public BaseOutputStreamer {
 public:
  JournalOutput(std::string name, Journal& j) : name_(std::move(name)), j_(j) {}
  std::string close_error;
  std::string init_error;
  // Copies of the delivered events in arrival order. Helper coroutines also poll its size as the
  // sign that output has got through.
  std::vector<RealtimeEvent> handled;
  Task<void> initialize(std::shared_ptr<RealtimeState> s) override {
    j_.lines.push_back("init " + name_);
    // Throws before the base class binds the state, so this streamer stays uninitialised, yet its
    // close is still expected to run.
    if (!init_error.empty()) throw qorv_core::RuntimeError(init_error);
    co_await BaseOutputStreamer::initialize(std::move(s));
  }
  Task<void> handle(const RealtimeEvent& event) override {
    // Checked before recording, so handled can only grow between a successful initialize and
    // close; an event outside that span throws instead of being counted.
    _validate_initialization();
    handled.push_back(event);
    co_return;
  }
  Task<void> close() override {
    j_.lines.push_back("close " + name_);
    co_await BaseOutputStreamer::close();
    if (!close_error.empty()) throw qorv_core::RuntimeError(close_error);
  }
  std::string_view _class_name() const override { return "JournalOutput"; }

 private:
  std::string name_;
  Journal& j_;
};

// The provider side of the test session: records what is sent, plays a script of output.
class ScriptedOrchestrator : public BaseRealtimeOrchestrator {
 public:
  ScriptedOrchestrator(TaskGroup& tg, std::shared_ptr<RealtimeEventQueue> in,
                       std::shared_ptr<RealtimeEventQueue> out, InputStreamers inputs,
                       OutputStreamers outputs, std::shared_ptr<RealtimeState> state,
                       qorv_core::Logger logger, Journal& journal,
                       std::vector<RealtimeEvent> script, bool interrupt_first)
      : BaseRealtimeOrchestrator(tg, std::move(in), std::move(out), std::move(inputs),
                                 std::move(outputs), std::move(state), std::move(logger)),
        journal_(journal),
        script_(std::move(script)),
        interrupt_first_(interrupt_first) {}

  // Queues the whole script in one go, without suspending between events. Returning ends only this
  // receiving task: the conversation stays open until a termination, an error, a time-out or a
  // cancellation ends it.
  Task<void> _receive_model_output() override {
    // The flag has to be up before the first event is queued, otherwise the output loop could
    // deliver the start of the script as uninterrupted output.
    if (interrupt_first_) co_await state->set_interruption(true);
    for (auto& e : script_) output_queue->put_nowait(e);
    co_return;
  }

 protected:
  Task<void> _send_event(const RealtimeEvent& event) override {
    // Stands in for the network send, so the order in this list is the order in which the provider
    // would have received the input.
    journal_.sent.push_back(event);
    co_return;
  }

 private:
  Journal& journal_;
  std::vector<RealtimeEvent> script_;
  bool interrupt_first_;
};

// A provider that answers a text with "echo: <text>" and a little audio, and ends its stream
// once `delivered` has seen the answer: it puts the termination activity on the input queue,
// as a runner does when its provider's stream ends.
class EchoOrchestrator : public BaseRealtimeOrchestrator {
 public:
  EchoOrchestrator(TaskGroup& tg, std::shared_ptr<RealtimeEventQueue> in,
                   std::shared_ptr<RealtimeEventQueue> out, InputStreamers inputs,
                   OutputStreamers outputs, std::shared_ptr<RealtimeState> state,
                   qorv_core::Logger logger, std::shared_ptr<JournalOutput> delivered)
      : BaseRealtimeOrchestrator(tg, std::move(in), std::move(out), std::move(inputs),
                                 std::move(outputs), std::move(state), std::move(logger)),
        delivered_(std::move(delivered)) {}

  Task<void> _receive_model_output() override {
    // Suspends until _send_event has put the first input event into replies_. Only that one event
    // is answered; later ones would stay in the queue.
    const RealtimeEvent question = co_await replies_.get();
    output_queue->put_nowait(RealtimeEvent::output_text("echo: " + question.text()));
    // 480 bytes of audio, a size the file test relies on when it checks the length of the saved
    // file.
    output_queue->put_nowait(RealtimeEvent::output_audio(RealtimeBytes(480, 7)));
    while (delivered_->handled.size() < 2) co_await yield_once();
    // Reached only after both answer events were handled. Ending earlier could close the streamers
    // while the text or audio was still waiting in the output queue.
    input_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
  }

 protected:
  Task<void> _send_event(const RealtimeEvent& event) override {
    replies_.put_nowait(event);
    co_return;
  }

 private:
  std::shared_ptr<JournalOutput> delivered_;
  RealtimeEventQueue replies_;
};

class TestSession : public BaseRealtimeSession {
 public:
  // Without a config the base class picks its own retry settings, which
  // StartValidatesListsAndSuppliesDefaults pins down.
  explicit TestSession(Journal& j, std::optional<qorv_core::RetryConfig> config = std::nullopt)
      : BaseRealtimeSession(std::move(config)), journal(j) {}

  Journal& journal;
  std::vector<RealtimeEvent> script;
  bool interrupt_first = false;
  // When false, _start records its arguments and returns, so argument handling can be tested
  // without queues, tasks or devices.
  bool run_conversation = true;
  std::shared_ptr<JournalOutput> echo_delivered;  // set: the echo provider answers
  // Gets one entry for each call of _start, so an empty list proves that start gave up before
  // reaching it.
  std::vector<std::shared_ptr<RealtimeState>> states;
  InputStreamers seen_inputs;
  OutputStreamers seen_outputs;

  Task<void> _start(InputStreamers inputs, OutputStreamers outputs,
                    std::shared_ptr<RealtimeState> state) override {
    states.push_back(state);
    seen_inputs = inputs;
    seen_outputs = outputs;
    if (!run_conversation) co_return;
    _logger.info("Starting test session.");
    // The lists and the state are captured by value. A coroutine lambda reads its captures through
    // the closure object, so both closures must stay alive until their coroutines finish; they are
    // moved into the calls that run them.
    ConversationBlock block = [this, inputs, outputs,
                               state](std::shared_ptr<TerminationMark> mark) -> Task<void> {
      // The queues are made inside the block, so running the block again would start with empty
      // queues and not with events left from an earlier run.
      auto in = std::make_shared<RealtimeEventQueue>();
      auto out = std::make_shared<RealtimeEventQueue>();
      auto body = [this, in, out, inputs, outputs, state, mark](TaskGroup& tg) -> Task<void> {
        std::shared_ptr<BaseRealtimeOrchestrator> orchestrator;
        if (echo_delivered) {
          orchestrator = std::make_shared<EchoOrchestrator>(tg, in, out, inputs, outputs, state,
                                                            _logger, echo_delivered);
        } else {
          orchestrator = std::make_shared<ScriptedOrchestrator>(
              tg, in, out, inputs, outputs, state, _logger, journal, script, interrupt_first);
        }
        // Set before start, so the orchestrator shares the mark given to this block from its first
        // step on.
        orchestrator->termination_mark = mark;
        co_await orchestrator->start();
        // When start comes back, the group's body still leaves by a cancellation and not by a
        // plain return. If start throws, this line is not reached and that error is what leaves
        // the body.
        throw qorv_core::CancelledError("");
      };
      co_await TaskGroup::run(std::move(body));
    };
    co_await _run_conversation(std::move(block));
  }
};

using realtime_wire::run_session;

const RealtimeEvent TERMINATE = RealtimeEvent::activity(RealtimeActivityType::TERMINATION);

TEST(BaseRealtimeSession, WholeConversationThroughPushedInputAndEventOutput) {
  Journal journal;
  TestSession session(journal);
  session.script = {RealtimeEvent::output_text("Hi"), RealtimeEvent::output_text(" there"),
                    RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE)};
  std::vector<qorv_core::Event> emitted;
  auto emitter = std::make_shared<qorv_core::EventEmitter>();
  emitter->add_handler([&emitted](const qorv_core::Event& e) -> Task<void> {
    emitted.push_back(e);
    co_return;
  });
  auto pusher = std::make_shared<EventInputStreamer>();
  auto out = std::make_shared<output_streamer::EventOutputStreamer>(emitter);
  auto out_journal = std::make_shared<JournalOutput>("out", journal);
  qorv_core::LogCapture logs;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    std::exception_ptr outcome;
    auto body = [&](TaskGroup& tg) -> Task<void> {
      // Takes what it needs as parameters, which are copied into the coroutine's frame. Captures
      // would live in this local closure, which can be gone while the spawned task still runs.
      auto app = [](std::shared_ptr<EventInputStreamer> p, std::shared_ptr<JournalOutput> seen) -> Task<void> {
        while (!p->input_queue) co_await yield_once();
        // Pushing has to wait for the queue, because input_queue is null until the session has
        // initialised the streamer and becomes null again at close.
        p->push(RealtimeEvent::input_text("hello"));
        p->push(RealtimeEvent::input_audio(RealtimeBytes{1, 2}));
        while (seen->handled.size() < 3) co_await yield_once();
        // Events behind the termination are never sent.
        p->push(TERMINATE);
        p->push(RealtimeEvent::input_text("late"));
      };
      tg.spawn(app(pusher, out_journal));
      try {
        InputStreamers inputs_list{pusher};
        OutputStreamers outputs_list{out, out_journal};
        co_await session.start(inputs_list, outputs_list);
      } catch (...) {
        // Kept and rethrown after the group has finished, so the test sees the error as start
        // raised it and not wrapped once more in this outer group's ExceptionGroup.
        outcome = std::current_exception();
      }
    };
    co_await TaskGroup::run(body);
    if (outcome) std::rethrow_exception(outcome);
  });
  // The termination activity is the conversation's own end: start returns normally.
  EXPECT_FALSE(error);
  ASSERT_EQ(journal.sent.size(), 2u);
  EXPECT_EQ(journal.sent[0].text(), "hello");
  EXPECT_EQ(journal.sent[1].data_type, RealtimeDataType::AUDIO);
  // Pushing the termination does not set the state's flag.
  EXPECT_FALSE(session.states.at(0)->get_terminated());
  EXPECT_EQ(pusher->input_queue, nullptr);  // closed
  std::vector<std::string> kinds;
  // Flattens each event to "type|value": a string value is used as it is, giving "response|Hi",
  // while anything else is dumped as JSON, as with the activity object.
  for (const auto& e : emitted) kinds.push_back(e.type + "|" + (e.value.is_string() ? e.value.get<std::string>() : e.value.dump()));
  // Three scripted events become four emitted ones, because the transcription start is announced
  // once, ahead of the first text; the second text adds no further start.
  const std::vector<std::string> expected{"assistant_transcription_start|", "response|Hi",
                                          "response| there", "activity|{\"type\":\"text_complete\"}"};
  EXPECT_EQ(kinds, expected);
  EXPECT_TRUE(logs.contains("Conversation ended successfully."));
  EXPECT_TRUE(logs.contains("Starting 'EventInputStreamer'. Awaiting pushed input events."));
}

// With the flag up from the beginning, audio A and text B are dropped, the INTERRUPTION activity
// is delivered, and audio C passes because the flag is down again by then. Two events remain out
// of four.
TEST(BaseRealtimeSession, InterruptionFilterDropsQueuedOutputUpToTheInterruption) {
  Journal journal;
  TestSession session(journal);
  session.interrupt_first = true;
  session.script = {RealtimeEvent::output_audio(RealtimeBytes{'A'}), RealtimeEvent::output_text("B"),
                    RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION),
                    RealtimeEvent::output_audio(RealtimeBytes{'C'})};
  auto pusher = std::make_shared<EventInputStreamer>();
  auto first = std::make_shared<JournalOutput>("first", journal);
  // A second output checks that the filter decides for the event as a whole: both streamers must
  // end up with the same two events.
  auto second = std::make_shared<JournalOutput>("second", journal);
  // The termination is pushed only after the output loop has had its turns.
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    std::exception_ptr outcome;
    auto body = [&](TaskGroup& tg) -> Task<void> {
      auto finisher = [](std::shared_ptr<EventInputStreamer> p, std::shared_ptr<JournalOutput> seen) -> Task<void> {
        while (seen->handled.size() < 2) co_await yield_once();
        // If audio C were dropped as well, the count would stay at 1 and the termination would
        // never be pushed, so getting here already proves that delivery resumed.
        p->push(TERMINATE);
      };
      tg.spawn(finisher(pusher, second));
      try {
        InputStreamers inputs_list{pusher};
        OutputStreamers outputs_list{first, second};
        co_await session.start(inputs_list, outputs_list);
      } catch (...) {
        outcome = std::current_exception();
      }
    };
    co_await TaskGroup::run(body);
    if (outcome) std::rethrow_exception(outcome);
  });
  EXPECT_FALSE(error);
  for (const auto& out : {first, second}) {
    ASSERT_EQ(out->handled.size(), 2u);
    EXPECT_TRUE(out->handled[0].is_activity(RealtimeActivityType::INTERRUPTION));
    EXPECT_EQ(out->handled[1].bytes(), RealtimeBytes{'C'});
  }
}

// The counterpart to the interruption test: TEXT_COMPLETE gets through the filter like any
// activity, but only an INTERRUPTION lowers the flag.
TEST(BaseRealtimeSession, ActivitiesPassWhileInterruptedAndLeaveTheFlagSet) {
  Journal journal;
  TestSession session(journal);
  session.interrupt_first = true;
  session.script = {RealtimeEvent::output_text("dropped"),
                    RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE)};
  auto pusher = std::make_shared<EventInputStreamer>();
  auto out = std::make_shared<JournalOutput>("out", journal);
  bool still_interrupted = false;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    std::exception_ptr outcome;
    auto body = [&](TaskGroup& tg) -> Task<void> {
      auto finisher = [](std::shared_ptr<EventInputStreamer> p, std::shared_ptr<JournalOutput> seen,
                         bool& flag) -> Task<void> {
        while (seen->handled.empty()) co_await yield_once();
        // Must be read before the termination is pushed, since closing the streamer resets its
        // state pointer.
        flag = co_await seen->state->get_interruption();
        p->push(TERMINATE);
      };
      tg.spawn(finisher(pusher, out, still_interrupted));
      try {
        InputStreamers inputs_list{pusher};
        OutputStreamers outputs_list{out};
        co_await session.start(inputs_list, outputs_list);
      } catch (...) {
        outcome = std::current_exception();
      }
    };
    co_await TaskGroup::run(body);
    if (outcome) std::rethrow_exception(outcome);
  });
  EXPECT_FALSE(error);
  ASSERT_EQ(out->handled.size(), 1u);
  EXPECT_TRUE(out->handled[0].is_activity(RealtimeActivityType::TEXT_COMPLETE));
  EXPECT_TRUE(still_interrupted);
}

TEST(BaseRealtimeSession, StreamersInitialiseAndCloseInOrderAndEveryCloseRuns) {
  Journal journal;
  TestSession session(journal);
  auto pusher = std::make_shared<EventInputStreamer>();
  auto in1 = std::make_shared<JournalInput>("in1", journal);
  auto out1 = std::make_shared<JournalOutput>("out1", journal);
  auto out2 = std::make_shared<JournalOutput>("out2", journal);
  // Two closes fail, one on the input side and one on the output side, to show which error is
  // raised and that out2 is still closed after both.
  in1->close_error = "first close failed";
  out1->close_error = "second close failed";
  qorv_core::LogCapture logs;
  auto error = run_session(session, {in1, pusher}, {out1, out2}, pusher, {TERMINATE});
  // Inputs come before outputs, and closing follows the same order as initialising, not the
  // reverse. No streaming starts until the last init is done. The pusher is missing because it
  // does not write to the journal.
  const std::vector<std::string> expected{"init in1",  "init out1",  "init out2", "stream in1",
                                          "close in1", "close out1", "close out2"};
  EXPECT_EQ(journal.lines, expected);
  // The first close failure ends the conversation (in the task group's error group); the
  // later one is logged.
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::ExceptionGroup& group) {
    ASSERT_EQ(group.exceptions().size(), 1u);
    EXPECT_EQ(qorv_core::error_message(group.exceptions()[0]), "first close failed");
  }
  EXPECT_TRUE(logs.contains("Failed to close a streamer: second close failed"));
  EXPECT_FALSE(logs.contains("Conversation ended successfully."));
  // A null state shows that out2 was really unbound, although two closes before it had thrown.
  EXPECT_EQ(out2->state, nullptr);
}

TEST(BaseRealtimeSession, FailingInitializeStartsNoTaskButClosesEveryStreamer) {
  Journal journal;
  TestSession session(journal);
  auto in1 = std::make_shared<JournalInput>("in1", journal);
  auto out1 = std::make_shared<JournalOutput>("out1", journal);
  auto out2 = std::make_shared<JournalOutput>("out2", journal);
  out1->init_error = "no device";
  qorv_core::LogCapture logs;
  auto error = run_session(session, {in1}, {out1, out2});
  // out2 has no init line but does have a close line, so close must work on a streamer that was
  // never initialised. No "stream in1" appears, because initialisation failed before input tasks
  // were started.
  const std::vector<std::string> expected{"init in1", "init out1", "close in1", "close out1", "close out2"};
  EXPECT_EQ(journal.lines, expected);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::ExceptionGroup& group) {
    ASSERT_EQ(group.exceptions().size(), 1u);
    EXPECT_EQ(qorv_core::error_message(group.exceptions()[0]), "no device");
  }
  EXPECT_FALSE(logs.contains("Conversation ended successfully."));
}

// The failure that ended the conversation is what the caller sees; a close that fails on the
// way out is logged, not raised in its place.
TEST(BaseRealtimeSession, TheErrorInFlightWinsOverAFailingClose) {
  Journal journal;
  TestSession session(journal);
  auto in1 = std::make_shared<JournalInput>("in1", journal);
  auto out1 = std::make_shared<JournalOutput>("out1", journal);
  out1->init_error = "no device";
  in1->close_error = "close failed";
  qorv_core::LogCapture logs;
  auto error = run_session(session, {in1}, {out1});
  const std::vector<std::string> expected{"init in1", "init out1", "close in1", "close out1"};
  EXPECT_EQ(journal.lines, expected);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::ExceptionGroup& group) {
    // One entry only: the close failure is not added to the group next to the original error.
    ASSERT_EQ(group.exceptions().size(), 1u);
    EXPECT_EQ(qorv_core::error_message(group.exceptions()[0]), "no device");
  }
  EXPECT_TRUE(logs.contains("Failed to close a streamer: close failed"));
}

TEST(BaseRealtimeSession, AnInputStreamerThatCancelsItselfEndsOnlyItsOwnTask) {
  Journal journal;
  TestSession session(journal);
  // The script puts one text into the output, which serves as the sign that delivery works despite
  // the quitter.
  session.script = {RealtimeEvent::output_text("still here")};
  auto quitter = std::make_shared<JournalInput>("quitter", journal);
  quitter->cancel_itself = true;
  auto pusher = std::make_shared<EventInputStreamer>();
  auto out = std::make_shared<JournalOutput>("out", journal);
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    std::exception_ptr outcome;
    auto body = [&](TaskGroup& tg) -> Task<void> {
      auto later = [](std::shared_ptr<EventInputStreamer> p, std::shared_ptr<JournalOutput> seen) -> Task<void> {
        while (seen->handled.empty()) co_await yield_once();
        // If the quitter's cancellation spread to its siblings, this text would not reach the
        // provider and journal.sent would stay empty.
        p->push(RealtimeEvent::input_text("after"));
        p->push(TERMINATE);
      };
      tg.spawn(later(pusher, out));
      try {
        InputStreamers inputs_list{quitter, pusher};
        OutputStreamers outputs_list{out};
        co_await session.start(inputs_list, outputs_list);
      } catch (...) {
        outcome = std::current_exception();
      }
    };
    co_await TaskGroup::run(body);
    if (outcome) std::rethrow_exception(outcome);
  });
  EXPECT_FALSE(error);
  ASSERT_EQ(journal.sent.size(), 1u);
  EXPECT_EQ(journal.sent[0].text(), "after");
}

// The retry's time-out cancels the attempt from outside: the same way out as a termination.
TEST(BaseRealtimeSession, TimeOutEndsTheConversationLikeATermination) {
  Journal journal;
  // The script is empty and nothing is pushed, so the time-out is the only thing that can end this
  // conversation.
  TestSession session(journal, qorv_core::RetryConfig::from_timeout(0.2));
  auto in1 = std::make_shared<JournalInput>("in1", journal);
  auto pusher = std::make_shared<EventInputStreamer>();
  auto out1 = std::make_shared<JournalOutput>("out1", journal);
  qorv_core::LogCapture logs;
  auto error = run_session(session, {in1, pusher}, {out1});
  ASSERT_TRUE(error);
  // The time-out arrives as a bare TimeoutError, not inside an ExceptionGroup as a failing
  // streamer does.
  EXPECT_THROW(std::rethrow_exception(error), qorv_core::TimeoutError);
  const std::vector<std::string> expected{"init in1", "init out1", "stream in1", "close in1", "close out1"};
  EXPECT_EQ(journal.lines, expected);
  EXPECT_EQ(pusher->input_queue, nullptr);
  // The end line is logged although start throws: it tells how the conversation was wound up, not
  // how start returned.
  EXPECT_TRUE(logs.contains("Conversation ended successfully."));
}

// A whole conversation from a text file to the file output streamer: the provider's stream
// ends after its answer, and start returns normally once every streamer is closed.
TEST(BaseRealtimeSession, FileToFileConversationEndsNormally) {
  device_sandbox::DeviceSandbox box;
  const auto question = box.dir / "question.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the input streamer reads it.
  std::ofstream(question) << "hello";
  Journal journal;
  TestSession session(journal);
  auto file_in = std::make_shared<input_streamer::FileInputStreamer>(question.string());
  auto file_out =
      std::make_shared<output_streamer::FileOutputStreamer>(std::nullopt, box.dir / "out");
  // Setting this selects the EchoOrchestrator. The same object must also be in the output list
  // below, because the provider waits for it to have handled two events before it ends the stream.
  session.echo_delivered = std::make_shared<JournalOutput>("seen", journal);
  qorv_core::LogCapture logs;
  auto error = run_session(session, {file_in}, {file_out, session.echo_delivered});
  EXPECT_FALSE(error) << qorv_core::error_message(error);
  EXPECT_EQ(box.read(file_out->text_path), "echo: hello");
  // A 44-byte WAV header plus the 480 bytes of echoed audio makes 524 bytes.
  EXPECT_EQ(box.read(file_out->audio_path).size(), 44u + 480u);  // saved at close
  EXPECT_TRUE(logs.contains("Conversation ended successfully."));
  EXPECT_EQ(file_out->state, nullptr);
}

// A cancellation from outside takes the same way out as a termination (streamers closed, the
// end line logged) but leaves start as the cancellation it is.
TEST(BaseRealtimeSession, OutsideCancellationPropagates) {
  Journal journal;
  TestSession session(journal);
  auto in1 = std::make_shared<JournalInput>("in1", journal);
  auto pusher = std::make_shared<EventInputStreamer>();
  auto out1 = std::make_shared<JournalOutput>("out1", journal);
  qorv_core::LogCapture logs;
  std::exception_ptr outcome;
  bool returned = false;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    auto body = [&](TaskGroup& tg) -> Task<void> {
      // Catches the cancellation inside the task and stores it, so the outer group ends without an
      // error and the test can look at what start itself threw. The two references point to locals
      // that outlive the group.
      auto conversation = [](TestSession& s, InputStreamers inputs, OutputStreamers outputs,
                             std::exception_ptr& out, bool& normal) -> Task<void> {
        try {
          co_await s.start(inputs, outputs);
          normal = true;
        } catch (...) {
          out = std::current_exception();
        }
      };
      auto running = tg.spawn(conversation(session, {in1, pusher}, {out1}, outcome, returned));
      // Once the conversation runs (its input tasks started), the caller gives up on it.
      while (journal.lines.size() < 3) co_await yield_once();
      // Three journal lines are "init in1", "init out1" and "stream in1", so the cancel hits a
      // running conversation and not one still being set up.
      running.cancel();
    };
    co_await TaskGroup::run(body);
  });
  EXPECT_FALSE(error);
  EXPECT_FALSE(returned);
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome), qorv_core::CancelledError);
  const std::vector<std::string> expected{"init in1", "init out1", "stream in1", "close in1",
                                          "close out1"};
  EXPECT_EQ(journal.lines, expected);
  EXPECT_EQ(pusher->input_queue, nullptr);
  EXPECT_TRUE(logs.contains("Conversation ended successfully."));
}

TEST(BaseRealtimeSession, StartValidatesListsAndSuppliesDefaults) {
  Journal journal;
  TestSession session(journal);
  // Needed because the default streamers are the real keyboard and console, which a running
  // conversation would open.
  session.run_conversation = false;
  boost::asio::io_context io;
  auto out = std::make_shared<JournalOutput>("out", journal);
  auto in = std::make_shared<JournalInput>("in", journal);
  // Turns the outcome into text. Only a ValueError is translated; another exception type would
  // escape and fail the test.
  auto attempt = [&](std::optional<InputStreamers> i, std::optional<OutputStreamers> o) {
    try {
      qorv_testing::run_on(io, session.start(std::move(i), std::move(o)));
    } catch (const qorv_core::ValueError& e) {
      return std::string(e.message());
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(attempt(InputStreamers{}, OutputStreamers{out}), "IO streamers cannot be empty.");
  EXPECT_EQ(attempt(InputStreamers{in}, OutputStreamers{}), "IO streamers cannot be empty.");
  EXPECT_EQ(attempt(InputStreamers{}, OutputStreamers{}), "IO streamers cannot be empty.");
  // All three rejected calls stopped before _start, so no state was ever handed over.
  EXPECT_TRUE(session.states.empty());
  // A missing list asks for the default streamer, while a list that is given but empty is an
  // error.
  EXPECT_EQ(attempt(std::nullopt, std::nullopt), "<no error>");
  ASSERT_EQ(session.seen_inputs.size(), 1u);
  EXPECT_NE(dynamic_cast<input_streamer::KeyboardInputStreamer*>(session.seen_inputs[0].get()), nullptr);
  ASSERT_EQ(session.seen_outputs.size(), 1u);
  EXPECT_NE(dynamic_cast<output_streamer::ConsoleOutputStreamer*>(session.seen_outputs[0].get()), nullptr);
  EXPECT_EQ(attempt(InputStreamers{in}, OutputStreamers{out}), "<no error>");
  EXPECT_EQ(session.seen_inputs[0], in);
  ASSERT_EQ(session.states.size(), 2u);
  // Each start gets a state of its own, so flags such as interruption or termination cannot leak
  // from one conversation into the next.
  EXPECT_NE(session.states[0], session.states[1]);
  EXPECT_EQ(session.retry_config.timeout, 3600.0);
  EXPECT_EQ(session.retry_config.max_retries, 0);
  TestSession configured(journal, qorv_core::RetryConfig::from_timeout(5.0));
  EXPECT_EQ(configured.retry_config.timeout, 5.0);
}

// A streamer without its own start-line text, for the base class's own behaviour.
class PlainInput : public BaseInputStreamer {
 public:
  Task<void> stream_input() override { co_return; }
  std::string_view _class_name() const override { return "PlainInput"; }
};

class PlainOutput : public BaseOutputStreamer {
 public:
  Task<void> handle(const RealtimeEvent&) override {
    _validate_initialization();
    co_return;
  }
  std::string_view _class_name() const override { return "PlainOutput"; }
};

TEST(BaseStreamers, LifecycleChecksAndStartLine) {
  boost::asio::io_context io;
  qorv_core::LogCapture logs;
  PlainInput a;
  PlainInput b;
  PlainOutput out;
  const std::string not_init = "'PlainInput' is not initialized.";
  // Generic so that it can take either kind of streamer; it returns the error's message, or a
  // marker when the check passes.
  auto check = [](auto& s) {
    try {
      s._validate_initialization();
    } catch (const NotInitializedError& e) {
      return e.message();
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(check(a), not_init);
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  // An input streamer needs both its state and its queue; with the queue still null it must count
  // as not initialised.
  a.state = state;  // only one of the two set
  EXPECT_EQ(check(a), not_init);
  a.state.reset();
  qorv_testing::run_on(io, a.initialize(state, queue));
  qorv_testing::run_on(io, b.initialize(state, queue));
  qorv_testing::run_on(io, out.initialize(state));
  EXPECT_EQ(check(a), "<no error>");
  // The trailing space is part of the line: the class's own start text would follow it, and
  // PlainInput supplies none.
  EXPECT_EQ(logs.texts("qorv_inference.realtime_session.input_streamer.input_streamer", qorv_core::LogLevel::INFO),
            (std::vector<std::string>{"Starting 'PlainInput'. ", "Starting 'PlainInput'. "}));
  EXPECT_EQ(logs.texts("qorv_inference.realtime_session.output_streamer.output_streamer", qorv_core::LogLevel::INFO),
            (std::vector<std::string>{"Starting 'PlainOutput'. "}));
  // Must pass silently here. It has to come before set_terminated, because a and b share this
  // state.
  qorv_testing::run_on(io, a._check_termination());
  qorv_testing::run_on(io, a.close());
  // The second close must do nothing and not throw, as must the second close of the output below.
  qorv_testing::run_on(io, a.close());
  EXPECT_EQ(check(a), not_init);
  EXPECT_EQ(b.state, state);  // closing one leaves the other bound
  state->set_terminated();
  // Checked twice because the flag stays set: a first cancellation does not use it up.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(qorv_testing::run_on(io, b._check_termination()), qorv_core::CancelledError);
  }
  qorv_testing::run_on(io, out.close());
  qorv_testing::run_on(io, out.close());
  const RealtimeEvent image = RealtimeEvent::input_image(RealtimeBytes{});
  // After close the state is gone, so handle fails in its validation before it looks at the event.
  EXPECT_THROW(qorv_testing::run_on(io, out.handle(image)), NotInitializedError);
}

}  // namespace realtime_session_test
