// The exact sum of any doubles, whatever their magnitudes and however many:
// every finite double is an integer multiple of 2^-1074, so the sum of the
// positive terms and that of the negative ones, times 2^1074, are integers
// of at most 2,100 bits (plus one bit per doubling of the term count), kept
// here in fixed-size words. Adding terms in any order or grouping, on any
// threads or in any parts of the rows, gives the same integers, and so the
// same value() bit for bit. A term costs a shift and a few word additions.
//
// The losses of binned boosting fits are summed this way (their means, the
// recorded train and validation scores), where no scale can be fixed
// beforehand as for the leaves' sums (tree/exact_sums.h).
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qmv {

class WideSum {
public:
    // Words of each integer: 2,304 bits, room for 2^200 terms.
    static constexpr std::size_t kWords = 36;

    void add(double term) {
        std::uint64_t bits;
        std::memcpy(&bits, &term, sizeof bits);
        const bool negative = bits >> 63;
        const auto exponent = static_cast<std::uint32_t>((bits >> 52) & 0x7ff);
        std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
        if (exponent == 0x7ff) {
            if (mantissa != 0)
                nan_ = true;
            else
                (negative ? minus_inf_ : plus_inf_) = true;
            return;
        }
        std::uint32_t shift = 0;
        if (exponent != 0) {
            mantissa |= std::uint64_t{1} << 52;
            shift = exponent - 1;
        }
        if (mantissa == 0) return;
        add_shifted(negative ? negative_ : positive_, mantissa, shift);
    }

    void add(const WideSum& other) {
        add_words(positive_, other.positive_);
        add_words(negative_, other.negative_);
        nan_ = nan_ || other.nan_;
        plus_inf_ = plus_inf_ || other.plus_inf_;
        minus_inf_ = minus_inf_ || other.minus_inf_;
    }

    // The sum, rounded to a double (to the nearest, up to the last bit of
    // the largest doubles); NaN and infinities as a float sum would give.
    double value() const {
        if (nan_ || (plus_inf_ && minus_inf_)) return std::numeric_limits<double>::quiet_NaN();
        if (plus_inf_) return std::numeric_limits<double>::infinity();
        if (minus_inf_) return -std::numeric_limits<double>::infinity();
        Words diff;
        bool negative = false;
        if (less(positive_, negative_)) {
            diff = subtract(negative_, positive_);
            negative = true;
        } else {
            diff = subtract(positive_, negative_);
        }
        std::size_t top = kWords;
        while (top > 0 && diff[top - 1] == 0) --top;
        if (top == 0) return 0.0;
        const std::size_t w = top - 1;
        const int lead = 63 - std::countl_zero(diff[w]);  // bit of the highest 1 within word w
        const int high = static_cast<int>(w) * 64 + lead;  // its bit in the whole integer
        // The 64 bits from the highest 1 down, and whether any bit below is
        // set (kept as the lowest of them, so that the rounding to 53 bits
        // is the rounding of the whole).
        const int low = high - 63;
        std::uint64_t x = 0;
        if (low < 0) {
            x = diff[0] << (-low);
        } else {
            const auto lw = static_cast<std::size_t>(low / 64);
            const int off = low % 64;
            x = diff[lw] >> off;
            if (off && lw + 1 < kWords) x |= diff[lw + 1] << (64 - off);
            bool sticky = off && (diff[lw] & ((std::uint64_t{1} << off) - 1)) != 0;
            for (std::size_t i = 0; i < lw && !sticky; ++i) sticky = diff[i] != 0;
            if (sticky) x |= 1;
        }
        const double v = std::ldexp(static_cast<double>(x), high - 63 - 1074);
        return negative ? -v : v;
    }

    // The state as words, for a sum carried to another place.
    static constexpr std::size_t kStateWords = 2 * kWords + 1;
    void save(std::int64_t* out) const {
        for (std::size_t i = 0; i < kWords; ++i) {
            out[i] = static_cast<std::int64_t>(positive_[i]);
            out[kWords + i] = static_cast<std::int64_t>(negative_[i]);
        }
        out[2 * kWords] = (nan_ ? 1 : 0) | (plus_inf_ ? 2 : 0) | (minus_inf_ ? 4 : 0);
    }
    static WideSum load(const std::int64_t* in) {
        WideSum s;
        for (std::size_t i = 0; i < kWords; ++i) {
            s.positive_[i] = static_cast<std::uint64_t>(in[i]);
            s.negative_[i] = static_cast<std::uint64_t>(in[kWords + i]);
        }
        s.nan_ = in[2 * kWords] & 1;
        s.plus_inf_ = in[2 * kWords] & 2;
        s.minus_inf_ = in[2 * kWords] & 4;
        return s;
    }

private:
    using Words = std::array<std::uint64_t, kWords>;

    static void add_shifted(Words& to, std::uint64_t m, std::uint32_t shift) {
        std::size_t w = shift / 64;
        const unsigned __int128 v = static_cast<unsigned __int128>(m) << (shift % 64);  // at most 116 bits
        unsigned __int128 t = static_cast<unsigned __int128>(to[w]) + static_cast<std::uint64_t>(v);
        to[w] = static_cast<std::uint64_t>(t);
        unsigned __int128 carry = (t >> 64) + (v >> 64);
        for (++w; carry != 0 && w < kWords; ++w) {
            t = static_cast<unsigned __int128>(to[w]) + carry;
            to[w] = static_cast<std::uint64_t>(t);
            carry = t >> 64;
        }
    }
    static void add_words(Words& to, const Words& from) {
        unsigned __int128 carry = 0;
        for (std::size_t i = 0; i < kWords; ++i) {
            const unsigned __int128 t = static_cast<unsigned __int128>(to[i]) + from[i] + carry;
            to[i] = static_cast<std::uint64_t>(t);
            carry = t >> 64;
        }
    }
    static bool less(const Words& a, const Words& b) {
        for (std::size_t i = kWords; i-- > 0;)
            if (a[i] != b[i]) return a[i] < b[i];
        return false;
    }
    static Words subtract(const Words& a, const Words& b) {  // a >= b
        Words out;
        std::uint64_t borrow = 0;
        for (std::size_t i = 0; i < kWords; ++i) {
            const unsigned __int128 t = static_cast<unsigned __int128>(a[i]) - b[i] - borrow;
            out[i] = static_cast<std::uint64_t>(t);
            borrow = (t >> 64) ? 1 : 0;
        }
        return out;
    }

    Words positive_{}, negative_{};
    bool nan_ = false, plus_inf_ = false, minus_inf_ = false;
};

}  // namespace qmv
