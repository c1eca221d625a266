/*
 * Tests the aggregator wire codec. It checks the binary message encoder against golden bytes and
 * fixtures, its limits on name length, kind and buffer size, and ObservationBatch encoding by
 * index. It also covers the text line form in both directions, plain decimal formatting against
 * text::FormatFloatF, and the binary decoder and streaming reader on good and malformed input. A
 * binary message is a 16-byte header followed by entries of 10 bytes plus the name, so the sizes
 * below are 16 plus the sum of (10 + name length). Each encode call refills the buffer from empty
 * and returns how many leading observations it took.
 */
#include "telemetry/aggregator_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "base/crypto.h"
#include "base/panic.h"
#include "base/text.h"

namespace pd::aggregator {
namespace {

using telemetry::Observation;

std::string Hex(std::string_view bytes) {
  return crypto::HexEncode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Reads pairs of hex digits; a lone last digit is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<std::string> FixtureLines(const std::string& name) {
  // A missing fixture gives no lines, which the size assertions then report.
  std::ifstream in(std::string(PD_SOURCE_DIR) + "/tests/fixtures/telemetry/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Observation Obs(uint64_t host, std::string name, double value, char kind, ts::Ts second = 0) {
  // The last Observation field is always 0 here.
  return Observation{host, std::move(name), value, static_cast<uint8_t>(kind), second, 0};
}

// Seventeen observations with 20-byte names: 16 fill a datagram to 496 bytes, a 17th would make
// 526.
std::vector<Observation> SeventeenTwentyByteNames() {
  std::vector<Observation> obs;
  for (int i = 0; i < 17; ++i) {
    char name[32];
    // "metric.name." is 12 bytes and %08d adds 8, so each name is 20 bytes and each entry 30.
    std::snprintf(name, sizeof name, "metric.name.%08d", i);
    obs.push_back(Obs(7, name, i, 'c', 1700000001));
  }
  return obs;
}

TEST(EncodeObservationsBinbuf, GoldenMessage) {
  std::vector<Observation> obs = {Obs(0x0102030405060708, "ab", 1.5, 'g', 1700000000),
                                  Obs(0x0102030405060708, "redis.x", -2, 'd', 1700000000)};
  Binbuf buf(kStreamMessageLimit);
  // The 16-byte header plus entries of 10+2 and 10+7 bytes make the 45 that the length field
  // holds.
  ASSERT_EQ(EncodeObservationsBinbuf(obs, buf), 2u);
  EXPECT_EQ(Hex(buf.view()),
            "002d0002"          // length 45, two entries
            "0102030405060708"  // host
            "6553f100"          // second
            "3ff8000000000000"
            "67"
            "02"
            "6162"  // 1.5 g "ab"
            "c000000000000000"
            "64"
            "07"
            "72656469732e78");  // -2 d "redis.x"
}

TEST(EncodeObservationsBinbuf, SixteenTwentyByteNamesPerDatagram) {
  std::vector<Observation> obs = SeventeenTwentyByteNames();
  std::vector<std::string> golden = FixtureLines("datagrams_16x20.hex");
  ASSERT_EQ(golden.size(), 2u);
  Binbuf buf(kDatagramLimit);
  // 16 + 16 × 30 = 496. A seventeenth entry would make 526, which is over the datagram limit.
  ASSERT_EQ(EncodeObservationsBinbuf(obs, buf), 16u);
  EXPECT_EQ(buf.size(), 496u);
  EXPECT_EQ(Hex(buf.view()), golden[0]);
  // The one remaining observation goes into a second datagram of 16 + 30 = 46 bytes.
  ASSERT_EQ(EncodeObservationsBinbuf(std::span(obs).subspan(16), buf), 1u);
  EXPECT_EQ(Hex(buf.view()), golden[1]);
  // On a stream all seventeen go in one message.
  Binbuf stream(kStreamMessageLimit);
  EXPECT_EQ(EncodeObservationsBinbuf(obs, stream), 17u);
  EXPECT_EQ(stream.size(), 16u + 17 * 30);
}

TEST(EncodeObservationsBinbuf, StopsBeforeWhatCannotBeEncoded) {
  std::string long_name(256, 'x');
  Binbuf buf(kStreamMessageLimit);
  std::vector<Observation> obs = {Obs(1, "ok", 1, 'g'), Obs(1, long_name, 1, 'g')};
  // The 256-byte name is one more than a length byte can describe, so encoding stops after the
  // first entry.
  EXPECT_EQ(EncodeObservationsBinbuf(obs, buf), 1u);
  EXPECT_EQ(EncodeObservationsBinbuf(std::span(obs).subspan(1), buf), 0u);
  // A call that encodes nothing leaves the buffer empty rather than holding the previous message.
  EXPECT_EQ(buf.size(), 0u);
  std::vector<Observation> bad_kind = {Obs(1, "k", 1, 'x')};
  EXPECT_EQ(EncodeObservationsBinbuf(bad_kind, buf), 0u);
  // 255 bytes is the longest name a length byte describes.
  std::vector<Observation> longest = {Obs(1, std::string(255, 'y'), 1, 't')};
  Binbuf datagram(kDatagramLimit);
  EXPECT_EQ(EncodeObservationsBinbuf(longest, datagram), 1u);
  EXPECT_EQ(datagram.size(), 16u + 10 + 255);
  // Nothing fits below the header plus one entry.
  Binbuf tight(16 + 10 + 254);
  EXPECT_EQ(EncodeObservationsBinbuf(longest, tight), 0u);
}

TEST(CheckEncodable, RefusesLongNamesAndUnknownKinds) {
  EXPECT_TRUE(CheckEncodable(Obs(0, std::string(255, 'a'), 0, 'g')).ok());
  Status too_long = CheckEncodable(Obs(0, std::string(300, 'a'), 0, 'g'));
  ASSERT_FALSE(too_long.ok());
  // The 48 characters are the 45 of the message plus the first three bytes of the name.
  EXPECT_EQ(too_long.error().message().substr(0, 48),
            "metric name of 300 bytes is longer than 255: aaa");
  Status kind = CheckEncodable(Obs(0, "a", 0, 'q'));
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.error().message(), "unimplemented type q");
}

// Names of every length from 0 to 40 and the longest one, so that copies in whole blocks end at
// every offset within a block; the datagrams cut the batch at many places.
TEST(ObservationBatch, FromASampleIntoFullDatagramsAndBack) {
  telemetry::Sample sample{.Host = 0x0102030405060708, .Timestamp = 1700000002, .Points = {}};
  const char kinds[] = {'g', 'd', 'c', 't'};
  // Kinds cycle through g, d, c and t, and each value is the length divided by 3.
  for (std::size_t len = 0; len <= 40; ++len) {
    std::string name(len, static_cast<char>('a' + len % 26));
    sample.Points[name] = {.Name = name, .Value = double(len) / 3, .Type = uint8_t(kinds[len % 4])};
  }
  const std::string longest(255, '~');
  sample.Points[longest] = {.Name = longest, .Value = -1e300, .Type = 'g'};
  const std::vector<Observation> want = telemetry::GetObservations(sample);

  ObservationBatch batch;
  batch.Assign(sample);
  ASSERT_EQ(batch.size(), want.size());
  Binbuf buf(kDatagramLimit);
  std::vector<Observation> got;
  for (std::size_t next = 0; next < batch.size();) {
    // Each call encodes from index next and returns how many it took. A zero would make this loop
    // spin forever, hence the assertion.
    std::size_t n = EncodeObservationsBinbuf(batch, next, buf);
    ASSERT_GT(n, 0u) << "at " << next;
    EXPECT_LE(buf.size(), kDatagramLimit);
    next += n;
    // Full: the next entry would not have fitted.
    if (next < want.size()) {
      EXPECT_GT(buf.size() + kEntryOverhead + want[next].Name.size(), kDatagramLimit);
    }
    auto msg = DecodeBinaryMessage(buf.view());
    ASSERT_TRUE(msg.ok()) << msg.error().message();
    got.insert(got.end(), msg->begin(), msg->end());
  }
  // Decoding every datagram in turn gives back the observations in GetObservations' order.
  EXPECT_EQ(got, want);
}

TEST(ObservationBatch, ReusedForASampleWithRefusedEntries) {
  ObservationBatch batch;
  Binbuf buf(kStreamMessageLimit);
  batch.Assign(SeventeenTwentyByteNames());
  ASSERT_EQ(EncodeObservationsBinbuf(batch, 0, buf), 17u);

  // Nothing of the earlier sample remains; each refused entry ends a message and is refused alone.
  std::vector<Observation> obs = {Obs(3, "a", 1, 'g', 1700000005),
                                  Obs(3, std::string(300, 'x'), 2, 'g', 1700000005),
                                  Obs(3, "b", 3, 'd', 1700000005), Obs(3, "c", 4, 'q', 1700000005)};
  batch.Assign(obs);
  ASSERT_EQ(batch.size(), 4u);
  // The 300-byte name ends the first message after one entry.
  ASSERT_EQ(EncodeObservationsBinbuf(batch, 0, buf), 1u);
  EXPECT_EQ(*DecodeBinaryMessage(buf.view()), std::vector<Observation>{obs[0]});
  // Starting at a refused entry encodes nothing, and CheckEncodable on that index gives the
  // reason.
  EXPECT_EQ(EncodeObservationsBinbuf(batch, 1, buf), 0u);
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_EQ(batch.CheckEncodable(1).error().message().substr(0, 48),
            "metric name of 300 bytes is longer than 255: xxx");
  ASSERT_EQ(EncodeObservationsBinbuf(batch, 2, buf), 1u);
  EXPECT_EQ(*DecodeBinaryMessage(buf.view()), std::vector<Observation>{obs[2]});
  EXPECT_EQ(EncodeObservationsBinbuf(batch, 3, buf), 0u);
  EXPECT_EQ(batch.CheckEncodable(3).error().message(), "unimplemented type q");
  EXPECT_TRUE(batch.CheckEncodable(2).ok());
  // An index equal to size encodes nothing.
  EXPECT_EQ(EncodeObservationsBinbuf(batch, 4, buf), 0u);

  // Assigning an empty sample empties the batch.
  batch.Assign(telemetry::Sample{});
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_EQ(EncodeObservationsBinbuf(batch, 0, buf), 0u);
}

TEST(AppendTextLine, Cases) {
  struct Case {
    Observation obs;
    std::string want;
  } cases[] = {
      {Obs(0, "a.b", 0.5, 'g'), "a.b 0.5 g"},
      {Obs(42, "a.b", 0.5, 'g'), "42 a.b 0.5 g"},
      {Obs(0, "big", 1e21, 'g'), "big 1000000000000000000000 g"},
      {Obs(0, "e20", 1e20, 'd'), "e20 100000000000000000000 d"},
      {Obs(18446744073709551615u, "c", 3, 'c'), "18446744073709551615 c 3 c"},
      {Obs(0, "lat", 1500, 't'), "lat 1.5us t"},
      {Obs(0, "lat", 2e9, 't'), "lat 2000000us t"},
      {Obs(0, "tiny", 1e-7, 'g'), "tiny 0.0000001 g"},
      {Obs(0, "neg", -0.1, 'g'), "neg -0.1 g"},
  };
  // Each line is appended after existing content, which stays as it was. Host 0 is left out. Timer
  // values are divided by 1000 and end in us, so 1500 gives 1.5us. Large and small values print
  // without an exponent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string buf = "prefix|";
    AppendTextLine(buf, c.obs);
    EXPECT_EQ(buf, "prefix|" + c.want);
  }
}

TEST(AppendPlainDecimal, AgreesWithTheSharedTextForm) {
  // The fixed seed keeps the 4000 random values the same on every run. Raw bit patterns reach
  // NaNs, infinities and subnormals, and bits % 100000000 / 1000 gives values with up to three
  // decimals.
  std::mt19937_64 rng(20261216);
  std::vector<double> values = {0.0,
                                -0.0,
                                1e21,
                                1e22,
                                1e-7,
                                5e-324,
                                1.7976931348623157e308,
                                0.1 + 0.2,
                                123456789012345678.0,
                                -42.125,
                                1e300,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  for (int i = 0; i < 2000; ++i) {
    uint64_t bits = rng();
    double v = std::bit_cast<double>(bits);
    values.push_back(v);
    values.push_back(double(bits % 100000000) / 1000);
  }
  for (double v : values) {
    std::string got;
    AppendPlainDecimal(got, v);
    // hexfloat shows the exact value that failed.
    ASSERT_EQ(got, text::FormatFloatF(v)) << std::hexfloat << v;
  }
}

TEST(AppendTextLine, UnknownKindIsAProgrammingError) {
  std::string buf;
  try {
    AppendTextLine(buf, Obs(0, "a", 1, 'z'));
    // Reached only if AppendTextLine returned instead of panicking.
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "unimplemented type z");
  }
}

TEST(DecodeBinaryMessage, RoundTripsWhatTheEncoderWrites) {
  std::vector<Observation> obs = SeventeenTwentyByteNames();
  // An empty name, negative zero and the longest name cover the edges of the entry format.
  obs.push_back(Obs(7, "", -0.0, 't', 1700000001));
  obs.push_back(Obs(7, std::string(255, 'n'), 1e300, 'd', 1700000001));
  Binbuf buf(kStreamMessageLimit);
  ASSERT_EQ(EncodeObservationsBinbuf(obs, buf), obs.size());
  auto back = DecodeBinaryMessage(buf.view());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, obs);
  EXPECT_TRUE(LooksBinary(buf.view()));
}

TEST(DecodeBinaryMessage, MalformedInputs) {
  std::string good = Unhex(
      "001b000100000000000000016553f1003ff00000000000006701"
      "61");
  // The good message decodes. Each case below is bytes derived from it that must be refused with
  // exactly the given message.
  ASSERT_TRUE(DecodeBinaryMessage(good).ok());
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"short", good.substr(0, 15), "aggregator message: shorter than its header"},
      {"length", good.substr(0, 25), "aggregator message: length field differs from size"},
      {"entry", Unhex("0014000100000000000000016553f1003ff00000"),
       "aggregator message: entry 0 cut short"},
      {"name",
       Unhex("001b000100000000000000016553f1003ff00000000000006705"
             "61"),
       "aggregator message: name of entry 0 cut short"},
      {"kind",
       Unhex("001b000100000000000000016553f1003ff00000000000007801"
             "61"),
       "aggregator message: entry 0 has unknown kind x"},
      {"trailing",
       Unhex("001c000100000000000000016553f1003ff00000000000006701"
             "6161"),
       "aggregator message: bytes after the last entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeBinaryMessage(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(BinaryStreamReader, ByteByByteAndStaysFailed) {
  std::vector<Observation> obs = SeventeenTwentyByteNames();
  std::string stream;
  Binbuf buf(kStreamMessageLimit);
  ASSERT_EQ(EncodeObservationsBinbuf(std::span(obs).first(3), buf), 3u);
  stream += buf.view();
  ASSERT_EQ(EncodeObservationsBinbuf(std::span(obs).subspan(3), buf), 14u);
  stream += buf.view();

  BinaryStreamReader reader;
  std::vector<Observation> got;
  // Fed one byte at a time, Next succeeds with an empty result until a whole message has arrived,
  // and then yields that message's observations.
  for (char c : stream) {
    reader.Feed(std::string_view(&c, 1));
    auto next = reader.Next();
    ASSERT_TRUE(next.ok());
    if (*next) got.insert(got.end(), (*next)->begin(), (*next)->end());
  }
  EXPECT_EQ(got, obs);

  // A length below the header size fails the reader. After that even the valid stream is refused.
  reader.Feed(std::string("\x00\x03", 2));  // a length below the header
  EXPECT_FALSE(reader.Next().ok());
  reader.Feed(stream);
  EXPECT_FALSE(reader.Next().ok());
}

TEST(ParseTextLine, Cases) {
  // The host is optional in text, and a timer's us value is parsed back into the stored units, so
  // 1.5us gives 1500.
  auto line = ParseTextLine("42 a.b 0.5 g");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, Obs(42, "a.b", 0.5, 'g'));
  EXPECT_EQ(*ParseTextLine("big 1000000000000000000000 d"), Obs(0, "big", 1e21, 'd'));
  EXPECT_EQ(*ParseTextLine("lat 1.5us t"), Obs(0, "lat", 1500, 't'));
  // Refused: an empty line, too few or too many fields, a host or value that is not a number, a
  // kind of two letters, and the unknown kind q.
  for (const char* bad : {"", "a 1", "a b c d e", "x a 1 g", "a one g", "a 1 gg", "a 1 q"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTextLine(bad).ok());
  }
  // Text lines that start with digits are not taken for binary.
  EXPECT_FALSE(LooksBinary("12 a.b 1 g\n13 a.b 1 g"));
}

}  // namespace
}  // namespace pd::aggregator
