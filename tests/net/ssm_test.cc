/*
 * Tests the parameter-store client's configuration code: the INI parser, DefaultChain's lookup of
 * region, credentials and endpoint, and the helpers for credential programs, times and container
 * URLs. Each test builds a temporary home with Home or CredentialProgram, writes .aws files there,
 * and hands DefaultChain a fixed environment table through OptionsWith, so no variable of the real
 * process is read. Table-driven cases run in loops under SCOPED_TRACE so a failure names its case.
 * Error tests compare whole messages, with placeholders such as $H, $C and $F swapped for
 * temporary paths, and several also search captured logs to show secrets and program output stay
 * out.
 */
#include "net/ssm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "host/log_capture.h"
#include "net/ssm_options.h"
#include "support/support.h"

namespace pd::ssm {
namespace {

// One text covers every rule the parser keeps. Lines starting with # or ; and blank lines are
// skipped. Section names are trimmed ("[ default ]" is "default"), keys are lowercased (Region),
// and a trailing \r is dropped. A value is split at the first '=' only, so "a=b/c+" survives
// whole. An empty value is kept, indented lines are skipped, a later duplicate key wins
// (us-west-2), and a repeated section merges into the first (output joins default).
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
  // ASSERT rather than EXPECT stops the test before *ini dereferences a failed result, and prints
  // the parser's message.
  ASSERT_TRUE(ini) << ini.error().message();
  // default keeps eu-west-1 because the indented "region = not-this" line is skipped, not because
  // the first value wins: dev shows the last value winning.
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
    // Prints the case text alongside any failure inside this iteration.
    SCOPED_TRACE(c.text);
    auto ini = ParseIni(c.text);
    ASSERT_FALSE(ini);
    EXPECT_EQ(ini.error().message(), c.error);
  }
}

// The shared files of one test, in a temporary home directory.
struct Home {
  // Declared before env so it is built first: members initialize in declaration order, and env
  // reads dir.path().
  testing::TempDir dir;
  // Turning instance metadata off keeps the chain away from the network; it is why the expected
  // errors end with "instance metadata is off".
  EnvMap env{{"HOME", dir.path().string()}, {"AWS_EC2_METADATA_DISABLED", "true"}};
  // An empty string leaves that file unwritten, so a case can test a missing file. The .aws
  // directory is always made, so later writes into it need no setup.
  Home(const std::string& credentials, const std::string& config) {
    std::filesystem::create_directory(dir.path() / ".aws");
    if (!credentials.empty()) testing::WriteFile(dir / ".aws/credentials", credentials);
    if (!config.empty()) testing::WriteFile(dir / ".aws/config", config);
  }
};

// The order checked is AWS_REGION, then AWS_DEFAULT_REGION, then the config file's [default], or
// [profile NAME] when AWS_PROFILE names one. An empty variable falls through as if unset.
TEST(DefaultChain, RegionComesFromTheFirstPlaceThatNamesOne) {
  // The bare [staging] section is not a profile in the config file, since named profiles there
  // need the "profile " prefix; the next test relies on this.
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
    // insert never overwrites, so HOME and the metadata flag set by Home stay; no case sets them.
    home.env.insert(c.env.begin(), c.env.end());
    // OptionsWith takes the table by value, so the chain holds a copy and later edits to home.env
    // do not reach it.
    DefaultChain chain(OptionsWith(home.env));
    auto region = chain.Region();
    ASSERT_TRUE(region) << region.error().message();
    EXPECT_EQ(*region, c.region);
  }
}

// When no source has a region, the message lists each place in search order: both variables, the
// config file and profile, and the metadata flag.
TEST(DefaultChain, RegionErrorsNameWhatWasLookedAt) {
  Home home("", "[staging]\nregion = sa-east-1\n");
  // Config has [staging] rather than [profile staging], so this profile has no region even though
  // the file names one.
  home.env["AWS_PROFILE"] = "staging";
  auto region = DefaultChain(OptionsWith(home.env)).Region();
  ASSERT_FALSE(region);
  // operator/ binds tighter than +, so the directory and relative path join before the surrounding
  // text is added.
  EXPECT_EQ(region.error().message(),
            "no AWS region: AWS_REGION and AWS_DEFAULT_REGION are not set; " +
                home.dir /
                    ".aws/config has no region for profile staging; instance metadata is off "
                    "(AWS_EC2_METADATA_DISABLED)");

  // The region becomes part of a host name: anything but a region name is refused.
  home.env["AWS_REGION"] = "evil.example/x#";
  // A new chain is needed because the earlier one holds its own copy of the environment.
  region = DefaultChain(OptionsWith(home.env)).Region();
  ASSERT_FALSE(region);
  // The message names the variable that supplied the region and quotes its value.
  EXPECT_EQ(region.error().message(),
            "AWS region from AWS_REGION: \"evil.example/x#\" is not a region name");

  // A line the parser cannot read makes the lookup fail with the file path and line number, rather
  // than moving on to other sources.
  Home broken("", "[default]\nregion\n");
  region = DefaultChain(OptionsWith(broken.env)).Region();
  ASSERT_FALSE(region);
  EXPECT_EQ(region.error().message(),
            "AWS region: parse " + broken.dir / ".aws/config" +
                ": line 2: not a [section], a key = value setting or a comment");
}

// The order checked is the environment, then the credentials file ([NAME] sections), then the
// config file ([default] or [profile NAME]). A profile absent from the credentials file is still
// looked up in the config file.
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
    // An empty text means that file is not written, as in "then the config file".
    std::string credentials, config;
    // Brace-built from three strings, in the order of the fields compared below: key id, secret,
    // session token.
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
    // Keys read from the environment or from files carry no expiry; only credential programs give
    // one.
    EXPECT_FALSE(found->expires);
  }
}

// AWS_SHARED_CREDENTIALS_FILE's "~/" is expanded with HOME from the table, and AWS_CONFIG_FILE
// takes an absolute path.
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
  // The source names the expanded path plus the section, so "~/creds" is reported as the real
  // file.
  EXPECT_EQ(chain.credentials_source(), home.dir / "creds [default]");
}

TEST(DefaultChain, CredentialErrorsNameThePlaceButNeverTheSecret) {
  struct Case {
    const char* what;
    EnvMap env;
    std::string credentials;
    std::string error;  // "$H" stands for the home directory
  };
  // The first message lists the full search: environment, the credentials file's [default], the
  // config file's [default] and [profile default], then metadata. A lone secret, in a variable or
  // a file, is an error rather than a reason to keep looking, and the message names the settings
  // but never their values.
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
    // The placeholder appears several times in one message, so the loop repeats until find fails;
    // `at` is assigned in the condition, and 2 is the length of "$H".
    for (std::size_t at; (at = expected.find("$H")) != std::string::npos;) {
      expected.replace(at, 2, home.dir.path().string());
    }
    EXPECT_EQ(found.error().message(), expected);
  }

  // A directory in place of the credentials file is a read error that ends the search, not a
  // missing file to skip.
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
    // These cases set no HOME; each expected endpoint follows from the region argument and the two
    // variables alone.
    auto endpoint = DefaultChain(OptionsWith(c.env)).Endpoint(c.region);
    // Turning an error into its message lets one string column hold both successes and failures.
    EXPECT_EQ(endpoint ? *endpoint : endpoint.error().message(), c.endpoint);
  }
}

TEST(AwsSources, SplitCommandKeepsQuotedTextAndExpandsNothing) {
  struct Case {
    std::string command;
    std::vector<std::string> words;  // empty: the error below
    std::string error;
  };
  for (const Case& c : {
           Case{"/usr/bin/fetch --profile ops", {"/usr/bin/fetch", "--profile", "ops"}, ""},
           Case{"  tool  'a b' \"c \\\" d\" e\\ f ", {"tool", "a b", "c \" d", "e f"}, ""},
           Case{"echo $HOME `id` $(id) ; rm -rf / | cat > x",
                {"echo", "$HOME", "`id`", "$(id)", ";", "rm", "-rf", "/", "|", "cat", ">", "x"},
                ""},
           Case{"x'y'\"z\"", {"xyz"}, ""},
           Case{"'' b", {"", "b"}, ""},
           Case{"tool 'open", {}, "credential_process: unterminated quote"},
           Case{"tool \"open", {}, "credential_process: unterminated quote"},
           Case{"tool \\", {}, "credential_process: ends with a backslash"},
           Case{"   ", {}, "credential_process: no command"},
       }) {
    SCOPED_TRACE(c.command);
    auto words = SplitCommand(c.command);
    // An empty expected list marks an error case, which works because no command may split into
    // zero words: "   " is itself an error.
    if (c.words.empty()) {
      ASSERT_FALSE(words);
      EXPECT_EQ(words.error().message(), c.error);
    } else {
      ASSERT_TRUE(words) << words.error().message();
      EXPECT_EQ(*words, c.words);
    }
  }
}

// The parser accepts Z or a ±HH:MM offset: 21:30+01:30 and 18:00-02:00 both equal 20:00Z.
// Fractional seconds are dropped (.359 gives base exactly). A missing zone, a dot with no digits,
// a space for T, trailing text, an empty string, years past the clock's range and negative years
// all give nullopt.
TEST(AwsSources, ParseTimeReadsTheFormsServicesWrite) {
  using std::chrono::system_clock;
  const auto base = system_clock::from_time_t(1797451200);  // 2026-12-16T20:00:00Z
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> expected;
  };
  for (const Case& c : {
           // All four accepted forms name the same instant, so each compares equal to base.
           Case{"2026-12-16T20:00:00Z", base},
           Case{"2026-12-16T20:00:00.359Z", base},
           Case{"2026-12-16T21:30:00+01:30", base},
           Case{"2026-12-16T18:00:00-02:00", base},
           Case{"2026-12-16T20:00:00", std::nullopt},
           Case{"2026-12-16T20:00:00.Z", std::nullopt},
           Case{"2026-12-16 20:00:00Z", std::nullopt},
           Case{"2026-12-16T20:00:00Zjunk", std::nullopt},
           Case{"", std::nullopt},
           // Past what the clock holds in nanoseconds: refused, not overflowed.
           Case{"2262-04-11T00:00:00Z", system_clock::from_time_t(9223286400)},
           Case{"2262-04-12T00:00:00Z", std::nullopt},
           Case{"6026-12-16T20:00:00Z", std::nullopt},
           Case{"-999-12-16T20:00:00Z", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTime(c.text), c.expected);
  }
}

TEST(AwsSources, ContainerURLsOnlyWhereCredentialsCanBeTrusted) {
  struct Case {
    std::string relative, full;
    std::string url;  // or the error
  };
  for (const Case& c : {
           Case{"/v2/credentials/abc", "https://ignored/",
                "http://169.254.170.2/v2/credentials/abc"},
           Case{"@evil.example/x", "",
                "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI: not a path beginning with \"/\""},
           Case{"", "https://creds.example/role", "https://creds.example/role"},
           Case{"", "http://127.0.0.1:9911/creds", "http://127.0.0.1:9911/creds"},
           Case{"", "http://127.8.0.1/creds", "http://127.8.0.1/creds"},
           Case{"", "http://localhost:80/creds", "http://localhost:80/creds"},
           Case{"", "http://[::1]:80/creds", "http://[::1]:80/creds"},
           Case{"", "http://169.254.170.23/v1/credentials", "http://169.254.170.23/v1/credentials"},
           Case{"", "http://[fd00:ec2::23]/v1/credentials", "http://[fd00:ec2::23]/v1/credentials"},
           Case{"", "http://169.254.169.254/creds",
                "AWS_CONTAINER_CREDENTIALS_FULL_URI: plain http only to a loopback address or the "
                "container credentials agent, not 169.254.169.254"},
           Case{"", "http://creds.example/x",
                "AWS_CONTAINER_CREDENTIALS_FULL_URI: plain http only to a loopback address or the "
                "container credentials agent, not creds.example"},
           Case{"", "file:///etc/passwd",
                "AWS_CONTAINER_CREDENTIALS_FULL_URI: not an http or https URL"},
       }) {
    SCOPED_TRACE(c.relative + c.full);
    auto url = ContainerCredentialsURL(c.relative, c.full);
    EXPECT_EQ(url ? *url : url.error().message(), c.url);
  }
}

// A credential program in a temporary directory: its script body and the options to run it.
struct CredentialProgram {
  // Starts with no files; Home still creates .aws, which the config write below needs.
  Home home{"", ""};
  // The body gets a /bin/sh line and mode 0700 so it can be run directly. Its path is
  // single-quoted in credential_process so SplitCommand keeps it as one word, while the arguments
  // are appended raw to be split.
  CredentialProgram(const std::string& script, const std::string& arguments = "") {
    testing::WriteFile(home.dir / "creds.sh", "#!/bin/sh\n" + script);
    chmod((home.dir / "creds.sh").c_str(), 0700);
    testing::WriteFile(
        home.dir / ".aws/config",
        "[default]\ncredential_process = '" + home.dir / "creds.sh" + "' " + arguments + "\n");
  }
  // Options are built on each call so the timeout applies. The source check runs only on success,
  // because a failed result has no source to report.
  Result<TimedCredentials> Run(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Options options = OptionsWith(home.env);
    options.process_timeout = timeout;
    DefaultChain chain(options);
    auto found = chain.Credentials();
    if (found) {
      EXPECT_EQ(chain.credentials_source(), home.dir / ".aws/config [default] credential_process");
    }
    return found;
  }
};

// The script writes each argument on its own line to "args" beside itself, writes a secret to
// stderr, and prints a Version 1 answer with an Expiration.
TEST(DefaultChain, CredentialProcessGivesKeysWithTheirExpiry) {
  CredentialProgram program(
      "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
      "echo 'SECRET-ON-STDERR' >&2\n"
      "echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": \"proc-secret\", "
      "\"SessionToken\": \"proc-token\", \"Expiration\": \"2099-01-02T03:04:05Z\"}'\n",
      "--role \"a b\" '$HOME'");
  // Created before Run so everything logged while the program runs is captured.
  testing::LogCapture logs;
  auto found = program.Run();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->keys.AccessKeyId, "AKIDPROC");
  EXPECT_EQ(found->keys.SecretAccessKey, "proc-secret");
  EXPECT_EQ(found->keys.SessionToken, "proc-token");
  EXPECT_EQ(found->expires, ParseTime("2099-01-02T03:04:05Z"));
  // The arguments arrive as three words, with "a b" kept whole and $HOME literal, as SplitCommand
  // split them.
  EXPECT_EQ(testing::ReadFile(program.home.dir / "args"), "--role\na b\n$HOME\n");
  std::string log = testing::ReadFile(logs.path());
  // Neither the returned keys nor the program's stderr may appear anywhere in the log.
  for (const char* secret : {"proc-secret", "proc-token", "SECRET-ON-STDERR"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

TEST(DefaultChain, CredentialProcessFailuresNameTheProfileButNotTheOutput) {
  const std::string secret_json =
      "{\"Version\": 2, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": \"PROC-SECRET\"}";
  struct Case {
    std::string what, script,
        error;  // error after "AWS credentials: $C [default] credential_process: $P: "
    // Every case but the last waits 10 s; the last lowers it to 200 ms to show the timeout.
    std::chrono::milliseconds timeout{10000};
  };
  for (const Case& c : {
           Case{"an exit status", "echo 'PROC-SECRET' >&2; echo 'PROC-SECRET'; exit 3\n",
                "exit status 3"},
           Case{"killed", "kill -9 $$\n", "killed by signal 9"},
           Case{"not JSON", "echo '{\"SecretAccessKey\": \"PROC-SECRET\"'\n",
                "answer is not valid JSON"},
           Case{"another version", "echo '" + secret_json + "'\n",
                "output is not a JSON object with Version 1"},
           Case{"keys missing", "echo '{\"Version\": 1, \"SecretAccessKey\": \"PROC-SECRET\"}'\n",
                "AccessKeyId or SecretAccessKey missing"},
           Case{"an expiry that is no time",
                "echo '{\"Version\": 1, \"AccessKeyId\": \"A\", \"SecretAccessKey\": "
                "\"PROC-SECRET\", \"Expiration\": \"soon\"}'\n",
                "Expiration is not a time"},
           Case{"too much output", "head -c 200000 /dev/zero | tr '\\0' 'P'\n",
                "output larger than 65536 bytes"},
           // The program's child holds the output open: the whole group is stopped.
           Case{"no answer in time", "sleep 30 & sleep 30\n", "no answer within 200 ms",
                std::chrono::milliseconds(200)},
       }) {
    SCOPED_TRACE(c.what);
    // PROC-ARGUMENT is passed so the checks below can show that arguments, like output, stay out
    // of errors and logs.
    CredentialProgram program(c.script, "PROC-ARGUMENT");
    testing::LogCapture logs;
    auto started = std::chrono::steady_clock::now();
    auto found = program.Run(c.timeout);
    // Under 5 s in every case; in the timeout case this also needs the background sleep, which
    // holds the output open, to be stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(found);
    // Each message names the config file, the section, and the program path without its arguments,
    // then the failure: "kill -9 $$" kills the shell itself (signal 9), and 200000 bytes of output
    // exceed the 65536-byte limit.
    EXPECT_EQ(found.error().message(), "AWS credentials: " + program.home.dir / ".aws/config" +
                                           " [default] credential_process: " +
                                           program.home.dir / "creds.sh" + ": " + c.error);
    std::string log = testing::ReadFile(logs.path());
    for (const char* secret : {"PROC-SECRET", "PROC-ARGUMENT"}) {
      EXPECT_EQ(found.error().message().find(secret), std::string::npos);
      EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
  }

  // The config is rewritten to an unquoted path that does not exist, so the program fails to start
  // instead of exiting.
  CredentialProgram missing("");
  testing::WriteFile(missing.home.dir / ".aws/config",
                     "[default]\ncredential_process = " + missing.home.dir / "absent" + "\n");
  auto found = missing.Run();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "AWS credentials: " + missing.home.dir / ".aws/config" +
                " [default] credential_process: " + missing.home.dir / "absent" +
                ": start: no such file or directory");
}

// Profiles that cannot give keys are errors that name them; nothing else is tried in their place.
TEST(DefaultChain, UnusableProfilesAreErrorsThatNameThem) {
  struct Case {
    std::string what;
    EnvMap env;
    std::string credentials, config;
    std::string error;  // "$C" the credentials file, "$F" the config file
  };
  // role_arn makes a profile assume a role, which needs exactly one of source_profile and
  // credential_source.
  const std::string role = "role_arn = arn:aws:iam::123456789012:role/agent\n";
  // Nested profiles prefix each step's name, as in the loop case "profile a: profile b: profile a:
  // ...". A profile that is its own source must hold keys, mfa_serial and sso_session are refused,
  // web identity needs both its variables and an existing token file, and a container URL is
  // checked as in ContainerCredentialsURL.
  for (const Case& c : {
           Case{"a named profile that is nowhere",
                {{"AWS_PROFILE", "nope"}},
                "[default]\naws_access_key_id = AKID\naws_secret_access_key = S\n",
                "",
                "profile nope: not in $C or $F"},
           Case{"a role without a source",
                {},
                "",
                "[default]\n" + role,
                "profile default: role_arn needs exactly one of source_profile and "
                "credential_source"},
           Case{"a role with two sources",
                {},
                "",
                "[default]\n" + role + "source_profile = a\ncredential_source = Environment\n",
                "profile default: role_arn needs exactly one of source_profile and "
                "credential_source"},
           Case{"a source profile that is nowhere",
                {},
                "",
                "[default]\n" + role + "source_profile = gone\n",
                "profile default: profile gone: not in $C or $F"},
           Case{"a source profile without keys",
                {},
                "[base]\nregion = x\n",
                "[default]\n" + role + "source_profile = base\n",
                "profile default: profile base: no credentials in it"},
           Case{"a source profile with half its keys",
                {},
                "[base]\naws_secret_access_key = HALF-SECRET\n",
                "[default]\n" + role + "source_profile = base\n",
                "profile default: $C [base]: aws_access_key_id and aws_secret_access_key must both "
                "be set"},
           Case{"a source profile loop",
                {{"AWS_PROFILE", "a"}},
                "",
                "[profile a]\n" + role + "source_profile = b\n[profile b]\n" + role +
                    "source_profile = a\n",
                "profile a: profile b: profile a: source_profile loop a -> b -> a"},
           Case{"its own source without keys",
                {},
                "",
                "[default]\n" + role + "source_profile = default\n",
                "profile default: it is its own source_profile but holds no keys"},
           Case{"an unknown credential source",
                {},
                "",
                "[default]\n" + role + "credential_source = Somewhere\n",
                "profile default: credential_source \"Somewhere\" is not Environment, EcsContainer "
                "or Ec2InstanceMetadata"},
           Case{"an environment source that is empty",
                {},
                "",
                "[default]\n" + role + "credential_source = Environment\n",
                "profile default: credential_source Environment has no keys"},
           Case{
               "a one-time code",
               {},
               "[base]\naws_access_key_id = A\naws_secret_access_key = B\n",
               "[default]\n" + role + "source_profile = base\nmfa_serial = arn:mfa\n",
               "profile default: mfa_serial asks for a one-time code, which the agent cannot give"},
           Case{"identity center",
                {},
                "",
                "[default]\nsso_session = corp\n",
                "$F [default]: sso_session signs in through IAM Identity Center, which the agent "
                "does not do"},
           Case{"a web identity token file that is missing",
                {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/nonexistent/token"},
                 {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}},
                "",
                "",
                "AWS_WEB_IDENTITY_TOKEN_FILE: /nonexistent/token does not exist"},
           Case{"a role for web identity without its token",
                {{"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}},
                "",
                "",
                "AWS_ROLE_ARN is set but AWS_WEB_IDENTITY_TOKEN_FILE is not"},
           Case{"a container URL that would leave loopback in clear",
                {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.1.2.3/creds"}},
                "",
                "",
                "AWS_CONTAINER_CREDENTIALS_FULL_URI: plain http only to a loopback address or the "
                "container credentials agent, not 10.1.2.3"},
       }) {
    SCOPED_TRACE(c.what);
    Home home(c.credentials, c.config);
    // Every case has a region; since no case sets AWS_REGION, insert below leaves it in place.
    home.env["AWS_REGION"] = "eu-west-1";
    home.env.insert(c.env.begin(), c.env.end());
    // Created per case so each log holds only this case's lookup.
    testing::LogCapture logs;
    auto found = DefaultChain(OptionsWith(home.env)).Credentials();
    ASSERT_FALSE(found);
    std::string expected = "AWS credentials: " + c.error;
    // Each mark is two characters, matching the length passed to replace; "$C" and "$F" may each
    // appear more than once.
    for (const auto& [mark, path] :
         {std::pair<std::string, std::string>{"$C", home.dir / ".aws/credentials"},
          {"$F", home.dir / ".aws/config"}}) {
      for (std::size_t at; (at = expected.find(mark)) != std::string::npos;) {
        expected.replace(at, 2, path);
      }
    }
    EXPECT_EQ(found.error().message(), expected);
    // HALF-SECRET appears in only one case, but all cases are checked, so no message or log can
    // carry it.
    EXPECT_EQ(found.error().message().find("HALF-SECRET"), std::string::npos);
    EXPECT_EQ(testing::ReadFile(logs.path()).find("HALF-SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace pd::ssm
