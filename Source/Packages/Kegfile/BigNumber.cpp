/*
 * Does arithmetic on unsigned integers of arbitrary length, held as 32-bit digits with the least
 * significant first, up to the modular power that a signature check needs. ModPower is built on
 * ModMultiply, which multiplies, then divides and keeps the remainder. Outside Divide, an operand
 * may be the result object itself; where that would overwrite digits still to be read, the work
 * goes through a small per-object stack of reusable temporaries. Results are trimmed so that the
 * top digit is not zero, and zero has no digits. Carries and borrows run through 64-bit
 * intermediates.
 */
#include "Source/Packages/Kegfile/BigNumber.h"

#include "Source/System/Debug/Debug.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kDigitBase = uint64_t(1) << 32;

// Number of digits of the array up to its highest non-zero one.
size_t Significant(const std::vector<uint32_t>& digits)
{
    size_t n = digits.size();
    while (n > 0 && digits[n - 1] == 0) --n;
    return n;
}

// digits[offset ...] -= b * factor over b's n digits and one more; returns the borrow out of the top.
uint32_t SubtractMultipleAt(std::vector<uint32_t>& digits, size_t offset, const std::vector<uint32_t>& b, size_t n,
                            uint32_t factor)
{
    uint64_t carry = 0;  // of the product
    int64_t borrow = 0;  // of the subtraction, 0 or -1
    for (size_t i = 0; i < n; ++i) {
        const uint64_t product = uint64_t(b[i]) * factor + carry;
        carry = product >> 32;
        const int64_t difference = int64_t(digits[offset + i]) - int64_t(uint32_t(product)) + borrow;
        digits[offset + i] = uint32_t(difference);
        // An underflow leaves difference negative and the shift turns it into -1: 5 - 7 stores
        // 0xFFFFFFFE and borrows 1 from the next digit.
        borrow = difference >> 32;
    }
    const int64_t difference = int64_t(digits[offset + n]) - int64_t(carry) + borrow;
    digits[offset + n] = uint32_t(difference);
    return uint32_t(-(difference >> 32));
}

// Whether digits[offset .. offset + n] (n + 1 digits) is not below b's n digits.
bool PartNotBelow(const std::vector<uint32_t>& digits, size_t offset, const std::vector<uint32_t>& b, size_t n)
{
    if (digits[offset + n] != 0) return true;
    for (size_t i = n; i-- > 0;) {
        if (digits[offset + i] != b[i]) return digits[offset + i] > b[i];
    }
    return true;
}

}  // namespace

BigNumber::BigNumber() = default;
BigNumber::~BigNumber() = default;

// Temporaries form a stack: a slot is allocated at first use and then kept, possibly with old
// digits, so the taker has to overwrite it. Each is its own heap object, so references to earlier
// ones stay valid as more are taken.
BigNumber& BigNumber::TakeTemporary()
{
    TARNWICK_ASSERT(temporariesInUse_ < kTemporaries);
    std::unique_ptr<BigNumber>& slot = temporaries_[temporariesInUse_++];
    if (!slot) slot.reset(new BigNumber);
    return *slot;
}

void BigNumber::GiveTemporary()
{
    TARNWICK_ASSERT(temporariesInUse_ > 0);
    --temporariesInUse_;
}

void BigNumber::Trim() { digits_.resize(Significant(digits_)); }

uint32_t BigNumber::DigitCount() const { return uint32_t(Significant(digits_)); }

void BigNumber::LoadBytes(const void* bytes, uint32_t size)
{
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    SetSize((size_t(size) + 3) / 4);
    // The bytes are ORed in, so SetSize has to leave zeroed digits. Bytes 01 02 03 04 05 become
    // the digits 0x04030201 and 0x00000005.
    for (uint32_t i = 0; i < size; ++i) digits_[i / 4] |= uint32_t(in[i]) << (8 * (i % 4));
    Trim();
}

uint32_t BigNumber::ByteCount() const
{
    const size_t n = Significant(digits_);
    if (n == 0) return 0;
    uint32_t top = digits_[n - 1];
    uint32_t bytes = uint32_t(n - 1) * 4;
    while (top != 0) {
        ++bytes;
        top >>= 8;
    }
    return bytes;
}

bool BigNumber::StoreBytes(void* out, uint32_t size) const
{
    const uint32_t used = ByteCount();
    if (used > size) return false;
    uint8_t* bytes = static_cast<uint8_t*>(out);
    for (uint32_t i = 0; i < used; ++i) bytes[i] = uint8_t(digits_[i / 4] >> (8 * (i % 4)));
    if (size > used) std::memset(bytes + used, 0, size - used);
    return true;
}

void BigNumber::SetZero() { digits_.clear(); }

void BigNumber::SetOne() { SetDigit(1); }

void BigNumber::SetDigit(uint32_t value)
{
    digits_.assign(1, value);
    Trim();
}

void BigNumber::CopyFrom(const BigNumber& other)
{
    if (&other != this) digits_.assign(other.digits_.begin(), other.digits_.begin() + Significant(other.digits_));
}

int BigNumber::Compare(const BigNumber& a, const BigNumber& b)
{
    // The stored lengths may differ, so GetDigit has to give 0 above a number's top digit.
    const size_t n = std::max(a.digits_.size(), b.digits_.size());
    for (size_t i = n; i-- > 0;) {
        const uint32_t x = a.GetDigit(uint32_t(i));
        const uint32_t y = b.GetDigit(uint32_t(i));
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

void BigNumber::Subtract(const BigNumber& a, const BigNumber& b)
{
    TARNWICK_ASSERT(Compare(a, b) >= 0);
    // Digit by digit from the bottom, so the result may be built in place over a or b.
    const size_t n = Significant(a.digits_);
    const size_t nb = Significant(b.digits_);
    std::vector<uint32_t> bCopy;
    const std::vector<uint32_t>* bDigits = &b.digits_;
    // The assignment from a below would overwrite b when b is this object. If a is this object as
    // well, each digit is read before it is written and no copy is needed.
    if (&b == this && &a != this) {
        bCopy = b.digits_;
        bDigits = &bCopy;
    }
    if (&a != this) digits_.assign(a.digits_.begin(), a.digits_.begin() + n);
    int64_t borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        const int64_t difference = int64_t(digits_[i]) - int64_t(i < nb ? (*bDigits)[i] : 0) + borrow;
        digits_[i] = uint32_t(difference);
        borrow = difference >> 32;
    }
    Trim();
}

void BigNumber::Multiply(const BigNumber& a, const BigNumber& b)
{
    if (&a == &b) {
        Square(a);
        return;
    }
    const size_t na = Significant(a.digits_);
    const size_t nb = Significant(b.digits_);
    // Every row adds into the result while both operands are still being read, so an operand that
    // is this object needs a separate result, swapped in at the end.
    const bool inPlace = &a == this || &b == this;
    BigNumber& result = inPlace ? TakeTemporary() : *this;
    result.SetSize(na + nb);
    uint32_t* r = result.digits_.data();
    for (size_t i = 0; i < na; ++i) {
        const uint64_t x = a.digits_[i];
        uint64_t carry = 0;
        for (size_t j = 0; j < nb; ++j) {
            // At its largest this is (2^32 - 1)^2 + 2 * (2^32 - 1) = 2^64 - 1, which just fits.
            const uint64_t t = x * b.digits_[j] + r[i + j] + carry;
            r[i + j] = uint32_t(t);
            carry = t >> 32;
        }
        // No earlier row has reached this digit, so the carry is stored, not added.
        r[i + nb] = uint32_t(carry);
    }
    result.Trim();
    if (inPlace) {
        digits_.swap(result.digits_);
        GiveTemporary();
    }
}

// Forms each mixed product once, saving nearly half the multiplications. For the digits 3 and 2
// the mixed product 6 lands in r[1] and doubles to 12; the squares 9 and 4 go to r[0] and r[2],
// giving 9, 12, 4.
void BigNumber::Square(const BigNumber& a)
{
    const size_t n = Significant(a.digits_);
    const bool inPlace = &a == this;
    BigNumber& result = inPlace ? TakeTemporary() : *this;
    result.SetSize(2 * n);
    uint32_t* r = result.digits_.data();
    const uint32_t* x = a.digits_.data();
    // The products x[i] * x[j] with i < j, once each, then doubled, then the squares added.
    for (size_t i = 0; i < n; ++i) {
        uint64_t carry = 0;
        const uint64_t xi = x[i];
        for (size_t j = i + 1; j < n; ++j) {
            const uint64_t t = xi * x[j] + r[i + j] + carry;
            r[i + j] = uint32_t(t);
            carry = t >> 32;
        }
        r[i + n] = uint32_t(carry);
    }
    uint32_t topBit = 0;
    for (size_t k = 0; k < 2 * n; ++k) {
        const uint32_t d = r[k];
        r[k] = (d << 1) | topBit;
        topBit = d >> 31;
    }
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t sq = uint64_t(x[i]) * x[i];
        uint64_t t = uint64_t(r[2 * i]) + uint32_t(sq) + carry;
        r[2 * i] = uint32_t(t);
        t = uint64_t(r[2 * i + 1]) + (sq >> 32) + (t >> 32);
        r[2 * i + 1] = uint32_t(t);
        carry = t >> 32;
    }
    result.Trim();
    if (inPlace) {
        digits_.swap(result.digits_);
        GiveTemporary();
    }
}

void BigNumber::MultiplyDigit(const BigNumber& a, uint32_t digit)
{
    const size_t n = Significant(a.digits_);
    if (&a != this)
        digits_.assign(a.digits_.begin(), a.digits_.begin() + n);
    else
        digits_.resize(n);
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t t = uint64_t(digits_[i]) * digit + carry;
        digits_[i] = uint32_t(t);
        carry = t >> 32;
    }
    if (carry) digits_.push_back(uint32_t(carry));
    Trim();
}

void BigNumber::ShiftRight(const BigNumber& a, uint32_t bits)
{
    const size_t n = Significant(a.digits_);
    const size_t whole = bits / 32;
    const uint32_t part = bits % 32;
    if (whole >= n) {
        SetZero();
        return;
    }
    // Low to high: each digit written is read from at or above its own position first.
    if (&a != this) digits_.assign(n - whole, 0);
    for (size_t i = 0; i + whole < n; ++i) {
        const uint32_t low = a.digits_[i + whole];
        const uint32_t high = i + whole + 1 < n ? a.digits_[i + whole + 1] : 0;
        // Shifting a 32-bit value by 32 is undefined, so whole-digit moves take their own case. A
        // shift by 40 means one whole digit and 8 bits.
        digits_[i] = part ? (low >> part) | (high << (32 - part)) : low;
    }
    digits_.resize(n - whole);
    Trim();
}

void BigNumber::ShiftLeft(const BigNumber& a, uint32_t bits)
{
    const size_t n = Significant(a.digits_);
    const size_t whole = bits / 32;
    const uint32_t part = bits % 32;
    if (n == 0) {
        SetZero();
        return;
    }
    // High to low: each digit written is read from at or below its own position first.
    if (&a != this)
        digits_.assign(n + whole + 1, 0);
    else
        digits_.resize(n + whole + 1, 0);
    for (size_t k = n + 1; k-- > 0;) {
        const uint32_t high = k < n ? a.digits_[k] : 0;
        const uint32_t low = k > 0 ? a.digits_[k - 1] : 0;
        digits_[k + whole] = part ? (high << part) | (low >> (32 - part)) : high;
    }
    // Cleared last, because in place these digits were still source digits during the loop.
    for (size_t k = 0; k < whole; ++k) digits_[k] = 0;
    Trim();
}

uint32_t BigNumber::DivideDigit(const BigNumber& a, uint32_t digit)
{
    TARNWICK_ASSERT(digit != 0);
    const size_t n = Significant(a.digits_);
    if (&a != this)
        digits_.assign(a.digits_.begin(), a.digits_.begin() + n);
    else
        digits_.resize(n);
    uint64_t remainder = 0;
    for (size_t i = n; i-- > 0;) {
        // The remainder is below digit, so the quotient fits 32 bits. Dividing the digits 0 and 1
        // (2^32) by 3 gives 0 remainder 1 at the top, then 1431655765 remainder 1.
        const uint64_t t = (remainder << 32) | digits_[i];
        digits_[i] = uint32_t(t / digit);
        remainder = t % digit;
    }
    Trim();
    return uint32_t(remainder);
}

bool BigNumber::Divide(BigNumber* quotient, BigNumber* remainder, const BigNumber& a, const BigNumber& b)
{
    TARNWICK_ASSERT(quotient != &a && quotient != &b && remainder != &a && remainder != &b);
    TARNWICK_ASSERT(quotient == nullptr || quotient != remainder);
    const size_t na = Significant(a.digits_);
    const size_t nb = Significant(b.digits_);
    if (nb == 0) return false;
    if (!quotient && !remainder) return true;
    if (na < nb) {
        if (quotient) quotient->SetZero();
        if (remainder) remainder->CopyFrom(a);
        return true;
    }
    if (nb == 1) {
        BigNumber* q = quotient;
        BigNumber* owner = quotient ? quotient : remainder;
        BigNumber* scratch = nullptr;
        if (!q) {
            scratch = &owner->TakeTemporary();
            q = scratch;
        }
        const uint32_t r = q->DivideDigit(a, b.digits_[0]);
        if (remainder) remainder->SetDigit(r);
        if (scratch) owner->GiveTemporary();
        return true;
    }
    BigNumber& owner = quotient ? *quotient : *remainder;
    DivideLong(quotient, remainder, a, b, owner);
    return true;
}

// Schoolbook long division, one quotient digit per step from the top. Divide calls it only with a
// divisor of two or more digits and a dividend with at least as many.
void BigNumber::DivideLong(BigNumber* quotient, BigNumber* remainder, const BigNumber& a, const BigNumber& b,
                           BigNumber& owner)
{
    const size_t nb = Significant(b.digits_);
    // Normalise: shift both until the top bit of the divisor's top digit is set.
    uint32_t shift = 0;
    // The top digit is not zero, so this ends after 31 shifts at most. A large top digit keeps the
    // estimates below close to the true digit.
    for (uint32_t top = b.digits_[nb - 1]; (top & 0x80000000u) == 0; top <<= 1) ++shift;
    BigNumber& r = owner.TakeTemporary();
    BigNumber& d = owner.TakeTemporary();
    r.ShiftLeft(a, shift);
    d.ShiftLeft(b, shift);
    // One spare top digit, so that every step sees nb + 1 digits of the remainder.
    r.digits_.push_back(0);
    const size_t nr = r.digits_.size();
    const size_t steps = nr - nb;  // quotient digits
    if (quotient) quotient->SetSize(steps);
    const uint32_t dTop = d.digits_[nb - 1];
    for (size_t j = steps; j-- > 0;) {
        // The estimate never exceeds the true digit; the loop below raises it to the true digit.
        const uint64_t top2 = (uint64_t(r.digits_[j + nb]) << 32) | r.digits_[j + nb - 1];
        // Dividing by dTop + 1 allows for the lower digits of d. When dTop is 0xFFFFFFFF that
        // divisor is 2^32 and the quotient is simply the upper digit.
        uint64_t estimate = dTop == 0xFFFFFFFFu ? r.digits_[j + nb] : top2 / (uint64_t(dTop) + 1);
        if (estimate >= kDigitBase) estimate = kDigitBase - 1;
        SubtractMultipleAt(r.digits_, j, d.digits_, nb, uint32_t(estimate));
        // With divisor digits 0x80000000, 0 and remainder digits 1, 0, 0, both from the top, the
        // estimate is 2^32 / 0x80000001 = 1; what is left equals the divisor, and one pass here
        // gives the true digit 2.
        while (PartNotBelow(r.digits_, j, d.digits_, nb)) {
            ++estimate;
            SubtractMultipleAt(r.digits_, j, d.digits_, nb, 1);
        }
        if (quotient) quotient->digits_[j] = uint32_t(estimate);
    }
    if (quotient) quotient->Trim();
    // Both numbers were scaled by 2^shift: the quotient is unaffected, but the remainder has to be
    // scaled back.
    if (remainder) remainder->ShiftRight(r, shift);
    owner.GiveTemporary();
    owner.GiveTemporary();
}

bool BigNumber::ModMultiply(const BigNumber& a, const BigNumber& b, const BigNumber& m)
{
    if (m.IsZero()) return false;
    BigNumber& product = TakeTemporary();
    product.Multiply(a, b);
    bool divided;
    // Divide does not accept an operand as its output, so with the modulus in this object the
    // remainder is built aside and swapped in.
    if (&m == this) {
        BigNumber& r = TakeTemporary();
        divided = Divide(nullptr, &r, product, m);
        digits_.swap(r.digits_);
        GiveTemporary();
    } else {
        divided = Divide(nullptr, this, product, m);
    }
    GiveTemporary();
    return divided;
}

// Works through the exponent two bits at a time from the top: each group raises the result to the
// fourth power, then multiplies by x, x^2 or x^3 unless it is 0. For 65537 the first nonzero group
// gives x, eight more groups raise it to x^65536 and the last of them multiplies by x once more.
bool BigNumber::ModPower(const BigNumber& x, const BigNumber& e, const BigNumber& n)
{
    if (n.IsZero()) return false;
    // The operands may be this number: work on copies where they would be overwritten.
    BigNumber& modulus = TakeTemporary();
    BigNumber& exponent = TakeTemporary();
    BigNumber& x1 = TakeTemporary();
    BigNumber& x2 = TakeTemporary();
    BigNumber& x3 = TakeTemporary();
    modulus.CopyFrom(n);
    exponent.CopyFrom(e);
    x1.CopyFrom(x);
    bool ok = x2.ModMultiply(x1, x1, modulus) && x3.ModMultiply(x2, x1, modulus);
    const BigNumber* powers[4] = {nullptr, &x1, &x2, &x3};

    // Set only after the copies, as this object may be x, e or n. A zero exponent leaves the 1 as
    // the result.
    SetOne();
    const size_t digits = Significant(exponent.digits_);
    bool leading = true;
    for (size_t i = digits; ok && i-- > 0;) {
        const uint32_t digit = exponent.digits_[i];
        for (int shift = 30; ok && shift >= 0; shift -= 2) {
            const uint32_t group = (digit >> shift) & 3;
            if (leading) {
                if (group == 0) continue;
                leading = false;
            }
            ok = ModMultiply(*this, *this, modulus) && ModMultiply(*this, *this, modulus);
            if (ok && group != 0) ok = ModMultiply(*this, *powers[group], modulus);
        }
    }
    // Failures end the loop through ok instead of returning, so the five temporaries are given
    // back then too. At the deepest point up to eight of this object's are in use, counting
    // ModMultiply's product and DivideLong's two, and kTemporaries has to allow for that.
    for (int k = 0; k < 5; ++k) GiveTemporary();
    return ok;
}
