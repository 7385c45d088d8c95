// Makes the local certificate authority and a registry certificate it signs
// (two RSA-2048 keys) and writes them into a directory:
//   certs_bench_generate DIR
// writes DIR/ca.crt, DIR/ca.key, DIR/tls.crt, DIR/tls.key.

#include <fstream>
#include <iostream>

#include "internal/project/certs/certs.h"

int main(int argc, char** argv) {
  using namespace velmora::project::certs;
  if (argc != 2) {
    std::cerr << "usage: certs_bench_generate DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  CertGenerator g;
  auto now = std::chrono::system_clock::now();
  auto ca = g.generate(ca_template(now), nullptr);
  if (!ca) {
    std::cerr << ca.error().text() << "\n";
    return 1;
  }
  auto signer = parse_certificate_signer(ca->key_pem, ca->certificate_pem);
  if (!signer) {
    std::cerr << signer.error().text() << "\n";
    return 1;
  }
  auto server = g.generate(server_template(now, {"velmora-registry"}), &*signer);
  if (!server) {
    std::cerr << server.error().text() << "\n";
    return 1;
  }
  std::ofstream(dir + "/ca.crt") << ca->certificate_pem;
  std::ofstream(dir + "/ca.key") << ca->key_pem;
  std::ofstream(dir + "/tls.crt") << server->certificate_pem;
  std::ofstream(dir + "/tls.key") << server->key_pem;
  return 0;
}
