// Test TLS material: a self-signed certificate for 127.0.0.1 and localhost, made at test time.
//
//   auto cert = qorv_testing::TlsCertificate::self_signed();
//   server_ctx.use_certificate_chain(buffer(cert.cert_pem)); client adds cert.cert_pem as CA.
#pragma once

#include <string>
#include <vector>

namespace qorv_testing {

struct TlsCertificate {
  std::string cert_pem;
  std::string key_pem;
  // Files holding the PEMs, for programs that read paths (Python peers, curl); no other
  // certificate of the process shares them.
  std::string cert_path;
  std::string key_path;

  // One certificate per process (RSA 2048 generation is slow under sanitizers); its
  // subject alternative names are the given hosts (IP addresses or DNS names). A process
  // whose environment names the files of another's (INHERITED_CERT_FILE and
  // INHERITED_KEY_FILE: a test's child process) uses that one instead.
  static const TlsCertificate& self_signed();
  static constexpr const char* INHERITED_CERT_FILE = "QORV_TEST_INHERITED_CERT_FILE";
  static constexpr const char* INHERITED_KEY_FILE = "QORV_TEST_INHERITED_KEY_FILE";
  static TlsCertificate generate(const std::vector<std::string>& hosts);
  // A certificate that names `host` only in its subject common name (no alternative names),
  // which clients must refuse.
  static TlsCertificate subject_only(const std::string& host);

 private:
  static TlsCertificate make(const std::vector<std::string>& hosts, const std::string& common_name);
};

}  // namespace qorv_testing
