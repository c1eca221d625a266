#include "net/sigv4.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/crypto.h"
#include "support/support.h"

namespace pd::sigv4 {
namespace {

const Credentials kExampleKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

std::string Hex(const std::array<uint8_t, 32>& bytes) {
  return crypto::HexEncode(bytes.data(), bytes.size());
}

// The published worked examples: a bare GET to a generic service, and a ListUsers query.
TEST(Sigv4, ReproducesPublishedExamples) {
  Request vanilla{
      "GET", "/", "", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, ""};
  EXPECT_EQ(CanonicalRequest(vanilla),
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(StringToSign("20150830T123600Z", "20150830/us-east-1/service/aws4_request",
                         CanonicalRequest(vanilla)),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  auto authorization = Authorization(vanilla, kExampleKeys, {"us-east-1", "service"});
  ASSERT_TRUE(authorization) << authorization.error().message();
  EXPECT_EQ(*authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");

  Request list_users{"GET",
                     "/",
                     "Action=ListUsers&Version=2010-05-08",
                     {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                      {"Host", "iam.amazonaws.com"},
                      {"X-Amz-Date", "20150830T123600Z"}},
                     ""};
  EXPECT_EQ(crypto::Sha256Hex(CanonicalRequest(list_users)),
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(Hex(SigningKey(kExampleKeys.SecretAccessKey, "20150830", {"us-east-1", "iam"})),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  authorization = Authorization(list_users, kExampleKeys, {"us-east-1", "iam"});
  ASSERT_TRUE(authorization) << authorization.error().message();
  EXPECT_TRUE(authorization->ends_with(
      "SignedHeaders=content-type;host;x-amz-date, "
      "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"))
      << *authorization;
}

TEST(Sigv4, CanonicalRequestNormalisesQueryHeadersAndPath) {
  struct Case {
    const char* what;
    Request request;
    std::string expected;
  };
  const std::string kEmptyBodyHash =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  Case cases[] = {
      {"query pairs sorted by name then value, a bare name gets an empty value",
       {"GET", "/", "b=2&a=1&a=0&&c", {{"Host", "h"}}, ""},
       "GET\n/\na=0&a=1&b=2&c=\nhost:h\n\nhost\n" + kEmptyBodyHash},
      {"query decoded, then encoded with upper-case escapes, '+' kept literal",
       {"GET", "/", "k=a%20b+c&%7ex=%2f", {{"Host", "h"}}, ""},
       "GET\n/\nk=a%20b%2Bc&~x=%2F\nhost:h\n\nhost\n" + kEmptyBodyHash},
      {"header names lower-cased, values trimmed, repeats joined in order",
       {"GET", "/", "", {{"My-Header1", "  a   b\t c  "}, {"Host", "h"}, {"my-header1", "d"}}, ""},
       "GET\n/\n\nhost:h\nmy-header1:a b c,d\n\nhost;my-header1\n" + kEmptyBodyHash},
      {"the escaped path is escaped once more; an empty path is /",
       {"POST", "/a b/%20c~", "", {{"Host", "h"}}, "x"},
       "POST\n/a%20b/%2520c~\n\nhost:h\n\nhost\n" + crypto::Sha256Hex("x")},
      {"empty path",
       {"GET", "", "", {{"Host", "h"}}, ""},
       "GET\n/\n\nhost:h\n\nhost\n" + kEmptyBodyHash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CanonicalRequest(c.request), c.expected);
  }
}

TEST(Sigv4, AuthorizationNeedsAWellFormedDate) {
  for (const char* date :
       {"", "20150830", "20150830T123600", "2015083OT123600Z", "20150830X123600Z"}) {
    SCOPED_TRACE(date);
    Request request{"GET", "/", "", {{"Host", "h"}}, ""};
    if (*date != '\0') request.headers.emplace_back("X-Amz-Date", date);
    auto authorization = Authorization(request, kExampleKeys, {"us-east-1", "ssm"});
    ASSERT_FALSE(authorization);
    EXPECT_EQ(authorization.error().message(), "sign request: no valid X-Amz-Date header");
  }
}

// The openssl command's digest of `data`, keyed with the hexadecimal `hex_key` when given.
std::string OpensslSha256(const testing::TempDir& dir, const std::string& data,
                          const std::string& hex_key = "") {
  testing::WriteFile(dir / "in", data);
  std::string command = "openssl dgst -sha256 ";
  if (!hex_key.empty()) command += "-mac HMAC -macopt hexkey:" + hex_key + " ";
  command += dir / "in";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return "";
  char line[256] = {};
  std::string out = fgets(line, sizeof line, pipe) != nullptr ? line : "";
  EXPECT_EQ(pclose(pipe), 0) << command;
  std::size_t eq = out.rfind("= ");
  return eq == std::string::npos ? out : out.substr(eq + 2, 64);
}

std::string HexOf(const std::string& s) {
  return crypto::HexEncode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The signature of a signed POST with a session token, derived step by step with the openssl
// command from a canonical request written out by hand.
TEST(Sigv4, SignAddsHeadersAndMatchesAnIndependentDerivation) {
  testing::TempDir dir;
  xnet::HttpRequest request{"POST",
                            "https://localhost:8443/",
                            {{"Content-Type", "application/x-amz-json-1.1"},
                             {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}},
                            R"({"Path":"/a/","WithDecryption":true})"};
  Credentials keys{"AKIDTEST", "s3cr3t/Key+", "tok/en+=="};
  auto now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + std::chrono::hours(13) +
             std::chrono::minutes(55) + std::chrono::seconds(35);
  ASSERT_TRUE(Sign(request, keys, {"eu-west-1", "ssm"}, now));

  xnet::Headers expected_added = {{"Host", "localhost:8443"},
                                  {"X-Amz-Date", "20261216T135535Z"},
                                  {"X-Amz-Security-Token", "tok/en+=="}};
  ASSERT_EQ(request.headers.size(), 6u);
  EXPECT_EQ(xnet::Headers(request.headers.begin() + 2, request.headers.begin() + 5),
            expected_added);
  EXPECT_EQ(request.headers[5].first, "Authorization");

  std::string canonical =
      "POST\n/\n\n"
      "content-type:application/x-amz-json-1.1\nhost:localhost:8443\n"
      "x-amz-date:20261216T135535Z\nx-amz-security-token:tok/en+==\n"
      "x-amz-target:AmazonSSM.GetParametersByPath\n\n"
      "content-type;host;x-amz-date;x-amz-security-token;x-amz-target\n" +
      OpensslSha256(dir, request.body);
  std::string string_to_sign =
      "AWS4-HMAC-SHA256\n20261216T135535Z\n"
      "20261216/eu-west-1/ssm/aws4_request\n" +
      OpensslSha256(dir, canonical);
  std::string key = OpensslSha256(dir, "20261216", HexOf("AWS4s3cr3t/Key+"));
  key = OpensslSha256(dir, "eu-west-1", key);
  key = OpensslSha256(dir, "ssm", key);
  key = OpensslSha256(dir, "aws4_request", key);
  EXPECT_EQ(request.headers[5].second,
            "AWS4-HMAC-SHA256 Credential=AKIDTEST/20261216/eu-west-1/ssm/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;x-amz-target, "
            "Signature=" +
                OpensslSha256(dir, string_to_sign, key));
}

TEST(Sigv4, SignRefusesAUrlThatDoesNotParse) {
  xnet::HttpRequest request{"POST", "not a url", {}, ""};
  Status status = Sign(request, {"AKIDTEST", "s3cr3t", "tok"}, {"eu-west-1", "ssm"},
                       std::chrono::system_clock::now());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with("sign request: parse not a url: "))
      << status.error().message();
  EXPECT_EQ(status.error().message().find("s3cr3t"), std::string::npos);
  EXPECT_TRUE(request.headers.empty());
}

}  // namespace
}  // namespace pd::sigv4
