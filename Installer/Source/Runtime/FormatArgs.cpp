#include "Installer/Source/Runtime/FormatArgs.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Installer/Source/Runtime/SymbolTable.h"

namespace {

// The formatters produce 1024-byte texts: the first 1023 bytes and a terminator.
constexpr std::size_t kFormatLimit = 1023;
// Widths and precisions beyond this cannot change the first kFormatLimit bytes of a directive's
// output, and would only make the C library produce bytes that are cut away.
constexpr int kFieldLimit = 4096;

// One printf directive as written: %[n$][flags][width][.precision][length]conversion.
struct Directive {
    std::size_t length = 1;  // bytes of the directive in the text, "%" included
    bool percent = false;    // "%%"
    bool known = false;      // a conversion this formatter can carry out
    char conversion = 0;
    std::string flags;
    int position = 0;  // 1-based argument number of "%n$", 0 for the next argument
    bool hasWidth = false;
    int width = 0;
    int widthStar = -1;  // -1 no star, 0 "*", n "*n$"
    bool hasPrecision = false;
    int precision = 0;
    int precisionStar = -1;
    std::string lengthModifier;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int ReadNumber(const std::string& text, std::size_t& at)
{
    long value = 0;
    while (at < text.size() && IsDigit(text[at])) {
        value = std::min<long>(value * 10 + (text[at] - '0'), INT_MAX);
        ++at;
    }
    return static_cast<int>(value);
}

// Reads "*" or "*n$" at the position; -1 when there is no star there.
int ReadStar(const std::string& text, std::size_t& at)
{
    if (at >= text.size() || text[at] != '*') return -1;
    std::size_t next = at + 1;
    const std::size_t digits = next;
    const int number = ReadNumber(text, next);
    if (next > digits && next < text.size() && text[next] == '$' && number > 0) {
        at = next + 1;
        return number;
    }
    at += 1;
    return 0;
}

// Whether the byte is one of the set's (a NUL never is).
template <std::size_t N>
bool OneOf(const char (&set)[N], char c)
{
    return std::memchr(set, c, N - 1) != nullptr;
}

bool IsFlag(char c) { return OneOf("-+ #0'I", c); }

bool IsConversion(char c) { return OneOf("diouxXeEfFgGaAcspn", c); }

// The length modifier at the position (hh, ll, h, l, q, L, j, z, Z or t, the longest that is
// there) into modifier; how many bytes it has.
std::size_t ReadLengthModifier(const std::string& text, std::size_t at, std::string* modifier)
{
    if (at >= text.size()) return 0;
    std::size_t length = 0;
    switch (text[at]) {
    case 'h':
    case 'l': length = at + 1 < text.size() && text[at + 1] == text[at] ? 2 : 1; break;
    case 'q':
    case 'L':
    case 'j':
    case 'z':
    case 'Z':
    case 't': length = 1; break;
    default: return 0;
    }
    modifier->assign(text, at, length);
    return length;
}

// Parses the directive that starts at text[at] == '%'. A directive that ends early or names an
// unknown conversion comes back with known false; the C library would print it as written too.
Directive ParseDirective(const std::string& text, std::size_t at)
{
    Directive d;
    std::size_t p = at + 1;
    if (p < text.size() && text[p] == '%') {
        d.percent = true;
        d.known = true;
        d.length = 2;
        return d;
    }
    {
        std::size_t q = p;
        const int number = ReadNumber(text, q);
        if (q > p && q < text.size() && text[q] == '$' && number > 0) {
            d.position = number;
            p = q + 1;
        }
    }
    while (p < text.size() && IsFlag(text[p])) d.flags += text[p++];
    d.widthStar = ReadStar(text, p);
    if (d.widthStar >= 0) {
        d.hasWidth = true;
    } else if (p < text.size() && IsDigit(text[p])) {
        d.hasWidth = true;
        d.width = ReadNumber(text, p);
    }
    if (p < text.size() && text[p] == '.') {
        ++p;
        d.hasPrecision = true;
        d.precisionStar = ReadStar(text, p);
        if (d.precisionStar < 0) d.precision = ReadNumber(text, p);
    }
    p += ReadLengthModifier(text, p, &d.lengthModifier);
    if (p >= text.size()) {
        d.length = p - at;
        return d;
    }
    d.conversion = text[p];
    d.length = p + 1 - at;
    d.known = IsConversion(d.conversion);
    return d;
}

enum class Need { Integer, Real, Text, Pointer };

Need NeedOf(char conversion)
{
    switch (conversion) {
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A': return Need::Real;
    case 's': return Need::Text;
    case 'p': return Need::Pointer;
    default: return Need::Integer;
    }
}

bool Fits(Need need, const FormatArg& arg)
{
    switch (need) {
    case Need::Integer: return arg.kind() == FormatArg::Kind::Signed || arg.kind() == FormatArg::Kind::Unsigned;
    case Need::Real: return arg.kind() == FormatArg::Kind::Real;
    case Need::Text: return arg.kind() == FormatArg::Kind::Text;
    case Need::Pointer: return arg.kind() == FormatArg::Kind::Pointer || arg.kind() == FormatArg::Kind::Text;
    }
    return false;
}

// The arguments a directive takes, in the order the C library takes them: a width, a precision
// and the value at most.
struct Use {
    std::size_t index;
    Need need;
};

class Uses {
public:
    void push_back(const Use& use) { items_[count_++] = use; }
    const Use* begin() const { return items_; }
    const Use* end() const { return items_ + count_; }
    const Use& operator[](std::size_t i) const { return items_[i]; }

private:
    Use items_[3];
    std::size_t count_ = 0;
};

// Walks the directives of a text from the argument cursor, calling literal(begin, count) for plain
// bytes and directive(d, begin, uses) for each directive; "%%" counts as plain text. The cursor
// moves past every argument a sequential directive takes.
template <typename Literal, typename OnDirective>
void Walk(const std::string& text, std::size_t& cursor, Literal literal, OnDirective directive)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t percent = text.find('%', at);
        if (percent == std::string::npos) {
            literal(at, text.size() - at);
            return;
        }
        if (percent > at) literal(at, percent - at);
        const Directive d = ParseDirective(text, percent);
        if (d.percent) {
            literal(percent, 1);
        } else {
            Uses uses;
            if (d.known) {
                auto take = [&](int star) {
                    if (star > 0) {
                        uses.push_back({static_cast<std::size_t>(star - 1), Need::Integer});
                    } else if (star == 0) {
                        uses.push_back({cursor++, Need::Integer});
                    }
                };
                take(d.widthStar);
                if (d.hasPrecision) take(d.precisionStar);
                const Need need = NeedOf(d.conversion);
                if (d.position > 0) {
                    uses.push_back({static_cast<std::size_t>(d.position - 1), need});
                } else {
                    uses.push_back({cursor++, need});
                }
            }
            directive(d, percent, uses);
        }
        at = percent + d.length;
    }
}

template <typename T>
std::string CFormatValue(const std::string& pattern, T value)
{
    const int needed = std::snprintf(nullptr, 0, pattern.c_str(), value);
    if (needed <= 0) return std::string();
    std::string out(static_cast<std::size_t>(needed) + 1, '\0');
    std::snprintf(&out[0], out.size(), pattern.c_str(), value);
    out.resize(static_cast<std::size_t>(needed));
    return out;
}

// An integer as the C library would have read it for this length modifier.
int64_t SignedAs(const std::string& modifier, uint64_t bits)
{
    if (modifier == "hh") return static_cast<signed char>(bits);
    if (modifier == "h") return static_cast<short>(bits);
    if (modifier.empty()) return static_cast<int>(bits);
    return static_cast<int64_t>(bits);
}

uint64_t UnsignedAs(const std::string& modifier, uint64_t bits)
{
    if (modifier == "hh") return static_cast<unsigned char>(bits);
    if (modifier == "h") return static_cast<unsigned short>(bits);
    if (modifier.empty()) return static_cast<unsigned int>(bits);
    return bits;
}

// Carries out one directive whose arguments have been checked.
std::string FormatDirective(const Directive& d, const Uses& uses, const FormatArg* args)
{
    std::size_t next = 0;
    std::string flags = d.flags;
    int width = d.width;
    bool hasPrecision = d.hasPrecision;
    int precision = d.precision;
    if (d.widthStar >= 0) {
        const int64_t value = args[uses[next++].index].AsSigned();
        width = static_cast<int>(std::max<int64_t>(std::min<int64_t>(value, INT_MAX), -INT_MAX));
        if (width < 0) {
            flags += '-';
            width = -width;
        }
    }
    if (d.hasPrecision && d.precisionStar >= 0) {
        const int64_t value = args[uses[next++].index].AsSigned();
        if (value < 0) {
            hasPrecision = false;
        } else {
            precision = static_cast<int>(std::min<int64_t>(value, INT_MAX));
        }
    }
    const FormatArg& arg = args[uses[next].index];
    std::string pattern = "%" + flags;
    if (d.hasWidth) pattern += std::to_string(std::min(width, kFieldLimit));
    if (hasPrecision) pattern += "." + std::to_string(std::min(precision, kFieldLimit));
    switch (NeedOf(d.conversion)) {
    case Need::Real: return CFormatValue(pattern + d.conversion, arg.AsReal());
    case Need::Text: {
        const char* text = arg.AsText();
        return CFormatValue(pattern + 's', text != nullptr ? text : "(null)");
    }
    case Need::Pointer: return CFormatValue(pattern + 'p', arg.AsPointer());
    case Need::Integer: break;
    }
    if (d.conversion == 'c') {
        return CFormatValue(pattern + 'c', static_cast<int>(static_cast<unsigned char>(arg.AsUnsigned())));
    }
    if (d.conversion == 'd' || d.conversion == 'i') {
        return CFormatValue(pattern + "ll" + d.conversion,
                            static_cast<long long>(SignedAs(d.lengthModifier, arg.AsUnsigned())));
    }
    return CFormatValue(pattern + "ll" + d.conversion,
                        static_cast<unsigned long long>(UnsignedAs(d.lengthModifier, arg.AsUnsigned())));
}

// Carries out one directive whose arguments have been checked, appending its text.
void AppendDirective(std::string& out, const Directive& d, const Uses& uses, const FormatArg* args)
{
    // The directives of nearly every message, "%s" and "%d" as written, need no C library to
    // come out as it would print them.
    if (d.flags.empty() && !d.hasWidth && !d.hasPrecision) {
        const FormatArg& arg = args[uses[0].index];
        switch (d.conversion) {
        case 's': {
            const char* text = arg.AsText();
            if (text == nullptr) text = "(null)";
            const std::size_t length = std::strlen(text);
            // The C library gives up on a text whose length an int cannot count.
            if (length <= static_cast<std::size_t>(INT_MAX)) out.append(text, length);
            return;
        }
        case 'd':
        case 'i': out += std::to_string(static_cast<long long>(SignedAs(d.lengthModifier, arg.AsUnsigned()))); return;
        case 'u':
            out += std::to_string(static_cast<unsigned long long>(UnsignedAs(d.lengthModifier, arg.AsUnsigned())));
            return;
        default: break;
        }
    }
    out += FormatDirective(d, uses, args);
}

// Formats a text from the argument cursor. A directive that cannot be carried out with the
// arguments at hand ("%n", a missing argument, one of the wrong type, an unknown conversion) is kept
// as written; the arguments it names are still counted as taken.
void FormatText(const std::string& text, const FormatArg* args, std::size_t count, std::size_t& cursor,
                std::string& out)
{
    Walk(
        text, cursor, [&](std::size_t begin, std::size_t length) { out.append(text, begin, length); },
        [&](const Directive& d, std::size_t begin, const Uses& uses) {
            bool usable = d.known && d.conversion != 'n';
            for (const Use& use : uses) usable = usable && use.index < count && Fits(use.need, args[use.index]);
            if (usable) {
                AppendDirective(out, d, uses, args);
            } else {
                out.append(text, begin, d.length);
            }
        });
}

// "%I64" is the other way of writing the 64-bit length modifier.
std::string RewriteI64(const std::string& text)
{
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t found = text.find("%I64", at);
        if (found == std::string::npos) break;
        out.append(text, at, found - at);
        out += "%ll";
        at = found + 4;
    }
    if (at == 0) return text;
    out.append(text, at, std::string::npos);
    return out;
}

// The text itself when it holds no "%I64", else its rewriting, kept in scratch.
const std::string& WithoutI64(const std::string& text, std::string& scratch)
{
    if (text.find("%I64") == std::string::npos) return text;
    scratch = RewriteI64(text);
    return scratch;
}

// The arguments the text's directives take from the cursor, sorted; the cursor moves past them.
std::vector<std::size_t> TakenArguments(const std::string& text, std::size_t& cursor)
{
    std::vector<std::size_t> taken;
    Walk(
        text, cursor, [](std::size_t, std::size_t) {},
        [&](const Directive&, std::size_t, const Uses& uses) {
            for (const Use& use : uses) taken.push_back(use.index);
        });
    std::sort(taken.begin(), taken.end());
    return taken;
}

// A format from the localization table may stand for a name when it takes exactly the arguments
// the name takes (expected, sorted), each with a fitting type: only known conversions, no "%n", and
// either every directive positional or none.
bool ValueFitsName(const std::string& value, std::size_t cursor, const std::vector<std::size_t>& expected,
                   const FormatArg* args, std::size_t count)
{
    bool fits = true;
    bool positional = false;
    bool sequential = false;
    std::vector<std::size_t> taken;
    Walk(
        value, cursor, [](std::size_t, std::size_t) {},
        [&](const Directive& d, std::size_t, const Uses& uses) {
            if (!d.known || d.conversion == 'n') fits = false;
            (d.position > 0 ? positional : sequential) = true;
            if (d.widthStar >= 0) (d.widthStar > 0 ? positional : sequential) = true;
            if (d.hasPrecision && d.precisionStar >= 0) (d.precisionStar > 0 ? positional : sequential) = true;
            for (const Use& use : uses) {
                if (use.index >= count || !Fits(use.need, args[use.index])) fits = false;
                taken.push_back(use.index);
            }
        });
    if (!fits || (positional && sequential)) return false;
    std::sort(taken.begin(), taken.end());
    return taken == expected;
}

// The text ends at its first NUL, as the C library's text does (a "%c" of 0 writes one), and is cut
// to its first kFormatLimit bytes unless asked not to be.
void Cut(std::string& text, bool limit = true)
{
    const std::size_t end = text.find('\0');
    if (end != std::string::npos) text.resize(end);
    if (limit && text.size() > kFormatLimit) text.resize(kFormatLimit);
}

}  // namespace

std::string FormatWithArgs(const char* format, const FormatArg* args, std::size_t count, bool cut)
{
    std::string out;
    if (format == nullptr) return out;
    std::size_t cursor = 0;
    const std::string text = format;
    std::string scratch;
    FormatText(WithoutI64(text, scratch), args, count, cursor, out);
    Cut(out, cut);
    return out;
}

std::string LocalizeWithArgs(const char* format, const FormatArg* args, std::size_t count)
{
    std::string out;
    if (format == nullptr) return out;
    const LocalizationTable& table = GetLocalizationTable();
    std::size_t cursor = 0;
    std::string scratch;
    SymbolTable::ScanSymbols(
        format, [&](const std::string& piece) { FormatText(WithoutI64(piece, scratch), args, count, cursor, out); },
        [&](const std::string& name) {
            // The name's own directives say which arguments this place of the call takes.
            const std::size_t start = cursor;
            const std::vector<std::size_t> expected = TakenArguments(WithoutI64(name, scratch), cursor);
            std::size_t valueCursor = start;
            const std::string* value = table.FindSymbol(name);
            if (value != nullptr) {
                const std::string& chosen = WithoutI64(*value, scratch);
                if (ValueFitsName(chosen, start, expected, args, count)) {
                    FormatText(chosen, args, count, valueCursor, out);
                    return;
                }
            }
            const std::string unmapped = table.UnmappedSymbolSubstitution(name);
            FormatText(WithoutI64(unmapped, scratch), args, count, valueCursor, out);
        });
    Cut(out);
    return out;
}
