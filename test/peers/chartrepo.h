#pragma once

// A chart repository for tests: an HTTP (or, given a certificate, HTTPS)
// server on 127.0.0.1 that serves fixed files by path and counts the
// requests it answers. It also plays a misbehaving file server, answering a
// path with a raw response of the test's making.

#include <map>
#include <memory>
#include <string>

#include "platform/errors/error.h"

namespace velmora::test::peers {

struct ChartRepoOptions {
  // PEM texts; both set: the server speaks TLS.
  std::string cert_pem, key_pem;
};

class ChartRepo {
 public:
  static Result<std::unique_ptr<ChartRepo>> start(ChartRepoOptions options = {});
  virtual ~ChartRepo() = default;

  // "http://127.0.0.1:PORT" or "https://...".
  virtual std::string url() const = 0;
  // Serves `body` at `path` ("/stable/index.yaml"); replaces what was there.
  virtual void put(const std::string& path, std::string body) = 0;
  // Answers `path` with `response`, a whole HTTP response written byte for byte
  // as given (a redirect, a lying Content-Length, a body of any size), and then
  // closes the connection; replaces what was there. Query strings are ignored
  // when matching paths, as for put().
  virtual void put_response(const std::string& path, std::string response) = 0;
  // Requests answered so far, in all and for one path.
  virtual int requests() const = 0;
  virtual int requests(const std::string& path) const = 0;
};

}  // namespace velmora::test::peers
