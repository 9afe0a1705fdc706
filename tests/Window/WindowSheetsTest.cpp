// The window's sheets, each built in this process on a virtual display: clicks and keys go through
// the display, and the tests read what the bridge's callers receive.
#include "Installer/Source/App/Window/WindowFrontEnd.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Installer/Source/App/Controller.h"
#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Platform/MainThread.h"
#include "Source/System/Thread/Thread.h"
#include "Window/WindowSupport.h"
#include "fixtures/FakeDiscs.h"
#include "fixtures/TempDir.h"

using namespace WindowTest;

namespace {

// Gives each test a front end of its own, installed as the one the bridge's Installer functions
// talk to. Tests open a sheet through the bridge, find its widgets by name and act on them. Links
// the window would open are collected in opened_ instead of reaching the desktop.
class WindowSheets : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HaveDisplay()) << "no display: run under xvfb-run";
        frontEnd_.reset(new WindowFrontEnd);
        InstallerSetFrontEnd(frontEnd_.get());
        frontEnd_->SetLinkOpener([this](const std::string& url) { opened_.push_back(url); });
        // The tests look widgets up by name, so none may start before the window is there.
        ASSERT_NE(WaitFor("main-window"), nullptr);
    }
    void TearDown() override
    {
        // Taken out of the bridge before it is destroyed, so the bridge never points to a deleted
        // front end. The engine is shared by the whole process, so its installing and cancel flags
        // are reset for the next test.
        InstallerSetFrontEnd(nullptr);
        frontEnd_.reset();
        GetInstallerEngine().SetInstalling(false);
        GetInstallerEngine().ClearCancel();
    }

    // Shows the message sheet on a worker, as the install thread does, and returns its answer once
    // the action (run when the sheet is on screen) has closed it.
    int MessageSheet(const MessageList& list, const char* button2, const std::function<void(GtkWidget*)>& action)
    {
        // The sheet answers 1 or 2, so 0 can stand for no answer yet. It is atomic because the
        // worker writes it while this thread polls it.
        std::atomic<int> answer{0};
        // The sheet runs modally: the action runs from inside its loop.
        When([] { return Shown("message-button1"); },
             [&] {
                 EXPECT_FALSE(frontEnd_->CanQuit()) << "Quit while a sheet is open";
                 action(Find("message-button1"));
             });
        // The call blocks the worker until the sheet is answered. The lambda refers to locals of
        // this method, so the worker must be joined before the method returns.
        std::thread worker([&] { answer = InstallerDoErrorSheet(&list, "Install failed", "&OK", button2); });
        EXPECT_TRUE(PumpUntil([&] { return answer.load() != 0; }, 10000));
        // If the action failed to close the sheet, it is answered here after the ten seconds;
        // otherwise the worker would stay blocked and join would never return.
        if (answer.load() == 0 && Find("message-button1") != nullptr)
            gtk_dialog_response(GTK_DIALOG(gtk_widget_get_toplevel(Find("message-button1"))), 1);
        worker.join();
        return answer.load();
    }

    std::unique_ptr<WindowFrontEnd> frontEnd_;
    std::vector<std::string> opened_;
};

// Shared by the message sheet tests. The codes 3, 2 and 4 show the error, warning and information
// icons in that order; the last message has no text and so gets no row.
const MessageList kMessages{OpResult(3, "The disk is full."), OpResult(2, "An old file stays."),
                            OpResult(4, "Stopped; see www.example.org for help."), OpResult(1, "")};

TEST_F(WindowSheets, TheMessageSheetAnswersWithTheButtonClickedAndEscapeOrClosingGiveTheSecond)
{
    // The action receives the sheet's first button, which is also its way to the sheet's window.
    // With a single button there is no second answer to give, so Escape then returns 1.
    const struct {
        const char* name;
        const char* button2;
        std::function<void(GtkWidget*)> action;
        int answer;
    } cases[] = {
        {"first button", "&Repair", [](GtkWidget* b) { Click(b); }, 1},
        {"second button", "&Repair", [](GtkWidget*) { Click(Find("message-button2")); }, 2},
        {"Escape", "&Repair", [](GtkWidget* b) { PressKey(b, GDK_KEY_Escape); }, 2},
        {"Return", "&Repair", [](GtkWidget* b) { PressKey(b, GDK_KEY_Return); }, 1},
        {"closed", "&Repair", [](GtkWidget* b) { gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(b))); }, 2},
        {"Escape with one button", nullptr, [](GtkWidget* b) { PressKey(b, GDK_KEY_Escape); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MessageSheet(kMessages, c.button2, c.action), c.answer);
        // The button must be gone before the next case, which waits for a button of the same name
        // and would otherwise act on the old sheet.
        EXPECT_EQ(Find("message-button1"), nullptr) << "the sheet went away";
        EXPECT_TRUE(frontEnd_->CanQuit());
    }
}

TEST_F(WindowSheets, TheMessageSheetShowsTheHeadingAndOneRowPerMessageWithItsIcon)
{
    MessageSheet(kMessages, "Cancel(&C)", [](GtkWidget* button) {
        Screenshot("message-sheet");
        EXPECT_EQ(LabelText("message-heading"), "Install failed");
        // A mark in front of a letter just loses its ampersand, as in "&OK", while a bracketed one
        // such as "(&C)" is dropped altogether.
        EXPECT_EQ(LabelText("message-button1"), "OK");
        EXPECT_EQ(LabelText("message-button2"), "Cancel");
        // Rows in order, the empty message left out; a code 4 shows the Message icon.
        GtkWidget* row = Find("message-row");
        // A failure here leaves the lambda without the click at its end; MessageSheet then closes
        // the sheet after its wait.
        ASSERT_NE(row, nullptr);
        // Find gives a single row, so the others are reached through the parent that holds them.
        GtkWidget* rows = gtk_widget_get_parent(row);
        GList* children = gtk_container_get_children(GTK_CONTAINER(rows));
        std::vector<std::string> icons;
        std::vector<std::string> texts;
        for (GList* item = children; item != nullptr; item = item->next) {
            // A row holds its icon first and its text second, and the icon's widget name is the
            // name of the icon shown. GTK hands out a new list on each call, which has to be
            // freed; the widgets in it still belong to the container.
            GList* parts = gtk_container_get_children(GTK_CONTAINER(item->data));
            icons.push_back(gtk_widget_get_name(GTK_WIDGET(parts->data)));
            texts.push_back(gtk_label_get_text(GTK_LABEL(parts->next->data)));
            g_list_free(parts);
        }
        g_list_free(children);
        EXPECT_EQ(icons, (std::vector<std::string>{"dialog-error", "dialog-warning", "dialog-information"}));
        EXPECT_EQ(texts, (std::vector<std::string>{"The disk is full.", "An old file stays.",
                                                   "Stopped; see www.example.org for help."}));
        Click(button);
    });
}

TEST(MessageMarkup, MarksTheLinksAndEscapesTheRest)
{
    const struct {
        const char* text;
        const char* markup;
    } cases[] = {
        {"see www.example.org now", "see <a href=\"http://www.example.org\">www.example.org</a> now"},
        {"mail mailto:help@example.org", "mail <a href=\"mailto:help@example.org\">mailto:help@example.org</a>"},
        {"a <b> & c", "a &lt;b&gt; &amp; c"},
        {"https://x.org/?a=1&b=2", "<a href=\"https://x.org/?a=1&amp;b=2\">https://x.org/?a=1&amp;b=2</a>"},
        {"plain words", "plain words"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MessageMarkup(c.text), c.markup) << c.text;
}

TEST(OpenableLinks, OnlyWebFtpAndMailAddressesGoToTheDesktop)
{
    // A list of what is let through, not of what is refused: an unlisted scheme, a bare path and
    // an empty text all fail. The scheme counts in capitals too.
    const struct {
        const char* url;
        bool openable;
    } cases[] = {
        {"http://example.org", true},
        {"https://example.org/a", true},
        {"HTTPS://example.org", true},
        {"ftp://ftp.example.org", true},
        {"mailto:a@example.org", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"smb://host/share", false},
        {"steam://run/1", false},
        {"/usr/bin/xterm", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsOpenableLink(c.url), c.openable) << c.url;
}

TEST_F(WindowSheets, ALinkInAMessageOpensThroughTheDesktopOnlyForTheSchemesAllowed)
{
    MessageSheet(kMessages, nullptr, [this](GtkWidget* button) {
        GtkWidget* text = Find("message-text");
        ASSERT_NE(text, nullptr);
        // The signal is sent directly, so addresses that do not occur in the message can be tried
        // as well.
        for (const char* url : {"http://www.example.org", "file:///etc/passwd", "steam://run/1"}) {
            // A handler that returns TRUE ends the signal. With FALSE, GTK's label would go on to
            // open the address itself, including the two that must be refused.
            gboolean handled = FALSE;
            g_signal_emit_by_name(text, "activate-link", url, &handled);
            EXPECT_TRUE(handled) << url << ": the toolkit must not open it by itself";
        }
        EXPECT_EQ(opened_, std::vector<std::string>{"http://www.example.org"});
        Click(button);
    });
}

// The bridge takes plain functions as callbacks, which cannot carry a test's own data, so the
// answers are kept here. 0 means no button yet; each test resets it before opening a sheet.
std::atomic<int> gButton{0};
void KeepButton(int button) { gButton = button; }
std::string gPath;
// A flag of its own is needed because a null path is an answer too: it is what Cancel gives.
std::atomic<bool> gPathAnswered{false};
void KeepPath(const char* path)
{
    // The path is stored before the flag is set, so whoever sees the flag also sees the finished
    // path. Null becomes a text that no real path equals.
    gPath = path != nullptr ? path : "(null)";
    gPathAnswered = true;
}

// A widget that is not there counts as not sensitive, so this can be polled while a sheet is still
// being built. GTK's check also takes in the parents: a button in a disabled box is not sensitive.
bool Sensitive(const char* name)
{
    GtkWidget* widget = Find(name);
    return widget != nullptr && gtk_widget_is_sensitive(widget);
}

// Runs a script in the licence's view, as a person scrolling would move it.
void RunInLicence(const char* script)
{
    GtkWidget* view = Find("licence-view");
    ASSERT_NE(view, nullptr);
    // The call returns before the script has run, and no callback is given, so the caller has to
    // wait for the effect.
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(WindowSheets, AgreeWaitsUntilTheLicenceWasScrolledToItsEnd)
{
    TarnwickTest::TempDir temp;
    std::string html = "<html><body><h1>Licence</h1>";
    // Enough clauses to make the page taller than its view; a page that fits would count as read
    // without scrolling.
    for (int i = 1; i <= 200; ++i) html += "<p>Clause " + std::to_string(i) + "</p>";
    // The script would change the page's title, which makes it visible whether scripts in the page
    // run.
    temp.Write("EULA.html", html + "<script>document.title='ran'</script></body></html>");
    gButton = 0;
    // This sheet does not block: the call returns with the sheet open, and the answer comes later
    // through KeepButton.
    InstallerDoRtfSheet(ToInternalPath(temp.Join("EULA.html")).c_str(), "Licence", "&Agree", "&Disagree", KeepButton,
                        true);
    ASSERT_NE(WaitFor("licence-button1"), nullptr);
    EXPECT_EQ(LabelText("licence-button1"), "Agree");
    EXPECT_EQ(LabelText("licence-note"), "<ScrollToEnd>");
    EXPECT_FALSE(frontEnd_->CanQuit());
    GtkWidget* view = Find("licence-view");
    ASSERT_TRUE(PumpUntil([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)); }));
    // Loading has ended, but the page may still be laid out. The pause gives a button that is
    // enabled too early the time to show it.
    Pump(500);
    Screenshot("licence-unread");
    EXPECT_FALSE(Sensitive("licence-button1")) << "a loaded page not yet read";
    // The page's own script never ran.
    EXPECT_STRNE(webkit_web_view_get_title(WEBKIT_WEB_VIEW(view)), "ran");
    Click(Find("licence-button1"));
    EXPECT_EQ(gButton.load(), 0) << "a disabled Agree answers nothing";

    // Reaching the end enables Agree a moment later, so the test polls for it. The note changes
    // along with the button.
    RunInLicence("window.scrollTo(0, document.body.scrollHeight)");
    EXPECT_TRUE(PumpUntil([] { return Sensitive("licence-button1"); }, 5000));
    EXPECT_EQ(LabelText("licence-note"), "<ConfirmAgreement>");
    Screenshot("licence-read");
    Click(Find("licence-button1"));
    EXPECT_TRUE(PumpUntil([] { return gButton.load() != 0; }, 2000));
    EXPECT_EQ(gButton.load(), 1);
    EXPECT_TRUE(frontEnd_->CanQuit());
}

TEST_F(WindowSheets, AShortLicenceCountsAsReadOnceLoadedAndDisagreeAnswersTwo)
{
    TarnwickTest::TempDir temp;
    temp.Write("EULA.html", "<html><body><p>Be nice.</p></body></html>");
    // With true the short page must first load before it counts as read; with false Agree does not
    // depend on reading at all.
    for (bool scrollToEnd : {true, false}) {
        SCOPED_TRACE(scrollToEnd);
        // Without the reset, the 2 from the first round would pass for an answer in the second.
        gButton = 0;
        InstallerDoRtfSheet(temp.Join("EULA.html").c_str(), "Licence", "&Agree", "&Disagree", KeepButton, scrollToEnd);
        ASSERT_NE(WaitFor("licence-button1"), nullptr);
        // Without reading, Agree is there at once; with, only once the page has loaded.
        EXPECT_EQ(Sensitive("licence-button1"), !scrollToEnd);
        EXPECT_TRUE(PumpUntil([] { return Sensitive("licence-button1"); }, 5000));
        Click(Find("licence-button2"));
        EXPECT_TRUE(PumpUntil([] { return gButton.load() != 0; }, 2000));
        EXPECT_EQ(gButton.load(), 2);
    }
}

// Lists the folders shown in the location sheet from the top down, as pairs of the row's widget
// name and its text. The name is path-row for a folder that exists and path-row-new for one to be
// created. Without a sheet the list is empty.
std::vector<std::pair<std::string, std::string>> PathRows()
{
    std::vector<std::pair<std::string, std::string>> rows;
    GtkWidget* view = Find("path-view");
    if (view == nullptr) return rows;
    GList* children = gtk_container_get_children(GTK_CONTAINER(view));
    for (GList* item = children; item != nullptr; item = item->next) {
        GList* parts = gtk_container_get_children(GTK_CONTAINER(item->data));
        // The text is the second child of the row.
        rows.push_back({gtk_widget_get_name(GTK_WIDGET(item->data)), gtk_label_get_text(GTK_LABEL(parts->next->data))});
        g_list_free(parts);
    }
    g_list_free(children);
    return rows;
}

TEST_F(WindowSheets, TheLocationSheetShowsThePathWithItsNewFoldersAndAnswersInstallOrCancel)
{
    TarnwickTest::TempDir temp;
    temp.MakeFolder("Games");
    const std::string base = ToInternalPath(temp.Join("Games")) + "\\";
    gPathAnswered = false;
    // The first argument exists on disk and ends in a backslash; the third is the path below it,
    // of which neither folder exists yet.
    InstallerDoPathSheet(base.c_str(), "Emberfall", "Tarnwick\\Emberfall", 3 * 1024 * 1024, false, false, KeepPath);
    ASSERT_NE(WaitFor("location-install"), nullptr);
    Screenshot("location-sheet");
    EXPECT_EQ(LabelText("location-text"), "<MacOS_EmberfallWillBeInstalledInto>");
    EXPECT_EQ(LabelText("installation-size"), FormatSize(3 * 1024 * 1024, true));
    EXPECT_EQ(LabelText("location-install"), "<Install>");
    const auto rows = PathRows();
    // The rows above Games are the parents of the temporary folder and vary from machine to
    // machine, so the rows are counted from the end.
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[rows.size() - 3], std::make_pair(std::string("path-row"), std::string("Games")));
    EXPECT_EQ(rows[rows.size() - 2], std::make_pair(std::string("path-row-new"), std::string("Tarnwick")));
    EXPECT_EQ(rows[rows.size() - 1], std::make_pair(std::string("path-row-new"), std::string("Emberfall")));
    EXPECT_TRUE(gtk_widget_has_default(Find("location-install"))) << "Install is the default button";
    EXPECT_FALSE(frontEnd_->CanQuit());

    // Return takes the default.
    PressKey(Find("location-install"), GDK_KEY_Return);
    EXPECT_TRUE(PumpUntil([] { return gPathAnswered.load(); }, 2000));
    // The answer is the base and the path below it joined, with a backslash at the end.
    EXPECT_EQ(gPath, base + "Tarnwick\\Emberfall\\");
    EXPECT_TRUE(frontEnd_->CanQuit());

    // The flag is still set from the first sheet and would end the next wait at once.
    gPathAnswered = false;
    InstallerDoPathSheet(base.c_str(), "Emberfall", "Emberfall", 0, false, false, KeepPath);
    Click(WaitFor("location-cancel"));
    EXPECT_TRUE(PumpUntil([] { return gPathAnswered.load(); }, 2000));
    EXPECT_EQ(gPath, "(null)");
}

TEST_F(WindowSheets, ChooseFolderTakesTheFolderPickedInTheDesktopsChooser)
{
    TarnwickTest::TempDir temp;
    temp.MakeFolder("Games");
    temp.MakeFolder("Elsewhere");
    const std::string base = ToInternalPath(temp.Join("Games")) + "\\";
    gPathAnswered = false;
    InstallerDoPathSheet(base.c_str(), "Emberfall", "Emberfall", 0, false, false, KeepPath);
    // The chooser runs modally: it is answered from inside its own loop.
    const std::string elsewhere = temp.Join("Elsewhere");
    std::atomic<bool> chose{false};
    // Set up before the click on location-choose further down, because the chooser's loop runs
    // inside that click.
    When(
        [] {
            // The chooser is recognised by its type among the top-level windows of the process. It
            // must also be mapped, since a dialog that exists but is not yet on screen is too
            // early to answer.
            GList* windows = gtk_window_list_toplevels();
            bool shown = false;
            for (GList* item = windows; item != nullptr; item = item->next)
                shown =
                    shown || (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data)));
            g_list_free(windows);
            return shown;
        },
        [&] {
            GList* windows = gtk_window_list_toplevels();
            for (GList* item = windows; item != nullptr; item = item->next) {
                if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data)) continue;
                Screenshot("location-chooser");
                // A person opens the folder and chooses it.
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(item->data), elsewhere.c_str());
                // The chooser loads a folder in the background, so the loop has to run for a while
                // before the choice is accepted.
                Pump(500);
                gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_ACCEPT);
                chose = true;
            }
            g_list_free(windows);
        });
    Click(WaitFor("location-choose"));
    EXPECT_TRUE(PumpUntil([&] { return chose.load(); }, 5000));
    Pump(100);
    const auto rows = PathRows();
    ASSERT_GE(rows.size(), 2u);
    // The picked folder takes the place of Games, and the last row is still the Emberfall folder
    // below it.
    EXPECT_EQ(rows[rows.size() - 2].second, "Elsewhere");
    Click(Find("location-install"));
    EXPECT_TRUE(PumpUntil([] { return gPathAnswered.load(); }, 2000));
    EXPECT_EQ(gPath, ToInternalPath(elsewhere) + "\\Emberfall\\");
}

// Works only while a progress sheet is open, as it needs the bar to exist.
double Bar() { return gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(Find("progress-bar"))); }

TEST_F(WindowSheets, TheProgressBarOnlyMovesForwardAndStopTurnsIntoOK)
{
    InstallerEngine& engine = GetInstallerEngine();
    engine.SetInstalling(true);
    // An empty path means no release notes, so the sheet shows the bar alone.
    InstallerProgressSheetShow("");
    ASSERT_NE(WaitFor("progress-button"), nullptr);
    EXPECT_EQ(LabelText("progress-text"), "<PreparingToInstall>");
    InstallerProgressSheetSetMessage("Copying Data/props.KEG");
    InstallerProgressSheetUpdateBar(0.7f);
    InstallerProgressSheetUpdateBar(0.5f);
    // 0.5 came after 0.7 and is ignored. The comparison uses 0.7f because the bar was set from a
    // float, which widened to double is about 0.69999999 and not 0.7.
    EXPECT_DOUBLE_EQ(Bar(), 0.7f);
    Screenshot("progress-plain");
    EXPECT_EQ(LabelText("progress-text"), "Copying Data/props.KEG");
    EXPECT_FALSE(frontEnd_->CanQuit());
    gtk_window_close(GTK_WINDOW(Find("main-window")));
    Pump(50);
    EXPECT_NE(WaitFor("progress-button"), nullptr) << "closing the window while busy is refused";

    // Stop asks the install to stop, and cannot be pressed twice.
    EXPECT_TRUE(Sensitive("progress-button"));
    // Stop does not end the install itself: it sets the engine's cancel flag, and the sheet stays
    // open.
    Click(Find("progress-button"));
    EXPECT_TRUE(engine.IsCanceled());
    EXPECT_FALSE(Sensitive("progress-button"));

    Tarnwick::REvent event;
    ASSERT_TRUE(Tarnwick::REvent::Create(&event));
    // The call returns at once. It turns the disabled Stop into an enabled OK, and a click on that
    // signals the event, so the event must exist until then.
    InstallerProgressSheetWaitForOK(&event);
    EXPECT_EQ(LabelText("progress-button"), "<OK>");
    EXPECT_TRUE(Sensitive("progress-button"));
    // A wait of 0 only asks for the state: null means not signalled, anything else that OK was
    // clicked.
    EXPECT_EQ(Tarnwick::REvent::TimedWait(0, &event), nullptr);
    Click(Find("progress-button"));
    EXPECT_NE(Tarnwick::REvent::TimedWait(0, &event), nullptr);
    Tarnwick::REvent::Destroy(&event);
    InstallerProgressSheetHide();
    engine.SetInstalling(false);
    // Quitting needs both: the sheet gone and the engine no longer installing.
    EXPECT_TRUE(frontEnd_->CanQuit());
}

TEST_F(WindowSheets, FromTheCommitOnStopIsDisabled)
{
    GetInstallerEngine().SetInstalling(true);
    InstallerProgressSheetShow("");
    ASSERT_NE(WaitFor("progress-button"), nullptr);
    // After this the click has no effect, so the cancel flag stays clear although an install is
    // running.
    InstallerProgressSheetDisableStop();
    Click(Find("progress-button"));
    EXPECT_FALSE(GetInstallerEngine().IsCanceled());
    InstallerProgressSheetHide();
}

TEST_F(WindowSheets, TheReleaseNotesShowBesideTheBarWithoutScriptsAndTheirLinksGoToTheDesktop)
{
    TarnwickTest::TempDir temp;
    // The folder name has a space to show that the path is escaped in the address. The page's
    // script would change the title from Notes to ran.
    temp.Write("Notes folder/Notes.html",
               "<html><head><title>Notes</title></head><body><h1>Patch 1.2</h1><p>Faster.</p>"
               "<p><a href=\"https://example.org/patch\">More</a></p>"
               "<script>document.title='ran'</script></body></html>");
    InstallerProgressSheetShow(temp.Join("Notes folder/Notes.html").c_str());
    GtkWidget* view = WaitFor("notes-view");
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)); }));
    Pump(300);
    Screenshot("progress-notes");
    EXPECT_STREQ(webkit_web_view_get_title(WEBKIT_WEB_VIEW(view)), "Notes");
    const std::string uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    EXPECT_EQ(uri.substr(0, 7), "file://");
    // The space arrives as %20, and a query follows the file name.
    EXPECT_NE(uri.find("Notes%20folder/Notes.html?"), std::string::npos) << uri;
    // Following a link once the page is there hands it to the desktop, and the page stays.
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "https://example.org/patch");
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "file:///etc/passwd");
    Pump(300);
    // Just the web address was handed on; the local file was neither opened by the desktop nor
    // loaded into the view, as the unchanged address below shows.
    EXPECT_EQ(opened_, std::vector<std::string>{"https://example.org/patch"});
    EXPECT_EQ(std::string(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view))), uri);
    InstallerProgressSheetHide();
}

TEST_F(WindowSheets, TheDiscRequestEjectsWrongDiscsAndEndsWithTheRightOneOrCancel)
{
    TarnwickTest::TempDir temp;
    TarnwickTest::FakeDiscs discs(temp.Path());
    // Notes the discs the request ejects, so that the test can wait for one.
    TarnwickTest::EjectRecorder ejects;
    discs.AddDevice("sr0", "11:0", TarnwickTest::FakeDiscs::Optical);
    // The wrong disc is already in the drive when the request starts.
    discs.SetLabel("11:0", "OTHER");
    discs.Mount("11:0", "media/u/OTHER");

    // Cancel answers with an empty text, so the start value is something else.
    std::string answer = "unset";
    std::atomic<bool> answered{false};
    // The request blocks until it has a disc or is cancelled, so it runs on a worker while this
    // thread keeps the window going.
    std::thread worker([&] {
        answer = InstallerRequestCD("INSTALL", "setup.keg", "Emberfall Disc 1");
        answered = true;
    });
    // The dialog runs modally: what a person does happens from inside its loop.
    std::string root;
    std::atomic<bool> swapped{false};
    When([] { return Shown("disc-cancel"); },
         [&] {
             EXPECT_EQ(LabelText("disc-text"), "<PleaseInsertCDEmberfall Disc 1>");
             Screenshot("disc-request");
             // The wrong disc comes out within half a second or so, and the window keeps answering.
             EXPECT_TRUE(PumpUntil([&] { return !ejects.Ejected().empty(); }, 2000));
             EXPECT_FALSE(answered.load());
             // The right disc goes in.
             discs.Unmount("11:0");
             // The request asked for INSTALL; the label in small letters must match as well.
             discs.SetLabel("11:0", "install");
             root = discs.Mount("11:0", "media/u/install");
             // The request named a file besides the label, so the disc gets that too.
             temp.Write("media/u/install/setup.keg", "disc");
             swapped = true;
         });
    EXPECT_TRUE(PumpUntil([&] { return answered.load(); }, 8000));
    EXPECT_TRUE(swapped.load());
    worker.join();
    // The answer is the folder where the disc is mounted, in backslash form and with one at the
    // end.
    EXPECT_EQ(answer, ToInternalPath(root) + "\\");

    answered = false;
    // The disc left in the drive is not the one asked for this time, so the dialog comes up and
    // stays until Cancel.
    When([] { return Shown("disc-cancel"); }, [] { Click(Find("disc-cancel")); });
    std::thread second([&] {
        answer = InstallerRequestCD("OTHER DISC", "x", "Emberfall Disc 2");
        answered = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return answered.load(); }, 3000));
    second.join();
    EXPECT_EQ(answer, "");
}

// A signal while the window asks something acts at once: during an install the sheet lets the
// stopping install go on (its first button); otherwise the application quits and the sheet is
// closed as its second button would close it.
TEST_F(WindowSheets, AnInterruptClosesAnOpenSheetAndStopsOrQuits)
{
    TarnwickTest::TempDir temp;
    temp.Write("EULA.html", "<p>Be nice.</p>");
    gButton = 0;
    InstallerDoRtfSheet(temp.Join("EULA.html").c_str(), "Licence", "&Agree", "&Disagree", KeepButton, true);
    ASSERT_NE(WaitFor("licence-button1"), nullptr);
    // No install is running, so this is a quit: the sheet answers as if its second button had been
    // clicked, and it has done so when the call returns.
    InstallerInterrupt();
    EXPECT_EQ(gButton.load(), 2) << "the licence is declined";
    // The quit stands for the main loop, which returns at once.
    frontEnd_->RunMainLoop();

    InstallerEngine& engine = GetInstallerEngine();
    for (bool installing : {false, true}) {
        SCOPED_TRACE(installing);
        engine.SetInstalling(installing);
        // The interrupt comes from inside the sheet's own loop. During an install the answer is 1
        // and the cancel flag is set; otherwise it is 2 and the flag stays clear.
        EXPECT_EQ(MessageSheet(kMessages, "&Cancel", [](GtkWidget*) { InstallerInterrupt(); }), installing ? 1 : 2);
        EXPECT_EQ(engine.IsCanceled(), installing);
        engine.SetInstalling(false);
        engine.ClearCancel();
        // The interrupt without an install leaves a quit behind, which this uses up. After the
        // other case none is waiting, and the loop would not return.
        if (!installing) frontEnd_->RunMainLoop();
    }
}

TEST_F(WindowSheets, TheMainLoopServesPostsAndEndsWhenTheApplicationQuits)
{
    std::atomic<int> ran{0};
    // The quit is posted after the counting, so the count is complete when the loop ends. Nothing
    // else in this test would end it.
    std::thread worker([&] {
        Platform::MainThread::Post([&] { ++ran; }, true);
        Platform::MainThread::Post([] { InstallerQuit(); }, false);
    });
    frontEnd_->RunMainLoop();
    worker.join();
    EXPECT_EQ(ran.load(), 1);
}

TEST_F(WindowSheets, QuitIsOfferedOnlyWhenQuittingIsAllowed)
{
    GtkWidget* quit = Find("quit");
    ASSERT_NE(quit, nullptr);
    // The quit control follows the state with a delay, so the loop runs for a moment after each
    // change before it is checked.
    Pump(300);
    EXPECT_TRUE(gtk_widget_is_sensitive(quit));
    // The sheet and the install are tried one at a time, since either alone must block quitting.
    InstallerProgressSheetShow("");
    Pump(300);
    EXPECT_FALSE(gtk_widget_is_sensitive(quit));
    InstallerProgressSheetHide();
    GetInstallerEngine().SetInstalling(true);
    Pump(300);
    EXPECT_FALSE(gtk_widget_is_sensitive(quit)) << "an install runs";
    GetInstallerEngine().SetInstalling(false);
    Pump(300);
    EXPECT_TRUE(gtk_widget_is_sensitive(quit));
    // Closing the idle window is the Quit.
    std::thread worker(
        [] { Platform::MainThread::Post([] { gtk_window_close(GTK_WINDOW(Find("main-window"))); }, false); });
    // The close is posted from the worker and carried out by this loop, which returns because
    // closing the window quits.
    frontEnd_->RunMainLoop();
    worker.join();
}

}  // namespace
