#include "qorv_support/json/number_list.hpp"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

namespace qorv_support::json {

namespace {

bool digit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

const char* skip_space(const char* at, const char* end) {
  while (at < end && json_space(*at)) ++at;
  return at;
}

void skip_space(std::string_view text, std::size_t& at) {
  while (at < text.size() && json_space(text[at])) ++at;
}

// The powers of ten a double holds exactly.
constexpr double EXACT_POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int MAX_EXACT_POWER = 22;
constexpr std::uint64_t MAX_EXACT_SIGNIFICAND = std::uint64_t{1} << 53;
// One operation on two exact doubles is correctly rounded only where doubles are computed
// in their own width (not on x87's wider registers).
constexpr bool EXACT_ARITHMETIC = FLT_EVAL_METHOD == 0;
constexpr bool LITTLE_ENDIAN_WORDS = std::endian::native == std::endian::little;

__extension__ using Wide = unsigned __int128;

// 5^q for q in [MIN_SCALED_POWER, MAX_SCALED_POWER], scaled by 2^shift into [2^127, 2^128)
// and truncated to an integer (high and low 64 bits). Generated with exact integers:
// q >= 0: 5^q shifted to 128 bits; q < 0: floor(2^shift / 5^-q).
struct ScaledPower {
  std::uint64_t high;
  std::uint64_t low;
  int shift;
};
constexpr int MIN_SCALED_POWER = -40;
constexpr int MAX_SCALED_POWER = 40;
constexpr ScaledPower SCALED_POWERS[] = {
    {0x8b61313bbabce2c6, 0x2323ac4b3b3da015, 220},  // 5^-40
    {0xae397d8aa96c1b77, 0xabec975e0a0d081a, 218},  // 5^-39
    {0xd9c7dced53c72255, 0x96e7bd358c904a21, 216},  // 5^-38
    {0x881cea14545c7575, 0x7e50d64177da2e54, 213},  // 5^-37
    {0xaa242499697392d2, 0xdde50bd1d5d0b9e9, 211},  // 5^-36
    {0xd4ad2dbfc3d07787, 0x955e4ec64b44e864, 209},  // 5^-35
    {0x84ec3c97da624ab4, 0xbd5af13bef0b113e, 206},  // 5^-34
    {0xa6274bbdd0fadd61, 0xecb1ad8aeacdd58e, 204},  // 5^-33
    {0xcfb11ead453994ba, 0x67de18eda5814af2, 202},  // 5^-32
    {0x81ceb32c4b43fcf4, 0x80eacf948770ced7, 199},  // 5^-31
    {0xa2425ff75e14fc31, 0xa1258379a94d028d, 197},  // 5^-30
    {0xcad2f7f5359a3b3e, 0x096ee45813a04330, 195},  // 5^-29
    {0xfd87b5f28300ca0d, 0x8bca9d6e188853fc, 193},  // 5^-28
    {0x9e74d1b791e07e48, 0x775ea264cf55347d, 190},  // 5^-27
    {0xc612062576589dda, 0x95364afe032a819d, 188},  // 5^-26
    {0xf79687aed3eec551, 0x3a83ddbd83f52204, 186},  // 5^-25
    {0x9abe14cd44753b52, 0xc4926a9672793542, 183},  // 5^-24
    {0xc16d9a0095928a27, 0x75b7053c0f178293, 181},  // 5^-23
    {0xf1c90080baf72cb1, 0x5324c68b12dd6338, 179},  // 5^-22
    {0x971da05074da7bee, 0xd3f6fc16ebca5e03, 176},  // 5^-21
    {0xbce5086492111aea, 0x88f4bb1ca6bcf584, 174},  // 5^-20
    {0xec1e4a7db69561a5, 0x2b31e9e3d06c32e5, 172},  // 5^-19
    {0x9392ee8e921d5d07, 0x3aff322e62439fcf, 169},  // 5^-18
    {0xb877aa3236a4b449, 0x09befeb9fad487c2, 167},  // 5^-17
    {0xe69594bec44de15b, 0x4c2ebe687989a9b3, 165},  // 5^-16
    {0x901d7cf73ab0acd9, 0x0f9d37014bf60a10, 162},  // 5^-15
    {0xb424dc35095cd80f, 0x538484c19ef38c94, 160},  // 5^-14
    {0xe12e13424bb40e13, 0x2865a5f206b06fb9, 158},  // 5^-13
    {0x8cbccc096f5088cb, 0xf93f87b7442e45d3, 155},  // 5^-12
    {0xafebff0bcb24aafe, 0xf78f69a51539d748, 153},  // 5^-11
    {0xdbe6fecebdedd5be, 0xb573440e5a884d1b, 151},  // 5^-10
    {0x89705f4136b4a597, 0x31680a88f8953030, 148},  // 5^-9
    {0xabcc77118461cefc, 0xfdc20d2b36ba7c3d, 146},  // 5^-8
    {0xd6bf94d5e57a42bc, 0x3d32907604691b4c, 144},  // 5^-7
    {0x8637bd05af6c69b5, 0xa63f9a49c2c1b10f, 141},  // 5^-6
    {0xa7c5ac471b478423, 0x0fcf80dc33721d53, 139},  // 5^-5
    {0xd1b71758e219652b, 0xd3c36113404ea4a8, 137},  // 5^-4
    {0x83126e978d4fdf3b, 0x645a1cac083126e9, 134},  // 5^-3
    {0xa3d70a3d70a3d70a, 0x3d70a3d70a3d70a3, 132},  // 5^-2
    {0xcccccccccccccccc, 0xcccccccccccccccc, 130},  // 5^-1
    {0x8000000000000000, 0x0000000000000000, 127},  // 5^0
    {0xa000000000000000, 0x0000000000000000, 125},  // 5^1
    {0xc800000000000000, 0x0000000000000000, 123},  // 5^2
    {0xfa00000000000000, 0x0000000000000000, 121},  // 5^3
    {0x9c40000000000000, 0x0000000000000000, 118},  // 5^4
    {0xc350000000000000, 0x0000000000000000, 116},  // 5^5
    {0xf424000000000000, 0x0000000000000000, 114},  // 5^6
    {0x9896800000000000, 0x0000000000000000, 111},  // 5^7
    {0xbebc200000000000, 0x0000000000000000, 109},  // 5^8
    {0xee6b280000000000, 0x0000000000000000, 107},  // 5^9
    {0x9502f90000000000, 0x0000000000000000, 104},  // 5^10
    {0xba43b74000000000, 0x0000000000000000, 102},  // 5^11
    {0xe8d4a51000000000, 0x0000000000000000, 100},  // 5^12
    {0x9184e72a00000000, 0x0000000000000000, 97},  // 5^13
    {0xb5e620f480000000, 0x0000000000000000, 95},  // 5^14
    {0xe35fa931a0000000, 0x0000000000000000, 93},  // 5^15
    {0x8e1bc9bf04000000, 0x0000000000000000, 90},  // 5^16
    {0xb1a2bc2ec5000000, 0x0000000000000000, 88},  // 5^17
    {0xde0b6b3a76400000, 0x0000000000000000, 86},  // 5^18
    {0x8ac7230489e80000, 0x0000000000000000, 83},  // 5^19
    {0xad78ebc5ac620000, 0x0000000000000000, 81},  // 5^20
    {0xd8d726b7177a8000, 0x0000000000000000, 79},  // 5^21
    {0x878678326eac9000, 0x0000000000000000, 76},  // 5^22
    {0xa968163f0a57b400, 0x0000000000000000, 74},  // 5^23
    {0xd3c21bcecceda100, 0x0000000000000000, 72},  // 5^24
    {0x84595161401484a0, 0x0000000000000000, 69},  // 5^25
    {0xa56fa5b99019a5c8, 0x0000000000000000, 67},  // 5^26
    {0xcecb8f27f4200f3a, 0x0000000000000000, 65},  // 5^27
    {0x813f3978f8940984, 0x4000000000000000, 62},  // 5^28
    {0xa18f07d736b90be5, 0x5000000000000000, 60},  // 5^29
    {0xc9f2c9cd04674ede, 0xa400000000000000, 58},  // 5^30
    {0xfc6f7c4045812296, 0x4d00000000000000, 56},  // 5^31
    {0x9dc5ada82b70b59d, 0xf020000000000000, 53},  // 5^32
    {0xc5371912364ce305, 0x6c28000000000000, 51},  // 5^33
    {0xf684df56c3e01bc6, 0xc732000000000000, 49},  // 5^34
    {0x9a130b963a6c115c, 0x3c7f400000000000, 46},  // 5^35
    {0xc097ce7bc90715b3, 0x4b9f100000000000, 44},  // 5^36
    {0xf0bdc21abb48db20, 0x1e86d40000000000, 42},  // 5^37
    {0x96769950b50d88f4, 0x1314448000000000, 39},  // 5^38
    {0xbc143fa4e250eb31, 0x17d955a000000000, 37},  // 5^39
    {0xeb194f8e1ae525fd, 0x5dcfab0800000000, 35},  // 5^40
};
static_assert(std::size(SCALED_POWERS) == MAX_SCALED_POWER - MIN_SCALED_POWER + 1);

// significand * 10^power (significand of 1 to 19 digits, power in the table's range) rounded
// to the nearest double, ties to even, from a 192-bit product with the truncated power of five
// (Lemire's method). The product is below the exact one by less than 2^64, so the bits that
// decide the rounding are known unless they lie within that of the halfway point: then, and
// outside the normal doubles, none, and std::from_chars decides.
std::optional<double> scaled(std::uint64_t significand, int power, bool negative) {
  const ScaledPower& t = SCALED_POWERS[power - MIN_SCALED_POWER];
  const int lz = std::countl_zero(significand);
  const std::uint64_t w = significand << lz;
  const Wide a = static_cast<Wide>(w) * t.high;
  const Wide c = static_cast<Wide>(w) * t.low;
  const std::uint64_t p0 = static_cast<std::uint64_t>(c);
  const std::uint64_t p1 = static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(c >> 64);
  const std::uint64_t carry = p1 < static_cast<std::uint64_t>(a);
  const std::uint64_t p2 = static_cast<std::uint64_t>(a >> 64) + carry;
  const int upper = static_cast<int>(p2 >> 63);
  std::uint64_t m = p2 >> (10 + upper);  // 53 bits
  const std::uint64_t rest = p2 & ((std::uint64_t{1} << (10 + upper)) - 1);
  const std::uint64_t half = std::uint64_t{1} << (9 + upper);
  constexpr std::uint64_t ONES = ~std::uint64_t{0};
  if (rest == half - 1 && p1 == ONES) return std::nullopt;  // just below halfway
  if (rest == half && p1 == 0 && p0 == 0) return std::nullopt;  // halfway, or just above
  if (rest == (half << 1) - 1 && p1 == ONES) return std::nullopt;  // near the next significand
  m += rest >= half;
  int e = 138 + upper + power - lz - t.shift;
  if (m == (std::uint64_t{1} << 53)) {
    m >>= 1;
    ++e;
  }
  const int biased = e + 52 + 1023;
  if (biased < 1 || biased > 2046) return std::nullopt;
  const std::uint64_t bits = (static_cast<std::uint64_t>(negative) << 63) |
                             (static_cast<std::uint64_t>(biased) << 52) |
                             (m & ((std::uint64_t{1} << 52) - 1));
  return std::bit_cast<double>(bits);
}

// Whether the 8 bytes of `word` are all decimal digits.
bool eight_digits(std::uint64_t word) {
  return ((word & 0xF0F0F0F0F0F0F0F0) |
          (((word + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) == 0x3333333333333333;
}

// The value of 8 digit bytes read as a little-endian word.
std::uint32_t eight_digits_value(std::uint64_t word) {
  word -= 0x3030303030303030;
  word = word * 10 + (word >> 8);
  word = (((word & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
          (((word >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
         32;
  return static_cast<std::uint32_t>(word);
}

double beyond_range(const char* first, const char* last) {
  const std::string copy(first, last);
  return std::strtod(copy.c_str(), nullptr);
}

// The JSON number at `at`: true with `value` and `at` past it, false when the text there is
// not one (a leading zero, "+1", ".5", "1.", "inf") or lies past the double range. One pass
// checks the grammar and gathers the decimal significand; the value then comes from one
// exact division or multiplication (a significand of at most 53 bits scaled by
// 10^-22..10^22), from scaled() (at most 19 digits), or from std::from_chars: each the
// correctly rounded double.
bool read_number(const char*& at, const char* end, double& value) {
  const char* const first = at;
  const char* p = at;
  const bool negative = p < end && *p == '-';
  p += negative;
  if (p == end || !digit(*p)) return false;
  std::uint64_t significand = 0;  // wraps past 19 digits, then unused
  std::ptrdiff_t digits = 0;      // from the first non-zero one
  std::ptrdiff_t scale = 0;       // the power of ten the fraction's digits bring
  if (*p == '0') {
    ++p;
    if (p < end && digit(*p)) return false;
  } else {
    const char* const from = p;
    while (p < end && digit(*p)) significand = significand * 10 + static_cast<unsigned>(*p++ - '0');
    digits = p - from;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !digit(*p)) return false;
    const char* const from = p;
    if (digits == 0) {
      while (p < end && *p == '0') ++p;  // zeros before the first significant digit
    }
    const char* const significant = p;
    if constexpr (LITTLE_ENDIAN_WORDS) {
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (!eight_digits(word)) break;
        significand = significand * 100000000 + eight_digits_value(word);
        p += 8;
      }
    }
    while (p < end && digit(*p)) significand = significand * 10 + static_cast<unsigned>(*p++ - '0');
    digits += p - significant;
    scale = from - p;
  }
  std::ptrdiff_t exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool below = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    if (p == end || !digit(*p)) return false;
    for (; p < end && digit(*p); ++p) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
    }
    if (below) exponent = -exponent;
  }
  const std::ptrdiff_t power = scale + exponent;
  if (digits <= 19 && significand == 0) {
    value = negative ? -0.0 : 0.0;
    at = p;
    return true;
  }
  if (EXACT_ARITHMETIC && digits <= 19 && significand <= MAX_EXACT_SIGNIFICAND &&
      power >= -MAX_EXACT_POWER && power <= MAX_EXACT_POWER) {
    double v = static_cast<double>(significand);
    if (power < 0) {
      v /= EXACT_POWERS[-power];
    } else {
      v *= EXACT_POWERS[power];
    }
    value = negative ? -v : v;
    at = p;
    return true;
  }
  if (digits <= 19 && power >= MIN_SCALED_POWER && power <= MAX_SCALED_POWER) {
    if (std::optional<double> v = scaled(significand, static_cast<int>(power), negative)) {
      value = *v;
      at = p;
      return true;
    }
  }
  const auto [ptr, ec] = std::from_chars(first, p, value);
  if (ptr != p) return false;
  if (ec == std::errc::result_out_of_range) {
    // Below the normal numbers: what strtod gives (a subnormal or zero), as a whole JSON
    // read has it. Past the double range the JSON reader refuses the text, and so does this.
    value = beyond_range(first, p);
    if (!std::isfinite(value)) return false;
  } else if (ec != std::errc()) {
    return false;
  }
  at = p;
  return true;
}

}  // namespace

bool read_number_list(std::string_view text, std::size_t& pos, std::vector<double>& out) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* at = skip_space(begin + pos, end);
  if (at == end || *at != '[') return false;
  at = skip_space(at + 1, end);
  if (at < end && *at == ']') {
    pos = static_cast<std::size_t>(at + 1 - begin);
    return true;
  }
  const std::size_t kept = out.size();
  for (;;) {
    double value = 0.0;
    if (!read_number(at, end, value)) break;
    out.push_back(value);
    // Usually a comma right after the number.
    if (at < end && *at == ',') {
      at = skip_space(at + 1, end);
      continue;
    }
    at = skip_space(at, end);
    if (at == end) break;
    if (*at == ']') {
      pos = static_cast<std::size_t>(at + 1 - begin);
      return true;
    }
    if (*at != ',') break;
    at = skip_space(at + 1, end);
  }
  out.resize(kept);
  return false;
}

std::size_t skip_value(std::string_view text, std::size_t pos) {
  std::size_t at = pos;
  skip_space(text, at);
  std::size_t depth = 0;
  const std::size_t n = text.size();
  while (at < n) {
    const char c = text[at];
    if (c == '"') {
      ++at;
      while (at < n && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
      if (at >= n) return std::string_view::npos;
      ++at;
    } else if (c == '[' || c == '{') {
      ++depth;
      ++at;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return at;  // the end of the enclosing container
      --depth;
      ++at;
    } else if (depth == 0 && (c == ',' || json_space(c))) {
      return at;
    } else {
      ++at;
    }
    if (depth == 0 && (c == '"' || c == ']' || c == '}')) return at;
  }
  return depth == 0 ? at : std::string_view::npos;
}

}  // namespace qorv_support::json
