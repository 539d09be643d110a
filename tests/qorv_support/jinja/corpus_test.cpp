// Renders every case of the corpus and compares with what the reference engine produced
// (tests/tools/jinja_oracle.py): output exactly, errors by kind.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qorv_support/jinja/jinja.hpp"
#include "tests/testing/paths.hpp"
#include "tests/qorv_support/jinja/environments.hpp"

namespace qorv_support::jinja {
namespace corpus_test {

using Json = nlohmann::ordered_json;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string fixture(const std::string& rel) { return qorv_testing::fixtures_dir() + "/jinja/" + rel; }

// Well-formed UTF-8: no lone or cut-off byte of a multi-byte character.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

struct CorpusCase {
  std::string name;
  Json spec;
};

std::vector<CorpusCase> load_cases() {
  std::vector<CorpusCase> out;
  Json corpus = Json::parse(read_file(fixture("corpus.json")));
  for (const auto& c : corpus) out.push_back({c["name"].get<std::string>(), c});
  return out;
}

void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.name; }

class CorpusTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(CorpusTest, MatchesReference) {
  static const Json expected = Json::parse(read_file(fixture("expected.json")));
  const Json& spec = GetParam().spec;
  ASSERT_TRUE(expected.contains(GetParam().name)) << "run tests/tools/jinja_oracle.py";
  std::string source = spec.contains("template") ? spec["template"].get<std::string>()
                                                 : read_file(fixture(spec["template_file"].get<std::string>()));
  Json vars = spec.contains("vars_file") ? Json::parse(read_file(fixture(spec["vars_file"].get<std::string>())))
                                         : spec.value("vars", Json::object());
  for (const auto& [env_name, want] : expected[GetParam().name].items()) {
    SCOPED_TRACE("environment " + env_name);
    Environment env = env_name == "custom" ? testing_env::custom(spec["options"]) : testing_env::named(env_name);
    std::string got_error;
    std::string got_message;
    std::string got_output;
    Json got_undeclared;
    try {
      if (spec.value("undeclared", false)) {
        got_undeclared = Json::array();
        for (const auto& n : find_undeclared_variables(env.parse(source))) got_undeclared.push_back(n);
      } else {
        got_output = env.from_string(source).render(vars);
      }
    } catch (const Error& e) {
      got_error = std::string(to_string(e.kind()));
      got_message = e.message();
      EXPECT_TRUE(valid_utf8(got_message)) << got_message;
      if (!want.contains("error")) ADD_FAILURE() << "unexpected " << got_error << " error: " << e.message() << " (line " << e.line() << ")";
    }
    if (want.contains("error")) {
      EXPECT_EQ(got_error, want["error"].get<std::string>()) << "output was: " << got_output;
      if (want.contains("message")) {
        EXPECT_EQ(got_message, want["message"].get<std::string>());
      }
    } else if (want.contains("undeclared")) {
      EXPECT_EQ(got_undeclared, want["undeclared"]);
    } else {
      EXPECT_EQ(got_output, want["output"].get<std::string>());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Jinja, CorpusTest, ::testing::ValuesIn(load_cases()),
                         [](const ::testing::TestParamInfo<CorpusCase>& info) { return info.param.name; });

}  // namespace corpus_test
}  // namespace qorv_support::jinja
