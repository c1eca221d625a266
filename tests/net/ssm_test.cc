#include "net/ssm.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/ssm_options.h"
#include "support/support.h"

namespace pd::ssm {
namespace {

TEST(ParseIni, ReadsSectionsSettingsAndSkipsWhatItDoesNotUse) {
  auto ini = ParseIni(
      "# comment\n"
      "; another\n"
      "\n"
      "[ default ]\n"
      "Region = eu-west-1\r\n"
      "aws_secret_access_key=a=b/c+\n"
      "s3 =\n"
      "  max_concurrent_requests = 20\n"
      "\tregion = not-this\n"
      "[profile dev]\n"
      "region=us-east-2\n"
      "region = us-west-2\n"
      "[default]\n"
      "output = json\n");
  ASSERT_TRUE(ini) << ini.error().message();
  IniFile expected = {
      {"default",
       {{"region", "eu-west-1"},
        {"aws_secret_access_key", "a=b/c+"},
        {"s3", ""},
        {"output", "json"}}},
      {"profile dev", {{"region", "us-west-2"}}},
  };
  EXPECT_EQ(*ini, expected);
}

TEST(ParseIni, NamesTheLineItCannotRead) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           Case{"region = x\n", "line 1: not a [section], a key = value setting or a comment"},
           Case{"[default]\n\njust words\n",
                "line 3: not a [section], a key = value setting or a comment"},
           Case{"[default]\n= value\n",
                "line 2: not a [section], a key = value setting or a comment"},
           Case{"[default\nregion = x\n",
                "line 1: not a [section], a key = value setting or a comment"},
       }) {
    SCOPED_TRACE(c.text);
    auto ini = ParseIni(c.text);
    ASSERT_FALSE(ini);
    EXPECT_EQ(ini.error().message(), c.error);
  }
}

// The shared files of one test, in a temporary home directory.
struct Home {
  testing::TempDir dir;
  EnvMap env{{"HOME", dir.path().string()}, {"AWS_EC2_METADATA_DISABLED", "true"}};
  Home(const std::string& credentials, const std::string& config) {
    std::filesystem::create_directory(dir.path() / ".aws");
    if (!credentials.empty()) testing::WriteFile(dir / ".aws/credentials", credentials);
    if (!config.empty()) testing::WriteFile(dir / ".aws/config", config);
  }
};

TEST(DefaultChain, RegionComesFromTheFirstPlaceThatNamesOne) {
  const std::string config =
      "[default]\nregion = eu-central-1\n[profile dev]\nregion = ap-south-1\n"
      "[staging]\nregion = sa-east-1\n";
  struct Case {
    const char* what;
    EnvMap env;
    std::string region;
  };
  for (const Case& c : {
           Case{"AWS_REGION first",
                {{"AWS_REGION", "us-east-1"}, {"AWS_DEFAULT_REGION", "x"}},
                "us-east-1"},
           Case{"then AWS_DEFAULT_REGION", {{"AWS_DEFAULT_REGION", "us-west-1"}}, "us-west-1"},
           Case{"an empty variable counts as unset", {{"AWS_REGION", ""}}, "eu-central-1"},
           Case{"then the default profile of the config file", {}, "eu-central-1"},
           Case{"a named profile is [profile NAME]", {{"AWS_PROFILE", "dev"}}, "ap-south-1"},
       }) {
    SCOPED_TRACE(c.what);
    Home home("", config);
    home.env.insert(c.env.begin(), c.env.end());
    DefaultChain chain(OptionsWith(home.env));
    auto region = chain.Region();
    ASSERT_TRUE(region) << region.error().message();
    EXPECT_EQ(*region, c.region);
  }
}

TEST(DefaultChain, RegionErrorsNameWhatWasLookedAt) {
  Home home("", "[staging]\nregion = sa-east-1\n");
  home.env["AWS_PROFILE"] = "staging";
  auto region = DefaultChain(OptionsWith(home.env)).Region();
  ASSERT_FALSE(region);
  EXPECT_EQ(region.error().message(),
            "no AWS region: AWS_REGION and AWS_DEFAULT_REGION are not set; " +
                home.dir /
                    ".aws/config has no region for profile staging; instance metadata is off "
                    "(AWS_EC2_METADATA_DISABLED)");

  // The region becomes part of a host name: anything but a region name is refused.
  home.env["AWS_REGION"] = "evil.example/x#";
  region = DefaultChain(OptionsWith(home.env)).Region();
  ASSERT_FALSE(region);
  EXPECT_EQ(region.error().message(),
            "AWS region from AWS_REGION: \"evil.example/x#\" is not a region name");

  Home broken("", "[default]\nregion\n");
  region = DefaultChain(OptionsWith(broken.env)).Region();
  ASSERT_FALSE(region);
  EXPECT_EQ(region.error().message(),
            "AWS region: parse " + broken.dir / ".aws/config" +
                ": line 2: not a [section], a key = value setting or a comment");
}

TEST(DefaultChain, CredentialsComeFromTheFirstPlaceThatHasThem) {
  const std::string credentials =
      "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = filesecret\n"
      "[dev]\naws_access_key_id = AKIDDEV\naws_secret_access_key = devsecret\n"
      "aws_session_token = devtoken\n";
  const std::string config =
      "[default]\naws_access_key_id = AKIDCONFIG\naws_secret_access_key = configsecret\n"
      "[profile ops]\naws_access_key_id = AKIDOPS\naws_secret_access_key = opssecret\n";
  struct Case {
    const char* what;
    EnvMap env;
    std::string credentials, config;
    sigv4::Credentials expected;
  };
  for (const Case& c : {
           Case{"environment first",
                {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
                 {"AWS_SECRET_ACCESS_KEY", "envsecret"},
                 {"AWS_SESSION_TOKEN", "envtoken"}},
                credentials,
                config,
                {"AKIDENV", "envsecret", "envtoken"}},
           Case{"then the credentials file",
                {},
                credentials,
                config,
                {"AKIDFILE", "filesecret", ""}},
           Case{"a named profile in the credentials file is [NAME]",
                {{"AWS_PROFILE", "dev"}},
                credentials,
                config,
                {"AKIDDEV", "devsecret", "devtoken"}},
           Case{"then the config file", {}, "", config, {"AKIDCONFIG", "configsecret", ""}},
           Case{"a profile missing from the credentials file is looked up in the config file",
                {{"AWS_PROFILE", "ops"}},
                credentials,
                config,
                {"AKIDOPS", "opssecret", ""}},
       }) {
    SCOPED_TRACE(c.what);
    Home home(c.credentials, c.config);
    home.env.insert(c.env.begin(), c.env.end());
    DefaultChain chain(OptionsWith(home.env));
    auto found = chain.Credentials();
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->keys.AccessKeyId, c.expected.AccessKeyId);
    EXPECT_EQ(found->keys.SecretAccessKey, c.expected.SecretAccessKey);
    EXPECT_EQ(found->keys.SessionToken, c.expected.SessionToken);
    EXPECT_FALSE(found->expires);
  }
}

TEST(DefaultChain, FilesNamedByVariablesWithAHomePrefix) {
  Home home("", "");
  testing::WriteFile(home.dir / "creds",
                     "[default]\naws_access_key_id=AKIDX\naws_secret_access_key=x\n");
  testing::WriteFile(home.dir / "conf", "[default]\nregion=eu-north-1\n");
  home.env["AWS_SHARED_CREDENTIALS_FILE"] = "~/creds";
  home.env["AWS_CONFIG_FILE"] = home.dir / "conf";
  DefaultChain chain(OptionsWith(home.env));
  auto region = chain.Region();
  ASSERT_TRUE(region) << region.error().message();
  EXPECT_EQ(*region, "eu-north-1");
  auto found = chain.Credentials();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->keys.AccessKeyId, "AKIDX");
  EXPECT_EQ(chain.credentials_source(), home.dir / "creds [default]");
}

TEST(DefaultChain, CredentialErrorsNameThePlaceButNeverTheSecret) {
  struct Case {
    const char* what;
    EnvMap env;
    std::string credentials;
    std::string error;  // "$H" stands for the home directory
  };
  for (const Case& c : {
           Case{"nothing anywhere",
                {},
                "",
                "no AWS credentials: AWS_ACCESS_KEY_ID is not set; $H/.aws/credentials [default] "
                "has no keys; $H/.aws/config [default] has no keys; $H/.aws/config [profile "
                "default] has no keys; instance metadata is off (AWS_EC2_METADATA_DISABLED)"},
           Case{"half the keys in the environment",
                {{"AWS_SECRET_ACCESS_KEY", "SECRET-ENV"}},
                "",
                "AWS credentials: AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"},
           Case{"half the keys in a file",
                {},
                "[default]\naws_secret_access_key = SECRET-FILE\n",
                "AWS credentials: $H/.aws/credentials [default]: aws_access_key_id and "
                "aws_secret_access_key must both be set"},
       }) {
    SCOPED_TRACE(c.what);
    Home home(c.credentials, "");
    home.env.insert(c.env.begin(), c.env.end());
    auto found = DefaultChain(OptionsWith(home.env)).Credentials();
    ASSERT_FALSE(found);
    std::string expected = c.error;
    for (std::size_t at; (at = expected.find("$H")) != std::string::npos;) {
      expected.replace(at, 2, home.dir.path().string());
    }
    EXPECT_EQ(found.error().message(), expected);
  }

  Home unreadable("", "");
  std::filesystem::create_directory(unreadable.dir / "creds-dir");
  unreadable.env["AWS_SHARED_CREDENTIALS_FILE"] = unreadable.dir / "creds-dir";
  auto found = DefaultChain(OptionsWith(unreadable.env)).Credentials();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "AWS credentials: read " + unreadable.dir / "creds-dir" + ": is a directory");
}

TEST(DefaultChain, EndpointOverridesAndDefaults) {
  struct Case {
    const char* what;
    EnvMap env;
    std::string region;
    std::string endpoint;  // or the error
  };
  for (const Case& c : {
           Case{"default", {}, "eu-west-1", "https://ssm.eu-west-1.amazonaws.com/"},
           Case{"China regions", {}, "cn-north-1", "https://ssm.cn-north-1.amazonaws.com.cn/"},
           Case{"the general override",
                {{"AWS_ENDPOINT_URL", "http://127.0.0.1:4566"}},
                "eu-west-1",
                "http://127.0.0.1:4566/"},
           Case{"the service's override first",
                {{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"},
                 {"AWS_ENDPOINT_URL_SSM", "https://localhost:2/"}},
                "eu-west-1",
                "https://localhost:2/"},
           Case{"an override that is no http URL",
                {{"AWS_ENDPOINT_URL_SSM", "file:///etc/passwd"}},
                "eu-west-1",
                "AWS_ENDPOINT_URL_SSM \"file:///etc/passwd\": not an http or https URL"},
       }) {
    SCOPED_TRACE(c.what);
    auto endpoint = DefaultChain(OptionsWith(c.env)).Endpoint(c.region);
    EXPECT_EQ(endpoint ? *endpoint : endpoint.error().message(), c.endpoint);
  }
}

}  // namespace
}  // namespace pd::ssm
