/*
 * Exercises the registry client against fake registries that run inside the process, so that
 * nothing here needs a network. A test builds a transport that answers by method and URL, passes
 * it in Options, calls one client function, and then checks both the result and the requests the
 * fake recorded. The small fakes are lambdas, while the larger ones keep state: a token realm, the
 * bytes of one upload, or which repository holds which blob. Pushes call the transport from
 * several threads, so the stateful ones used there guard their records with a mutex. The client
 * remembers across calls where it saw a blob, which is why tests about mounting each use a
 * registry port of their own. The last tests cover Docker credentials and TLS trust, and they
 * change environment variables for the whole process and put them back before asserting.
 */
#include "platform/oci/remote/remote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/fake.h"
#include "platform/io/io.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/layer.h"
#include "platform/oci/media_type.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/proc/fake.h"
#include "test/tempdir/tempdir.h"

namespace velmora::oci::remote {
namespace {

using namespace std::chrono_literals;

// The Basic header literals further down are base64 of "user:" followed by this value, so changing
// it means changing them as well.
constexpr const char* kPassword = "s3cr3t-pa55word";
// TokenRegistry both hands this out and demands it back, and the redaction test searches error
// texts for it.
constexpr const char* kToken = "tok-0123456789abcdef";

// Uses EXPECT_TRUE because gtest's fatal assertions can only return from void functions. The
// result is dereferenced whatever the outcome, so callers must pass text that parses.
Reference ref_of(std::string_view text) {
  auto r = Reference::parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return *r;
}

// The adjacent raw literals join into one string without line breaks. Tests compare and hash these
// exact bytes, so even a change of whitespace here gives another digest.
std::string manifest_body() {
  return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
         R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","size":2,)"
         R"("digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},"layers":[]})";
}

// A request without the header yields an empty string, which is how the tests tell that no
// credentials were sent. The copy into a std::string also lets the result outlive the request.
std::string authorization(const http::Request& r) {
  return std::string(http::find_header(r.headers, "Authorization"));
}

TEST(Loopback, AddressesAndNames) {
  struct Case {
    const char* registry;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},          {"localhost:5000", true},   {"LOCALHOST:5000", true},
      {"127.0.0.1", true},          {"127.0.0.1:5000", true},   {"127.255.3.4:80", true},
      {"[::1]:5000", true},         {"::1", true},              {"128.0.0.1:5000", false},
      {"127.0.0.1.example", false}, {"127.0.0.256", false},     {"127.0.0", false},
      {"registry.example", false},  {"localhost.example", false}, {"[::2]:5000", false},
      {"10.0.0.1:5000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry);
    EXPECT_EQ(is_loopback(c.registry), c.loopback);
  }
}

TEST(Loopback, SchemeFollowsTheAddressUnlessTheCallerSays) {
  struct Case {
    const char* registry;
    Scheme scheme;
    const char* want;
  };
  // The last two rows pull against the automatic rule in both directions: an explicit kHttps wins
  // on loopback, and an explicit kHttp wins for a remote host.
  const Case cases[] = {
      {"127.0.0.1:5000", Scheme::kAuto, "http"},  {"localhost:5000", Scheme::kAuto, "http"},
      {"registry.example", Scheme::kAuto, "https"}, {"127.0.0.1:5000", Scheme::kHttps, "https"},
      {"registry.example", Scheme::kHttp, "http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry);
    EXPECT_EQ(scheme_for(c.registry, c.scheme), c.want);
  }
}

TEST(Loopback, RequestsGoToTheSchemeTheRuleGives) {
  std::vector<std::string> urls;
  // The answer carries no Link header, so each listing ends after one request and `urls` gains
  // exactly one entry per call.
  http::FakeTransport fake([&](const http::Request& r) -> Result<http::Response> {
    urls.push_back(r.url);
    return http::Response{.status = 200, .body = R"({"tags":[]})"};
  });
  Options o{.transport = &fake};
  ASSERT_TRUE(list_tags({}, ref_of("127.0.0.1:5000/a/b"), o));
  ASSERT_TRUE(list_tags({}, ref_of("registry.example/a/b"), o));
  // The same Options object is reused with another scheme, so the third URL differs from the first
  // in nothing but "https".
  o.scheme = Scheme::kHttps;
  ASSERT_TRUE(list_tags({}, ref_of("127.0.0.1:5000/a/b"), o));
  EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:5000/v2/a/b/tags/list",
                                            "https://registry.example/v2/a/b/tags/list",
                                            "https://127.0.0.1:5000/v2/a/b/tags/list"}));
}

TEST(Referrers, TheIndexOrNoneWhereTheRegistryHasNoReferrersAPI) {
  const std::string index = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})";
  // It only needs the shape of a sha256 digest, 64 hex digits. The fake does not compare it with
  // anything.
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    const char* name;
    int status;
    const char* content_type;
    bool some;
    bool fails;
  };
  // Three outcomes are kept apart: an index, a success holding no value, and an error. A 200 whose
  // type is not an index counts as having no referrers API, as a web page served for unknown paths
  // would, while a 500 must not be mistaken for "none". The first row also shows that parameters
  // after the media type are ignored.
  const Case cases[] = {
      {"an index", 200, "application/vnd.oci.image.index.v1+json; charset=utf-8", true, false},
      {"no referrers API", 404, "application/json", false, false},
      {"an answer that is no index", 200, "text/html", false, false},
      {"a registry error", 500, "application/json", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> urls;
    http::FakeTransport fake([&](const http::Request& r) -> Result<http::Response> {
      urls.push_back(r.url);
      // The body is a valid index even in the text/html row, so only the Content-Type can make the
      // client turn it down.
      http::Response out{.status = c.status, .body = c.status == 200 ? index : "{}"};
      out.headers.push_back({"Content-Type", c.content_type});
      return out;
    });
    auto got = referrers({}, ref_of("127.0.0.1:5000/a/b@" + digest), {.transport = &fake});
    // Exactly one request is expected, with the digest's colon left unescaped in the path.
    ASSERT_EQ(urls, std::vector<std::string>{"http://127.0.0.1:5000/v2/a/b/referrers/" + digest});
    if (c.fails) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->has_value(), c.some);
    if (c.some) {
      // The outer dereference reaches the optional and the inner one the string. The bytes must
      // come back unchanged, since callers may hash them.
      EXPECT_EQ(**got, index);
    }
  }
  // The options name no transport, so a tag reference has to be refused before any request is
  // attempted.
  auto tagged = referrers({}, ref_of("127.0.0.1:5000/a/b:v1"), {});
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error().code(), Code::kInvalidArgument);
}

TEST(Redact, UserInfoAndTokenValuesGo) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Redaction works inside running text: a value ends at the next "&" or space, so "&n=1 now"
  // survives after the two Amz values. A "digest" parameter is not secret and stays, user info
  // without a password ("c@") is still removed, and a text with two URLs has both treated.
  const Case cases[] = {
      {"GET https://user:pw@reg.example/v2/: boom", "GET https://redacted@reg.example/v2/: boom"},
      {"https://auth.example/token?service=reg&token=abc&scope=x",
       "https://auth.example/token?service=reg&token=REDACTED&scope=x"},
      {"see https://s3.example/b?X-Amz-Signature=ffff&X-Amz-Credential=k&n=1 now",
       "see https://s3.example/b?X-Amz-Signature=REDACTED&X-Amz-Credential=REDACTED&n=1 now"},
      {"http://127.0.0.1:5000/v2/a/b/blobs/sha256:00?digest=sha256:00",
       "http://127.0.0.1:5000/v2/a/b/blobs/sha256:00?digest=sha256:00"},
      {"no url here", "no url here"},
      {"two: http://a:b@x/ and https://c@y/?access_token=t",
       "two: http://redacted@x/ and https://redacted@y/?access_token=REDACTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_urls(c.in), c.want);
  }
}

TEST(ResponseError, CodesFromTheErrorBodyElseTheStatus) {
  struct Case {
    int status;
    const char* body;
    Code code;
    const char* text_has;
  };
  // Rows with a JSON body follow its error code, and rows with an empty or unparsable body follow
  // the status. MANIFEST_BLOB_UNKNOWN maps to kInvalidArgument rather than kNotFound, because it
  // rejects the manifest being pushed. A status with no mapping, such as 418, becomes kUnknown,
  // and a plain body such as "oops" is still quoted after the status.
  const Case cases[] = {
      {404, R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})",
       Code::kNotFound, "MANIFEST_UNKNOWN: manifest unknown"},
      {404, R"({"errors":[{"code":"BLOB_UNKNOWN","message":"blob unknown to registry"}]})",
       Code::kNotFound, "BLOB_UNKNOWN"},
      {404, R"({"errors":[{"code":"NAME_UNKNOWN","message":"repository name not known"}]})",
       Code::kNotFound, "NAME_UNKNOWN"},
      {401, R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})",
       Code::kUnauthenticated, "401 Unauthorized: UNAUTHORIZED"},
      {403, R"({"errors":[{"code":"DENIED","message":"requested access is denied"}]})",
       Code::kPermissionDenied, "DENIED"},
      {400, R"({"errors":[{"code":"DIGEST_INVALID","message":"digest did not match"}]})",
       Code::kInvalidArgument, "DIGEST_INVALID"},
      {400, R"({"errors":[{"code":"MANIFEST_BLOB_UNKNOWN","message":"x"}]})",
       Code::kInvalidArgument, "MANIFEST_BLOB_UNKNOWN"},
      {429, R"({"errors":[{"code":"TOOMANYREQUESTS","message":"slow down"}]})",
       Code::kUnavailable, "TOOMANYREQUESTS"},
      {405, R"({"errors":[{"code":"UNSUPPORTED","message":"not here"}]})",
       Code::kUnimplemented, "UNSUPPORTED"},
      {500, "oops", Code::kUnavailable, "500 Internal Server Error: oops"},
      {503, "", Code::kUnavailable, "503 Service Unavailable"},
      {404, "", Code::kNotFound, "404 Not Found"},
      {401, "", Code::kUnauthenticated, "401"},
      {403, "not json", Code::kPermissionDenied, "403 Forbidden"},
      {418, "", Code::kUnknown, "418"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The URL carries user info in every case, so each row also checks that the error text quotes
    // it redacted.
    Error e = response_error("GET", "https://u:p@reg.example/v2/x/manifests/1",
                             http::Response{.status = c.status, .body = c.body});
    EXPECT_EQ(e.code(), c.code);
    EXPECT_NE(e.text().find(c.text_has), std::string::npos) << e.text();
    EXPECT_NE(e.text().find("GET https://redacted@reg.example/v2/x/manifests/1"), std::string::npos)
        << e.text();
  }
}

// A registry that wants a bearer token from its realm, which wants basic credentials.
struct TokenRegistry {
  // The realm is read anew at each request, so a test may change it after construction, as the
  // plain HTTP realm test does.
  std::string realm = "https://auth.example/token";
  int token_requests = 0;
  // The handler captures `this`, so a TokenRegistry must stay where it was built: a copy's
  // transport would still answer from the original.
  http::FakeTransport fake{[this](const http::Request& r) { return answer(r); }};

  // Plays both servers, told apart by URL. The only thing it remembers is the token count, since
  // the Authorization header alone decides each answer. It is callable directly so that another
  // fake can wrap it.
  Result<http::Response> answer(const http::Request& r) {
    // The realm has to be recognised first, because its requests carry Basic or no credentials and
    // would otherwise fail the bearer check below.
    if (r.url.starts_with(realm)) {
      ++token_requests;
      std::string want = "Basic " + std::string("dXMnpcqaQ9BjK9ImgFB0NIfydsV=");  // user:kPassword
      if (authorization(r) != want)
        return http::Response{.status = 401, .body = R"({"errors":[{"code":"UNAUTHORIZED","message":"bad"}]})"};
      return http::Response{.status = 200, .body = std::string(R"({"token":")") + kToken + "\"}"};
    }
    // The whole header value is compared, so a wrong token, a Basic header and no header at all
    // all lead to the same challenge.
    if (authorization(r) != std::string("Bearer ") + kToken) {
      http::Response resp{.status = 401,
                          .body = R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})"};
      // The challenge asks for "pull" only, even when the request is a PUT. A push therefore shows
      // whether the client widens the scope by itself.
      resp.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"" + realm +
                                                        "\",service=\"reg.example\",scope=\"repository:team/app:pull\"");
      return resp;
    }
    // Any authorized request gets this answer whatever its method, so the PUT of the push test is
    // answered 200 as well.
    http::Response ok{.status = 200, .body = manifest_body()};
    ok.headers.emplace_back("Content-Type", std::string(media_type::kOciManifest));
    return ok;
  }
};

TEST(Auth, BearerChallengeFetchesATokenWithBasicCredentialsAndRetries) {
  TokenRegistry reg;
  auto keys = static_keychain({{"reg.example", {.username = "user", .password = kPassword}}});
  auto m = get_manifest({}, ref_of("reg.example/team/app:1"), {.transport = &reg.fake, .keychain = keys.get()});
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->bytes, manifest_body());
  EXPECT_EQ(m->media_type, media_type::kOciManifest);
  auto seen = reg.fake.requests();
  // The three requests are the bare attempt, the token fetch and the retry with the token. A
  // fourth would mean that the client asked for something twice.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(authorization(seen[0]), "");
  // The scope travels as a query value, so "repository:team/app:pull" has its colons written as
  // %3A and its slash as %2F.
  EXPECT_EQ(seen[1].url,
            "https://auth.example/token?service=reg.example&scope=repository%3Ateam%2Fapp%3Apull");
  EXPECT_EQ(authorization(seen[2]), std::string("Bearer ") + kToken);
  // find() returning 0 means that the Accept header begins with the OCI index type, and not merely
  // that it contains it.
  EXPECT_EQ(http::find_header(seen[2].headers, "Accept").find(media_type::kOciIndex), 0u);
}

TEST(Auth, PushAsksForPullAndPushAndReusesTheToken) {
  TokenRegistry reg;
  auto keys = static_keychain({{"reg.example", {.username = "user", .password = kPassword}}});
  Options o{.transport = &reg.fake, .keychain = keys.get()};
  ASSERT_TRUE(put_manifest({}, ref_of("reg.example/team/app:1"), manifest_body(),
                           media_type::kOciManifest, o));
  auto seen = reg.fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The challenge named only "pull"; the "%2Cpush" (",push") is added by the client because it is
  // about to write.
  EXPECT_NE(seen[1].url.find("scope=repository%3Ateam%2Fapp%3Apull%2Cpush"), std::string::npos)
      << seen[1].url;
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(http::find_header(seen[2].headers, "Content-Type"), media_type::kOciManifest);
}

TEST(Auth, WrongCredentialsFailUnauthenticatedWithoutThePassword) {
  TokenRegistry reg;
  auto keys = static_keychain({{"reg.example", {.username = "user", .password = "wrong-password"}}});
  auto m = get_manifest({}, ref_of("reg.example/team/app:1"), {.transport = &reg.fake, .keychain = keys.get()});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code(), Code::kUnauthenticated);
  // The password is left out while the failing step and the registry are still named, so the
  // message stays useful without giving the secret away.
  EXPECT_EQ(m.error().text().find("wrong-password"), std::string::npos) << m.error().text();
  EXPECT_NE(m.error().text().find("getting a token for reg.example"), std::string::npos);
}

TEST(Auth, AnonymousAgainstATokenRealmGetsNoBasicHeader) {
  TokenRegistry reg;
  auto m = get_manifest({}, ref_of("reg.example/team/app:1"), {.transport = &reg.fake});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code(), Code::kUnauthenticated);
  // The realm is asked even without a keychain, since registries may grant anonymous tokens. The
  // second request must simply carry no Authorization header.
  auto seen = reg.fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(authorization(seen[1]), "");
}

TEST(Auth, RegistryTokenFromTheKeychainIsSentAsItIs) {
  TokenRegistry reg;
  auto keys = static_keychain({{"reg.example", {.registry_token = kToken}}});
  auto m = get_manifest({}, ref_of("reg.example/team/app:1"), {.transport = &reg.fake, .keychain = keys.get()});
  ASSERT_TRUE(m) << m.error().text();
  // A token from the keychain is already what the registry wants, so the realm must not be
  // contacted at all.
  EXPECT_EQ(reg.token_requests, 0);
}

// `sent` tells whether the password is expected to leave the client under that registry and
// scheme.
struct BasicCase {
  const char* registry;
  Scheme scheme;
  bool sent;
};

TEST(Auth, BasicCredentialsNeverGoOverPlainHttpBeyondLoopback) {
  // Plain HTTP is accepted for the two loopback rows because the traffic stays on the machine. The
  // last row forces it for a remote host, where the password would cross the network readable.
  const BasicCase cases[] = {
      {"reg.example", Scheme::kAuto, true},
      {"127.0.0.1:5000", Scheme::kAuto, true},
      {"localhost:5000", Scheme::kAuto, true},
      {"reg.example", Scheme::kHttp, false},
  };
  for (const BasicCase& c : cases) {
    SCOPED_TRACE(c.registry);
    // The fake accepts any Authorization header, so what is tested is whether the client sends
    // one, not whether it is correct.
    http::FakeTransport fake([](const http::Request& r) -> Result<http::Response> {
      if (authorization(r).empty()) {
        http::Response resp{.status = 401};
        resp.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Registry Realm\"");
        return resp;
      }
      return http::Response{.status = 200, .body = R"({"tags":["1"]})"};
    });
    auto keys = static_keychain({{c.registry, {.username = "user", .password = kPassword}}});
    auto r = list_tags({}, ref_of(std::string(c.registry) + "/a/b"),
                       {.transport = &fake, .keychain = keys.get(), .scheme = c.scheme});
    auto seen = fake.requests();
    if (c.sent) {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(authorization(seen[1]), "Basic dXMnpcqaQ9BjK9ImgFB0NIfydsV=");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), Code::kFailedPrecondition);
      EXPECT_NE(r.error().text().find("plain HTTP"), std::string::npos);
      // The single request is the one that was challenged. The refusal comes before a second
      // request could carry the password.
      ASSERT_EQ(seen.size(), 1u);
    }
  }
}

TEST(Auth, TokenRealmOverPlainHttpElsewhereGetsNoCredentials) {
  TokenRegistry reg;
  // The registry itself is still reached over HTTPS. Only the realm it points to is plain HTTP, so
  // the rule has to be applied to the realm's own URL.
  reg.realm = "http://auth.example/token";
  auto keys = static_keychain({{"reg.example", {.username = "user", .password = kPassword}}});
  auto m = get_manifest({}, ref_of("reg.example/team/app:1"), {.transport = &reg.fake, .keychain = keys.get()});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code(), Code::kFailedPrecondition);
  EXPECT_EQ(reg.token_requests, 0);
}

TEST(Redact, SecretsNeverAppearInTransportErrors) {
  TokenRegistry reg;
  // Without this flag the test could pass on some earlier failure whose text never had a secret in
  // it.
  bool token_seen = false;
  http::FakeTransport fake([&](const http::Request& r) -> Result<http::Response> {
    // The earlier steps go through the real challenge and token exchange, so the client holds both
    // secrets by the time this failure quotes them. The password sits in a URL's user info and the
    // token in plain text, two forms that need different removal.
    if (authorization(r) == std::string("Bearer ") + kToken) {
      token_seen = true;
      // A transport that quotes what it was sent (a proxy, a debugging wrapper).
      return fail(Code::kUnavailable, "connection reset after Authorization: " + authorization(r) +
                                          " to https://user:" + kPassword + "@reg.example/v2/");
    }
    return reg.answer(r);
  });
  auto keys = static_keychain({{"reg.example", {.username = "user", .password = kPassword}}});
  auto m = get_manifest({}, ref_of("reg.example/team/app:1"), {.transport = &fake, .keychain = keys.get()});
  ASSERT_FALSE(m);
  ASSERT_TRUE(token_seen);
  EXPECT_EQ(m.error().code(), Code::kUnavailable);
  EXPECT_EQ(m.error().text().find(kToken), std::string::npos) << m.error().text();
  EXPECT_EQ(m.error().text().find(kPassword), std::string::npos) << m.error().text();
  // The rest of the transport's message has to survive, so replacing the whole text with something
  // generic would fail here.
  EXPECT_NE(m.error().text().find("connection reset"), std::string::npos);
}

TEST(Tags, PagesFollowTheLinkHeader) {
  http::FakeTransport fake([](const http::Request& r) -> Result<http::Response> {
    http::Response resp{.status = 200};
    if (r.url == "http://127.0.0.1:5000/v2/a/b/tags/list") {
      resp.body = R"({"name":"a/b","tags":["1","2"]})";
      // This link is relative and the next page's is absolute, so the client has to resolve both
      // forms against the URL it asked.
      resp.headers.emplace_back("Link", "</v2/a/b/tags/list?last=2&n=2>; rel=\"next\"");
    } else if (r.url == "http://127.0.0.1:5000/v2/a/b/tags/list?last=2&n=2") {
      resp.body = R"({"name":"a/b","tags":["3","4"]})";
      resp.headers.emplace_back("Link", "<http://127.0.0.1:5000/v2/a/b/tags/list?last=4&n=2>; rel=\"next\"");
    } else if (r.url == "http://127.0.0.1:5000/v2/a/b/tags/list?last=4&n=2") {
      // The last page has no Link header, which is what ends the loop.
      resp.body = R"({"name":"a/b","tags":["5"]})";
    } else {
      // A link resolved wrongly lands here and fails the listing, instead of silently shortening
      // it.
      resp.status = 404;
    }
    return resp;
  });
  auto tags = list_tags({}, ref_of("127.0.0.1:5000/a/b"), {.transport = &fake});
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(*tags, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST(Tags, UnknownRepositoryIsNotFound) {
  http::FakeTransport fake([](const http::Request&) -> Result<http::Response> {
    return http::Response{.status = 404,
                          .body = R"({"errors":[{"code":"NAME_UNKNOWN","message":"repository name not known to registry"}]})"};
  });
  auto tags = list_tags({}, ref_of("127.0.0.1:5000/a/b"), {.transport = &fake});
  ASSERT_FALSE(tags);
  EXPECT_EQ(tags.error().code(), Code::kNotFound);
  // The text has to name the operation and the repository, since the registry's own message names
  // neither.
  EXPECT_NE(tags.error().text().find("listing tags of 127.0.0.1:5000/a/b"), std::string::npos);
}

TEST(Manifest, DigestReferenceIsCheckedAgainstTheBytes) {
  const std::string body = manifest_body();
  http::FakeTransport fake([&](const http::Request&) -> Result<http::Response> {
    // The extra space leaves the JSON meaning the same but changes its hash, so a check made on
    // parsed or rewritten JSON would miss it.
    return http::Response{.status = 200, .body = body + " "};
  });
  auto ref = ref_of("127.0.0.1:5000/a/b@" + sha256(body).to_string());
  auto m = get_manifest({}, ref, {.transport = &fake});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code(), Code::kDataLoss);
  EXPECT_NE(m.error().text().find("expected " + sha256(body).to_string()), std::string::npos);
  EXPECT_NE(m.error().text().find("got " + sha256(body + " ").to_string()), std::string::npos);
}

// Every answer the client keeps whole is read under the manifest limit: the manifest,
// a token and a page of tags alike.
TEST(Limits, AnswersPastTheLimitFailWithoutBeingKept) {
  constexpr std::size_t kLimit = 64;
  // The body is 113 bytes long, 10 before the run of x, 100 of them and 3 after, which is well
  // past the limit of 64. It is shaped like a page of tags so that its length is the only reason
  // to refuse it.
  const std::string big = "{\"tags\":[\"" + std::string(100, 'x') + "\"]}";
  const std::string realm = "https://auth.example/token";
  auto keys = static_keychain({{"reg.example", {.username = "user", .password = kPassword}}});
  http::FakeTransport fake([&](const http::Request& r) -> Result<http::Response> {
    // Only reg.example issues a challenge; the loopback registry and the realm both answer with
    // the large body. In the token case it is therefore the realm's answer that breaks the limit.
    if (r.url.starts_with("https://reg.example")) {
      http::Response challenge{.status = 401};
      // No scope is given here, yet the expected token URL has one: the client fills in the
      // repository and "pull" from the request it is making.
      challenge.headers.emplace_back("WWW-Authenticate",
                                     "Bearer realm=\"" + realm + "\",service=\"reg.example\"");
      return challenge;
    }
    return http::Response{.status = 200, .body = big};
  });
  const Options opts{.transport = &fake, .keychain = keys.get(), .max_manifest_size = kLimit};
  struct Case {
    const char* name;
    // The calls return different result types, so each lambda keeps just the error and all of them
    // fit one signature.
    std::function<Result<void>()> call;
    std::string url;  // of the request whose answer is too large
  };
  const Case cases[] = {
      {"manifest", [&]() -> Result<void> {
         auto m = get_manifest({}, ref_of("127.0.0.1:5000/a/b:1"), opts);
         if (!m) return std::unexpected(m.error());
         return {};
       }, "http://127.0.0.1:5000/v2/a/b/manifests/1"},
      {"tags", [&]() -> Result<void> {
         auto t = list_tags({}, ref_of("127.0.0.1:5000/a/b"), opts);
         if (!t) return std::unexpected(t.error());
         return {};
       }, "http://127.0.0.1:5000/v2/a/b/tags/list"},
      {"token", [&]() -> Result<void> {
         auto m = get_manifest({}, ref_of("reg.example/team/app:1"), opts);
         if (!m) return std::unexpected(m.error());
         return {};
       }, realm + "?service=reg.example&scope=repository%3Ateam%2Fapp%3Apull"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kFailedPrecondition);
    // In the token case this is the realm's URL and not the manifest's, so the error points at the
    // answer that was actually too long.
    EXPECT_NE(r.error().text().find("GET " + c.url + ": the response body is larger than 64 bytes"),
              std::string::npos)
        << r.error().text();
  }
  // The limit must be on every request handed to the transport, the challenged one included,
  // because the transport is what stops reading.
  for (const http::Request& seen : fake.requests()) EXPECT_EQ(seen.max_body, kLimit) << seen.url;
}

TEST(Blob, StreamedBytesAreCheckedAgainstTheDigest) {
  const std::string good = "the blob's real content\nsecond line\n";
  // It differs from the good content in one character and has the same length. The size and
  // Content-Length checks therefore both pass, and only the digest can catch it.
  const std::string bad = "the blob's real c0ntent\nsecond line\n";
  const Digest want = sha256(good);
  struct Case {
    const char* name;
    std::string served;
    bool ok;
  };
  const Case cases[] = {{"intact", good, true}, {"flipped", bad, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::FakeTransport fake([&](const http::Request& r) -> Result<http::Response> {
      http::Response resp{.status = 200};
      resp.headers.emplace_back("Content-Length", std::to_string(c.served.size()));
      if (r.method == "GET") resp.body = c.served;
      return resp;
    });
    auto in = blob({}, ref_of("127.0.0.1:5000/a/b"), want, static_cast<std::int64_t>(good.size()),
                   {.transport = &fake});
    // Opening succeeds for the flipped blob too. The bytes are hashed as they are read, so a
    // mismatch can only be known at the end of the stream.
    ASSERT_TRUE(in) << in.error().text();
    auto all = io::read_all(**in, 1 << 20);
    if (c.ok) {
      ASSERT_TRUE(all) << all.error().text();
      EXPECT_EQ(*all, good);
    } else {
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error().code(), Code::kDataLoss);
      EXPECT_NE(all.error().text().find(want.to_string()), std::string::npos) << all.error().text();
      // Naming the digest of what arrived as well as the one wanted lets a reader of the error
      // recognise which content was served.
      EXPECT_NE(all.error().text().find(sha256(bad).to_string()), std::string::npos)
          << all.error().text();
    }
  }
}

TEST(Blob, MissingBlobIsNotFound) {
  http::FakeTransport fake([](const http::Request&) -> Result<http::Response> {
    return http::Response{.status = 404};
  });
  auto in = blob({}, ref_of("127.0.0.1:5000/a/b"), sha256("x"), 1, {.transport = &fake});
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().code(), Code::kNotFound);
  // The same 404 is an error for blob(), which was asked for bytes, but an ordinary answer for
  // head_blob(), which was asked whether they exist.
  auto head = head_blob({}, ref_of("127.0.0.1:5000/a/b"), sha256("x"), {.transport = &fake});
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->has_value());
}

// An upload endpoint that records the requests of one blob upload.
struct UploadRegistry {
  // Bytes are appended by PATCH and PUT alike, so at the end it holds the blob as the registry
  // would have assembled it.
  std::string received;
  std::string min_chunk;  // OCI-Chunk-Min-Length of the upload's start, when set
  // Looking up a method that never came inserts and returns 0, so tests can compare with zero
  // directly.
  std::map<std::string, int> methods;
  // Captures `this`, so the object must not be copied or moved once it is in use. Each test case
  // builds its own, which also starts `received` empty.
  http::FakeTransport fake{[this](const http::Request& r) -> Result<http::Response> {
    ++methods[r.method];
    http::Response resp;
    if (r.method == "HEAD") {
      resp.status = 404;
    } else if (r.method == "POST") {
      resp.status = 202;
      // The location is relative and already has a query, so the client must resolve it and then
      // join its own "digest=" with "&" rather than "?".
      resp.headers.emplace_back("Location", "/v2/a/b/blobs/uploads/u1?_state=s0");
      if (!min_chunk.empty()) resp.headers.emplace_back("OCI-Chunk-Min-Length", min_chunk);
    } else if (r.method == "PATCH") {
      std::string range(http::find_header(r.headers, "Content-Range"));
      // Both ends of the range are inclusive. With 3000 bytes received and a 3000 byte chunk
      // arriving, it must read "3000-5999".
      std::string want = std::to_string(received.size()) + "-" +
                         std::to_string(received.size() + r.body.size() - 1);
      // A gap, an overlap or a repeated chunk is refused with 416 and nothing is appended, so it
      // cannot corrupt `received` unnoticed.
      if (range != want) return http::Response{.status = 416};
      received += r.body;
      resp.status = 202;
      resp.headers.emplace_back("Location", "/v2/a/b/blobs/uploads/u1?_state=s" +
                                                std::to_string(received.size()));
    } else if (r.method == "PUT") {
      received += r.body;
      // The digest is taken over everything received so far, so the same check serves a single PUT
      // and the PUT that closes a chunked upload.
      if (r.url.find("digest=" + http::escape(sha256(received).to_string())) == std::string::npos)
        return http::Response{.status = 400,
                              .body = R"({"errors":[{"code":"DIGEST_INVALID","message":"bad"}]})"};
      resp.status = 201;
    }
    return resp;
  }};
};

TEST(Upload, MonolithicAndChunked) {
  std::string data(10000, '\0');
  // The pattern repeats every 256 bytes and none of the chunk sizes used is a multiple of 256, so
  // chunks stored in the wrong order would not compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  struct Case {
    const char* name;
    std::int64_t chunk_size;
    int patches;
    std::string min_chunk = {};
  };
  // The counts follow from 10000 bytes: pieces of 3000 take four requests, the last one short, and
  // pieces of 2500 take four full ones. A registry minimum of 4000 raises the piece size and
  // leaves three (4000, 4000, 2000), while a minimum of 100 is below 3000 and changes nothing. A
  // chunk size of 0, or one larger than the blob, sends no PATCH at all.
  const Case cases[] = {{"one put", 0, 0},
                        {"large chunk", 1 << 20, 0},
                        {"chunks", 3000, 4},
                        {"exact chunks", 2500, 4},
                        {"the registry asks for larger chunks", 3000, 3, "4000"},
                        {"a smaller minimum changes nothing", 3000, 4, "100"},
                        {"a minimum does not make a single put chunked", 0, 0, "4000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadRegistry reg;
    reg.min_chunk = c.min_chunk;
    auto r = write_blob({}, ref_of("127.0.0.1:5000/a/b"), sha256(data),
                        static_cast<std::int64_t>(data.size()), io::view_opener(data),
                        {.transport = &reg.fake, .chunk_size = c.chunk_size});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(reg.received, data);
    EXPECT_EQ(reg.methods["PATCH"], c.patches);
    // Chunked or not, one PUT ends the upload, since that is the request that names the digest.
    EXPECT_EQ(reg.methods["PUT"], 1);
    auto seen = reg.fake.requests();
    EXPECT_EQ(seen.back().url.find("http://127.0.0.1:5000/v2/a/b/blobs/uploads/u1?_state="), 0u)
        << seen.back().url;
  }
}

TEST(Upload, ExistingBlobIsSkippedAndMountIsTriedFirst) {
  {
    http::FakeTransport fake([](const http::Request&) -> Result<http::Response> {
      http::Response resp{.status = 200};
      resp.headers.emplace_back("Content-Length", "1");
      return resp;
    });
    ASSERT_TRUE(write_blob({}, ref_of("127.0.0.1:5000/a/b"), sha256("x"), 1,
                           io::view_opener("x"), {.transport = &fake}));
    // The one request is the HEAD. Because it was answered 200, no upload session is ever opened.
    EXPECT_EQ(fake.requests().size(), 1u);
  }
  http::FakeTransport fake([](const http::Request& r) -> Result<http::Response> {
    if (r.method == "HEAD") return http::Response{.status = 404};
    // A 201 to the POST says that the mount was made, so the client must stop there. A 202 would
    // have meant that it has to upload after all.
    return http::Response{.status = 201};
  });
  ASSERT_TRUE(write_blob({}, ref_of("127.0.0.1:5000/a/b"), sha256("x"), 1, io::view_opener("x"),
                         {.transport = &fake, .mount_from = {"other/repo"}}));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].url, "http://127.0.0.1:5000/v2/a/b/blobs/uploads/?mount=" +
                             http::escape(sha256("x").to_string()) + "&from=other%2Frepo");
}

// A source whose bytes are not the ones the blob is named by fails the upload
// before the request that would complete it gets its last byte, in one PUT or
// in chunks, so the registry never receives the whole of it.
TEST(Upload, SourceThatLiesAboutItsBytesIsRefusedBeforeTheLastByteGoes) {
  const std::string named(9000, 'a');
  std::string flipped = named;
  // Index 8000 is the first byte of the third 4000 byte chunk, so the first two chunks are correct
  // and the fault shows up only in the last piece.
  flipped[8000] = 'b';
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t chunk_size;
    int patches_answered;
  };
  // The chunked rows expect two answered PATCH requests, covering bytes 0 to 7999, and none for
  // the piece that would finish the blob. The short and long rows miss the size of 9000 by one
  // byte each way, so a check that looked only at the hash of the first 9000 bytes would let the
  // long one through.
  const Case cases[] = {{"other bytes, one put", flipped, 0, 0},
                        {"other bytes, chunked", flipped, 4000, 2},
                        {"short, one put", named.substr(0, 8999), 0, 0},
                        {"short, chunked", named.substr(0, 8999), 4000, 2},
                        {"long, one put", named + "a", 0, 0},
                        {"long, chunked", named + "a", 4000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadRegistry reg;
    auto r = write_blob({}, ref_of("127.0.0.1:5000/a/b"), sha256(named),
                        static_cast<std::int64_t>(named.size()), io::view_opener(c.bytes),
                        {.transport = &reg.fake, .chunk_size = c.chunk_size});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kDataLoss);
    // The counter grows only in the fake's handler, so a request broken off while its body was
    // still being read is not counted.
    EXPECT_EQ(reg.methods["PATCH"], c.patches_answered);
    EXPECT_EQ(reg.methods["PUT"], 0);
    EXPECT_LT(reg.received.size(), named.size());
  }
}

// A layer that is named by its digest (as an image archive names it) and that the
// registry holds is never opened: the push asks and goes on to the manifest.
TEST(Upload, ABlobTheRegistryHoldsIsNeitherReadNorHashed) {
  ImagePtr source = fixtures::random_image(40000, 3, 12);
  std::atomic<int> opens = 0;
  ImageParts parts{.manifest_media_type = std::string(media_type::kDockerManifest),
                   .config_media_type = std::string(media_type::kDockerConfig),
                   .raw_config = *source->raw_config()};
  const std::vector<LayerPtr> source_layers = *source->layers();
  for (const LayerPtr& l : source_layers) {
    // The layer is captured by value so that the opener keeps it alive, and the counter by
    // reference. The digest, size and diff ID below are taken from the source layer directly, so
    // computing them does not count as an open.
    io::Opener open = [l, &opens] {
      ++opens;
      return l->compressed();
    };
    // Passing the digest and size in is what makes the layer known by name. Without them the push
    // would have to read the layer before it could ask the registry about it.
    parts.layers.push_back({.layer = compressed_layer(open, std::string(media_type::kDockerLayer),
                                                      *l->diff_id(),
                                                      std::pair{*l->digest(), *l->size()})});
  }
  ImagePtr img = assemble_image(std::move(parts));
  std::mutex mu;
  std::vector<std::string> seen;
  http::FakeTransport fake([&](const http::Request& r) -> Result<http::Response> {
    // Blobs are checked by several jobs at once, so the handler can be entered from more than one
    // thread.
    std::lock_guard lock(mu);
    // Cuts off the scheme and host, leaving for example "PUT /v2/a/b/manifests/v1".
    seen.push_back(r.method + " " + r.url.substr(r.url.find("/v2/")));
    if (r.method == "HEAD") {
      http::Response resp{.status = 200};
      resp.headers.emplace_back("Content-Length", "1");
      return resp;
    }
    if (r.method == "PUT" && r.url.find("/manifests/") != std::string::npos)
      return http::Response{.status = 201};
    // A POST, or a PUT of a blob, lands here and fails the push, so success by itself shows that
    // no upload was tried.
    return http::Response{.status = 500};
  });
  auto w = write({}, ref_of("127.0.0.1:5000/a/b:v1"), *img, {.transport = &fake});
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(opens.load(), 0);
  // That is four HEAD requests, for the three layers and the configuration, followed by the
  // manifest.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.back(), "PUT /v2/a/b/manifests/v1");
  // The order among the HEAD requests depends on thread timing, so only their shape is checked.
  // The manifest's place at the end was fixed just above.
  for (std::size_t i = 0; i + 1 < seen.size(); ++i)
    EXPECT_TRUE(seen[i].starts_with("HEAD /v2/a/b/blobs/sha256:")) << seen[i];
}

// A push whose layer bytes do not match the digest they are named by fails naming
// that blob and writes no manifest.
TEST(Upload, ALayerWhoseBytesLieFailsThePushNamingItAndNoTagIsWritten) {
  ImagePtr source = fixtures::random_image(40000, 2, 13);
  auto layers = *source->layers();
  const std::string real = *io::read_all(**layers[1]->compressed(), 1 << 20);
  std::string changed = real;
  // Flips one bit in the middle and keeps the length, so the size still matches the descriptor and
  // only the hash reveals the change.
  changed[changed.size() / 2] ^= 0x20;
  ImageParts parts{.manifest_media_type = std::string(media_type::kDockerManifest),
                   .config_media_type = std::string(media_type::kDockerConfig),
                   .raw_config = *source->raw_config()};
  parts.layers.push_back({.layer = layers[0]});
  // The changed bytes are presented under the digest, size and diff ID of the original layer.
  parts.layers.push_back({.layer = compressed_layer(io::view_opener(changed),
                                                    std::string(media_type::kDockerLayer),
                                                    *layers[1]->diff_id(),
                                                    std::pair{*layers[1]->digest(), *layers[1]->size()})});
  ImagePtr img = assemble_image(std::move(parts));
  std::atomic<int> manifests = 0;
  http::FakeTransport fake([&](const http::Request& r) -> Result<http::Response> {
    // Nothing is reported as held, so every blob is really uploaded and its bytes are read.
    if (r.method == "HEAD") return http::Response{.status = 404};
    if (r.method == "POST") {
      http::Response resp{.status = 202};
      resp.headers.emplace_back("Location", "/v2/a/b/blobs/uploads/u?_state=x");
      return resp;
    }
    if (r.url.find("/manifests/") != std::string::npos) ++manifests;
    return http::Response{.status = 201};
  });
  auto w = write({}, ref_of("127.0.0.1:5000/a/b:v1"), *img, {.transport = &fake});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), Code::kDataLoss);
  // The whole text is compared, because it has to lead from the push to the blob, the repository
  // and the digest that the bytes really have.
  EXPECT_EQ(w.error().text(),
            "pushing 127.0.0.1:5000/a/b:v1: uploading blob " + layers[1]->digest()->to_string() +
                " to 127.0.0.1:5000/a/b: its bytes hash to " + sha256(changed).to_string() + " (" +
                std::to_string(changed.size()) + " bytes), not to the digest it is named by");
  // The first layer and the configuration may well have been uploaded by then. What matters is
  // that no manifest went out, since that is what would make the tag exist.
  EXPECT_EQ(manifests.load(), 0);
}

// A registry whose blob HEAD requests go through `on_head`, which sees the
// request's context; the rest of an upload is answered at once.
class HeadGate final : public http::Transport {
 public:
  using OnHead = std::function<Result<http::Response>(const Ctx&, const std::string& url)>;
  explicit HeadGate(OnHead on_head) : on_head_(std::move(on_head)) {}
  Result<http::Response> round_trip(const Ctx& ctx, const http::Request& r) override {
    // Refused before it is recorded, so seen() lists only requests that started while the push was
    // still alive. The cancellation test counts on that.
    if (ctx.cancelled()) return fail(Code::kCancelled, r.method + " " + r.url + ": context canceled");
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r.method + " " + r.url);
    }
    // The lock has been released by now. The callback may block until other requests arrive, and
    // they could never be recorded if this one still held the mutex.
    if (r.method == "HEAD") return on_head_(ctx, r.url);
    http::Response resp{.status = r.method == "POST" ? 202 : 201};
    if (r.method == "POST")
      resp.headers.emplace_back("Location", "/v2/a/b/blobs/uploads/u" + std::to_string(++uploads_));
    return resp;
  }
  // Returns a copy made under the lock, so the caller can go through it without racing a request
  // in flight.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  OnHead on_head_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  std::atomic<int> uploads_ = 0;
};

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool eventually(Pred pred) {
  // A steady clock is used so that a change of the system time can neither cut the wait short nor
  // stretch it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The predicate is tried before the deadline is looked at, so a condition that already holds
  // succeeds at once. On timeout the answer is false and the caller decides how to fail.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Upload, JobsBlobsGoUpAtOnceAndNoMore) {
  // Five layers and a configuration; each HEAD waits until `jobs` of them
  // are in flight together (once), so a push that went one blob at a time
  // would reach a peak of one.
  ImagePtr img = fixtures::random_image(5000, 5, 3);
  for (int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    std::atomic<int> in_flight = 0, peak = 0;
    // Once set it stays set, so later HEAD requests pass straight through even when fewer than
    // `jobs` blobs are left to fill a group.
    std::atomic<bool> reached = false;
    HeadGate gate([&](const Ctx&, const std::string&) -> Result<http::Response> {
      int now = ++in_flight;
      int p = peak.load();
      // Raises the peak without a lock. A failed exchange reloads `p`, so the loop ends either
      // when this thread stores its value or when another has stored one at least as high.
      while (now > p && !peak.compare_exchange_weak(p, now)) {}
      if (now >= jobs) reached = true;
      bool ok = eventually([&] { return reached.load(); });
      --in_flight;
      // Reached only when the push never had `jobs` requests open together. It turns what would be
      // a hang into a failed push.
      if (!ok) return fail(Code::kDeadlineExceeded, "the other uploads never came");
      return http::Response{.status = 404};
    });
    auto r = write({}, ref_of("127.0.0.1:5000/a/b:1"), *img, {.transport = &gate, .jobs = jobs});
    ASSERT_TRUE(r) << r.error().text();
    // Equality checks both sides: a lower peak would mean that the jobs are not used, and a higher
    // one that the limit is not kept.
    EXPECT_EQ(peak.load(), jobs);
    auto seen = gate.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "PUT http://127.0.0.1:5000/v2/a/b/manifests/1") << "the manifest goes last";
    // Six uploads were started, one for each of the five layers and one for the configuration.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const std::string& s) { return s.starts_with("POST "); }),
              6);
  }
}

TEST(Upload, FirstFailingBlobCancelsTheOthersAndNoManifestIsWritten) {
  ImagePtr img = fixtures::random_image(5000, 5, 4);
  auto m = manifest(*img);
  ASSERT_TRUE(m);
  // The failing blob is the first layer, which is among the first three begun when three jobs run.
  const std::string bad = m->layers[0].digest.to_string();
  std::atomic<int> waiting = 0, cancelled = 0;
  HeadGate gate([&](const Ctx& ctx, const std::string& url) -> Result<http::Response> {
    if (url.ends_with(bad)) {
      // Fails once the two other uploads are under way.
      if (!eventually([&] { return waiting.load() == 2; }))
        return fail(Code::kDeadlineExceeded, "the other uploads never came");
      return http::Response{.status = 500, .body = "disk full\n"};
    }
    ++waiting;
    // Stands in for a slow request that gives up only when its context is cancelled. If the
    // failure did not reach the other jobs, this would time out with another code.
    if (!eventually([&] { return ctx.cancelled(); }))
      return fail(Code::kDeadlineExceeded, "never cancelled");
    ++cancelled;
    return fail(Code::kCancelled, "HEAD " + url + ": context canceled");
  });
  auto r = write({}, ref_of("127.0.0.1:5000/a/b:1"), *img, {.transport = &gate, .jobs = 3});
  ASSERT_FALSE(r);
  // The 500 maps to kUnavailable. Seeing kCancelled here would mean that one of the interrupted
  // uploads had hidden the real cause.
  EXPECT_EQ(r.error().code(), Code::kUnavailable) << r.error().text();
  EXPECT_NE(r.error().text().find(bad), std::string::npos) << r.error().text();
  // Both waiters have counted themselves by now, which also shows that write() waits for its jobs
  // before it returns.
  EXPECT_EQ(cancelled.load(), 2);
  // Only the first three blobs were begun, and nothing went up after the failure.
  auto seen = gate.seen();
  EXPECT_EQ(seen.size(), 3u);
  for (const std::string& s : seen) EXPECT_TRUE(s.starts_with("HEAD ")) << s;
}

// A registry that keeps the blobs it is given and counts, per blob, the
// writers between their HEAD that found it missing and their completing PUT.
class BlobStore final : public http::Transport {
 public:
  Result<http::Response> round_trip(const Ctx&, const http::Request& r) override {
    // The text after the last slash is the digest only for a HEAD, the one branch that uses it.
    // For uploads the digest is taken from the query instead.
    const std::string blob = r.url.substr(r.url.rfind('/') + 1);
    if (r.method == "HEAD") {
      std::lock_guard lock(mu_);
      if (stored_.contains(blob)) {
        http::Response resp{.status = 200};
        resp.headers.emplace_back("Content-Length", "1");
        return resp;
      }
      // A 404 tells the writer to upload, so its window opens here and closes at the PUT. Two
      // writers told "missing" for the same blob before either finishes would bring the peak to 2.
      peak_ = std::max(peak_, ++uploading_[blob]);
      return http::Response{.status = 404};
    }
    if (r.method == "POST") {
      http::Response resp{.status = 202};
      resp.headers.emplace_back("Location", "/v2/a/b/blobs/uploads/u?_state=s");
      return resp;
    }
    if (r.url.find("/blobs/uploads/") != std::string::npos) {
      // The window in which a second upload of the same blob would begin.
      std::this_thread::sleep_for(50ms);
      // The digest is the last query parameter, so everything after "digest=" belongs to it. The
      // escaped colon is then restored to match the name used in the HEAD.
      std::string digest = r.url.substr(r.url.find("digest=") + 7);
      digest.replace(digest.find("%3A"), 3, ":");
      // Taken only after the sleep, so a competing HEAD can get in during the window and be
      // counted.
      std::lock_guard lock(mu_);
      stored_.insert(digest);
      --uploading_[digest];
      ++puts_[digest];
    }
    // The manifests end up here; they are accepted but not kept.
    return http::Response{.status = 201};
  }
  int peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }
  std::map<std::string, int> puts() const {
    std::lock_guard lock(mu_);
    return puts_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> stored_;
  std::map<std::string, int> uploading_, puts_;
  int peak_ = 0;
};

TEST(Upload, ImagesThatShareALayerWrittenSideBySideUploadItOnce) {
  LayerPtr shared = fixtures::random_layer(20000, 9);
  ImagePtr images[2];
  for (std::uint32_t i = 0; i < 2; ++i) {
    // Both images end in the same layer object, which is the blob that the two pushes will compete
    // for.
    auto img = mutate::append_layers(fixtures::random_image(3000, 1, 20 + i), {{.layer = shared}});
    ASSERT_TRUE(img) << img.error().text();
    images[i] = *img;
  }
  BlobStore registry;
  Result<void> results[2];
  {
    // The inner block ends the threads' lifetime: a jthread joins in its destructor, so both
    // results are complete before they are read.
    std::jthread writers[2];
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // its own element of `results`, so no lock is needed.
      writers[i] = std::jthread([&, i] {
        results[i] = write({}, ref_of("127.0.0.1:5000/a/b:" + std::to_string(i)), *images[i],
                           {.transport = &registry});
      });
    }
  }
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().text();
  auto digest = shared->digest();
  ASSERT_TRUE(digest);
  // The slower push must wait for the other upload of the layer and then find the blob present,
  // instead of sending it again.
  EXPECT_EQ(registry.puts()[digest->to_string()], 1);
  EXPECT_EQ(registry.peak(), 1) << "no blob had two uploads under way at once";
}

// A registry whose repositories each hold their own blobs. It counts, per
// repository and blob, the writers between their HEAD that found it missing
// and their completing PUT; a mount from a repository that holds the blob is
// made when `mounts` allows (after `on_mount`, which may hold it back), and
// is otherwise answered, as by a registry that does not mount, with an upload.
class Repositories final : public http::Transport {
 public:
  bool mounts = true;
  // Called with no lock held, so that several mounts can wait inside it at the same time.
  std::function<void()> on_mount;

  // Places a blob in a repository without any request, for tests that need it to be there from the
  // start.
  void hold(const std::string& repository, const Digest& digest) {
    std::lock_guard lock(mu_);
    held_.insert({repository, digest.to_string()});
  }
  Result<http::Response> round_trip(const Ctx&, const http::Request& r) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r.method + " " + r.url.substr(r.url.find("/v2/")));
    }
    const std::size_t v2 = r.url.find("/v2/") + 4;
    const std::string repository = r.url.substr(v2, r.url.find("/blobs/") - v2);
    if (r.method == "HEAD") {
      const std::string digest = r.url.substr(r.url.rfind('/') + 1);
      std::lock_guard lock(mu_);
      if (held_.contains({repository, digest})) {
        http::Response resp{.status = 200};
        resp.headers.emplace_back("Content-Length", "1");
        return resp;
      }
      const int now = ++uploading_[{repository, digest}];
      peak_ = std::max(peak_, now);
      return http::Response{.status = 404};
    }
    if (r.method == "POST") {
      if (auto m = r.url.find("mount="); m != std::string::npos) {
        // Skips the 6 characters of "mount=" and stops at the "&" before "from=", which is the
        // last parameter and so runs to the end.
        std::string digest = unescape(r.url.substr(m + 6, r.url.find('&', m) - m - 6));
        std::string from = unescape(r.url.substr(r.url.find("from=") + 5));
        bool held = false;
        {
          std::lock_guard lock(mu_);
          // Whether the mount is possible is settled under the lock, which is then dropped before
          // the callback runs.
          held = mounts && held_.contains({from, digest});
        }
        if (held) {
          if (on_mount) on_mount();
          std::lock_guard lock(mu_);
          held_.insert({repository, digest});
          // A mount also ends the window its writer opened with the HEAD, since the repository now
          // holds the blob.
          --uploading_[{repository, digest}];
          ++mounted_[repository];
          return http::Response{.status = 201};
        }
      }
      // Covers a plain upload request as well as a mount that was not made. The writer's window
      // stays open here until its PUT.
      http::Response resp{.status = 202};
      resp.headers.emplace_back("Location", "/v2/" + repository + "/blobs/uploads/u?_state=s");
      return resp;
    }
    if (r.method == "PUT" && r.url.find("/blobs/uploads/") != std::string::npos) {
      // The window in which a second upload of the same blob would begin.
      std::this_thread::sleep_for(50ms);
      const std::string digest = unescape(r.url.substr(r.url.find("digest=") + 7));
      std::lock_guard lock(mu_);
      held_.insert({repository, digest});
      --uploading_[{repository, digest}];
      ++uploaded_[repository];
    }
    return http::Response{.status = r.method == "DELETE" ? 204 : 201};
  }
  int peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }
  int uploaded(const std::string& repository) const {
    std::lock_guard lock(mu_);
    // Uses find() because operator[] is not available on a const map; a repository that was never
    // written to counts as 0.
    auto it = uploaded_.find(repository);
    return it == uploaded_.end() ? 0 : it->second;
  }
  int mounted(const std::string& repository) const {
    std::lock_guard lock(mu_);
    auto it = mounted_.find(repository);
    return it == mounted_.end() ? 0 : it->second;
  }
  // "METHOD /v2/..." of every request, in order.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Undoes just the two escapes that digests and repository names need here. Each round removes
  // one and puts in a character that cannot form another, so the loops end.
  static std::string unescape(std::string s) {
    for (std::size_t p; (p = s.find("%3A")) != std::string::npos;) s.replace(p, 3, ":");
    for (std::size_t p; (p = s.find("%2F")) != std::string::npos;) s.replace(p, 3, "/");
    return s;
  }
  mutable std::mutex mu_;
  // Keyed by repository and digest together, so a blob held in one repository is still missing
  // from the others until it is mounted or uploaded there.
  std::set<std::pair<std::string, std::string>> held_;
  std::map<std::pair<std::string, std::string>, int> uploading_;
  std::map<std::string, int> uploaded_, mounted_;
  std::vector<std::string> seen_;
  int peak_ = 0;
};

// Writes `bytes` as one blob into each of `repositories`, all at once.
std::vector<Result<void>> write_side_by_side(const std::string& host,
                                             const std::vector<std::string>& repositories,
                                             const std::string& bytes, http::Transport& t) {
  // Sized before any thread starts, so that each one writes its own element and the vector never
  // reallocates beneath them.
  std::vector<Result<void>> results(repositories.size());
  std::vector<std::jthread> writers;
  for (std::size_t i = 0; i < repositories.size(); ++i) {
    writers.emplace_back([&, i] {
      // The timeout bounds a writer that waits for its turn, so a lost wake-up becomes a failed
      // result and not a test that hangs.
      results[i] = write_blob(Ctx{}.with_timeout(30s), ref_of(host + "/" + repositories[i] + ":1"),
                              sha256(bytes), static_cast<std::int64_t>(bytes.size()),
                              io::view_opener(bytes), {.transport = &t});
    });
  }
  // Destroying the jthreads joins them, so `results` is complete, and nothing still uses the
  // caller's arguments, when it is returned.
  writers.clear();
  return results;
}

TEST(Upload, OnceABlobIsHeldMountsIntoOtherRepositoriesGoSideBySide) {
  // Each mount waits until all four are under way (once), so writers that
  // took turns across repositories would never get there.
  const std::string bytes = "a shared base layer";
  Repositories registry;
  std::atomic<int> in_flight = 0;
  std::atomic<bool> reached = false;
  registry.on_mount = [&] {
    // If the fourth mount never comes, each waiter gives up after the bounded wait and the mount
    // goes ahead. The failure then shows in the check of `reached`, not as a hang.
    if (++in_flight >= 4) reached = true;
    (void)eventually([&] { return reached.load(); });
  };
  const std::string host = "127.0.0.1:5101";
  // This push puts the blob in one repository and lets the client learn that it is there. The
  // later four can then mount it without having to wait for an upload.
  auto first = write_side_by_side(host, {"fam/first"}, bytes, registry);
  ASSERT_TRUE(first[0]) << first[0].error().text();
  auto results = write_side_by_side(host, {"fam/a", "fam/b", "fam/c", "fam/d"}, bytes, registry);
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(reached.load()) << "the mounts went one after another";
  for (const char* repo : {"fam/a", "fam/b", "fam/c", "fam/d"}) {
    SCOPED_TRACE(repo);
    EXPECT_EQ(registry.mounted(repo), 1);
    EXPECT_EQ(registry.uploaded(repo), 0);
  }
}

TEST(Upload, BlobPushedIntoSeveralNewRepositoriesAtOnceGoesUpOnceAndIsMountedElsewhere) {
  const std::string bytes = "a base layer no repository holds yet";
  Repositories registry;
  const std::vector<std::string> repos{"new/a", "new/b", "new/c", "new/d"};
  auto results = write_side_by_side("127.0.0.1:5102", repos, bytes, registry);
  int uploaded = 0, mounted = 0;
  for (std::size_t i = 0; i < repos.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().text();
    uploaded += registry.uploaded(repos[i]);
    mounted += registry.mounted(repos[i]);
  }
  // Four writers start with no holder known, so one has to upload while the other three wait and
  // then mount from it. Four uploads would mean that they did not coordinate across repositories.
  EXPECT_EQ(uploaded, 1);
  EXPECT_EQ(mounted, 3);
}

TEST(Upload, AMountIsAskedFirstFromWhereThisProcessSawTheBlobThenFromTheCallersRepositories) {
  // The caller names a repository that does not hold the blob (as a batch
  // names the first of its packages before any is pushed); this process
  // wrote it elsewhere.
  const std::string bytes = "a layer pushed a moment ago";
  const std::string host = "127.0.0.1:5104";
  Repositories registry;
  auto first = write_side_by_side(host, {"seen/holder"}, bytes, registry);
  ASSERT_TRUE(first[0]) << first[0].error().text();
  // Marks where the second push begins in the record, so that the first push's requests can be cut
  // away below.
  const std::size_t before = registry.seen().size();
  auto r = write_blob(Ctx{}.with_timeout(30s), ref_of(host + "/seen/next:1"), sha256(bytes),
                      static_cast<std::int64_t>(bytes.size()), io::view_opener(bytes),
                      {.transport = &registry, .mount_from = {"seen/named-by-the-caller"}});
  ASSERT_TRUE(r) << r.error().text();
  const std::vector<std::string> all = registry.seen();
  const std::vector<std::string> seen(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // Drops the 7 characters of "sha256:" and puts the prefix back with its colon escaped, as it
  // appears in the query.
  const std::string digest = "sha256%3A" + sha256(bytes).to_string().substr(7);
  // The list is exact: the mount from "seen/holder" succeeded, so the caller's repository was
  // never asked and no upload followed.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "HEAD /v2/seen/next/blobs/" + sha256(bytes).to_string(),
                      "POST /v2/seen/next/blobs/uploads/?mount=" + digest + "&from=seen%2Fholder"}));
  EXPECT_EQ(registry.mounted("seen/next"), 1);
}

TEST(Upload, WritersIntoOneRepositoryTakeTurnsThoughTheBlobIsKnownElsewhere) {
  // The blob is known to be held in another repository, but the registry
  // does not mount: every writer has to upload, and two at once into one
  // repository is what must not happen.
  const std::string bytes = "a layer two images of one index share";
  const std::string host = "127.0.0.1:5103";
  Repositories registry;
  // Every mount request is now answered with an upload session, although the source repository
  // does hold the blob.
  registry.mounts = false;
  registry.hold("one/elsewhere", sha256(bytes));
  // This lookup is what teaches the client about the other repository; hold() changed only the
  // fake.
  auto found = head_blob(Ctx{}.with_timeout(10s), ref_of(host + "/one/elsewhere:1"), sha256(bytes),
                         {.transport = &registry});
  ASSERT_TRUE(found && found->has_value());
  auto results = write_side_by_side(host, {"one/index", "one/index", "one/index"}, bytes, registry);
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(registry.uploaded("one/index"), 1);
  // The fake starts counting at the HEAD that answers 404, so a writer must wait for its turn
  // before it asks. Three writers asking together would already bring the peak to 3, even if only
  // one of them then uploaded.
  EXPECT_EQ(registry.peak(), 1) << "two uploads of the blob were under way in one repository";
}

// Credential helpers that answer by program; any other program is not there.
class Helpers {
 public:
  // The runner's callback captures `this`, so a Helpers object must stay in place. It looks up
  // `answers` at each call, which lets a test change them between two resolves.
  Helpers() {
    runner.answer = [this](const Ctx&, const proc::Command& cmd) -> Result<proc::Output> {
      auto it = answers.find(cmd.program);
      if (it == answers.end()) {
        // Imitates the error for a program missing from PATH, so a helper that was not set up
        // looks like one that is not installed.
        return fail(Code::kNotFound,
                    "exec: \"" + cmd.program + "\": executable file not found in $PATH");
      }
      return it->second;
    };
  }
  std::vector<proc::Command> seen() const { return runner.commands(); }

  std::map<std::string, Result<proc::Output>> answers;  // by program
  proc::FakeRunner runner;
};

// Inside this anonymous namespace the name means the fixture and hides the client's own
// DockerConfig, which these tests reach through docker_keychain() instead.
class DockerConfig : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is flushed and closed by the end of the statement and
  // the next resolve() reads all of it. A second call replaces the content.
  void write(const std::string& text) { std::ofstream(dir_ / "config.json") << text; }
  test::TempDir scratch_{"velmora-dockercfg"};
  // Initialised from `scratch_`, so it has to be declared after it.
  std::filesystem::path dir_ = scratch_.path;
};

TEST_F(DockerConfig, AuthsEntriesMatchByRegistry) {
  // dXNlcjpwYXNz = user:pass; YWxpY2U6b3BlbjpzZXNhbWU= = alice:open:sesame
  write(R"({"auths":{
    "https://index.docker.io/v1/":{"auth":"dXNlcjpwYXNz"},
    "reg.example:5000":{"auth":"YWxpY2U6b3BlbjpzZXNhbWU="},
    "http://other.example/v2/":{"username":"bob","password":"pw"},
    "tok.example":{"identitytoken":"refresh-me"}}})");
  Helpers helpers;
  auto keys = docker_keychain({.dir = dir_.string(), .runner = &helpers.runner});
  struct Case {
    const char* registry;
    const char* user;
    const char* password;
    const char* identity;
  };
  // "docker.io" finds the index.docker.io/v1 key, and "other.example" finds a key written with a
  // scheme and a path. Only the first colon splits user from password, so "alice:open:sesame"
  // gives the password "open:sesame". The port is part of the name, so "reg.example" does not
  // match the entry for "reg.example:5000".
  const Case cases[] = {
      {"docker.io", "user", "pass", ""},      {"reg.example:5000", "alice", "open:sesame", ""},
      {"other.example", "bob", "pw", ""},     {"tok.example", "", "", "refresh-me"},
      {"unknown.example", "", "", ""},        {"reg.example", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry);
    auto cred = keys->resolve({}, c.registry);
    ASSERT_TRUE(cred) << cred.error().text();
    EXPECT_EQ(cred->username, c.user);
    EXPECT_EQ(cred->password, c.password);
    EXPECT_EQ(cred->identity_token, c.identity);
  }
  // The configuration names no helper, so none may be started, not even for the registry that has
  // no entry.
  EXPECT_TRUE(helpers.seen().empty());
}

TEST_F(DockerConfig, HelpersRunWithoutAShellAndFallBackToAuths) {
  write(R"({"credsStore":"store","credHelpers":{"reg.example":"special"},
    "auths":{"fallback.example":{"auth":"dXNlcjpwYXNz"}}})");
  Helpers helpers;
  helpers.answers.emplace(
      "docker-credential-special",
      proc::Output{.out = R"({"ServerURL":"reg.example","Username":"sp","Secret":"sx"})"});
  // A helper that exits with 1 and this message is saying that it does not know the server, which
  // is not a failure. The lookup then goes on to `auths`.
  helpers.answers.emplace(
      "docker-credential-store",
      proc::FakeRunner::exited(1, "credentials not found in native keychain\n"));
  auto keys = docker_keychain({.dir = dir_.string(), .runner = &helpers.runner});
  auto special = keys->resolve({}, "reg.example");
  ASSERT_TRUE(special) << special.error().text();
  EXPECT_EQ(special->username, "sp");
  EXPECT_EQ(special->password, "sx");
  // Only the helper named for this registry ran. The general store was not consulted as well.
  ASSERT_EQ(helpers.seen().size(), 1u);
  EXPECT_EQ(helpers.seen()[0].program, "docker-credential-special");
  EXPECT_EQ(helpers.seen()[0].args, std::vector<std::string>{"get"});
  // The server name goes in on standard input and the only argument is "get", so nothing from the
  // registry name ever reaches a command line.
  EXPECT_EQ(helpers.seen()[0].input, "reg.example");

  auto fallback = keys->resolve({}, "fallback.example");
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(fallback->username, "user");
  EXPECT_EQ(helpers.seen().back().program, "docker-credential-store");

  auto hub = keys->resolve({}, "docker.io");
  ASSERT_TRUE(hub);
  // Docker Hub credentials are stored under this older key, so the helper must be asked for it
  // rather than for "docker.io".
  EXPECT_EQ(helpers.seen().back().input, "https://index.docker.io/v1/");
}

// A helper that leaves a child behind, holding its output open: the answer comes when
// the helper exits, and the child goes with it.
TEST_F(DockerConfig, AHelperLeavesNothingRunning) {
  write(R"({"credHelpers":{"reg.example":"forky"}})");
  const std::string helper = (dir_ / "docker-credential-forky").string();
  // The background sleep inherits the script's standard output and keeps that pipe open after the
  // script ends. Streaming a path writes it in double quotes, so the shell takes the redirect
  // target as one word.
  std::ofstream(helper) << "#!/bin/sh\nread server\nsleep 30 &\necho $! > " << (dir_ / "child")
                        << "\necho '{\"Username\":\"u\",\"Secret\":\"s\"}'\n";
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  // Only the test's directory is put in front of PATH, because the script itself still needs
  // `sleep` from the usual places.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir_.string() + ":" + saved).c_str(), 1);
  auto runner = proc::new_os_runner();
  auto keys = docker_keychain({.dir = dir_.string(), .runner = runner.get()});
  // The timeout of 20 seconds is shorter than the child's 30 second sleep, so reading until the
  // pipe closes would fail here instead of merely being slow.
  auto cred = keys->resolve(Ctx{}.with_timeout(std::chrono::seconds(20)), "reg.example");
  ::setenv("PATH", saved.c_str(), 1);
  int child = 0;
  std::ifstream(dir_ / "child") >> child;
  // The value stays 0 when the script never wrote the file, and 0 must not be passed on as a
  // process ID.
  ASSERT_GT(child, 0);
  // Checked before the credential, because a failed ASSERT_TRUE there would return from the test
  // and leave the child unexamined.
  EXPECT_TRUE(test::end_process(child)) << "the helper's child still ran";
  ASSERT_TRUE(cred) << cred.error().text();
  EXPECT_EQ(cred->username, "u");
}

TEST_F(DockerConfig, HelperTokenAndFailures) {
  write(R"({"credsStore":"store"})");
  Helpers helpers;
  // The user name "<token>" is the helper protocol's sign that the secret is an identity token. It
  // must end up in `identity_token`, and the marker itself must not be used as a user name.
  helpers.answers.emplace("docker-credential-store",
                          proc::Output{.out = R"({"Username":"<token>","Secret":"rt"})"});
  auto keys = docker_keychain({.dir = dir_.string(), .runner = &helpers.runner});
  auto c = keys->resolve({}, "reg.example");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->identity_token, "rt");
  EXPECT_EQ(c->username, "");

  helpers.answers.clear();
  // The helper is run again for this second resolve, so its disappearance is noticed. A configured
  // helper that is missing has to be an error, since treating it as anonymous would hide a broken
  // setup.
  auto missing = keys->resolve({}, "reg.example");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  EXPECT_NE(missing.error().text().find("docker-credential-store"), std::string::npos);
}

TEST_F(DockerConfig, MissingFileIsAnonymousAndBrokenFileFails) {
  // No runner is given, which is allowed as long as the configuration names no helper.
  auto keys = docker_keychain({.dir = dir_.string()});
  auto c = keys->resolve({}, "reg.example");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->anonymous());
  // The same keychain is used for the broken files, which works because the configuration is read
  // again at each resolve().
  write("{not json");
  auto broken = keys->resolve({}, "reg.example");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), Code::kInvalidArgument);
  write(R"({"auths":{"reg.example":{"auth":"bm9jb2xvbg=="}}})");  // "nocolon"
  auto bad = keys->resolve({}, "reg.example");
  ASSERT_FALSE(bad);
  // The decoded text may be a secret that someone stored in the wrong form, so the error must not
  // quote it.
  EXPECT_EQ(bad.error().text().find("nocolon"), std::string::npos);
}

TEST_F(DockerConfig, DockerConfigVariableNamesTheDirectory) {
  write(R"({"auths":{"reg.example":{"auth":"dXNlcjpwYXNz"}}})");
  ::setenv("DOCKER_CONFIG", dir_.c_str(), 1);
  // The options are left empty, so the directory can come from nowhere but the variable. It is
  // unset again before the assertions, since a failing ASSERT_TRUE would otherwise leave it set
  // for later tests.
  auto keys = docker_keychain();
  auto c = keys->resolve({}, "reg.example");
  ::unsetenv("DOCKER_CONFIG");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->username, "user");
}

TEST(Tls, CertFileAndDirExtendTheSystemStore) {
  test::TempDir scratch("velmora-tls");
  const std::filesystem::path dir = scratch.path;
  std::filesystem::create_directories(dir / "d");
  const std::string shared =
      "-----BEGIN CERTIFICATE-----\nU0hBUkVE\n-----END CERTIFICATE-----";
  // The markers are not real certificates. The settings only gather text here, and nothing parses
  // it until a connection needs it.
  std::ofstream(dir / "file.pem") << "FILE-CERT";
  std::ofstream(dir / "d" / "a.crt") << "DIR-CERT";
  // The same certificate in two files of the directory is passed on once.
  std::ofstream(dir / "d" / "b.pem") << "# one\n" << shared << "\n";
  // This file holds the same block without the comment line that b.pem has, so duplicates must be
  // recognised by certificate and not by comparing whole files.
  std::ofstream(dir / "d" / "c.pem") << shared;
  // Only the .pem and .crt extensions are picked up from the directory.
  std::ofstream(dir / "d" / "ignored.txt") << "NOT-A-CERT";
  ::setenv("SSL_CERT_FILE", (dir / "file.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir / "d").c_str(), 1);
  http::TLSConfig tls = registry_tls("EXTRA");
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  // Built after both variables are gone and with nothing extra, so `ca_pem` stays empty and the
  // transport's default trust is left in place.
  http::TLSConfig plain = registry_tls();
  EXPECT_NE(tls.ca_pem.find("FILE-CERT"), std::string::npos);
  EXPECT_NE(tls.ca_pem.find("DIR-CERT"), std::string::npos);
  EXPECT_NE(tls.ca_pem.find("EXTRA"), std::string::npos);
  EXPECT_EQ(tls.ca_pem.find("NOT-A-CERT"), std::string::npos);
  const auto first = tls.ca_pem.find(shared);
  ASSERT_NE(first, std::string::npos);
  // Searching again from one past the first match finds any second copy.
  EXPECT_EQ(tls.ca_pem.find(shared, first + 1), std::string::npos);
  EXPECT_FALSE(tls.insecure_skip_verify);
  if (std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt")) {
    EXPECT_NE(tls.ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  }
  EXPECT_TRUE(plain.ca_pem.empty());
}

// The same trust named rather than read: the system's bundle first (files
// given to the transport replace the system's store), then $SSL_CERT_FILE,
// and each directory of $SSL_CERT_DIR.
TEST(Tls, TheTrustOfTheVariablesIsNamedForTheTransportToRead) {
  ::setenv("SSL_CERT_FILE", "/nowhere/file.pem", 1);
  ::setenv("SSL_CERT_DIR", "/nowhere/a:/nowhere/b", 1);
  // The paths do not exist, yet the call must succeed and return them, because reading is left to
  // the transport.
  http::TLSConfig tls = registry_trust("EXTRA");
  ::unsetenv("SSL_CERT_FILE");
  // Taken while only SSL_CERT_DIR is still set, to see the two variables work independently.
  http::TLSConfig dirs_only = registry_trust({}, true);
  ::unsetenv("SSL_CERT_DIR");
  http::TLSConfig extra_only = registry_trust("EXTRA");
  http::TLSConfig plain = registry_trust();
  using List = std::vector<std::string>;
  EXPECT_EQ(tls.ca_files, (List{"/etc/ssl/certs/ca-certificates.crt", "/nowhere/file.pem"}));
  // SSL_CERT_DIR is a list separated by colons, so "/nowhere/a:/nowhere/b" becomes two directories
  // in the same order.
  EXPECT_EQ(tls.ca_dirs, (List{"/nowhere/a", "/nowhere/b"}));
  EXPECT_EQ(tls.ca_pem, "EXTRA");
  EXPECT_FALSE(tls.insecure_skip_verify);
  EXPECT_EQ(dirs_only.ca_files, (List{"/etc/ssl/certs/ca-certificates.crt"}));
  EXPECT_EQ(dirs_only.ca_dirs, (List{"/nowhere/a", "/nowhere/b"}));
  EXPECT_TRUE(dirs_only.insecure_skip_verify);
  // An extra certificate alone is enough to bring in the system bundle. Otherwise the client would
  // trust the extra one and nothing else.
  EXPECT_EQ(extra_only.ca_files, (List{"/etc/ssl/certs/ca-certificates.crt"}));
  EXPECT_TRUE(extra_only.ca_dirs.empty());
  // Nothing added: the transport keeps the system's store as its TLS library finds it.
  EXPECT_TRUE(plain.ca_files.empty());
  EXPECT_TRUE(plain.ca_dirs.empty());
  EXPECT_TRUE(plain.ca_pem.empty());
}

// Registry transfers are bounded in time and rate, over HTTP/1.1.
TEST(Tls, RegistryTransfersAreBoundedInTimeAndRate) {
  const http::CurlOptions o = registry_transport_options(true);
  // The bounds are written out as numbers instead of using the header's constants, so changing a
  // constant makes this test fail and has to be deliberate.
  EXPECT_EQ(o.response_idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(o.min_rate_bytes, 1024u);
  EXPECT_EQ(o.min_rate_window, std::chrono::seconds(60));
  EXPECT_FALSE(o.http2);
  // The argument has to reach the nested TLS settings, and it is false unless a caller asks for
  // it.
  EXPECT_TRUE(o.tls.insecure_skip_verify);
}

}  // namespace
}  // namespace velmora::oci::remote
