/*
 * Runs scripts made of log, warn, flunk and progress elements through the engine's phases and
 * checks where each text ends up. A text can show in three places: the folded result of its step,
 * the messages collected by the phase, and the SetMessage calls recorded by the scripted front
 * end. The helpers turn each of these into a list of strings, so a test compares order and
 * completeness at once. Symbols and flow conditions live in global tables and are set before the
 * script that uses them is loaded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Engine/Conditions.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "ScriptRunSupport.h"

namespace {

using Texts = std::vector<std::string>;

class MessageOperationsTest : public ::testing::Test {
protected:
    OpResult Load(const std::string& body) { return run.Load("<multipass_install>" + body + "</multipass_install>"); }

    // The folded results of the last phase, as "code text" lines, without those of the installation
    // bracket around the script.
    Texts Results() const
    {
        Texts texts;
        const auto& steps = run.Steps();
        // The first and last steps belong to the bracket, so ten steps give eight texts. Writing i
        // + 1 < size() instead of i < size() - 1 keeps an empty list from wrapping round to a huge
        // unsigned bound.
        for (size_t i = 1; i + 1 < steps.size(); ++i) {
            texts.push_back(std::to_string(steps[i].result.code) + " " + steps[i].result.message);
        }
        return texts;
    }

    Texts ShownMessages() const
    {
        Texts texts;
        for (const OpResult& message : run.Messages())
            texts.push_back(std::to_string(message.code) + " " + message.message);
        return texts;
    }

    Texts SheetMessages() const
    {
        Texts texts;
        for (const ScriptedFrontEnd::Call& call : run.frontEnd.Calls()) {
            if (call.name == "SetMessage") texts.push_back(call.arguments.at(0));
        }
        return texts;
    }

    TarnwickTest::ScriptRun run;
};

TEST_F(MessageOperationsTest, ValidationCollectsWarningsLogsInformationAndStopsAtAFlunk)
{
    GetGlobalSymbolTable().SetSymbol("RAM", "512 MB");
    ASSERT_EQ(Load(R"(
<log message="Memory: {RAM}"/>
<warn message="Only {RAM} of memory."/>
<log message="Unknown {Symbol} stays."/>
<warn message="Second warning."/>
<flunk/>
<warn/>
<log/>
<progress message="not now"/>)")
                  .code,
              kResultSuccess);
    EXPECT_TRUE(run.Run(&InstallerEngine::Validate));
    // Without a message, flunk, warn and log give code 0 and no text, so the bare flunk does not
    // stop the phase and the elements after it still run. The progress element also gives 0, as
    // validation is not its phase.
    EXPECT_EQ(Results(), (Texts{"1 Memory: 512 MB", "2 Only 512 MB of memory.", "1 Unknown {Symbol} stays.",
                                "2 Second warning.", "0 ", "0 ", "0 ", "0 "}));
    // Information reaches only the install log; the warnings are shown, in document order.
    EXPECT_EQ(ShownMessages(), (Texts{"2 Only 512 MB of memory.", "2 Second warning."}));
    EXPECT_TRUE(SheetMessages().empty());

    ASSERT_EQ(Load(R"(<flunk message="This system cannot run {Game}."/><warn message="never looked at"/>)").code,
              kResultSuccess);
    EXPECT_FALSE(run.Run(&InstallerEngine::Validate));
    EXPECT_EQ(ShownMessages(), (Texts{"3 This system cannot run {Game}."}));
    // The two steps are the opening of the bracket and the flunk; the warning after it never ran.
    EXPECT_EQ(run.Steps().size(), 2u);

    // In the execute phase they report nothing.
    ASSERT_TRUE(run.Run(&InstallerEngine::Execute));
    EXPECT_TRUE(run.Messages().empty());
}

TEST_F(MessageOperationsTest, ProgressTextsReachTheSheetInExecuteOnly)
{
    GetGlobalSymbolTable().SetSymbol("Step", "sounds");
    ASSERT_EQ(Load(R"(<progress message="Updating {Step}"/><log message="between"/><progress message="Done"/>)").code,
              kResultSuccess);
    for (auto phase : {&InstallerEngine::Validate, &InstallerEngine::ConflictCheck, &InstallerEngine::Postflight}) {
        ASSERT_TRUE(run.Run(phase));
    }
    EXPECT_TRUE(SheetMessages().empty());
    ASSERT_TRUE(run.Run(&InstallerEngine::Execute));
    // The log text "between" is missing here because log elements do not write to the sheet, not
    // even in Execute.
    EXPECT_EQ(SheetMessages(), (Texts{"Updating sounds", "Done"}));
}

TEST_F(MessageOperationsTest, AMessageElementInATakenBranchOnlyIsMade)
{
    GetConditions().SetFlowCondition("OldSystem", true);
    ASSERT_EQ(Load(R"(<if true_condition="OldSystem"><flunk message="Too old."/></if>
<if true_condition="NewSystem"><flunk message="Too new."/><else><warn message="Not new."/></else></if>)")
                  .code,
              kResultSuccess);
    // The flunk in the first if ends the phase, so nothing from the second if is reported, neither
    // its flunk nor the warning in its else.
    EXPECT_FALSE(run.Run(&InstallerEngine::Validate));
    EXPECT_EQ(ShownMessages(), (Texts{"3 Too old."}));

    // An unknown attribute is refused while the script loads, before any phase runs.
    const OpResult unknown = Load(R"(<warn text="x"/>)");
    EXPECT_EQ(unknown.code, kResultError);
    EXPECT_EQ(unknown.message, "Unrecognized attribute \"text\". (AttributeParser::Parse)");
}

}  // namespace
