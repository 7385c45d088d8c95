/*
 * Turns fixed lists of openssl arguments into key and certificate files in the caller's directory.
 * Both public functions hand their extension text and commands to one helper, which writes the
 * text first because the signing command reads it. The client certificate is signed with the CA
 * files that the server step leaves behind, so that step has to come first.
 */
#include "test/peers/certs.h"

#include <chrono>
#include <fstream>
#include <vector>

#include "platform/proc/proc.h"

namespace velmora::test::peers {

using namespace std::chrono_literals;

namespace {

// Writes the extension file `name` into `dir`, then runs each openssl command.
Result<void> run_openssl(const std::string& dir, const std::string& name, const std::string& ext,
                         const std::vector<std::vector<std::string>>& steps) {
  {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out << ext;
    // Closing flushes the buffered text, so a write that fails only at the flush still shows in
    // the check below.
    out.close();
    if (!out) return fail(Code::kInternal, "writing " + dir + "/" + name);
  }
  auto run = proc::new_os_runner();
  for (const auto& args : steps) {
    // The 60 seconds apply to each command, not to the whole list. The first error ends the run,
    // and files from earlier commands stay in `dir`.
    auto r = run->run(Ctx{}.with_timeout(60s), {.program = "openssl", .args = args});
    if (!r) return wrap(std::move(r).error(), "openssl " + args[0]);
  }
  return {};
}

}  // namespace

// The order matters: self-signed CA, then the server's key and request, then the signing that
// needs both. `names` goes unescaped into the extension file, and -nodes leaves the keys
// unencrypted so that no passphrase is asked for.
Result<void> make_certificates(const std::string& dir, const std::string& names) {
  return run_openssl(
      dir, "server.ext",
      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
      "extendedKeyUsage=serverAuth\nsubjectAltName=" + names + "\n",
      {
          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "2", "-subj",
           "/CN=velmora test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"},
          {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
          {"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey",
           dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2",
           "-extfile", dir + "/server.ext"},
      });
}

Result<void> make_client_certificate(const std::string& dir) {
  return run_openssl(
      dir, "client.ext",
      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
      "extendedKeyUsage=clientAuth\n",
      {
          {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           dir + "/client.key", "-out", dir + "/client.csr", "-subj", "/CN=velmora test client"},
          {"x509", "-req", "-in", dir + "/client.csr", "-CA", dir + "/ca.crt", "-CAkey",
           dir + "/ca.key", "-CAcreateserial", "-out", dir + "/client.crt", "-days", "2",
           "-extfile", dir + "/client.ext"},
      });
}

}  // namespace velmora::test::peers
