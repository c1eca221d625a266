#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/panic.h"

namespace pd::crypto {

namespace {

template <std::size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    throw Panic("crypto: digest failed");
  }
  return out;
}

}  // namespace

std::array<uint8_t, 16> Md5(std::string_view data) { return Digest<16>(EVP_md5(), data); }
std::array<uint8_t, 20> Sha1(std::string_view data) { return Digest<20>(EVP_sha1(), data); }

std::string HexEncode(const uint8_t* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xF]);
  }
  return out;
}

std::string Md5Hex(std::string_view data) {
  auto d = Md5(data);
  return HexEncode(d.data(), d.size());
}

std::string Sha1Hex(std::string_view data) {
  auto d = Sha1(data);
  return HexEncode(d.data(), d.size());
}

std::vector<uint8_t> RandomBytes(std::size_t n) {
  std::vector<uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw Panic("crypto: the random source failed");
  }
  return out;
}

uint64_t RandomUint64() {
  auto b = RandomBytes(8);
  uint64_t v = 0;
  for (uint8_t byte : b) v = (v << 8) | byte;
  return v;
}

std::array<uint8_t, 32> Sha256(std::string_view data) { return Digest<32>(EVP_sha256(), data); }

std::string Sha256Hex(std::string_view data) {
  auto d = Sha256(data);
  return HexEncode(d.data(), d.size());
}

std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr ||
      len != out.size()) {
    throw Panic("crypto: HMAC-SHA256 failed");
  }
  return out;
}

}  // namespace pd::crypto
