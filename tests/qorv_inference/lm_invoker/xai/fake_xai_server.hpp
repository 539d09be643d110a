// An in-process xAI server on 127.0.0.1 (insecure, and a TLS twin with the test certificate):
// the chat, image, model and file services answering from a script, recording what each call
// received. Callback reactors, so a cancelled call is an event the server records.
#pragma once

#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qorv_clients/xai/proto/chat.grpc.pb.h"
#include "qorv_clients/xai/proto/files.grpc.pb.h"
#include "qorv_clients/xai/proto/image.grpc.pb.h"
#include "qorv_clients/xai/proto/models.grpc.pb.h"
#include "tests/testing/grpc_finishes_once.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace xai_testing {

// Parses protobuf JSON into M, which the caller must name because no argument reveals it. The
// parser's default options refuse unknown fields, so a misspelt field in a fixture throws instead
// of being dropped.
template <typename M>
M message_of_json(const std::string& text) {
  M message;
  const auto status = google::protobuf::util::JsonStringToMessage(text, &message);
  if (!status.ok()) throw std::runtime_error("bad fixture: " + std::string(status.message()));
  return message;
}

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/xai/" + name);
  if (!in) throw std::runtime_error("no fixture " + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline xai_api::GetChatCompletionResponse response_fixture(const std::string& name) {
  return message_of_json<xai_api::GetChatCompletionResponse>(read_fixture(name + ".json"));
}

// Reads one JSON message per line and skips empty lines, so a message in a chunks file must not be
// spread over several lines. The order of the lines is the order in which the chunks are streamed.
inline std::vector<xai_api::GetChatCompletionChunk> chunks_fixture(const std::string& name) {
  std::vector<xai_api::GetChatCompletionChunk> chunks;
  std::istringstream lines(read_fixture(name + ".chunks.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) chunks.push_back(message_of_json<xai_api::GetChatCompletionChunk>(line));
  }
  return chunks;
}

// A 1x1 PNG.
inline const std::string PNG_BASE64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

struct StoredFile {
  std::string id;
  std::string name;
  std::string data;
};

// What the script answers and what the calls received; guarded by `mutex`.
struct State {
  // Not recursive: add, note, record_wire, scripted_failure, wait_for and reset all take it
  // themselves, so a caller that holds it must release it before calling any of them. That is why
  // the handlers lock in small inner blocks.
  std::mutex mutex;
  // Signalled by add alone. A change to another field, such as wire or files, wakes nobody.
  std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<xai_api::GetCompletionsRequest> chat_requests;
  std::vector<xai_api::GenerateImageRequest> image_requests;
  std::vector<std::string> model_requests;
  std::vector<std::string> authorizations;
  // (call kind, the request's bytes) of every call, in order; a client stream's chunks each.
  std::vector<std::pair<std::string, std::string>> wire;
  // Time left before each call's wire deadline, as the server saw it on arrival.
  std::vector<std::chrono::system_clock::duration> deadlines;
  xai_api::GetChatCompletionResponse response;
  std::vector<xai_api::GetChatCompletionChunk> chunks;
  // Zero means no scripted failure. Any other number is cast to a gRPC status code, so 5 makes a
  // call that consults it end with NOT_FOUND and fail_message.
  int fail_code = 0;
  std::string fail_message;
  // Read by the two chat calls only. It takes precedence over fail_code there, because a stalled
  // call ends only when it is cancelled.
  bool stall = false;
  std::vector<StoredFile> files;
  std::vector<std::size_t> upload_chunks;
  std::vector<std::string> list_tokens;
  int page_size = 2;
  int next_file = 1;

  // The servers and this state live for the whole program, so a test starts from what the last one
  // left unless it resets. A call still open from before keeps its pointer here and can add events
  // after the reset.
  void reset() {
    std::lock_guard lock(mutex);
    events.clear();
    chat_requests.clear();
    image_requests.clear();
    model_requests.clear();
    authorizations.clear();
    wire.clear();
    deadlines.clear();
    response.Clear();
    chunks.clear();
    fail_code = 0;
    fail_message.clear();
    stall = false;
    files.clear();
    upload_chunks.clear();
    list_tokens.clear();
    page_size = 2;
    next_file = 1;
  }
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  // The bound only keeps a broken test from hanging.
  bool wait_for(const std::string& event) {
    std::unique_lock lock(mutex);
    // The predicate searches the whole list before waiting, so an event that was recorded earlier
    // returns true at once. Events are not consumed: waiting twice for the same text is satisfied
    // by a single occurrence. False means the time ran out.
    return changed.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& e : events) {
        if (e == event) return true;
      }
      return false;
    });
  }
  void note(grpc::CallbackServerContext* context, const std::string& method) {
    std::string authorization;
    // Metadata keys and values are string references without a terminating null, so both are
    // copied by length. A call without the header still adds an empty entry, which keeps
    // authorizations and deadlines aligned by index.
    for (const auto& [k, v] : context->client_metadata()) {
      if (std::string(k.data(), k.size()) == "authorization") {
        authorization.assign(v.data(), v.size());
      }
    }
    {
      std::lock_guard lock(mutex);
      authorizations.push_back(authorization);
      deadlines.push_back(context->deadline() - std::chrono::system_clock::now());
    }
    // Comes after the inner block because add locks the same mutex. Whoever waits for the started
    // event therefore finds the authorization and deadline in place, but the chat, image and file
    // handlers record the request itself only afterwards.
    add(method + ":started");
  }
  // Stores the parsed message serialized again, not the raw bytes that arrived on the connection.
  void record_wire(std::string kind, const google::protobuf::Message& request) {
    std::lock_guard lock(mutex);
    wire.emplace_back(std::move(kind), request.SerializeAsString());
  }
  // Handlers combine this with value_or(OK), so an empty result ends the call normally.
  std::optional<grpc::Status> scripted_failure() {
    std::lock_guard lock(mutex);
    if (fail_code == 0) return std::nullopt;
    return grpc::Status(static_cast<grpc::StatusCode>(fail_code), fail_message);
  }
};

// A call that never answers until the client cancels it.
struct Stalled final : grpc::ServerUnaryReactor {
  // Announces itself from the constructor, so a test can wait for the stalled event before it
  // cancels. The mutex must be free when this is built.
  Stalled(State* s, std::string m) : state(s), method(std::move(m)) {
    state->add(method + ":stalled");
  }
  void OnCancel() override {
    state->add(method + ":cancelled");
    // Finishing is needed even though the client has gone: gRPC calls OnDone only after the
    // reactor finishes, and OnDone is what frees this object.
    Finish(grpc::Status::CANCELLED);
  }
  void OnDone() override { delete this; }
  State* state;
  std::string method;
};

// Streams a list of messages one write at a time, since gRPC allows a single outstanding write per
// stream. With two messages the constructor starts the first, OnWriteDone starts the second, and
// the next OnWriteDone finds none left and stalls or finishes with the scripted status. The object
// must be created with new, because OnDone deletes it.
template <typename Message>
struct Writer final : qorv_testing::FinishesOnce<grpc::ServerWriteReactor<Message>> {
  Writer(State* s, std::string m, std::vector<Message> items, std::optional<grpc::Status> end,
         bool stall_at_end)
      : state(s),
        method(std::move(m)),
        messages(std::move(items)),
        failure(std::move(end)),
        stall(stall_at_end) {
    next();
  }
  void next() {
    if (sent < messages.size()) {
      // gRPC reads the message until OnWriteDone, so it has to be an element of the member vector,
      // which is not changed after construction, and not a temporary.
      this->StartWrite(&messages[sent++]);
    } else if (stall) {
      state->add(method + ":stalled");
    } else {
      // The end of the list and a cancel can both try to end the call, while gRPC accepts one
      // Finish per call. Both therefore go through the base's finish rather than calling Finish
      // directly.
      this->finish(failure.value_or(grpc::Status::OK));
    }
  }
  void OnWriteDone(bool ok) override {
    // After a failed write no further message is started; ending the call is left to OnCancel.
    if (ok) next();
  }
  void OnCancel() override {
    state->add(method + ":cancelled");
    this->finish(grpc::Status::CANCELLED);
  }
  void OnDone() override { delete this; }
  State* state;
  std::string method;
  std::vector<Message> messages;
  std::optional<grpc::Status> failure;
  bool stall;
  std::size_t sent = 0;
};

class ChatService final : public xai_api::Chat::CallbackService {
 public:
  explicit ChatService(State* s) : state_(s) {}
  // Copies the request and the scripted response under one lock, then chooses the ending: stall
  // first, then a scripted failure, then OK. The reply is filled in every case, but a client
  // receives it only with an OK status.
  grpc::ServerUnaryReactor* GetCompletion(grpc::CallbackServerContext* context,
                                          const xai_api::GetCompletionsRequest* request,
                                          xai_api::GetChatCompletionResponse* reply) override {
    state_->note(context, "GetCompletion");
    state_->record_wire("chat.GetCompletion", *request);
    bool stall = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->chat_requests.push_back(*request);
      *reply = state_->response;
      stall = state_->stall;
    }
    if (stall) return new Stalled(state_, "GetCompletion");
    // The default reactor belongs to the context, so unlike Stalled it is neither created nor
    // deleted here.
    auto* reactor = context->DefaultReactor();
    reactor->Finish(state_->scripted_failure().value_or(grpc::Status::OK));
    return reactor;
  }
  // The scripted failure is the stream's closing status, so the client receives all the chunks
  // before it sees the error. With stall set, the chunks are sent too and then the stream stays
  // open.
  grpc::ServerWriteReactor<xai_api::GetChatCompletionChunk>* GetCompletionChunk(
      grpc::CallbackServerContext* context,
      const xai_api::GetCompletionsRequest* request) override {
    state_->note(context, "GetCompletionChunk");
    state_->record_wire("chat.GetCompletionChunk", *request);
    std::vector<xai_api::GetChatCompletionChunk> chunks;
    bool stall = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->chat_requests.push_back(*request);
      // A copy, so that a reset or a new script cannot alter a stream already being sent.
      chunks = state_->chunks;
      stall = state_->stall;
    }
    return new Writer<xai_api::GetChatCompletionChunk>(
        state_, "GetCompletionChunk", std::move(chunks), state_->scripted_failure(), stall);
  }

 private:
  State* state_;
};

class ImageService final : public xai_api::Image::CallbackService {
 public:
  explicit ImageService(State* s) : state_(s) {}
  grpc::ServerUnaryReactor* GenerateImage(grpc::CallbackServerContext* context,
                                          const xai_api::GenerateImageRequest* request,
                                          xai_api::ImageResponse* reply) override {
    state_->note(context, "GenerateImage");
    state_->record_wire("image.GenerateImage", *request);
    {
      std::lock_guard lock(state_->mutex);
      state_->image_requests.push_back(*request);
    }
    // The image is sent as a data URL, so a client has to remove everything up to the comma before
    // it decodes the base64. The request's model name is echoed back.
    reply->add_images()->set_base64("data:image/png;base64," + PNG_BASE64);
    reply->set_model(request->model());
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  State* state_;
};

class ModelsService final : public xai_api::Models::CallbackService {
 public:
  explicit ModelsService(State* s) : state_(s) {}
  grpc::ServerUnaryReactor* GetLanguageModel(grpc::CallbackServerContext* context,
                                             const xai_api::GetModelRequest* request,
                                             xai_api::LanguageModel* reply) override {
    // Recorded before the note inside record, so here the request bytes are already in wire when
    // the started event appears.
    state_->record_wire("models.GetLanguageModel", *request);
    record(context, "language:" + request->name());
    reply->set_name(request->name());
    reply->set_max_prompt_length(131072);
    return finish(context);
  }
  grpc::ServerUnaryReactor* GetImageGenerationModel(grpc::CallbackServerContext* context,
                                                    const xai_api::GetModelRequest* request,
                                                    xai_api::ImageGenerationModel* reply) override {
    state_->record_wire("models.GetImageGenerationModel", *request);
    record(context, "image:" + request->name());
    reply->set_name(request->name());
    reply->set_max_prompt_length(1024);
    return finish(context);
  }

 private:
  // Both lookups share the event name Models, and the prefix in the recorded text, language: or
  // image:, tells them apart. The note must come before the lock, since it takes the same mutex.
  void record(grpc::CallbackServerContext* context, std::string what) {
    state_->note(context, "Models");
    std::lock_guard lock(state_->mutex);
    state_->model_requests.push_back(std::move(what));
  }
  grpc::ServerUnaryReactor* finish(grpc::CallbackServerContext* context) {
    auto* reactor = context->DefaultReactor();
    reactor->Finish(state_->scripted_failure().value_or(grpc::Status::OK));
    return reactor;
  }
  State* state_;
};

// Keeps uploaded files in the shared state, where listing, retrieval, content and deletion find
// them by id. These calls do not consult fail_code or stall.
class FilesService final : public xai_api::Files::CallbackService {
 public:
  explicit FilesService(State* s) : state_(s) {}

  grpc::ServerReadReactor<xai_api::UploadFileChunk>* UploadFile(
      grpc::CallbackServerContext* context, xai_api::File* reply) override {
    state_->note(context, "UploadFile");
    return new Uploader(state_, reply);
  }
  grpc::ServerUnaryReactor* ListFiles(grpc::CallbackServerContext* context,
                                      const xai_api::ListFilesRequest* request,
                                      xai_api::ListFilesResponse* reply) override {
    state_->note(context, "ListFiles");
    state_->record_wire("files.ListFiles", *request);
    // Held to the end of the handler, so the page and its next token describe the same list. No
    // State method that locks may be called below this point.
    std::lock_guard lock(state_->mutex);
    const std::string token = request->has_pagination_token() ? request->pagination_token() : "";
    state_->list_tokens.push_back(token);
    // A token is "page-" followed by the index of the next file, and substr(5) removes that
    // prefix. With five files and a page size of 2, the empty token gives files 0 and 1 with
    // page-2, page-2 gives 2 and 3 with page-4, and page-4 gives file 4 with no token, which ends
    // the listing.
    const std::size_t start = token.empty() ? 0 : std::stoul(token.substr(5));
    const std::size_t end = std::min(state_->files.size(), start + state_->page_size);
    for (std::size_t i = start; i < end; ++i) *reply->add_data() = record(state_->files[i]);
    if (end < state_->files.size()) reply->set_pagination_token("page-" + std::to_string(end));
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  grpc::ServerUnaryReactor* RetrieveFile(grpc::CallbackServerContext* context,
                                         const xai_api::RetrieveFileRequest* request,
                                         xai_api::File* reply) override {
    state_->note(context, "RetrieveFile");
    state_->record_wire("files.RetrieveFile", *request);
    auto* reactor = context->DefaultReactor();
    std::lock_guard lock(state_->mutex);
    for (const auto& f : state_->files) {
      if (f.id == request->file_id()) {
        *reply = record(f);
        reactor->Finish(grpc::Status::OK);
        return reactor;
      }
    }
    reactor->Finish(
        grpc::Status(grpc::StatusCode::NOT_FOUND, "File not found: " + request->file_id()));
    return reactor;
  }
  grpc::ServerUnaryReactor* DeleteFile(grpc::CallbackServerContext* context,
                                       const xai_api::DeleteFileRequest* request,
                                       xai_api::DeleteFileResponse* reply) override {
    state_->note(context, "DeleteFile");
    state_->record_wire("files.DeleteFile", *request);
    std::lock_guard lock(state_->mutex);
    // An id that is not held removes nothing and still gets the deleted reply below.
    std::erase_if(state_->files, [&](const StoredFile& f) { return f.id == request->file_id(); });
    reply->set_id(request->file_id());
    reply->set_deleted(true);
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  grpc::ServerWriteReactor<xai_api::FileContentChunk>* RetrieveFileContent(
      grpc::CallbackServerContext* context,
      const xai_api::RetrieveFileContentRequest* request) override {
    state_->note(context, "RetrieveFileContent");
    state_->record_wire("files.RetrieveFileContent", *request);
    std::vector<xai_api::FileContentChunk> chunks;
    {
      std::lock_guard lock(state_->mutex);
      for (const auto& f : state_->files) {
        if (f.id != request->file_id()) continue;
        // In two pieces, so the client has to join them.
        const std::size_t half = f.data.size() / 2;
        // Five bytes are sent as two and three, and an empty file as two empty pieces. An id that
        // is not held adds no chunks, so its stream ends at once with OK.
        chunks.emplace_back().set_data(f.data.substr(0, half));
        chunks.emplace_back().set_data(f.data.substr(half));
      }
    }
    return new Writer<xai_api::FileContentChunk>(state_, "RetrieveFileContent", std::move(chunks),
                                                 std::nullopt, false);
  }

 private:
  // The size is taken from the stored bytes and the creation time is fixed, so the same file gives
  // the same record in each reply.
  static xai_api::File record(const StoredFile& f) {
    xai_api::File file;
    file.set_id(f.id);
    file.set_filename(f.name);
    file.set_size(static_cast<std::int64_t>(f.data.size()));
    file.mutable_created_at()->set_seconds(1765000000);
    return file;
  }

  // Collects one upload: each finished read is handled and then starts the next, into the same
  // chunk. The name and bytes stay in the reactor, so a file enters the shared list only when the
  // stream ends.
  struct Uploader final : grpc::ServerReadReactor<xai_api::UploadFileChunk> {
    Uploader(State* s, xai_api::File* r) : state(s), reply(r) { StartRead(&chunk); }
    void OnReadDone(bool ok) override {
      if (!ok) {
        // A read that brings nothing is taken as the end of the upload. The id is drawn here,
        // under the lock, so files are numbered in the order their uploads end, starting with
        // file-1 after a reset.
        std::lock_guard lock(state->mutex);
        StoredFile f{"file-" + std::to_string(state->next_file++), name, data};
        *reply = record(f);
        // The reply has to be made from f before this move empties it, and before Finish, which
        // sends it.
        state->files.push_back(std::move(f));
        Finish(grpc::Status::OK);
        return;
      }
      // Called without the lock, because record_wire takes it.
      state->record_wire(chunk.has_init() ? "files.UploadFile.init" : "files.UploadFile.data",
                         chunk);
      if (chunk.has_init()) {
        name = chunk.init().name();
      } else {
        data += chunk.data();
        std::lock_guard lock(state->mutex);
        state->upload_chunks.push_back(chunk.data().size());
      }
      // Must stay last: it hands chunk back to gRPC, and the next OnReadDone may run on another
      // thread as soon as the read has started.
      StartRead(&chunk);
    }
    void OnDone() override { delete this; }
    State* state;
    xai_api::File* reply;
    xai_api::UploadFileChunk chunk;
    std::string name;
    std::string data;
  };

  State* state_;
};

// One server of each kind for the whole program (gRPC tears its shared completion queue
// down with its last user, and a new one raced that teardown); never destroyed.
struct Servers {
  // Declared before the services, whose initializers take its address.
  State state;
  ChatService chat{&state};
  ImageService image{&state};
  ModelsService models{&state};
  FilesService files{&state};
  std::unique_ptr<grpc::Server> plain;
  std::unique_ptr<grpc::Server> tls;
  int plain_port = 0;
  int tls_port = 0;

  static Servers& get() {
    // A function-local static is initialized once even when several threads ask for it together,
    // so the program gets a single set of ports.
    static Servers* s = [] {
      auto* made = new Servers;
      grpc::ServerBuilder builder;
      // Port 0 lets the system choose a free one. The number is written to plain_port during
      // BuildAndStart, so it is not usable before that.
      builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &made->plain_port);
      const auto& cert = qorv_testing::TlsCertificate::self_signed();
      grpc::SslServerCredentialsOptions ssl;
      ssl.pem_key_cert_pairs.push_back({cert.key_pem, cert.cert_pem});
      builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &made->tls_port);
      builder.RegisterService(&made->chat);
      builder.RegisterService(&made->image);
      builder.RegisterService(&made->models);
      builder.RegisterService(&made->files);
      made->plain = builder.BuildAndStart();
      return made;
    }();
    return *s;
  }
};

// A server whose every call (any method, unary or streamed) answers with the same bytes as
// its one message, whatever they are: an answer that is no message of the call's type.
struct RawServer {
  struct Answers {
    std::mutex mutex;
    std::string bytes;
    std::vector<std::string> methods;
  };
  // Reads one request without parsing it, answers with the scripted bytes and ends the call with
  // OK. Working on byte buffers lets it serve calls of different types.
  struct Reactor final : qorv_testing::FinishesOnce<grpc::ServerGenericBidiReactor> {
    Reactor(Answers* a, std::string m) : answers(a), method(std::move(m)) { StartRead(&request); }
    void OnReadDone(bool ok) override {
      if (!ok) {
        finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
        return;
      }
      std::string bytes;
      {
        std::lock_guard lock(answers->mutex);
        answers->methods.push_back(method);
        bytes = answers->bytes;
      }
      grpc::Slice slice(bytes);
      // A member rather than a local, because the buffer has to outlive this callback until
      // OnWriteDone. The slice holds its own copy of the bytes.
      reply = grpc::ByteBuffer(&slice, 1);
      StartWrite(&reply);
    }
    void OnWriteDone(bool) override { finish(grpc::Status::OK); }
    void OnCancel() override { finish(grpc::Status::CANCELLED); }
    void OnDone() override { delete this; }
    Answers* answers;
    std::string method;
    grpc::ByteBuffer request;
    grpc::ByteBuffer reply;
  };
  struct Service final : grpc::CallbackGenericService {
    explicit Service(Answers* a) : answers(a) {}
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* context) override {
      // The method is the full path from the request, with the service name in it, and it is what
      // methods() later returns. The reactor frees itself in OnDone.
      return new Reactor(answers, context->method());
    }
    Answers* answers;
  };

  Answers answers;
  Service service{&answers};
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // Never destroyed, as Servers.
  static RawServer& get() {
    static RawServer* s = [] {
      auto* made = new RawServer;
      grpc::ServerBuilder builder;
      builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &made->port);
      // No typed service is registered beside the generic one, so every method name reaches it.
      builder.RegisterCallbackGenericService(&made->service);
      made->server = builder.BuildAndStart();
      return made;
    }();
    return *s;
  }
  // Answers `bytes` from now on; the methods called so far are forgotten.
  void answer(std::string bytes) {
    std::lock_guard lock(answers.mutex);
    answers.bytes = std::move(bytes);
    answers.methods.clear();
  }
  // Returns a copy made under the lock, as calls on other threads may still be adding to the list.
  std::vector<std::string> methods() {
    std::lock_guard lock(answers.mutex);
    return answers.methods;
  }
};

}  // namespace xai_testing
