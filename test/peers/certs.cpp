#include "test/peers/certs.h"

#include <chrono>
#include <fstream>
#include <vector>

#include "platform/proc/proc.h"

namespace velmora::test::peers {

using namespace std::chrono_literals;

Result<void> make_certificates(const std::string& dir, const std::string& names) {
  {
    std::ofstream ext(dir + "/server.ext", std::ios::binary | std::ios::trunc);
    ext << "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName="
        << names << "\n";
    ext.close();
    if (!ext) return fail(Code::kInternal, "writing " + dir + "/server.ext");
  }
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "2", "-subj",
       "/CN=velmora test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey",
       dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2", "-extfile",
       dir + "/server.ext"},
  };
  auto run = proc::new_os_runner();
  for (const auto& args : steps) {
    auto r = run->run(Ctx{}.with_timeout(60s), {.program = "openssl", .args = args});
    if (!r) return wrap(std::move(r).error(), "openssl " + args[0]);
  }
  return {};
}

Result<void> make_client_certificate(const std::string& dir) {
  {
    std::ofstream ext(dir + "/client.ext", std::ios::binary | std::ios::trunc);
    ext << "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=clientAuth\n";
    ext.close();
    if (!ext) return fail(Code::kInternal, "writing " + dir + "/client.ext");
  }
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/client.key", "-out", dir + "/client.csr", "-subj", "/CN=velmora test client"},
      {"x509", "-req", "-in", dir + "/client.csr", "-CA", dir + "/ca.crt", "-CAkey",
       dir + "/ca.key", "-CAcreateserial", "-out", dir + "/client.crt", "-days", "2", "-extfile",
       dir + "/client.ext"},
  };
  auto run = proc::new_os_runner();
  for (const auto& args : steps) {
    auto r = run->run(Ctx{}.with_timeout(60s), {.program = "openssl", .args = args});
    if (!r) return wrap(std::move(r).error(), "openssl " + args[0]);
  }
  return {};
}

}  // namespace velmora::test::peers
