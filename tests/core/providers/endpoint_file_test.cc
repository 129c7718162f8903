// "ai-endpoint.json": the loopback-only URL rule, the file's bytes and its
// reading.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/inference/endpoint.h"
#include "core/providers/scripted_peer.h"

namespace zuvo::inference {
namespace {

namespace fs = std::filesystem;

// Runs a table of URLs through the validator, then writes and reads the file in a temporary
// folder. Reading has three outcomes that the tests keep apart: an endpoint, a success holding
// nothing when none is configured, and an error. Errors are compared as JSON text, which fixes the
// reason and the order of the members, "kind" before "detail".
TEST(AiEndpointFile, UrlRule) {
  struct Case {
    const char* url;
    // Empty means the URL is accepted; host and port are compared in that case alone.
    std::optional<EndpointRejection> refused;
    const char* host;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"http://localhost:11434", std::nullopt, "localhost", 11434},
      {"http://127.0.0.1:11434/base", std::nullopt, "127.0.0.1", 11434},
      {"http://[::1]:11434", std::nullopt, "::1", 11434},
      {"https://localhost", std::nullopt, "localhost", 443},
      {"http://localhost", EndpointRejection::Malformed, "", 0},  // no port: the splitter refuses it
      {"http://127.0.0.2:1", EndpointRejection::NotLoopback, "", 0},
      {"http://192.168.1.5:11434", EndpointRejection::NotLoopback, "", 0},
      {"https://models.example.com", EndpointRejection::NotLoopback, "", 0},
      {"http://LOCALHOST:1", EndpointRejection::NotLoopback, "", 0},
      {"HTTP://localhost:1", EndpointRejection::UnsupportedScheme, "", 0},
      {"ftp://localhost", EndpointRejection::UnsupportedScheme, "", 0},
      {"localhost:11434", EndpointRejection::UnsupportedScheme, "", 0},
      {"http://", EndpointRejection::Malformed, "", 0},
      {"http://user@localhost:1", EndpointRejection::Malformed, "", 0},
  };
  for (const auto& c : cases) {
    auto v = validate_ai_endpoint_url(c.url);
    if (c.refused) {
      // A hard stop is needed, since error() may not be read from a result that holds a value.
      ASSERT_FALSE(v) << c.url;
      EXPECT_EQ(v.error(), *c.refused) << c.url;
    } else {
      ASSERT_TRUE(v) << c.url;
      EXPECT_EQ(v->host, c.host) << c.url;
      EXPECT_EQ(v->port, c.port) << c.url;
    }
  }
}

// The file sits in "sub", which does not exist at first, so the writer has to create the folder
// and an early read finds nothing. dir is declared before file because file is built from it.
struct AiEndpointFileTest : ::testing::Test {
  fs::path dir = providers_test::make_temp_dir("endpoint");
  fs::path file = dir / "sub" / "ai-endpoint.json";
  ~AiEndpointFileTest() override { fs::remove_all(dir); }
  void put(const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  std::string bytes() {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(AiEndpointFileTest, WritesTheFileWholeAndReadsItBack) {
  // The model is trimmed before it is stored, so the returned endpoint equals the one read back.
  auto w = write_ai_endpoint_config(file, "http://[::1]:11434", "  llama3 ");
  ASSERT_TRUE(w);
  EXPECT_EQ(bytes(), "{\n  \"url\": \"http://[::1]:11434\",\n  \"model\": \"llama3\"\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
      << "no temporary left beside it";
  auto r = read_ai_endpoint_config(file);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (AiEndpoint{"http://[::1]:11434", "::1", 11434, "llama3"}));
  EXPECT_EQ(**r, *w);

  // The URL is checked before the file is touched, so the earlier content must survive byte for
  // byte.
  auto refused = write_ai_endpoint_config(file, "http://10.0.0.1:1", "m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(endpoint_error_json(refused.error()).dump(), R"({"kind":"Rejected","detail":{"reason":"not_loopback"}})");
  EXPECT_EQ(bytes(), "{\n  \"url\": \"http://[::1]:11434\",\n  \"model\": \"llama3\"\n}") << "a refusal writes nothing";
}

TEST_F(AiEndpointFileTest, ReadingWhatIsOnDisk) {
  EXPECT_EQ(read_ai_endpoint_config(file).value(), std::nullopt) << "no file";
  struct Case {
    const char* text;
    std::optional<AiEndpoint> endpoint;
    std::optional<std::string> error;  // the error's JSON
  };
  // A missing or blank url means nothing is configured, and unknown members are ignored. Comments,
  // trailing content, a repeated key and a null url are parse errors. A byte that is not valid
  // UTF-8 counts as an Io error instead, and a stored URL still has to pass the loopback rule.
  const std::vector<Case> cases = {
      {"{}", std::nullopt, std::nullopt},
      {R"({"url":"   ","model":"m"})", std::nullopt, std::nullopt},
      {R"({"url":"  http://localhost:11434  "})", AiEndpoint{"http://localhost:11434", "localhost", 11434, ""}, std::nullopt},
      {R"({"model":" m ","url":"http://127.0.0.1:1","other":[1,{"x":null}]})", AiEndpoint{"http://127.0.0.1:1", "127.0.0.1", 1, "m"}, std::nullopt},
      {R"({"url":"http://localhost:1"} // note)", std::nullopt, R"({"kind":"Parse"})"},
      {R"({"url":"http://localhost:1"}{})", std::nullopt, R"({"kind":"Parse"})"},
      {R"({"url":"http://localhost:1","url":"http://localhost:2"})", std::nullopt, R"({"kind":"Parse"})"},
      {R"({"url":null})", std::nullopt, R"({"kind":"Parse"})"},
      {R"({"url":"http://example.com:1"})", std::nullopt, R"({"kind":"Rejected","detail":{"reason":"not_loopback"}})"},
      {"{\"url\":\"\xff\"}", std::nullopt, R"({"kind":"Io","detail":{"io_error_kind":"Other"}})"},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto r = read_ai_endpoint_config(file);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(endpoint_error_json(r.error()).dump(), *c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.endpoint) << c.text;
    }
  }

  // A folder in the file's place opens but cannot be read.
  fs::remove(file);
  // Works because the file from the last row was removed first; create_directory cannot replace an
  // existing file.
  fs::create_directory(file);
  auto folder = read_ai_endpoint_config(file);
  ASSERT_FALSE(folder);
  EXPECT_EQ(endpoint_error_json(folder.error()).dump(), R"({"kind":"Io","detail":{"io_error_kind":"Other"}})");
}

}  // namespace
}  // namespace zuvo::inference
