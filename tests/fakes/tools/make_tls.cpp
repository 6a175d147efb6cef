// fake_make_tls DIR: a throw-away CA and a certificate it signs for 127.0.0.1 and localhost, as
// DIR/ca.pem, DIR/server.pem and DIR/server.key, for tests that run the fake web over HTTPS.
#include "test_tls.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_make_tls DIR\n");
    return 2;
  }
  try {
    qelvane::testing::make_test_tls(argv[1]);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fake_make_tls: %s\n", e.what());
    return 1;
  }
  return 0;
}
