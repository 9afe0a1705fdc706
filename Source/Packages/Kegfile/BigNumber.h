// Non-negative integers of any size, for undoing RSA signatures.
//
// A number is an array of 32-bit digits, least significant first; reading a digit beyond the end
// gives 0 and writing one grows the array. Every operation writes its result into the number it is
// called on, which may also be one of its operands. Operations that need scratch numbers take them
// from a small stack the number keeps, so that the buffers of a long computation (a modular power)
// are allocated once and reused.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class BigNumber {
public:
    BigNumber();
    ~BigNumber();
    BigNumber(const BigNumber&) = delete;
    BigNumber& operator=(const BigNumber&) = delete;

    // Byte i of the little-endian byte string adds to digit i / 4 at bit 8 * (i mod 4).
    void LoadBytes(const void* bytes, uint32_t size);
    // The number as little-endian bytes, filled up with zero bytes to size. False when it needs
    // more than size bytes (nothing is then written).
    bool StoreBytes(void* out, uint32_t size) const;
    // The number of bytes StoreBytes needs: the significant bytes, 0 for zero.
    uint32_t ByteCount() const;

    void SetZero();
    void SetOne();
    void SetDigit(uint32_t value);
    void CopyFrom(const BigNumber& other);

    // The digit at index (0 beyond the end), and the number of digits up to the highest non-zero
    // one (0 for zero).
    uint32_t GetDigit(uint32_t index) const { return index < digits_.size() ? digits_[index] : 0; }
    uint32_t DigitCount() const;
    bool IsZero() const { return DigitCount() == 0; }

    // -1, 0 or 1: the highest digit position where the two differ decides.
    static int Compare(const BigNumber& a, const BigNumber& b);

    // this = a - b; a must not be below b.
    void Subtract(const BigNumber& a, const BigNumber& b);
    // this = a * b, schoolbook with 64-bit partial products.
    void Multiply(const BigNumber& a, const BigNumber& b);
    // this = a * a, each symmetric product computed once.
    void Square(const BigNumber& a);
    // this = a * digit.
    void MultiplyDigit(const BigNumber& a, uint32_t digit);
    // this = a >> bits and this = a << bits.
    void ShiftRight(const BigNumber& a, uint32_t bits);
    void ShiftLeft(const BigNumber& a, uint32_t bits);
    // this = a / digit; returns the remainder. digit must not be 0.
    uint32_t DivideDigit(const BigNumber& a, uint32_t digit);

    // quotient = a / b and remainder = a mod b (either may be null; neither may be a or b). False,
    // with nothing written, when b is zero.
    static bool Divide(BigNumber* quotient, BigNumber* remainder, const BigNumber& a, const BigNumber& b);
    // this = a * b mod m. False when m is zero.
    bool ModMultiply(const BigNumber& a, const BigNumber& b, const BigNumber& m);
    // this = x ^ e mod n, with a window of two exponent bits. An exponent of zero gives 1. False
    // when n is zero.
    bool ModPower(const BigNumber& x, const BigNumber& e, const BigNumber& n);

private:
    // Scratch numbers of the operations working on this number; at most kTemporaries at a time.
    static constexpr int kTemporaries = 16;
    BigNumber& TakeTemporary();
    void GiveTemporary();

    void Trim();
    void SetSize(size_t digits) { digits_.assign(digits, 0); }
    // Long division of a by b, b having at least two digits; see Divide.
    static void DivideLong(BigNumber* quotient, BigNumber* remainder, const BigNumber& a, const BigNumber& b,
                           BigNumber& scratchOwner);

    std::vector<uint32_t> digits_;
    std::unique_ptr<BigNumber> temporaries_[kTemporaries];
    int temporariesInUse_ = 0;
};
