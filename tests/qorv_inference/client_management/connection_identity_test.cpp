/*
 * Checks ConnectionIdentity as a value: equality, copying and moving of its fields, and the hex
 * fingerprint derived from them. Equality and fingerprint are tested as a pair, so identities that
 * compare equal must share a fingerprint and unequal ones must not. Secrets take part by their
 * revealed value, yet must not be readable in the digest. A golden file ties the digests to values
 * computed outside the C++ code, and the last test covers input refused with ValueError.
 */
#include "qorv_inference/client_management/connection_identity.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "tests/testing/chunk_fixtures.hpp"

namespace connection_identity_test {

using qorv_core::Json;
using qorv_core::Secret;
using qorv_inference::client_management::ConnectionIdentity;

TEST(ConnectionIdentity, EqualExactlyWhenTheRevealedValuesAre) {
  struct Case {
    const char* name;
    ConnectionIdentity a, b;
    bool equal;
  };
  // A field that is present but null differs from one that is absent, while 1 equals 1.0 and key
  // order is ignored at both levels. In the last row a default-constructed identity and a null
  // Json both mean no fields.
  const Case cases[] = {
      {"different secret keys",
       {{"api_key", Secret("sk-one")}},
       {{"api_key", Secret("sk-two")}},
       false},
      {"the same secret key",
       {{"api_key", Secret("sk-one")}},
       {{"api_key", Secret("sk-one")}},
       true},
      {"field order", {{"a", 1}, {"b", "x"}}, {{"b", "x"}, {"a", 1}}, true},
      {"nested key order", Json{{"o", {{"x", 1}, {"y", 2}}}}, Json{{"o", {{"y", 2}, {"x", 1}}}},
       true},
      {"1 and 1.0", Json{{"t", 1}}, Json{{"t", 1.0}}, true},
      {"a value moved to another field", {{"a", "xy"}, {"b", ""}}, {{"a", "x"}, {"b", "y"}}, false},
      {"another base URL",
       {{"api_key", Secret("k")}, {"base_url", "https://a"}},
       {{"api_key", Secret("k")}, {"base_url", "https://b"}},
       false},
      {"a missing field", {{"a", 1}, {"b", nullptr}}, {{"a", 1}}, false},
      {"no fields", ConnectionIdentity(), Json(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // A digest that left out a field could not satisfy the unequal rows, and one that followed
    // field order could not satisfy the equal ones.
    EXPECT_EQ(c.a.fingerprint() == c.b.fingerprint(), c.equal);
  }
}

// Field values are held behind a pointer; a moved-from one is empty, not a moved-from Secret.
TEST(ConnectionIdentity, FieldsKeepTheirValuesThroughCopiesAndAssignments) {
  using Field = ConnectionIdentity::Field;
  const std::vector<Field> fields = {{"api_key", Secret("sk-1")}, {"base_url", "https://a"}};
  const ConnectionIdentity expected(fields);
  // The targets start with the other kind of value, 1 where a Secret goes and a Secret where text
  // goes, so assignment has to replace the kind as well as the content.
  std::vector<Field> assigned = {{"api_key", 1}, {"base_url", Secret("other")}};
  assigned[0].value = fields[0].value;
  assigned[1] = fields[1];
  EXPECT_EQ(ConnectionIdentity(assigned), expected);
  std::vector<Field> moved = {{"api_key", nullptr}, {"base_url", nullptr}};
  // The elements of fields are const, and std::move on them would copy; a real move needs this
  // mutable copy.
  std::vector<Field> source = fields;
  moved[0].value = std::move(source[0].value);
  moved[1] = std::move(source[1]);
  EXPECT_EQ(ConnectionIdentity(moved), expected);
  EXPECT_EQ(Field{"x"}.value.json(), Json());  // an empty value reads as null
  for (const Field& left : source) {           // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(left.value.secret(), nullptr);
    EXPECT_EQ(left.value.json(), Json());
  }
}

TEST(ConnectionIdentity, TheFingerprintNeverShowsTheSecret) {
  const ConnectionIdentity id{{"api_key", Secret("sk-very-secret-key")}};
  EXPECT_EQ(id.fingerprint().size(), 64u);
  EXPECT_EQ(id.fingerprint().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id.fingerprint().find("secret"), std::string::npos);
}

// The digests are Python hashlib's over the same encoding (tests/tools/gen_identity_digests.py),
// so a change of hashing code cannot move every fingerprint, and every pooled client, unnoticed.
TEST(ConnectionIdentity, FingerprintsEqualAnOutsideDigestOfTheEncoding) {
  const Json golden = qorv_testing::fixture_json("client_management/identity_digests.json");
  for (const auto& c : golden["identities"]) {
    std::vector<ConnectionIdentity::Field> fields;
    for (const auto& f : c["fields"]) {
      // The flag decides whether the text is wrapped in a Secret. Otherwise the Json value goes in
      // with its own type, so a number is not turned into text.
      if (f["secret"].get<bool>()) {
        fields.push_back({f["name"].get<std::string>(), Secret(f["value"].get<std::string>())});
      } else {
        fields.push_back({f["name"].get<std::string>(), f["value"]});
      }
    }
    EXPECT_EQ(ConnectionIdentity(fields).fingerprint(), c["fingerprint"].get<std::string>())
        << c["fields"].dump();
  }
  for (const auto& k : golden["keys"]) {
    EXPECT_EQ(
        qorv_inference::client_management::secret_fingerprint(Secret(k["key"].get<std::string>())),
        k["fingerprint"].get<std::string>());
  }
}

TEST(ConnectionIdentity, RefusesWhatCannotBeCompared) {
  // The key is accepted as a field of its own but refused inside a Json object. A repeated name is
  // refused too. The extra parentheses in the third check stop the macro from splitting its
  // argument at the commas between braces.
  EXPECT_THROW(ConnectionIdentity(Json{{"api_key", Secret("sk")}}), qorv_core::ValueError);
  EXPECT_THROW(ConnectionIdentity(Json::array({1, 2})), qorv_core::ValueError);
  EXPECT_THROW((ConnectionIdentity{{"a", 1}, {"a", 2}}), qorv_core::ValueError);
}

}  // namespace connection_identity_test
