/*
 * Drives URL attachments against a scripted TLS server on loopback: probing for a MIME type,
 * construction, and blocking and asynchronous downloads. A server is scripted with the exchanges
 * it should see, the code under test runs, and verify() or received() then tells which requests
 * were made. loopback_options() lets the server's address through the URL check but still refuses
 * one path, which the redirect tests use. Captured log texts show which request failed. The
 * UrlLoaders fixture runs coroutines on its own io_context, so the same cases can be loaded both
 * ways.
 */
#include "qorv_inference/schema/attachment/url_attachment.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace qorv_inference::schema::attachment {
namespace url_attachment_test {

using qorv_core::Json;
using qorv_core::LogCapture;
using qorv_core::LogLevel;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using namespace std::string_literals;

constexpr const char* kUrlLogger = "qorv_inference.schema.attachment.url_attachment";
// The s literal keeps the zero bytes. Built from a plain literal, the string would end at the
// first of them, right after the eight-byte PNG signature.
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0"s;

// Loopback is what the default URL check refuses, so the tests allow it explicitly; every
// hop still goes through this check.
UrlFetchOptions loopback_options() {
  UrlFetchOptions o;
  // The port is left open because it differs from server to server. Refusing /forbidden gives the
  // redirect tests a target on the same server that a client must not request.
  o.url_check = [](std::string_view url) {
    return url.starts_with("https://127.0.0.1:") &&
           url.find("/forbidden") == std::string_view::npos;
  };
  // A self-signed certificate chains to no system root, so it is passed as the CA file itself.
  o.ca_file = qorv_testing::TlsCertificate::self_signed().cert_path;
  o.timeout = std::chrono::milliseconds(3000);
  return o;
}

// The declared 1234 bytes never arrive, so a client that waited for a body after HEAD would stall
// until its timeout.
ScriptedResponse head_only(int status, qorv_support::http::Headers headers) {
  // A HEAD answer declares a length but carries no body.
  return ScriptedResponse::raw(ScriptedResponse::head(status, headers, 1234),
                               ScriptedResponse::End::KEEP_ALIVE);
}

// The declared length is 0, so the client need not wait for a body before it follows the hop. With
// with_type set, the 302 itself carries a media type, which the probe may take without following.
ScriptedResponse redirect(const std::string& location, bool with_type = false) {
  qorv_support::http::Headers h{{"Location", location}};
  if (with_type) h.add("Content-Type", "image/gif");
  return ScriptedResponse::raw(ScriptedResponse::head(302, h, 0),
                               ScriptedResponse::End::KEEP_ALIVE);
}

// One byte is enough to get the response headers, so the probing GET must not ask for the whole
// file.
void expect_range_header(const ReceivedRequest& r) {
  EXPECT_EQ(r.headers.get("Range").value_or(""), "bytes=0-0");
}

std::string port_text(const ScriptedHttpServer& s) {
  return std::to_string(s.port());
}

// Each case probes /f and compares the resulting type, the number of warnings and whether an error
// was logged. A HEAD answer that carries a Content-Type settles the matter; otherwise a ranged GET
// is tried.
TEST(URLAttachmentProbe, ScenariosAgainstAServer) {
  struct Case {
    std::string label;
    // A function and not a plain list, because redirect targets contain the server's port, which
    // is known only once the server exists.
    std::function<std::vector<Exchange>(const ScriptedHttpServer&)> script;
    std::string mime_type;
    std::size_t warnings;
    // True wherever the result is the default type, even when the server named that type itself.
    bool error_log;
  };
  const std::vector<Case> cases = {
      {"HEAD names the type in capitals with a parameter",
       [](const ScriptedHttpServer&) {
         // The type is cut at the semicolon and lowercased, so "Image/PNG; charset=binary" becomes
         // "image/png" and no GET is needed.
         return std::vector<Exchange>{
             {.method = "HEAD",
              .target = "/f",
              .response = head_only(200, {{"Content-Type", "Image/PNG; charset=binary"}})}};
       },
       "image/png", 0, false},
      {"HEAD refused, ranged GET answers",
       [](const ScriptedHttpServer&) {
         // The 405 accounts for the one warning. The type then comes from the answer to the
         // one-byte GET.
         return std::vector<Exchange>{
             {.method = "HEAD", .target = "/f", .response = head_only(405, {})},
             {.method = "GET",
              .target = "/f",
              .check = expect_range_header,
              .response = ScriptedResponse::text(206, "x", "video/mp4")}};
       },
       "video/mp4", 1, false},
      {"HEAD without type, GET fails",
       [](const ScriptedHttpServer&) {
         // A successful HEAD without a type is not a failure and logs no warning; the single
         // warning comes from the 500. As the HEAD was answered, the result is the default type
         // and not an exception.
         return std::vector<Exchange>{
             {.method = "HEAD", .target = "/f", .response = head_only(200, {})},
             {.method = "GET", .target = "/f", .response = ScriptedResponse::text(500, "boom")}};
       },
       "application/octet-stream", 1, true},
      {"server names the default type",
       [](const ScriptedHttpServer&) {
         // The HEAD answer is accepted, so no GET follows, but the default type still counts as a
         // failed detection and is logged as an error.
         return std::vector<Exchange>{
             {.method = "HEAD",
              .target = "/f",
              .response = head_only(200, {{"Content-Type", "application/octet-stream"}})}};
       },
       "application/octet-stream", 0, true},
      {"empty media type before the parameters",
       [](const ScriptedHttpServer&) {
         // Cutting at the semicolon and trimming leaves nothing. The header was present, though,
         // so this does not lead to a GET as a missing header would.
         return std::vector<Exchange>{
             {.method = "HEAD",
              .target = "/f",
              .response = head_only(200, {{"Content-Type", "  ; charset=x"}})}};
       },
       "application/octet-stream", 0, true},
      {"HEAD redirect with a type is used as it is",
       [](const ScriptedHttpServer& s) {
         // The HEAD does not follow redirects: the type on the 302 is taken, and /elsewhere is not
         // requested.
         return std::vector<Exchange>{
             {.method = "HEAD", .target = "/f", .response = redirect(s.url("/elsewhere"), true)}};
       },
       "image/gif", 0, false},
      {"HEAD redirect without a type: the GET follows it",
       [](const ScriptedHttpServer& s) {
         // The GET starts over at /f and not at the HEAD's redirect target. The Range header has
         // to survive the hop to /moved, or the whole file would be asked for there.
         return std::vector<Exchange>{
             {.method = "HEAD", .target = "/f", .response = redirect(s.url("/moved"))},
             {.method = "GET", .target = "/f", .response = redirect(s.url("/moved"))},
             {.method = "GET",
              .target = "/moved",
              .check = expect_range_header,
              .response = ScriptedResponse::text(206, "x", "audio/mpeg")}};
       },
       "audio/mpeg", 0, false},
      {"a redirect to a refused URL is not followed",
       [](const ScriptedHttpServer& s) {
         // The refused hop makes the GET fail, which gives the one warning. The HEAD had
         // succeeded, so the default type is returned.
         return std::vector<Exchange>{
             {.method = "HEAD", .target = "/f", .response = head_only(200, {})},
             {.method = "GET", .target = "/f", .response = redirect(s.url("/forbidden"))}};
       },
       "application/octet-stream", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedHttpServer server({}, {.tls = true});
    for (auto& e : c.script(server)) server.add(std::move(e));
    LogCapture capture;
    const std::string mime = URLAttachment::_detect_mime_type(server.url("/f"), loopback_options());
    EXPECT_EQ(mime, c.mime_type);
    EXPECT_EQ(capture.texts(kUrlLogger, LogLevel::WARNING).size(), c.warnings);
    const auto errors = capture.texts(kUrlLogger, LogLevel::ERROR);
    if (c.error_log) {
      // ASSERT ends the test here if nothing was logged, so errors[0] is not read from an empty
      // list.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0],
                "Invalid MIME type detected for URL: https://127.0.0.1:" + port_text(server) +
                    "/f. Using default MIME type: application/octet-stream");
    } else {
      EXPECT_TRUE(errors.empty());
    }
    server.verify();
  }
}

// When neither request gets an answer, the probe raises instead of falling back to the default
// type.
TEST(URLAttachmentProbe, BothRequestsFailing) {
  ScriptedHttpServer server({{.response = ScriptedResponse::raw("", ScriptedResponse::End::RESET)},
                             {.response = ScriptedResponse::raw("", ScriptedResponse::End::RESET)}},
                            {.tls = true});
  LogCapture capture;
  // The token must not reach the error or the warnings: messages show the URL only up to /f.
  const std::string url = server.url("/f?token=s3cret");
  try {
    URLAttachment::_detect_mime_type(url, loopback_options());
    // Without this line, a probe that returned normally would pass the test.
    ADD_FAILURE() << "no error";
  } catch (const qorv_core::RuntimeError& e) {
    EXPECT_EQ(e.message(), "Failed to detect MIME type for URL: https://127.0.0.1:" +
                               port_text(server) + "/f. Both HEAD and GET requests failed.");
  }
  const auto warnings = capture.texts(kUrlLogger, LogLevel::WARNING);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with(
      "HEAD request failed for URL: https://127.0.0.1:" + port_text(server) + "/f. Error: "))
      << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("GET request failed for URL: ")) << warnings[1];
  for (const auto& w : warnings) EXPECT_EQ(w.find("s3cret"), std::string::npos) << w;
}

// What the mapping leaves out is filled in two steps: the type from a probe, then the extension
// from the type. Here the HEAD answer gives video/mp4, and that gives .mp4.
TEST(URLAttachment, ConstructionFromAMapping) {
  ScriptedHttpServer server({{.method = "HEAD",
                              .target = "/clip",
                              .response = head_only(200, {{"Content-Type", "video/mp4"}})}},
                            {.tls = true});
  const URLAttachment probed(Json{{"url", server.url("/clip")}}, loopback_options());
  EXPECT_EQ(probed.mime_type, "video/mp4");
  EXPECT_EQ(probed.extension, ".mp4");
  EXPECT_EQ(probed.kind(), AttachmentKind::URL);
  EXPECT_EQ(probed.metadata, Json::object());
  server.verify();

  // Given type (kept as given), given extension: only the URL check runs, nothing is sent.
  ScriptedHttpServer silent({}, {.tls = true});
  const URLAttachment given(Json{{"url", silent.url("/x")}, {"mime_type", "Video/MP4"}},
                            loopback_options());
  EXPECT_EQ(given.mime_type, "Video/MP4");
  // The extension lookup ignores case although the type is stored in the case it was given.
  EXPECT_EQ(given.extension, ".mp4");
  const URLAttachment both(Json{{"url", silent.url("/x")},
                                {"mime_type", "x/unknown"},
                                {"extension", "bin"},
                                {"metadata", Json::object()}},
                           loopback_options());
  // A given extension is kept unchanged: no dot is put in front, unlike the ones derived from a
  // type.
  EXPECT_EQ(both.extension, "bin");
  const URLAttachment unknown(Json{{"url", silent.url("/x")}, {"mime_type", "x/unknown"}},
                              loopback_options());
  // A type without a known extension leaves the field empty and does not raise.
  EXPECT_EQ(unknown.extension, "");
  // Covers the three constructions above, as they all point at this server.
  EXPECT_TRUE(silent.received().empty());

  // Without a URL there is no check and no probe, so type and extension are required.
  EXPECT_NO_THROW(URLAttachment(Json{{"mime_type", "image/png"}, {"extension", "png"}}));
  EXPECT_THROW(URLAttachment(Json{{"mime_type", "image/png"}}), qorv_core::ValueError);
}

TEST(URLAttachment, UnsafeUrlsAreRefusedBeforeAnyRequest) {
  ScriptedHttpServer server({}, {.tls = true});
  // A loopback address, a file URL and a private address with user info, each refused by the
  // default check.
  for (const std::string& url :
       {server.url("/x"), "file:///etc/passwd"s, "https://user:pw@10.0.0.1/a?key=k"s}) {
    try {
      URLAttachment a(Json{{"url", url}});  // the default check
      ADD_FAILURE() << url;
    } catch (const qorv_core::ValueError& e) {
      EXPECT_TRUE(e.message().starts_with("Invalid or unsafe URL: ")) << e.message();
      // Only the third URL carries a password and a key; neither may be repeated in the message.
      EXPECT_EQ(e.message().find("pw"), std::string::npos);
      EXPECT_EQ(e.message().find("key="), std::string::npos);
    }
  }
  // The first URL points at a running server, so an empty list shows that the check came before
  // any request.
  EXPECT_TRUE(server.received().empty());
}

TEST(URLAttachment, TextFormsAndJson) {
  // The type is given, so nothing is sent to this host; the check is replaced by one that accepts
  // every URL.
  const URLAttachment a(Json{{"url", "https://u:pw@cdn.example.com/a.png?sig=1"},
                             {"mime_type", "image/png"},
                             {"filename", "hidden.png"},
                             {"metadata", {{"k", 1}}}},
                        UrlFetchOptions{.url_check = [](std::string_view) { return true; }});
  // User info is shown as *** and the query is dropped. The metadata text contains single quotes,
  // so it is wrapped in double quotes.
  EXPECT_EQ(a.repr(),
            "URLAttachment(url='https://***@cdn.example.com/a.png', mime_type='image/png', "
            "metadata=\"{'k': 1}\")");
  EXPECT_EQ(a.str(), a.repr());
  const Json j = a.to_json();
  EXPECT_FALSE(j.contains("data"));
  EXPECT_FALSE(j.contains("filename"));
  EXPECT_EQ(j["extension"], ".png");
  // The filename stays on the record although the JSON leaves it out.
  EXPECT_EQ(a.filename, "hidden.png");
}

// Blocking and asynchronous downloads.
class UrlLoaders : public ::testing::Test {
 protected:
  // Runs a task to its end on io_ and returns its result. The value travels behind a shared_ptr,
  // so run_on handles a pointer whatever T is. The last step copies the value out, so T must be
  // copyable.
  template <typename T>
  T run(qorv_core::Task<T> task) {
    // Taking the task as a parameter moves it into the coroutine's own frame, where it lives as
    // long as the coroutine does.
    auto wrap = [](qorv_core::Task<T> t) -> qorv_core::Task<std::shared_ptr<T>> {
      co_return std::make_shared<T>(co_await std::move(t));
    };
    return *qorv_testing::run_on(io_, wrap(std::move(task)));
  }
  boost::asio::io_context io_;
};

TEST_F(UrlLoaders, DownloadsNameAndTypeTheFile) {
  struct Case {
    std::string path;
    std::string filename;  // "" means a generated name
    std::string extension;
  };
  const std::vector<Case> cases = {
      {"/img/photo.jpg?size=large", "photo.jpg?size=large", "jpg?size=large"},
      {"/dir/", "", "png"},
      // Nothing after the host: the host (and port) is the name, its last label the extension.
      {"", "<host>", "<port>"},
  };
  for (bool async : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (async ? " async" : " sync"));
      // A URL without a path is still requested as "/", since an HTTP request target cannot be
      // empty.
      ScriptedHttpServer server({{.method = "GET",
                                  .target = c.path.empty() ? "/" : c.path,
                                  .response = ScriptedResponse::text(200, kPng, "text/plain")}},
                                {.tls = true});
      // Put together by hand so that the URL ends at the port, with no slash after it.
      const std::string url =
          c.path.empty() ? "https://127.0.0.1:" + port_text(server) : server.url(c.path);
      const std::string want_name =
          c.filename == "<host>" ? "127.0.0.1:" + port_text(server) : c.filename;
      const std::string want_ext = c.extension == "<port>" ? "1:" + port_text(server) : c.extension;
      const Attachment a = async ? run(Attachment::aio().from_url(url, {}, {}, loopback_options()))
                                 : Attachment::from_url(url, {}, {}, loopback_options());
      EXPECT_EQ(a.mime_type, "image/png");  // from the bytes, not the header
      EXPECT_EQ(a.url, url);
      EXPECT_EQ(a.extension, want_ext);
      if (want_name.empty()) {
        // Only the length of a generated name is checked, not its text.
        EXPECT_EQ(a.filename.size(), 40u);
      } else {
        EXPECT_EQ(a.filename, want_name);
      }
      server.verify();
    }
  }
}

// The attachment is described by the URL the caller asked for. Taken from the final hop, the name
// would be final.png and the extension png.
TEST_F(UrlLoaders, RedirectsAreFollowedButTheRequestedUrlIsKept) {
  for (bool async : {false, true}) {
    ScriptedHttpServer server({}, {.tls = true});
    // Added after construction because the redirect needs the server's own URL.
    server.add({.method = "GET",
                .target = "/a/start.bin",
                .response = redirect(server.url("/b/final.png"))});
    server.add(
        {.method = "GET", .target = "/b/final.png", .response = ScriptedResponse::text(200, kPng)});
    const std::string url = server.url("/a/start.bin");
    const Attachment a = async ? run(Attachment::aio().from_url(url, {}, {}, loopback_options()))
                               : Attachment::from_url(url, {}, {}, loopback_options());
    EXPECT_EQ(a.url, url);
    EXPECT_EQ(a.filename, "start.bin");
    EXPECT_EQ(a.extension, "bin");
    server.verify();
  }
}

TEST_F(UrlLoaders, ErrorStatusesAndRefusedHopsRaise) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    ScriptedHttpServer server({}, {.tls = true});
    server.add({.method = "GET",
                .target = "/missing",
                .response = ScriptedResponse::text(404, "<html><body>Not here</body></html>",
                                                   "text/html")});
    // The target fails the check in loopback_options(), so /hop is the last request this load
    // sends.
    server.add(
        {.method = "GET", .target = "/hop", .response = redirect(server.url("/forbidden/x"))});
    auto load = [&](const std::string& path) {
      const std::string url = server.url(path);
      return async ? run(Attachment::aio().from_url(url, {}, {}, loopback_options()))
                   : Attachment::from_url(url, {}, {}, loopback_options());
    };
    try {
      load("/missing");
      ADD_FAILURE() << "no error";
    } catch (const HTTPStatusError& e) {
      EXPECT_EQ(e.status(), 404);
      EXPECT_NE(e.message().find("Client error '404"), std::string::npos) << e.message();
    }
    // A download passes the refusal of a hop on to the caller, whereas the probe logs a warning
    // and falls back to the default type.
    EXPECT_THROW(load("/hop"), qorv_core::ValueError);
    server.verify();
    // The default check refuses loopback before anything is sent.
    EXPECT_THROW(Attachment::from_url(server.url("/missing")), qorv_core::ValueError);
    // The two are /missing and /hop. Neither the refused hop nor the load with the default check
    // reached the server.
    EXPECT_EQ(server.received().size(), 2u);
  }
}

TEST_F(UrlLoaders, AsyncPathAndCreate) {
  // The random part keeps runs that overlap from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("att-aio-" + detail::uuid4());
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the bytes are written before
  // the file is read. Binary mode keeps the newline bytes in the signature unchanged on platforms
  // that translate them.
  std::ofstream(dir / "pic.png", std::ios::binary) << kPng;

  const URLAttachment from_path = run(URLAttachment::aio().from_path((dir / "pic.png").string()));
  // The kind follows the class whose aio() was used, even though the content comes from a local
  // file.
  EXPECT_EQ(from_path.kind(), AttachmentKind::URL);
  EXPECT_EQ(from_path.filename, "pic.png");
  EXPECT_EQ(from_path.mime_type, "image/png");
  EXPECT_THROW(run(Attachment::aio().from_path((dir / "none.png").string())),
               qorv_core::FileNotFoundError);
  std::filesystem::remove_all(dir);

  ScriptedHttpServer server({{.method = "HEAD",
                              .target = "/v.mp4",
                              .response = head_only(200, {{"Content-Type", "video/mp4"}})}},
                            {.tls = true});
  const URLAttachment probed =
      run(URLAttachment::aio().create(server.url("/v.mp4"), {}, {}, {}, {}, loopback_options()));
  EXPECT_EQ(probed.mime_type, "video/mp4");
  EXPECT_EQ(probed.extension, ".mp4");
  // create() does not take a name from the URL, unlike from_url(), which would have used v.mp4.
  EXPECT_EQ(probed.filename, "");
  EXPECT_EQ(probed.metadata, Json::object());
  server.verify();

  // A given type sends nothing; an empty one probes (and here fails on the empty script).
  const URLAttachment given = run(URLAttachment::aio().create(server.url("/w"), "", "image/png", "",
                                                              Json{{"a", 1}}, loopback_options()));
  EXPECT_EQ(given.extension, ".png");
  EXPECT_EQ(given.metadata, (Json{{"a", 1}}));
  // Still only the HEAD from the first create().
  EXPECT_EQ(server.received().size(), 1u);
  // No options are passed, so the default check applies and refuses loopback before a probe is
  // sent.
  EXPECT_THROW(run(URLAttachment::aio().create(server.url("/v.mp4"))), qorv_core::ValueError);
  EXPECT_EQ(server.received().size(), 1u);
}

}  // namespace url_attachment_test
}  // namespace qorv_inference::schema::attachment
