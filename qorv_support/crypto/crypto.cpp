/*
 * Wraps OpenSSL's digests, HMAC, RS256 signatures and AES modes behind functions that take byte
 * views and return strings. Failures reported by OpenSSL become Error, except that a signature
 * that does not verify gives false. Digests go through md_of's cached handles, apart from RS256,
 * which names SHA-256 directly. AES key sizes are tested here first, because OpenSSL takes the key
 * as a bare pointer and reads as many bytes as the cipher needs. In the authenticated modes,
 * decryption returns no plaintext until the tag has matched.
 */
#include "qorv_support/crypto/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace qorv_support::crypto {

namespace {

// Fetched once: a digest named by EVP_sha256() and the like is looked up in the provider
// tables at every initialisation, which cost more than hashing a request's text.
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
  // The fetched reference is not released; md_of keeps it in a static. When the fetch fails, the
  // ordinary handle serves instead.
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : fallback;
}

const EVP_MD* md_of(Hash hash) {
  switch (hash) {
    case Hash::SHA384: {
      static const EVP_MD* const md = fetched("SHA2-384", EVP_sha384());
      return md;
    }
    case Hash::SHA512: {
      static const EVP_MD* const md = fetched("SHA2-512", EVP_sha512());
      return md;
    }
    case Hash::SHA256:
      break;
  }
  // SHA256 leaves the switch to reach this return, so a value outside the enum is also treated as
  // SHA-256, as in digest_size.
  static const EVP_MD* const md = fetched("SHA2-256", EVP_sha256());
  return md;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

int int_size(std::string_view s) {
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) throw Error("Input too large");
  return static_cast<int>(s.size());
}

// Owns one cipher context. Copying is deleted because two owners would free the same context
// twice.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() {
    if (!ctx) throw Error("Out of memory");
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL reports failure as 0 or as a negative number, so only exactly 1 passes; a plain truth
// test would let -1 through.
void check(int ok, const char* what) {
  if (ok != 1) throw Error(what);
}

// Picks the variant by key length. Refusing other lengths matters because the init calls get no
// length and would read past a short key.
const EVP_CIPHER* aes_cipher(std::size_t key_size, const EVP_CIPHER* k128, const EVP_CIPHER* k192,
                             const EVP_CIPHER* k256) {
  switch (key_size) {
    case 16:
      return k128;
    case 24:
      return k192;
    case 32:
      return k256;
    default:
      throw Error("An AES key is 16, 24 or 32 bytes, not " + std::to_string(key_size));
  }
}

// One pass of `cipher` over `in` (padding as the cipher has it by default).
std::string run_cipher(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv,
                       std::string_view in, bool encrypt, bool padding, const char* what) {
  CipherCtx c;
  // The wrap ciphers are refused at init unless this flag is already set. An empty iv then goes in
  // as null, which selects their standard initial value.
  EVP_CIPHER_CTX_set_flags(c.ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  check(EVP_CipherInit_ex(c.ctx, cipher, nullptr, bytes(key), iv.empty() ? nullptr : bytes(iv),
                          encrypt ? 1 : 0),
        what);
  EVP_CIPHER_CTX_set_padding(c.ctx, padding ? 1 : 0);
  // Output can outgrow the input by a whole block: 16 bytes of padded CBC become 32, and a wrap
  // adds 8. Two spare blocks cover both.
  std::string out(in.size() + 2 * static_cast<std::size_t>(EVP_MAX_BLOCK_LENGTH), '\0');
  int n = 0;
  check(EVP_CipherUpdate(c.ctx, bytes(out), &n, bytes(in), int_size(in)), what);
  int tail = 0;
  check(EVP_CipherFinal_ex(c.ctx, bytes(out) + n, &tail), what);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// RFC 7518 5.2.2.1: the 64-bit big-endian bit length of the additional data.
std::string aad_bits(std::string_view aad) {
  // Five bytes are 40 bits, giving seven zero bytes and then 0x28.
  std::uint64_t bits = static_cast<std::uint64_t>(aad.size()) * 8;
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
  return out;
}

// mac_key and enc_key are views into the caller's key, so the struct must not outlive it.
struct CbcHmacKeys {
  Hash hash;
  std::string_view mac_key;
  std::string_view enc_key;
  const EVP_CIPHER* cipher;
};

// Splits one key in two: the first half authenticates, the second encrypts, and the total length
// picks the digest. A 48-byte key gives 24 bytes for HMAC-SHA-384 and 24 for AES-192.
CbcHmacKeys cbc_hmac_keys(std::string_view key, std::string_view iv) {
  if (iv.size() != 16) throw Error("The AES-CBC iv is 16 bytes, not " + std::to_string(iv.size()));
  const std::size_t half = key.size() / 2;
  Hash hash = Hash::SHA256;
  switch (key.size()) {
    case 32:
      break;
    case 48:
      hash = Hash::SHA384;
      break;
    case 64:
      hash = Hash::SHA512;
      break;
    default:
      throw Error("An AES-CBC-HMAC key is 32, 48 or 64 bytes, not " + std::to_string(key.size()));
  }
  return {hash, key.substr(0, half), key.substr(half),
          aes_cipher(half, EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc())};
}

std::string cbc_hmac_tag(const CbcHmacKeys& k, std::string_view iv, std::string_view ciphertext,
                         std::string_view aad) {
  std::string input;
  input.reserve(aad.size() + iv.size() + ciphertext.size() + 8);
  // The closing bit length fixes where the additional data ends, so bytes cannot move between it
  // and the iv without changing the tag.
  input.append(aad).append(iv).append(ciphertext).append(aad_bits(aad));
  std::string mac = hmac(k.hash, k.mac_key, input);
  // Keeps the leading half of the digest: with a 32-byte key, 16 of the 32 bytes of HMAC-SHA-256.
  mac.resize(k.mac_key.size());
  return mac;
}

PkeyPtr read_pem(std::string_view pem, bool want_private) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int_size(pem));
  if (!bio) throw Error("Out of memory");
  EVP_PKEY* key = nullptr;
  if (want_private) {
    key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  } else {
    key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    if (!key) {
      // The first attempt has consumed the text, so it is rewound before trying a private key,
      // which contains the public half.
      BIO_reset(bio);
      key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    }
  }
  BIO_free(bio);
  // Keys of another type parse but are refused here. EVP_PKEY_free accepts null, so one path
  // serves both failures.
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    throw Error(want_private ? "Not an RSA private key in PEM form"
                             : "Not an RSA public key in PEM form");
  }
  return PkeyPtr(key);
}

}  // namespace

// Callers size output buffers from this and OpenSSL writes the full digest into them, so it must
// agree with md_of; a new Hash value needs a case in both.
std::size_t digest_size(Hash hash) noexcept {
  switch (hash) {
    case Hash::SHA384:
      return 48;
    case Hash::SHA512:
      return 64;
    case Hash::SHA256:
      break;
  }
  return 32;
}

std::string digest(Hash hash, std::string_view data) {
  std::string out(digest_size(hash), '\0');
  check(EVP_Digest(data.data(), data.size(), bytes(out), nullptr, md_of(hash), nullptr),
        "Digest failed");
  return out;
}

struct Hasher::State {
  MdCtxPtr ctx;
  Hash hash;
};

Hasher::Hasher(Hash hash)
    : state_(std::make_unique<State>(State{MdCtxPtr(EVP_MD_CTX_new()), hash})) {
  if (!state_->ctx) throw Error("Out of memory");
  check(EVP_DigestInit_ex(state_->ctx.get(), md_of(hash), nullptr), "Digest failed");
}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view data) {
  check(EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()), "Digest failed");
}

// Ends the computation: after the final call the context takes no more data, and nothing here
// starts it again.
std::string Hasher::finish() {
  std::string out(digest_size(state_->hash), '\0');
  check(EVP_DigestFinal_ex(state_->ctx.get(), bytes(out), nullptr), "Digest failed");
  return out;
}

// HMAC (RFC 2104) on the digest itself: OpenSSL's HMAC() fetches the MAC and the digest by
// name at every call, and a signed request computes five of them.
std::string hmac(Hash hash, std::string_view key, std::string_view data) {
  const EVP_MD* md = md_of(hash);
  const std::size_t block = static_cast<std::size_t>(EVP_MD_get_block_size(md));
  const std::size_t size = digest_size(hash);
  std::array<unsigned char, 128> pad{};  // the largest block (SHA-384, SHA-512)
  if (block > pad.size()) throw Error("HMAC failed");
  // One context per thread, reused between calls; each pass starts with an init that discards the
  // previous state, also one left by a failure.
  thread_local MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw Error("Out of memory");
  // A key longer than the block is replaced by its digest, a shorter one is padded with the zeros
  // already in pad. For SHA-256 a 64-byte key is used as it is and a 65-byte one is hashed.
  if (key.size() > block) {
    check(EVP_DigestInit_ex(ctx.get(), md, nullptr) &&
              EVP_DigestUpdate(ctx.get(), key.data(), key.size()) &&
              EVP_DigestFinal_ex(ctx.get(), pad.data(), nullptr),
          "HMAC failed");
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  std::string out(size, '\0');
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
  check(EVP_DigestInit_ex(ctx.get(), md, nullptr) &&
            EVP_DigestUpdate(ctx.get(), pad.data(), block) &&
            EVP_DigestUpdate(ctx.get(), data.data(), data.size()) &&
            EVP_DigestFinal_ex(ctx.get(), bytes(out), nullptr),
        "HMAC failed");
  // Turns the inner pad into the outer one in place: 0x36 cancels the first mask and 0x5c applies
  // the second.
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
  // out is both input and result here, which works because the update has consumed it before the
  // final call overwrites it.
  check(EVP_DigestInit_ex(ctx.get(), md, nullptr) &&
            EVP_DigestUpdate(ctx.get(), pad.data(), block) &&
            EVP_DigestUpdate(ctx.get(), out.data(), out.size()) &&
            EVP_DigestFinal_ex(ctx.get(), bytes(out), nullptr),
        "HMAC failed");
  OPENSSL_cleanse(pad.data(), pad.size());
  return out;
}

std::string to_hex(std::string_view data) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 0xF]);
  }
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- RSA ----

struct RsaPrivateKey::Key {
  PkeyPtr pkey;
};
struct RsaPublicKey::Key {
  PkeyPtr pkey;
};

RsaPrivateKey::RsaPrivateKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
RsaPrivateKey::~RsaPrivateKey() = default;
RsaPrivateKey::RsaPrivateKey(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey& RsaPrivateKey::operator=(RsaPrivateKey&&) noexcept = default;

RsaPrivateKey RsaPrivateKey::from_pem(std::string_view pem) {
  return RsaPrivateKey(std::make_unique<Key>(Key{read_pem(pem, true)}));
}

std::string RsaPrivateKey::public_key_der() const {
  const int n = i2d_PUBKEY(key_->pkey.get(), nullptr);
  if (n <= 0) throw Error("Could not encode the public key");
  std::string out(static_cast<std::size_t>(n), '\0');
  // i2d_PUBKEY moves the pointer it is given past the written bytes, so it gets a separate one.
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  if (i2d_PUBKEY(key_->pkey.get(), &at) != n) throw Error("Could not encode the public key");
  return out;
}

std::string RsaPrivateKey::sign_rs256(std::string_view data) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw Error("Out of memory");
  check(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey.get()),
        "RS256 signing failed");
  std::size_t n = 0;
  // Asks for the largest signature size first; the second call sets n to the bytes really written,
  // 256 for a 2048-bit key.
  check(EVP_DigestSign(ctx.get(), nullptr, &n, bytes(data), data.size()), "RS256 signing failed");
  std::string out(n, '\0');
  check(EVP_DigestSign(ctx.get(), bytes(out), &n, bytes(data), data.size()),
        "RS256 signing failed");
  out.resize(n);
  return out;
}

RsaPublicKey::RsaPublicKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
RsaPublicKey::~RsaPublicKey() = default;
RsaPublicKey::RsaPublicKey(RsaPublicKey&&) noexcept = default;
RsaPublicKey& RsaPublicKey::operator=(RsaPublicKey&&) noexcept = default;

RsaPublicKey RsaPublicKey::from_pem(std::string_view pem) {
  return RsaPublicKey(std::make_unique<Key>(Key{read_pem(pem, false)}));
}

bool RsaPublicKey::verify_rs256(std::string_view data, std::string_view signature) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw Error("Out of memory");
  check(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey.get()),
        "RS256 verification failed");
  // A mismatch gives 0 and a malformed signature may give a negative number; both count as false.
  // Only a failed setup throws.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data),
                          data.size()) == 1;
}

// ---- AES ----

std::string aes_key_wrap(std::string_view kek, std::string_view key) {
  // The wrap works on 8-byte units and needs at least two. The result is 8 bytes longer: a 32-byte
  // key wraps to 40.
  if (key.size() < 16 || key.size() % 8 != 0) {
    throw Error("A wrapped key is 16 bytes or more, in steps of 8");
  }
  const EVP_CIPHER* c =
      aes_cipher(kek.size(), EVP_aes_128_wrap(), EVP_aes_192_wrap(), EVP_aes_256_wrap());
  return run_cipher(c, kek, {}, key, true, false, "AES key wrap failed");
}

std::string aes_key_unwrap(std::string_view kek, std::string_view wrapped) {
  if (wrapped.size() < 24 || wrapped.size() % 8 != 0) {
    throw Error("A wrapped key is 24 bytes or more, in steps of 8");
  }
  const EVP_CIPHER* c =
      aes_cipher(kek.size(), EVP_aes_128_wrap(), EVP_aes_192_wrap(), EVP_aes_256_wrap());
  return run_cipher(c, kek, {}, wrapped, false, false,
                    "AES key unwrap failed: the integrity check does not hold");
}

// The caller must never use an iv twice with the same key, since GCM then loses both secrecy and
// authenticity. The ciphertext is as long as the plaintext, with the 16-byte tag apart.
Sealed aes_gcm_encrypt(std::string_view key, std::string_view iv, std::string_view plaintext,
                       std::string_view aad) {
  const EVP_CIPHER* cipher =
      aes_cipher(key.size(), EVP_aes_128_gcm(), EVP_aes_192_gcm(), EVP_aes_256_gcm());
  if (iv.empty()) throw Error("An AES-GCM iv may not be empty");
  CipherCtx c;
  const char* what = "AES-GCM encryption failed";
  // Selects the cipher alone first: the iv length, 12 by default, has to be set before the iv
  // itself is read.
  check(EVP_EncryptInit_ex(c.ctx, cipher, nullptr, nullptr, nullptr), what);
  check(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, int_size(iv), nullptr), what);
  check(EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), bytes(iv)), what);
  int n = 0;
  // A null output marks the bytes as additional data, which must come before the plaintext.
  if (!aad.empty()) check(EVP_EncryptUpdate(c.ctx, nullptr, &n, bytes(aad), int_size(aad)), what);
  Sealed out;
  out.ciphertext.resize(plaintext.size());
  n = 0;
  if (!plaintext.empty()) {
    check(
        EVP_EncryptUpdate(c.ctx, bytes(out.ciphertext), &n, bytes(plaintext), int_size(plaintext)),
        what);
  }
  int tail = 0;
  std::array<unsigned char, 16> spare{};
  // GCM writes no bytes here, but this call computes the tag, so it must precede the tag request.
  check(EVP_EncryptFinal_ex(c.ctx, spare.data(), &tail), what);
  out.tag.resize(16);
  check(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()), what);
  return out;
}

std::string aes_gcm_decrypt(std::string_view key, std::string_view iv, std::string_view ciphertext,
                            std::string_view aad, std::string_view tag) {
  const EVP_CIPHER* cipher =
      aes_cipher(key.size(), EVP_aes_128_gcm(), EVP_aes_192_gcm(), EVP_aes_256_gcm());
  if (iv.empty()) throw Error("An AES-GCM iv may not be empty");
  if (tag.size() != 16) throw Error("An AES-GCM tag is 16 bytes");
  CipherCtx c;
  const char* what = "AES-GCM decryption failed";
  check(EVP_DecryptInit_ex(c.ctx, cipher, nullptr, nullptr, nullptr), what);
  check(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, int_size(iv), nullptr), what);
  check(EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), bytes(iv)), what);
  int n = 0;
  if (!aad.empty()) check(EVP_DecryptUpdate(c.ctx, nullptr, &n, bytes(aad), int_size(aad)), what);
  std::string out(ciphertext.size(), '\0');
  n = 0;
  if (!ciphertext.empty()) {
    check(EVP_DecryptUpdate(c.ctx, bytes(out), &n, bytes(ciphertext), int_size(ciphertext)), what);
  }
  std::string expected(tag);
  check(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, expected.data()), what);
  int tail = 0;
  std::array<unsigned char, 16> spare{};
  // Until this call succeeds out is unauthenticated, so on a mismatch it is wiped and not
  // returned.
  if (EVP_DecryptFinal_ex(c.ctx, spare.data(), &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    throw Error("AES-GCM decryption failed: the tag does not match");
  }
  return out;
}

Sealed aes_cbc_hmac_encrypt(std::string_view key, std::string_view iv, std::string_view plaintext,
                            std::string_view aad) {
  const CbcHmacKeys k = cbc_hmac_keys(key, iv);
  Sealed out;
  // Encrypts first, then authenticates the ciphertext. Padding is always added: 10 bytes become
  // 16, and 16 become 32.
  out.ciphertext =
      run_cipher(k.cipher, k.enc_key, iv, plaintext, true, true, "AES-CBC encryption failed");
  out.tag = cbc_hmac_tag(k, iv, out.ciphertext, aad);
  return out;
}

std::string aes_cbc_hmac_decrypt(std::string_view key, std::string_view iv,
                                 std::string_view ciphertext, std::string_view aad,
                                 std::string_view tag) {
  const CbcHmacKeys k = cbc_hmac_keys(key, iv);
  // Authenticate first: a padding error must never tell a forger anything.
  if (!equal_constant_time(cbc_hmac_tag(k, iv, ciphertext, aad), tag)) {
    // A tag of the wrong length ends here too, with the same message.
    throw Error("AES-CBC-HMAC decryption failed: the tag does not match");
  }
  return run_cipher(k.cipher, k.enc_key, iv, ciphertext, false, true, "AES-CBC decryption failed");
}

}  // namespace qorv_support::crypto
