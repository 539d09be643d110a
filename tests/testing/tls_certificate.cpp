#include "tests/testing/tls_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace qorv_testing {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

void add_ext(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The process's certificate folder, removed when the process exits (not by a forked child
// that exits, which would take its parent's files).
struct TempFolder {
  std::filesystem::path path;
  long owner;
  TempFolder()
      : path(std::filesystem::temp_directory_path() /
             ("qorv-tls-" + std::to_string(static_cast<long>(::getpid())))),
        owner(static_cast<long>(::getpid())) {
    std::filesystem::create_directories(path);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (owner != static_cast<long>(::getpid())) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::string write_temp(const std::string& name, const std::string& text) {
  static TempFolder folder;
  auto path = folder.path / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

}  // namespace

TlsCertificate TlsCertificate::generate(const std::vector<std::string>& hosts) {
  return make(hosts, "qorv test");
}

TlsCertificate TlsCertificate::subject_only(const std::string& host) {
  return make({}, host);
}

TlsCertificate TlsCertificate::make(const std::vector<std::string>& hosts,
                                    const std::string& common_name) {
  KeyPtr key(EVP_RSA_gen(2048));
  check(key != nullptr, "key generation");
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  std::string san;
  for (const auto& h : hosts) {
    if (!san.empty()) san += ",";
    const bool ip = h.find_first_not_of("0123456789.:") == std::string::npos;
    san += (ip ? "IP:" : "DNS:") + h;
  }
  if (!san.empty()) add_ext(cert.get(), NID_subject_alt_name, san);
  add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  TlsCertificate out;
  BioPtr cbio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cbio.get(), cert.get());
  out.cert_pem = bio_text(cbio.get());
  BioPtr kbio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(kbio.get());
  // Files of their own: a later certificate must not overwrite what a peer or curl reads
  // for an earlier one in the same process.
  static std::atomic<unsigned> made{0};
  const std::string n = std::to_string(++made);
  out.cert_path = write_temp("cert-" + n + ".pem", out.cert_pem);
  out.key_path = write_temp("key-" + n + ".pem", out.key_pem);
  return out;
}

const TlsCertificate& TlsCertificate::self_signed() {
  // A child process of a test trusts its parent's servers: it is handed the parent's files.
  static const TlsCertificate cert = [] {
    const char* cert_path = std::getenv(INHERITED_CERT_FILE);
    const char* key_path = std::getenv(INHERITED_KEY_FILE);
    if (!cert_path || !key_path) return generate({"127.0.0.1", "localhost"});
    auto read = [](const char* path) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    TlsCertificate inherited;
    inherited.cert_pem = read(cert_path);
    inherited.key_pem = read(key_path);
    inherited.cert_path = cert_path;
    inherited.key_path = key_path;
    return inherited;
  }();
  return cert;
}

}  // namespace qorv_testing
