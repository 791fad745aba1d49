#include "providers/http_types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelph {
namespace {

// A base_url may carry a user and password (a basic-auth upstream, a proxy):
// the URL is logged with them hidden and nothing else changed.
TEST(UrlWithoutCredentials, HidesTheUserInformationOfTheAuthorityOnly) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://user:PWSECRET1@host/v1/chat/completions", "http://[redacted]@host/v1/chat/completions"},
      {"https://user@host:8443", "https://[redacted]@host:8443"},
      {"HTTP://u:p:w@x@[::1]:80?q=1", "HTTP://[redacted]@[::1]:80?q=1"},  // the last '@' ends it
      {"//user:pw@host/v1", "//[redacted]@host/v1"},
      {"user:pw@host/v1", "[redacted]@host/v1"},
      // An '@' past the authority belongs to the path, query or fragment.
      {"http://host/v1/people/@jane?x=a@b#c@d", "http://host/v1/people/@jane?x=a@b#c@d"},
      {"http://host?to=a@b", "http://host?to=a@b"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(url_without_credentials(c.url), c.want) << c.url;

  HttpClientRequest req;
  req.method = "POST";
  req.url = "http://user:PWSECRET1@127.0.0.1:9/v1/chat/completions";
  req.header("authorization", "Bearer sk-secret");
  EXPECT_EQ(req.describe(),
            "POST http://[redacted]@127.0.0.1:9/v1/chat/completions [authorization: [redacted]] (0 body bytes)");
}

}  // namespace
}  // namespace zelph
