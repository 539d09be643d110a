/*
 * Checks attachments from creation to output. Bytes, base64 text, data URLs and paths are turned
 * into attachments whose type is detected from the content, and the results are then encoded,
 * printed, converted to JSON and back, or written to disk. Two tests compare against JSON fixtures
 * that hold the expected results row by row. The file-writing tests share a fixture that moves the
 * process into a fresh directory, so relative names land there and log messages can be collected.
 */
#include "qorv_inference/schema/attachment/attachment.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/schema/attachment/mime_detection.hpp"
#include "tests/testing/paths.hpp"

namespace qorv_inference::schema::attachment {
namespace {

using qorv_core::Json;
using qorv_core::LogCapture;
using qorv_core::LogLevel;
using namespace std::string_literals;

// Captured messages are selected by logger name and level, so this has to match the name the
// attachment code logs under.
constexpr const char* kLogger = "qorv_inference.schema.attachment.attachment";

Json load(const std::string& name) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/schema/" + name);
  return Json::parse(in);
}

// The `s` suffix keeps the zero bytes. As a plain C string this would end after the first 8 bytes,
// at the first zero.
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0"s;

// Small media corpus: the first bytes of each format, or whole files where libmagic
// must read them.
struct MediaCase {
  // Used only to label a failing row; the remaining fields are the input and the two expected
  // results.
  std::string name;
  std::string bytes;
  std::string mime_type;
  std::string extension;
};

std::vector<MediaCase> corpus() {
  std::string wav =
      "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\1\0\1\0\x40\x1f\0\0\x80\x3e\0\0\2\0\x10\0data\0\0\0\0"s;
  // A tar header is one 512-byte block with the file name at offset 0 and the "ustar" mark at
  // offset 257, so detection has to look well past the first few bytes.
  std::string tar(512, '\0');
  tar.replace(0, 5, "a.txt");
  tar.replace(257, 5, "ustar");
  // The mp4 and quicktime literals are split before "ftyp" because a hex escape takes as many hex
  // digits as follow it: "\x18f" would be read as one escape.
  return {
      {"png", kPng, "image/png", "png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s, "image/jpeg", "jpg"},
      {"gif", "GIF89a\1\0\1\0\0\0\0;"s, "image/gif", "gif"},
      {"webp", "RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0"s, "image/webp", "webp"},
      {"wav", wav, "audio/x-wav", "wav"},
      {"mp3 with tag", "ID3\3\0\0\0\0\0\0"s, "audio/mpeg", "mp3"},
      {"mp3 frame", "\xFF\xFB\x90\x64\0\0\0\0"s, "audio/mpeg", "mp3"},
      {"mp4",
       "\0\0\0\x18"
       "ftypisom\0\0\2\0isomiso2"s,
       "video/mp4", "mp4"},
      {"quicktime",
       "\0\0\0\x14"
       "ftypqt  \0\0\0\0qt  "s,
       "video/quicktime", "mov"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"s, "application/pdf", "pdf"},
      {"zip", "PK\x03\x04\x14\0\0\0\0\0"s, "application/zip", "zip"},
      {"tar", tar, "application/x-tar", "tar"},
      // Only libmagic knows these; the registry gives the extension.
      {"plain text", "Hello, world.\nA second line of plain text.\n", "text/plain", "txt"},
      {"html", "<!DOCTYPE html>\n<html><head><title>x</title></head><body>hi</body></html>\n",
       "text/html", "html"},
      {"json", "{\"name\": \"value\", \"list\": [1, 2, 3]}\n", "application/json", "json"},
      // No registry entry: the subtype stands in.
      {"empty", "", "application/x-empty", "x-empty"},
  };
}

TEST(AttachmentFromBytes, DetectsTypeFromContent) {
  // Matches a random version 4 UUID, a dot and then the extension.
  const std::regex uuid_name(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\..*");
  for (const auto& c : corpus()) {
    SCOPED_TRACE(c.name);
    const Attachment a = Attachment::from_bytes(c.bytes);
    EXPECT_EQ(a.mime_type, c.mime_type);
    EXPECT_EQ(a.extension, c.extension);
    // The UUID takes 36 characters and the dot one, so the extension starts at index 37.
    EXPECT_EQ(a.filename.size(), 37 + c.extension.size());
    EXPECT_TRUE(std::regex_match(a.filename, uuid_name)) << a.filename;
    EXPECT_EQ(a.filename.substr(37), c.extension);
    EXPECT_EQ(a.data, c.bytes);
    EXPECT_FALSE(a.url);
    EXPECT_EQ(a.kind(), AttachmentKind::INLINE);
  }
  // Equal content still gets different names, because the generated name is random and not derived
  // from the data.
  EXPECT_NE(Attachment::from_bytes(kPng).filename, Attachment::from_bytes(kPng).filename);
}

TEST(AttachmentFromBytes, FileNameDecidesTheExtension) {
  struct Case {
    std::optional<std::string> filename;
    std::string want_name;  // "" means generated
    std::string extension;
  };
  // The extension is what follows the last dot, with its case kept. A name without a dot takes the
  // extension from the content, but a trailing dot counts as an empty extension and isn't
  // replaced. An empty name is treated like no name.
  const std::vector<Case> cases = {
      {"scan.final.PDF", "scan.final.PDF", "PDF"},
      {"README", "README", "png"},
      {"archive.", "archive.", ""},
      {".profile", ".profile", "profile"},
      {"", "", "png"},
      {std::nullopt, "", "png"},
  };
  for (const auto& c : cases) {
    const Attachment a = Attachment::from_bytes(kPng, c.filename);
    EXPECT_EQ(a.mime_type, "image/png");
    EXPECT_EQ(a.extension, c.extension) << c.filename.value_or("<none>");
    if (c.want_name.empty()) {
      // 36 for the UUID, 1 for the dot and 3 for "png".
      EXPECT_EQ(a.filename.size(), 40u);
    } else {
      EXPECT_EQ(a.filename, c.want_name);
    }
  }
}

TEST(AttachmentFromBytes, MetadataIsAlwaysAFreshMapping) {
  Attachment a = Attachment::from_bytes("x");
  const Attachment b = Attachment::from_bytes("x", std::nullopt, Json::object());
  // Changing one attachment's metadata must not show up in another, whether the mapping was left
  // out or passed as empty.
  a.metadata["k"] = 1;
  EXPECT_TRUE(b.metadata.is_object() && b.metadata.empty());
  EXPECT_EQ(Attachment::from_bytes("x", std::nullopt, Json{{"k", 2}}).metadata, (Json{{"k", 2}}));
}

TEST(AttachmentFromBase64, DecodesLikePython) {
  for (const auto& row : load("base64_decode.json")) {
    const std::string text = row["text"];
    SCOPED_TRACE(text);
    // A row carries either the expected error text or the expected bytes in hex, never compared
    // together.
    if (row.contains("error")) {
      try {
        detail::b64decode(text);
        ADD_FAILURE() << "no error";
      } catch (const qorv_core::ValueError& e) {
        EXPECT_EQ(e.message(), row["error"].get<std::string>());
      }
      continue;
    }
    const std::string bytes = detail::b64decode(text);
    std::string hex;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would give a negative
    // index into the digit table. For example 0xAB gives 10 and 11, written "ab".
    for (unsigned char c : bytes) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    EXPECT_EQ(hex, row["hex"].get<std::string>());
  }
}

TEST(AttachmentFromDataUrl, TypeComesFromTheContent) {
  const Attachment plain = Attachment::from_bytes(kPng);
  const std::string b64 = plain.to_base64();
  // The declared type is ignored, and even the "data:" prefix isn't required. What counts is the
  // ";base64," marker, and without it the call below throws.
  for (const std::string& url :
       {"data:text/plain;base64," + b64, "not a data url at all;base64," + b64}) {
    const Attachment a = Attachment::from_data_url(url, "pic");
    EXPECT_EQ(a.mime_type, "image/png");
    EXPECT_EQ(a.data, kPng);
    EXPECT_EQ(a.filename, "pic");
  }
  EXPECT_THROW(Attachment::from_data_url("data:image/png," + b64), qorv_core::ValueError);
  EXPECT_EQ(plain.to_data_url(), "data:image/png;base64," + b64);
}

TEST(AttachmentFromPath, NamesTheFileAfterTheLastSlash) {
  // The random suffix keeps runs from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("att-" + detail::uuid4());
  std::filesystem::create_directories(dir / "docs");
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the file is read back.
  std::ofstream(dir / "docs" / "report.pdf", std::ios::binary) << "%PDF-1.4\n";
  const Attachment a = Attachment::from_path((dir / "docs" / "report.pdf").string());
  EXPECT_EQ(a.filename, "report.pdf");
  EXPECT_EQ(a.mime_type, "application/pdf");
  EXPECT_FALSE(a.url);
  // A given name replaces the one from the path, and its "bin" wins over the detected PDF type.
  EXPECT_EQ(Attachment::from_path((dir / "docs" / "report.pdf").string(), "x.bin").extension,
            "bin");
  // Only forward slashes separate components. A query string therefore stays in the name, a
  // trailing slash gives an empty name and a Windows path comes back whole.
  EXPECT_EQ(Attachment::_parse_filename("report.pdf"), "report.pdf");
  EXPECT_EQ(Attachment::_parse_filename("https://h/a/photo.jpg?size=large"),
            "photo.jpg?size=large");
  EXPECT_EQ(Attachment::_parse_filename("https://h/a/"), "");
  EXPECT_EQ(Attachment::_parse_filename("C:\\dir\\file.txt"), "C:\\dir\\file.txt");
  try {
    Attachment::from_path((dir / "missing.png").string());
    ADD_FAILURE();
  } catch (const qorv_core::FileNotFoundError& e) {
    // Compares only the fixed part, as the path after the quote changes from run to run.
    EXPECT_NE(e.message().find("[Errno 2] No such file or directory: '"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(AttachmentOptions, WithKwargsMergesPerProvider) {
  Attachment a = Attachment::from_bytes(kPng);
  // The provider may be given by name or by enum value, and both address the same entry. The call
  // returns the attachment itself, which allows chaining.
  Attachment& first = a.with_kwargs("openai", Json{{"detail", "high"}});
  Attachment& second = a.with_kwargs(ModelProvider::OPENAI, Json{{"detail", "low"}, {"extra", 1}});
  EXPECT_EQ(&first, &a);
  EXPECT_EQ(&second, &a);
  EXPECT_EQ(a.provider_config, (Json{{"openai", {{"detail", "low"}, {"extra", 1}}}}));
  a.with_kwargs(ModelProvider::ANTHROPIC);
  // Passing no options creates an empty entry for a new provider but keeps existing ones, which
  // shows that calls merge instead of replacing. A provider never configured gives a null pointer,
  // not an empty object.
  a.with_kwargs(ModelProvider::OPENAI);
  EXPECT_EQ(*a.options_for(ModelProvider::ANTHROPIC), Json::object());
  EXPECT_EQ(*a.options_for(ModelProvider::OPENAI), (Json{{"detail", "low"}, {"extra", 1}}));
  EXPECT_EQ(a.options_for(ModelProvider::GOOGLE), nullptr);
  const Json before = a.provider_config;
  // Provider names are case-sensitive, and a refused name must leave the stored options untouched.
  EXPECT_THROW(a.with_kwargs("OpenAI"), qorv_core::ValueError);
  EXPECT_EQ(a.provider_config, before);
}

TEST(AttachmentEncoding, EmptyFieldsAreRefusedInOrder) {
  struct Case {
    std::string data, mime_type, base64_error, data_url_error;
  };
  // The data URL checks the type before the data, so with both empty it reports the type while
  // base64 reports the data. A missing type alone doesn't stop base64.
  const std::vector<Case> cases = {
      {"", "", "Attachment data is empty.", "Attachment mime type is empty."},
      {"", "image/png", "Attachment data is empty.", "Attachment data is empty."},
      {"abc", "", "", "Attachment mime type is empty."},
  };
  for (const auto& c : cases) {
    const Attachment a(c.data, "f", c.mime_type, "x");
    // Returns the message of the error thrown, or an empty string when the call succeeds, which is
    // how the third row expects base64 to work.
    auto error = [](auto f) -> std::string {
      try {
        f();
      } catch (const qorv_core::ValueError& e) {
        return e.message();
      }
      return "";
    };
    EXPECT_EQ(error([&] { (void)a.to_base64(); }), c.base64_error);
    EXPECT_EQ(error([&] { (void)a.to_data_url(); }), c.data_url_error);
  }
  EXPECT_EQ(Attachment("abc", "f", "x/y", "y").to_base64(), "YWJj");
}

TEST(AttachmentText, ShowsAFiveBytePreviewNeverTheContent) {
  Attachment a("SECRET", "it's.bin", "application/octet-stream", "bin");
  // The preview is the first five bytes in hex: S, E, C, R, E become 5345435245 and the T is cut.
  // A name containing an apostrophe switches to double quotes, as Python's repr does.
  EXPECT_EQ(a.repr(),
            "Attachment(data='5345435245...', filename=\"it's.bin\", "
            "mime_type='application/octet-stream', extension='bin', url=None, metadata='{}')");
  EXPECT_EQ(a.str(), a.repr());
  a.url = "https://user:pw@cdn.example/x.bin?sig=abc";
  a.metadata = Json{{"k", "v"}};
  // The printed URL has its user and password masked and its query removed; the `url` member
  // itself is what the test assigned.
  EXPECT_EQ(a.repr(),
            "Attachment(data='5345435245...', filename=\"it's.bin\", "
            "mime_type='application/octet-stream', extension='bin', "
            "url='https://***@cdn.example/x.bin', metadata=\"{'k': 'v'}\")");
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), a.repr());
  EXPECT_EQ(a.repr().find("SECRET"), std::string::npos);
  // Short and empty data: the whole preview, then "..." in every case.
  EXPECT_EQ(Attachment("\x01\xab\xff", "f", "x/y", "y").repr().substr(0, 23),
            "Attachment(data='01abff");
  EXPECT_EQ(Attachment("", "f", "x/y", "y").repr().substr(0, 23), "Attachment(data='...', ");
}

TEST(AttachmentRecord, JsonRoundTripAndValidation) {
  Attachment a = Attachment::from_bytes(kPng, "p.png", Json{{"k", 1}});
  a.with_kwargs(ModelProvider::OPENAI, Json{{"detail", "low"}});
  a.configure_context({.placement = "before", .fields = std::vector<std::string>{"filename"}});
  const Json j = a.to_json();
  EXPECT_EQ(j["filename"], "p.png");
  EXPECT_EQ(j["context_config"]["context_placement"], "before");
  const Attachment back(j);
  EXPECT_EQ(back.data, a.data);
  EXPECT_EQ(back.provider_config, a.provider_config);
  EXPECT_EQ(back.context_config, a.context_config);
  // Each record breaks one rule: data is absent, the file name is a number, the provider is
  // unknown, or metadata is null.
  for (
      const char* bad :
      {R"({"filename": "a", "mime_type": "b", "extension": "c"})",
       R"({"data": "", "filename": 1, "mime_type": "b", "extension": "c"})",
       R"({"data": "", "filename": "a", "mime_type": "b", "extension": "c", "provider_config": {"nope": {}}})",
       R"({"data": "", "filename": "a", "mime_type": "b", "extension": "c", "metadata": null})"}) {
    EXPECT_THROW(Attachment{Json::parse(bad)}, qorv_core::ValueError) << bad;
  }
}

// Gives each test an empty directory as the working directory, since writing without a path uses
// the bare file name.
class WriteToFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("att-w-" + detail::uuid4());
    std::filesystem::create_directories(dir_);
    // Must be saved before the switch, so that TearDown can go back.
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it; otherwise the process would be left in a removed
    // working directory.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so sorting makes the comparison stable. Only
    // top-level names are listed.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::filesystem::path dir_, old_;
  LogCapture capture_;
};

TEST_F(WriteToFile, WritesToThePathOrTheFileName) {
  Attachment("hello", "note.txt", "text/plain", "txt").write_to_file();
  // An explicit path wins over the attachment's own file name.
  Attachment("bye", "ignored.txt", "text/plain", "txt").write_to_file("given.txt");
  EXPECT_EQ(files(), (std::vector<std::string>{"given.txt", "note.txt"}));
  std::ifstream in("note.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  EXPECT_EQ(capture_.texts(kLogger, LogLevel::INFO),
            (std::vector<std::string>{"Attachment written to file: 'note.txt'",
                                      "Attachment written to file: 'given.txt'"}));
}

TEST_F(WriteToFile, FileNameKeepsOnlyItsLastComponent) {
  std::filesystem::create_directories("sub");
  // Running one level down makes a stray write noticeable: both files must appear in "sub",
  // whatever directories their names ask for.
  std::filesystem::current_path("sub");
  Attachment("x", "../../escape.txt", "text/plain", "txt").write_to_file();
  Attachment("x", "/etc/abs.txt", "text/plain", "txt").write_to_file();
  std::filesystem::current_path(dir_);
  EXPECT_EQ(files(), std::vector<std::string>{"sub"});
  EXPECT_TRUE(std::filesystem::exists("sub/escape.txt"));
  EXPECT_TRUE(std::filesystem::exists("sub/abs.txt"));
  // None of these has a usable last component, so the write fails. The failure is logged once and
  // not thrown.
  for (const char* name : {"..", ".", "dir/", ""}) {
    capture_.clear();
    Attachment("x", name, "text/plain", "txt").write_to_file();
    const auto errors = capture_.texts(kLogger, LogLevel::ERROR);
    ASSERT_EQ(errors.size(), 1u) << name;
    EXPECT_TRUE(errors[0].starts_with("Failed to write attachment to file: ")) << errors[0];
  }
}

TEST_F(WriteToFile, FailureIsLoggedAndLeavesNothing) {
  // The missing parent directory isn't created, and the error goes to the log instead of the
  // caller.
  Attachment("x", "n.txt", "text/plain", "txt").write_to_file("missing-dir/out.txt");
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(capture_.texts(kLogger, LogLevel::ERROR),
            std::vector<std::string>{"Failed to write attachment to file: [Errno 2] No such file "
                                     "or directory: 'missing-dir/out.txt'"});
  // An existing file is replaced whole.
  std::ofstream("keep.txt") << "old content that is longer";
  Attachment("new", "n.txt", "text/plain", "txt").write_to_file("keep.txt");
  std::ifstream in("keep.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  // The listing also shows that no helper file remains beside the replaced one.
  EXPECT_EQ(files(), std::vector<std::string>{"keep.txt"});
}

TEST(MimeRegistry, PreferredExtensionsMatchPython) {
  for (const auto& row : load("mime_extensions.json")) {
    const std::string type = row["mime_type"];
    const auto got = detail::guess_extension(type);
    // A null in the fixture means the type has no preferred extension, and the lookup must then
    // return nothing.
    if (row["extension"].is_null()) {
      EXPECT_FALSE(got) << type;
    } else {
      EXPECT_EQ(got.value_or("<none>"), row["extension"].get<std::string>()) << type;
    }
  }
}

}  // namespace
}  // namespace qorv_inference::schema::attachment
