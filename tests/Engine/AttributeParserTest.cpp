/*
 * Checks the table that binds script attributes to setters, together with the helpers that turn
 * attribute text into strings, numbers, flags and hex pairs. A small target object with one setter
 * of each kind records its calls, so a test can see which setters ran, in what order and with what
 * value. The helpers expand symbols from the process-wide symbol table, which the fixture clears
 * after each test.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Installer/Source/Engine/AttributeParser.h"
#include "Installer/Source/Runtime/SymbolTable.h"

namespace {

// An object with one setter of each kind the operation classes use.
struct Target {
    std::string path;
    // Starts at a value the setter would not give for empty or unreadable text, which reads as 0.
    int32_t count = -1;
    bool flag = false;
    std::vector<std::string> seen;  // name=value of every setter call, in order

    // A setter that the derived object answers itself, as the message operations do.
    virtual OpResult SetMessage(const char* value)
    {
        seen.push_back(std::string("base:") + value);
        return OpResult();
    }
    virtual ~Target() = default;
};

// Bound through a table made for the base type, so its override runs only if the call is virtual.
// It returns a warning, giving the tests a result between success and error.
struct DerivedTarget : Target {
    OpResult SetMessage(const char* value) override
    {
        seen.push_back(std::string("derived:") + value);
        return OpResult(kResultWarning, std::string("warned ") + value);
    }
};

using Table = AttributeParser<Target>;

const Table& TargetTable()
{
    // The pair of nulls ends the list, since no length is passed to the table. Both statics last
    // until the program ends, so the returned reference stays valid.
    static const Table::Entry entries[] = {
        {"path",
         [](Target& t, const char* v) {
             t.path = ExpandAttribute(v);
             // Records the text after expansion, while count and flag record only their names and
             // have their values checked through the fields.
             t.seen.push_back("path=" + t.path);
             return OpResult();
         }},
        {"count",
         [](Target& t, const char* v) {
             t.count = ExpandNumberAttribute(v);
             t.seen.push_back("count");
             return OpResult();
         }},
        {"flag",
         [](Target& t, const char* v) {
             t.flag = ExpandFlagAttribute(v);
             t.seen.push_back("flag");
             return OpResult();
         }},
        {"message", [](Target& t, const char* v) { return t.SetMessage(v); }},
        {nullptr, nullptr},
    };
    static const Table table(entries);
    return table;
}

class AttributeParserTest : public ::testing::Test {
protected:
    void TearDown() override { GetGlobalSymbolTable().Clear(); }
};

TEST_F(AttributeParserTest, BindsEveryAttributeInOrderAndKeepsTheWorstLaterResult)
{
    struct Case {
        // Names and values alternate and a null ends them, so a lone null means no attributes.
        std::vector<const char*> attributes;
        int32_t code;
        std::string message;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {{nullptr}, kResultSuccess, "", {}},
        {{"path", "a", "count", "5", nullptr}, kResultSuccess, "", {"path=a", "count"}},
        // Names are case-sensitive.
        {{"Path", "a", nullptr}, kResultError, "Unrecognized attribute \"Path\". (AttributeParser::Parse)", {}},
        // Two unknown names: the later one's text; binding goes on past both.
        {{"a", "1", "path", "x", "b", "2", "count", "3", nullptr},
         kResultError,
         "Unrecognized attribute \"b\". (AttributeParser::Parse)",
         {"path=x", "count"}},
        // A setter's warning after an unknown name does not replace the error.
        {{"zz", "1", "message", "m", nullptr},
         kResultError,
         "Unrecognized attribute \"zz\". (AttributeParser::Parse)",
         {"derived:m"}},
        {{"message", "m", nullptr}, kResultWarning, "warned m", {"derived:m"}},
    };
    for (const Case& c : cases) {
        // A new target for each case keeps the recorded calls of one case out of the next.
        DerivedTarget target;
        // A later result replaces the kept one only when it is at least as severe. The error for
        // "b" thus replaces the one for "a", while the warning from "message" leaves the error for
        // "zz" in place.
        const OpResult result = TargetTable().ParseAll(target, c.attributes.data());
        EXPECT_EQ(result.code, c.code) << c.message;
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(target.seen, c.seen) << c.message;
    }
}

TEST_F(AttributeParserTest, TextNumberAndFlagSettersExpandSymbolsFirst)
{
    GetGlobalSymbolTable().SetSymbol("Game", "Emberfall");
    GetGlobalSymbolTable().SetSymbol("Ten", "10");
    GetGlobalSymbolTable().SetSymbol("Zero", "0");
    Target target;
    // "{Ten}2" becomes "102" before it is read as a number. Read without expansion it would give
    // 0.
    const char* attributes[] = {"path", "{Game}\\Data", "count", "{Ten}2", "flag", "{Zero}", nullptr};
    EXPECT_EQ(TargetTable().ParseAll(target, attributes).code, kResultSuccess);
    EXPECT_EQ(target.path, "Emberfall\\Data");
    EXPECT_EQ(target.count, 102);
    EXPECT_FALSE(target.flag);
    // Leading blanks are skipped and reading stops after the 7, which is nonzero and so sets the
    // flag.
    const char* on[] = {"flag", " 7 apples", nullptr};
    TargetTable().ParseAll(target, on);
    EXPECT_TRUE(target.flag);
}

TEST_F(AttributeParserTest, NumbersReadLikeAtoiButNeverOverflow)
{
    // Blanks may lead, then one sign, then digits up to the first other character. "- 3" gives 0
    // because the sign must touch the digits, and "0x10" stops at the x. Values out of range stick
    // to the nearest limit, so 2147483648, one too many, gives INT32_MAX.
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {
        {"42", 42},
        {"  -7", -7},
        {"+5", 5},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"- 3", 0},
        {"0x10", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999", INT32_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AttributeNumber(c.text), c.value) << "\"" << c.text << "\"";
    }
}

TEST_F(AttributeParserTest, HexPairsReadTwoNumbersAndLeaveMissingOnes)
{
    struct Case {
        const char* text;
        // How many values were read, counted from the left. Reading stops at the first bad one, so
        // "zz,1" gives 0 and the readable 1 is not stored.
        int count;
        uint32_t first, second;
    };
    const Case cases[] = {
        {"4,9", 2, 0x4, 0x9},
        {"0x0004000A,0x00000904", 2, 0x4000A, 0x904},
        {"ff", 1, 0xFF, 0xBBBB},
        {"ff,", 1, 0xFF, 0xBBBB},
        {"", 0, 0xAAAA, 0xBBBB},
        {"zz,1", 0, 0xAAAA, 0xBBBB},
        {"123456789,1", 2, 0xFFFFFFFF, 0x1},
    };
    for (const Case& c : cases) {
        // These markers are set anew for each case, so a value that was not read shows up as an
        // untouched marker. A number too big for 32 bits, such as 123456789 in hex, is stored as
        // 0xFFFFFFFF.
        uint32_t first = 0xAAAA, second = 0xBBBB;
        EXPECT_EQ(ExpandHexPairAttribute(c.text, &first, &second), c.count) << c.text;
        EXPECT_EQ(first, c.first) << c.text;
        EXPECT_EQ(second, c.second) << c.text;
    }
}

TEST_F(AttributeParserTest, ATableHoldsAtMost1024Names)
{
    std::vector<std::string> names;
    // All the names are made before any pointer to them is taken. Adding to the vector later could
    // move the strings and leave the entries' pointers dangling.
    for (int i = 0; i < 1025; ++i) names.push_back("name" + std::to_string(i));
    std::vector<Table::Entry> entries;
    for (const std::string& name : names) {
        entries.push_back({name.c_str(), [](Target& t, const char* v) {
                               t.seen.push_back(v);
                               return OpResult();
                           }});
    }
    entries.push_back({nullptr, nullptr});
    const Table table(entries.data());
    Target target;
    EXPECT_EQ(table.Parse(target, "name0", "first").code, kResultSuccess);
    EXPECT_EQ(table.Parse(target, "name1023", "last").code, kResultSuccess);
    // "name1023" is the 1024th name and the last that fits. The next one is dropped without notice
    // when the table is built and shows up only here, as an unknown attribute whose setter never
    // runs.
    const OpResult beyond = table.Parse(target, "name1024", "ignored");
    EXPECT_EQ(beyond.code, kResultError);
    EXPECT_EQ(beyond.message, "Unrecognized attribute \"name1024\". (AttributeParser::Parse)");
    EXPECT_EQ(target.seen, (std::vector<std::string>{"first", "last"}));

    // A list holding nothing but the end marker is allowed and gives a table that knows no names.
    const Table::Entry none[] = {{nullptr, nullptr}};
    const Table empty(none);
    EXPECT_EQ(empty.Parse(target, "name0", "x").code, kResultError);
}

}  // namespace
