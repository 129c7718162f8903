// Endpoint URLs: the strict parser the transports connect by, the check a
// stored setting must pass, and the loopback test.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/net/endpoint_url.h"

namespace zuvo::net {
namespace {

using K = EndpointUrlError;

// Each row compares the whole optional, so scheme, host and port must all match, or the URL must
// give nothing.
TEST(NetEndpointUrl, Parsing) {
  struct Case {
    const char* url;
    std::optional<EndpointUrl> want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://sync.example", EndpointUrl{"https", "sync.example", 443}},
           {"https://sync.example:8443/a/b?q=1#f", EndpointUrl{"https", "sync.example", 8443}},
           {"https://sync.example?x", EndpointUrl{"https", "sync.example", 443}},
           {"https://[2001:db8::1]:9000/x", EndpointUrl{"https", "2001:db8::1", 9000}},
           {"https://[::1]junk", EndpointUrl{"https", "::1", 443}},
           {"http://localhost:8080", EndpointUrl{"http", "localhost", 8080}},
           {"http://[::1]:7/", EndpointUrl{"http", "::1", 7}},
           {"https://h:+443", EndpointUrl{"https", "h", 443}},
           {"http://localhost", std::nullopt},
           {"https://[::1", std::nullopt},
           {"https://user@host", std::nullopt},
           {"https://", std::nullopt},
           {"https:///path", std::nullopt},
           {"HTTPS://host", std::nullopt},
           {"Http://localhost:1", std::nullopt},
           {"ftp://host:21", std::nullopt},
           {"host:443", std::nullopt},
           // A port that is written but not a number is refused, not 443.
           {"https://host:", std::nullopt},
           {"https://host:abc", std::nullopt},
           {"https://host:65536", std::nullopt},
           // An IPv6 literal must be bracketed.
           {"https://::1", std::nullopt},
           {"http://::1:8080", std::nullopt},
       }) {
    EXPECT_EQ(parse_endpoint_url(c.url), c.want) << c.url;
  }
  EXPECT_TRUE(is_loopback_endpoint("http://127.0.0.1:1"));
  EXPECT_TRUE(is_loopback_endpoint("https://[::1]"));
  EXPECT_FALSE(is_loopback_endpoint("http://127.0.0.2:1"));
  EXPECT_FALSE(is_loopback_endpoint("https://LOCALHOST"));
  EXPECT_FALSE(is_loopback_endpoint("http://localhost"));
}

TEST(NetEndpointUrl, ValidationRules) {
  struct Case {
    const char* url;
    std::optional<K> error;
  };
  for (auto c : std::vector<Case>{
           {"https://sync.example", std::nullopt},
           {"https://[2001:db8::1]:8443/p", std::nullopt},
           {"https://host:notaport", std::nullopt},  // the port is the builder's business
           {"http://localhost:8080/", std::nullopt},
           {"http://127.0.0.1", std::nullopt},
           {"http://[::1]:9", std::nullopt},
           {"http://[::1]anything", std::nullopt},
           {"https://h?q", std::nullopt},
           {"http://localhost#frag", std::nullopt},
           {"http://user@localhost:1/x@y", K::InvalidUrl},
           {"https://u:p@host", K::InvalidUrl},
           {"https://", K::InvalidUrl},
           {"://host", K::InvalidUrl},
           {"https:///x", K::InvalidUrl},
           {"http://::1", K::InvalidUrl},
           {"https://:443", K::InvalidUrl},
           {"https://[::1", K::InvalidUrl},
           {"https://[]", K::InvalidUrl},
           {"HTTPS://host", K::InvalidUrl},
           {"Http://localhost:1", K::InvalidUrl},
           {"ftp://host", K::InvalidUrl},
           {"host", K::InvalidUrl},
           {"", K::InvalidUrl},
           {"http://LOCALHOST:1", K::InsecureScheme},
           {"http://127.0.0.2:1", K::InsecureScheme},
           {"http://192.168.1.1", K::InsecureScheme},
           {"http://sync.example", K::InsecureScheme},
       }) {
    auto r = validate_endpoint_url(c.url);
    if (!c.error) {
      EXPECT_TRUE(r) << c.url;
    } else {
      // The test stops here on an unexpected success, so error() is not read from a result that
      // holds none.
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), *c.error) << c.url;
    }
  }
}

}  // namespace
}  // namespace zuvo::net
