// The cloud embedding invokers build their own transport, so their TLS tests trust the
// loopback certificate the way any program can: OpenSSL's SSL_CERT_FILE, set once per process
// before the first TLS use, to a file named with the pid (ctest runs suites side by side).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/testing/tls_certificate.hpp"

namespace em_invoker_testing {

inline void trust_loopback_certificate() {
  static const bool done = [] {
    const std::string path =
        ::testing::TempDir() + "/qorv_cloud_em_ca_" + std::to_string(::getpid()) + ".pem";
    std::ofstream(path) << qorv_testing::TlsCertificate::self_signed().cert_pem;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    return true;
  }();
  (void)done;
}

}  // namespace em_invoker_testing
