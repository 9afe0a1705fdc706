// Big-number arithmetic checked against python3's integers on operands chosen to reach the hard
// paths: long division with every kind of top digit, digits full of ones, one-digit divisors,
// operands that are also results.
#include "fixtures/OutsideTool.h"

#include "Source/Packages/Kegfile/BigNumber.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Big-endian hexadecimal, "0" for zero, as python's "%x" writes it.
std::string Hex(const BigNumber& n)
{
    // StoreBytes writes the least significant byte first, so the loop below walks from the end of
    // the buffer to put the top byte in front.
    std::vector<uint8_t> bytes(n.ByteCount());
    n.StoreBytes(bytes.data(), uint32_t(bytes.size()));
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The decrement sits inside the condition because an unsigned index can never fall below zero
    // and end the loop that way.
    for (size_t i = bytes.size(); i-- > 0;) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    // The top byte may have a zero high nibble, and python prints no leading zeros: the five bytes
    // of 0x504030201 give "0504030201", cut to "504030201". Zero leaves no digit to keep and
    // becomes "0".
    const size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? "0" : text.substr(first);
}

// The digits run from the least significant up, so {1, 2} loads as 0x200000001. An empty vector
// loads no bytes and gives zero.
void Load(BigNumber* n, const std::vector<uint32_t>& digits)
{
    std::vector<uint8_t> bytes;
    for (uint32_t d : digits)
        for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(d >> (8 * k)));
    n->LoadBytes(bytes.data(), uint32_t(bytes.size()));
}

// Operands with long runs of zero and all-one digits, where carries and estimates go wrong.
std::vector<uint32_t> Operand(std::mt19937& random, size_t digits)
{
    std::vector<uint32_t> v(digits);
    // The style is drawn once per operand, so a whole number shares one pattern and its runs
    // stretch over neighbouring digits.
    const int style = int(random() % 4);
    for (uint32_t& d : v) {
        switch (style) {
        case 0: d = random(); break;
        case 1: d = random() % 3 == 0 ? 0 : 0xFFFFFFFFu; break;
        case 2: d = random() % 2 ? 0 : random(); break;
        default: d = 0xFFFFFFFFu - (random() % 2); break;
        }
    }
    // The shift puts a single set bit anywhere from bit 31 down to bit 0 of the top digit. The
    // test of digits comes first because back() needs a non-empty vector.
    if (digits && random() % 3 == 0) v.back() = 0x80000000u >> (random() % 32);  // every normalising shift
    return v;
}

// Runs python3 over lines "<op> <hex>..." and returns its answer lines.
std::vector<std::string> Oracle(const std::string& questions)
{
    // Every operand is read as hexadecimal, shift counts included, and each question yields one
    // answer line. The exponent zero is answered here with 1 because python's pow gives 0 for it
    // when the modulus is 1, while ModPower gives 1.
    const char* script = "import sys\n"
                         "for line in sys.stdin:\n"
                         "    f = line.split()\n"
                         "    op, v = f[0], [int(x, 16) for x in f[1:]]\n"
                         "    if op == 'mul': r = [v[0] * v[1]]\n"
                         "    elif op == 'div': r = [v[0] // v[1], v[0] % v[1]]\n"
                         "    elif op == 'sub': r = [v[0] - v[1]]\n"
                         "    elif op == 'shr': r = [v[0] >> v[1]]\n"
                         "    elif op == 'shl': r = [v[0] << v[1]]\n"
                         "    elif op == 'pow': r = [pow(v[0], v[1], v[2]) if v[1] else 1]\n"
                         "    print(' '.join('%x' % x for x in r))\n";
    std::string output, error;
    EXPECT_TRUE(TarnwickTest::RunOutsideTool({"python3", "-c", script}, questions, &output, &error)) << error;
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(BigNumber, ArithmeticAgreesWithAnIndependentImplementation)
{
    // The fixed seed makes a failing operand come back on the next run.
    std::mt19937 random(20261218);
    std::ostringstream questions;
    std::vector<std::string> answers;
    BigNumber a, b, m, r, q;
    for (int i = 0; i < 300; ++i) {
        Load(&a, Operand(random, 1 + random() % 40));
        Load(&b, Operand(random, 1 + random() % 24));
        // A one-digit operand is often zero, which Divide refuses and which would stop the python
        // script in the middle of its answers.
        if (b.IsZero()) b.SetDigit(7);

        // r and q still hold the results of the round before, so digits left over from a longer
        // result would show up as a wrong answer.
        r.Multiply(a, b);
        questions << "mul " << Hex(a) << " " << Hex(b) << "\n";
        answers.push_back(Hex(r));

        ASSERT_TRUE(BigNumber::Divide(&q, &r, a, b));
        questions << "div " << Hex(a) << " " << Hex(b) << "\n";
        answers.push_back(Hex(q) + " " + Hex(r));

        // Counts up to 199 mix whole 32-bit digits with leftover bits, such as 70 = 2 digits + 6
        // bits, and can shift a short operand out to zero.
        const uint32_t bits = random() % 200;
        r.ShiftLeft(a, bits);
        // The stream goes back to decimal at once so that the base does not leak into later
        // output.
        questions << "shl " << Hex(a) << " " << std::hex << bits << std::dec << "\n";
        answers.push_back(Hex(r));
        r.ShiftRight(a, bits);
        questions << "shr " << Hex(a) << " " << std::hex << bits << std::dec << "\n";
        answers.push_back(Hex(r));

        // The larger minus the smaller.
        const bool aFirst = BigNumber::Compare(a, b) >= 0;
        r.Subtract(aFirst ? a : b, aFirst ? b : a);
        questions << "sub " << Hex(aFirst ? a : b) << " " << Hex(aFirst ? b : a) << "\n";
        answers.push_back(Hex(r));
    }
    for (int i = 0; i < 25; ++i) {
        Load(&a, Operand(random, 1 + random() % 16));
        // One draw in three asks for no digits at all, which makes the exponent zero.
        Load(&b, Operand(random, random() % 3));
        Load(&m, Operand(random, 1 + random() % 16));
        if (m.IsZero()) m.SetDigit(3);
        ASSERT_TRUE(r.ModPower(a, b, m));
        questions << "pow " << Hex(a) << " " << Hex(b) << " " << Hex(m) << "\n";
        answers.push_back(Hex(r));
    }
    // One python run answers all questions, so answers pair with questions by position alone.
    const std::vector<std::string> expected = Oracle(questions.str());
    // A script that dies early returns fewer lines; stopping here keeps the loop from indexing
    // past the end of expected.
    ASSERT_EQ(expected.size(), answers.size());
    std::istringstream asked(questions.str());
    for (size_t i = 0; i < answers.size(); ++i) {
        std::string question;
        std::getline(asked, question);
        EXPECT_EQ(answers[i], expected[i]) << question;
    }
}

TEST(BigNumber, ResultsMayBeTheirOwnOperands)
{
    // x = x * x, x = x * y, x = x - y, x = x << n ... must give what fresh results give.
    std::mt19937 random(7);
    BigNumber x, y, expected, n;
    for (int i = 0; i < 50; ++i) {
        // xs outlives x, which is overwritten by each operation and reloaded from here.
        const std::vector<uint32_t> xs = Operand(random, 1 + random() % 20);
        Load(&y, Operand(random, 1 + random() % 10));
        Load(&n, Operand(random, 1 + random() % 10));
        if (n.IsZero()) n.SetDigit(11);

        Load(&x, xs);
        // Both factors are the same object but the result is not, so this also checks Square
        // against Multiply.
        expected.Multiply(x, x);
        x.Square(x);
        EXPECT_EQ(Hex(x), Hex(expected));

        Load(&x, xs);
        expected.Multiply(x, y);
        x.Multiply(x, y);
        EXPECT_EQ(Hex(x), Hex(expected));
        Load(&x, xs);
        // Here the second factor is the result. y keeps the product, so the exponent of the
        // ModPower calls below can reach 30 digits.
        y.Multiply(x, y);
        EXPECT_EQ(Hex(y), Hex(expected));

        Load(&x, xs);
        expected.MultiplyDigit(x, 0xFFFFFFFFu);
        x.MultiplyDigit(x, 0xFFFFFFFFu);
        EXPECT_EQ(Hex(x), Hex(expected));

        Load(&x, xs);
        // 37 bits move one whole digit and 5 bits, so digits change place while bits cross between
        // them.
        expected.ShiftLeft(x, 37);
        x.ShiftLeft(x, 37);
        EXPECT_EQ(Hex(x), Hex(expected));
        // x is not reloaded: the right shift starts from the value just shifted left.
        expected.ShiftRight(x, 37);
        x.ShiftRight(x, 37);
        EXPECT_EQ(Hex(x), Hex(expected));

        Load(&x, xs);
        expected.ModPower(x, y, n);
        x.ModPower(x, y, n);
        EXPECT_EQ(Hex(x), Hex(expected));
        Load(&x, xs);
        // This destroys n, so it has to be the last use of the modulus in the round.
        n.ModPower(x, y, n);  // the modulus is the result
        EXPECT_EQ(Hex(n), Hex(expected));

        Load(&x, xs);
        // The return value is the remainder and the object receives the quotient; both must
        // survive the aliasing.
        const uint32_t rest = expected.DivideDigit(x, 1000000007u);
        const uint32_t again = x.DivideDigit(x, 1000000007u);
        EXPECT_EQ(rest, again);
        EXPECT_EQ(Hex(x), Hex(expected));
    }
}

TEST(BigNumber, BytesZeroAndLimits)
{
    BigNumber n, zero, r;
    // The last two bytes are the most significant and zero, so seven bytes loaded count as five,
    // held in two digits.
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00};
    n.LoadBytes(bytes, sizeof bytes);
    EXPECT_EQ(Hex(n), "504030201");
    EXPECT_EQ(n.DigitCount(), 2u);
    EXPECT_EQ(n.ByteCount(), 5u);
    uint8_t out[8];
    // The filler shows that StoreBytes clears the unused high bytes instead of leaving them.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_TRUE(n.StoreBytes(out, 8));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
    std::memset(out, 0xEE, sizeof out);
    EXPECT_FALSE(n.StoreBytes(out, 4));  // does not fit: nothing written
    EXPECT_EQ(out[0], 0xEE);

    // Only the two zero bytes are loaded, so leading zeros alone must still count as zero.
    zero.LoadBytes(bytes + 5, 2);
    EXPECT_TRUE(zero.IsZero());
    EXPECT_FALSE(BigNumber::Divide(&r, nullptr, n, zero));
    EXPECT_FALSE(r.ModMultiply(n, n, zero));
    EXPECT_FALSE(r.ModPower(n, n, zero));
    // An exponent without digits gives 1.
    ASSERT_TRUE(r.ModPower(n, zero, n));
    EXPECT_EQ(Hex(r), "1");
    // A dividend shorter than the divisor: quotient 0, remainder the dividend.
    BigNumber big, q;
    big.ShiftLeft(n, 100);
    ASSERT_TRUE(BigNumber::Divide(&q, &r, n, big));
    EXPECT_EQ(Hex(q), "0");
    EXPECT_EQ(Hex(r), Hex(n));
}

}  // namespace
