#include "qorv_support/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/testing/paths.hpp"

namespace crypto_test {

namespace crypto = qorv_support::crypto;
using crypto::Hash;

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string fixture(const std::string& name) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/crypto/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ascii_bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// NIST's example messages (FIPS 180 examples): one block, the empty message, two blocks.
TEST(Crypto, Sha2DigestsMatchTheNistExamples) {
  struct Case {
    std::string message;
    const char* sha256;
    const char* sha384;
    const char* sha512;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
       "8"
       "25a7",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "e"
       "ebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f1489"
       "8"
       "b95b",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877"
       "e"
       "ec2f63b931bd47417a81a538327af927da3e"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c"
       "8"
       "452b",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea577"
       "8"
       "9ca031ad85c7a71dd70354ec631238ca3445"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crypto::to_hex(crypto::sha256(c.message)), c.sha256) << c.message;
    EXPECT_EQ(crypto::to_hex(crypto::digest(Hash::SHA384, c.message)), c.sha384) << c.message;
    EXPECT_EQ(crypto::to_hex(crypto::digest(Hash::SHA512, c.message)), c.sha512) << c.message;
    // The same digest fed a byte at a time.
    crypto::Hasher hasher(Hash::SHA256);
    for (char ch : c.message) hasher.update(std::string_view(&ch, 1));
    EXPECT_EQ(crypto::to_hex(hasher.finish()), c.sha256) << c.message;
  }
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block, hashed first).
TEST(Crypto, HmacMatchesRfc4231) {
  struct Case {
    std::string key;
    std::string data;
    const char* sha256;
    const char* sha384;
    const char* sha512;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2f"
       "a"
       "9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea"
       "3"
       "f4e4be9d914eeb61f1702e696c203a126854"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab"
       "2"
       "1649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f"
       "0"
       "e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f"
       "4"
       "4952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6"
       "a"
       "1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crypto::to_hex(crypto::hmac(Hash::SHA256, c.key, c.data)), c.sha256) << c.data;
    EXPECT_EQ(crypto::to_hex(crypto::hmac(Hash::SHA384, c.key, c.data)), c.sha384) << c.data;
    EXPECT_EQ(crypto::to_hex(crypto::hmac(Hash::SHA512, c.key, c.data)), c.sha512) << c.data;
  }
}

// RFC 4648 section 10's vectors, and the two characters where the alphabets differ.
TEST(Crypto, Base64HasTheStandardAlphabetAndPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+"},
  };
  for (const auto& [raw, text] : cases) EXPECT_EQ(crypto::base64_encode(raw), text) << text;
}

TEST(Crypto, Base64UrlHasNoPaddingAndRefusesWhatNoEncodingGives) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {std::string("\xfb\xff\xfe", 3), "-__-"},
      // RFC 7515 appendix A.1's header bytes (its CR LF included).
      {std::string("{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}"),
       "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(crypto::base64url_encode(raw), text);
    EXPECT_EQ(crypto::base64url_decode(text), raw);
  }
  // "Zh" leaves stray bits in its last character: no encoder writes it.
  for (const char* bad : {"Zg==", "Z", "Zm9v+", "Zm/v", "Zh"}) {
    EXPECT_THROW(crypto::base64url_decode(bad), crypto::Error) << bad;
  }
}

// RFC 7515 appendix A.2: RS256 is deterministic, so the key signs the RFC's input to the
// RFC's signature. The PEM is the RFC's key (tests/tools/gen_crypto_vectors.py).
TEST(Crypto, Rs256SignsTheRfc7515ExampleAndVerifies) {
  const std::string input =
      "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFt"
      "cGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
  const std::string signature =
      "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5"
      "jujGbds9uJdbF9CUAr7t1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb"
      "1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jzDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QO"
      "YEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe77Rw";
  const std::string pem = fixture("rfc7515_a2_key.pem");
  ASSERT_FALSE(pem.empty());
  const auto key = crypto::RsaPrivateKey::from_pem(pem);
  EXPECT_EQ(crypto::base64url_encode(key.sign_rs256(input)), signature);
  const auto public_key = crypto::RsaPublicKey::from_pem(pem);
  EXPECT_TRUE(public_key.verify_rs256(input, crypto::base64url_decode(signature)));
  EXPECT_FALSE(public_key.verify_rs256(input + "x", crypto::base64url_decode(signature)));
  EXPECT_THROW(crypto::RsaPrivateKey::from_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n"),
               crypto::Error);
}

// The DER SubjectPublicKeyInfo a key fingerprint hashes, against the openssl command:
//   openssl pkey -in tests/fixtures/crypto/rfc7515_a2_key.pem -pubout -outform DER | sha256sum
TEST(Crypto, PublicKeyDerIsWhatOpensslWrites) {
  const auto key = crypto::RsaPrivateKey::from_pem(fixture("rfc7515_a2_key.pem"));
  const std::string der = key.public_key_der();
  EXPECT_EQ(static_cast<unsigned char>(der.front()), 0x30);  // a SEQUENCE
  EXPECT_EQ(crypto::to_hex(crypto::sha256(der)),
            "6fd13c2435a361e7c588cd17f55f5ad3df0177a66c1727a6a200845f4d7ab88c");
}

// RFC 3394 sections 4.1 (128-bit key, 128-bit KEK) and 4.6 (256-bit key, 256-bit KEK), and
// RFC 7516 appendix A.3's content key wrapped with A128KW.
TEST(Crypto, AesKeyWrapMatchesRfc3394AndRfc7516) {
  struct Case {
    std::string kek;
    std::string key;
    std::string wrapped;
  };
  const Case cases[] = {
      {unhex("000102030405060708090A0B0C0D0E0F"), unhex("00112233445566778899AABBCCDDEEFF"),
       unhex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5")},
      {unhex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"),
       unhex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F"),
       unhex("28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21")},
      {crypto::base64url_decode("GawgguFyGrWKav7AX4VKUg"),
       ascii_bytes({4,   211, 31,  197, 84,  157, 252, 254, 11, 100, 157,
                    250, 63,  170, 106, 206, 107, 124, 212, 45, 111, 107,
                    9,   219, 200, 177, 0,   240, 143, 156, 44, 207}),
       crypto::base64url_decode("6KB707dM9YTIgHtLvtgWQ8mKwboJW3of9locizkDTHzBC2IlrT1oOQ")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crypto::aes_key_wrap(c.kek, c.key), c.wrapped);
    EXPECT_EQ(crypto::aes_key_unwrap(c.kek, c.wrapped), c.key);
    std::string damaged = c.wrapped;
    damaged[3] = static_cast<char>(damaged[3] ^ 1);
    EXPECT_THROW(crypto::aes_key_unwrap(c.kek, damaged), crypto::Error);
  }
  EXPECT_THROW(crypto::aes_key_wrap(std::string(16, 'k'), std::string(12, 'x')), crypto::Error);
  EXPECT_THROW(crypto::aes_key_wrap(std::string(20, 'k'), std::string(16, 'x')), crypto::Error);
}

// The GCM specification's test case 2 (128-bit zero key) and RFC 7516 appendix A.1's
// content encryption (A256GCM with the header as additional data).
TEST(Crypto, AesGcmMatchesPublishedVectors) {
  struct Case {
    std::string key, iv, plaintext, aad, ciphertext, tag;
  };
  const std::string header = "eyJhbGciOiJSU0EtT0FFUCIsImVuYyI6IkEyNTZHQ00ifQ";
  const Case cases[] = {
      {std::string(16, '\0'), std::string(12, '\0'), std::string(16, '\0'), "",
       unhex("0388dace60b6a392f328c2b971b2fe78"), unhex("ab6e47d42cec13bdf53a67b21257bddf")},
      {ascii_bytes({177, 161, 244, 128, 84,  143, 225, 115, 63, 180, 3,   255, 107, 154, 212, 246,
                    138, 7,   110, 91,  112, 46,  34,  105, 47, 130, 203, 46,  122, 234, 64,  252}),
       crypto::base64url_decode("48V1_ALb6US04U3b"),
       "The true sign of intelligence is not knowledge but imagination.", header,
       crypto::base64url_decode("5eym8TW_c8SuK0ltJ3rpYIzOeDQz7TALvtu6UG9oMo4vpzs9tX_EFShS8iB7j6jiS"
                                "diwkIr3ajwQzaBtQD_A"),
       crypto::base64url_decode("XFBoMYUZodetZdvTiFvSkQ")},
  };
  for (const Case& c : cases) {
    const crypto::Sealed sealed = crypto::aes_gcm_encrypt(c.key, c.iv, c.plaintext, c.aad);
    EXPECT_EQ(crypto::to_hex(sealed.ciphertext), crypto::to_hex(c.ciphertext));
    EXPECT_EQ(crypto::to_hex(sealed.tag), crypto::to_hex(c.tag));
    EXPECT_EQ(crypto::aes_gcm_decrypt(c.key, c.iv, c.ciphertext, c.aad, c.tag), c.plaintext);
    EXPECT_THROW(crypto::aes_gcm_decrypt(c.key, c.iv, c.ciphertext, c.aad + "x", c.tag),
                 crypto::Error);
  }
}

// RFC 7518 appendix B (all three sizes; the ciphertexts come from the openssl command, the
// tags are checked there against the RFC's: tests/tools/gen_crypto_vectors.py), and RFC 7516
// appendices A.2 and A.3 (the same key, iv and plaintext under two protected headers).
TEST(Crypto, AesCbcHmacMatchesRfc7518AndRfc7516) {
  const auto golden = nlohmann::json::parse(fixture("rfc7518_cbc_hmac.golden.json"));
  const std::string plaintext = unhex(golden["plaintext"].get<std::string>());
  const std::string iv = unhex(golden["iv"].get<std::string>());
  const std::string aad = unhex(golden["aad"].get<std::string>());
  ASSERT_EQ(golden["cases"].size(), 3u);
  for (const auto& c : golden["cases"]) {
    SCOPED_TRACE(c["enc"].get<std::string>());
    const std::string key = unhex(c["key"].get<std::string>());
    const crypto::Sealed sealed = crypto::aes_cbc_hmac_encrypt(key, iv, plaintext, aad);
    EXPECT_EQ(crypto::to_hex(sealed.ciphertext), c["ciphertext"].get<std::string>());
    EXPECT_EQ(crypto::to_hex(sealed.tag), c["tag"].get<std::string>());
    EXPECT_EQ(crypto::aes_cbc_hmac_decrypt(key, iv, sealed.ciphertext, aad, sealed.tag), plaintext);
    std::string forged = sealed.tag;
    forged.back() = static_cast<char>(forged.back() ^ 1);
    EXPECT_THROW(crypto::aes_cbc_hmac_decrypt(key, iv, sealed.ciphertext, aad, forged),
                 crypto::Error);
  }
  // The RFC 7518 B.1 tag, as printed there.
  EXPECT_EQ(golden["cases"][0]["tag"], "652c3fa36b0a7c5b3219fab3a30bc1c4");

  const std::string cek =
      ascii_bytes({4,   211, 31,  197, 84,  157, 252, 254, 11,  100, 157, 250, 63,  170, 106, 206,
                   107, 124, 212, 45,  111, 107, 9,   219, 200, 177, 0,   240, 143, 156, 44,  207});
  const std::string jwe_iv = crypto::base64url_decode("AxY8DCtDaGlsbGljb3RoZQ");
  const std::pair<const char*, const char*> headers[] = {
      {"eyJhbGciOiJSU0ExXzUiLCJlbmMiOiJBMTI4Q0JDLUhTMjU2In0", "9hH0vgRfYgPnAHOd8stkvw"},  // A.2
      {"eyJhbGciOiJBMTI4S1ciLCJlbmMiOiJBMTI4Q0JDLUhTMjU2In0", "U0m_YmjN04DJvceFICbCVQ"},  // A.3
  };
  for (const auto& [header, tag] : headers) {
    const crypto::Sealed sealed =
        crypto::aes_cbc_hmac_encrypt(cek, jwe_iv, "Live long and prosper.", header);
    EXPECT_EQ(crypto::base64url_encode(sealed.ciphertext),
              "KDlTtXchhZTGufMYmOYGS4HffxPSUrfmqCHXaI9wOGY");
    EXPECT_EQ(crypto::base64url_encode(sealed.tag), tag);
  }
  EXPECT_THROW(crypto::aes_cbc_hmac_encrypt(std::string(40, 'k'), iv, "p", ""), crypto::Error);
  EXPECT_THROW(crypto::aes_cbc_hmac_encrypt(cek, "short", "p", ""), crypto::Error);
}

}  // namespace crypto_test
