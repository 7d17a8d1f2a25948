// The tray label's and the menu-bar window's rules: colours, tags, the setup tests, the
// once-per-problem opener on a manual clock, the recents' arithmetic and the popup's place.

#include "base/Clock.h"
#include "ui/menubar/MenuBarLabel.h"
#include "ui/menubar/PopupPlacement.h"
#include "ui/menubar/RecentsLayout.h"
#include "ui/menubar/SetupOpener.h"

#include <QGuiApplication>
#include <QPainter>
#include <cstdlib>

#include <gtest/gtest.h>

namespace talvora::ui {
namespace {

// G and D shorten the granted and denied states for the case table below.
constexpr auto G = PermissionStatus::granted;
constexpr auto D = PermissionStatus::denied;

// The first flag alone decides dimming: when it is false the colour is secondary whatever the
// second flag says, and only when it is true does the second choose green over primary.
TEST(MenuBarLabel, ColourTagAndToolTip) {
    EXPECT_EQ(labelColour(true, true), LabelColour::green);
    EXPECT_EQ(labelColour(true, false), LabelColour::primary);
    EXPECT_EQ(labelColour(false, true), LabelColour::secondary) << "dimmed even during a hold";
    EXPECT_EQ(labelColour(false, false), LabelColour::secondary);

    ASRScene clean;
    clean.id = "clean";
    clean.name = "Clean";
    // The clean scene has no tag, so its tooltip is the bare name, as labelToolTip({}) shows
    // below.
    EXPECT_TRUE(sceneTag(clean).isEmpty());
    ASRScene email;
    email.id = "email";
    email.name = "E-mail drafting";
    // "E-mail drafting" is cut to its first five characters, "E-mai".
    EXPECT_EQ(sceneTag(email), "E-mai");
    ASRScene zh;
    zh.id = "x";
    zh.name = "中文";
    // A name of two characters is shorter than the cut, so it stays whole.
    EXPECT_EQ(sceneTag(zh), "中文");
    EXPECT_EQ(labelToolTip({}), "Talvora");
    EXPECT_EQ(labelToolTip("E-mai"), "Talvora\nE-mai");
}

// Each case starts from a state where neither test opens setup and changes one input; only an
// incomplete setup splits them, opening from the label but not from the window.
TEST(SetupOpener, TheTestsOfLabelAndWindow) {
    SetupInputs ok;
    ok.hasCompletedOnboarding = true;
    ok.microphone = ok.inputMonitoring = ok.accessibility = G;
    ok.engineState = EngineState::ready;
    ok.modelLocalCache = {{"0.6B-8bit", true}};
    struct Case {
        const char* what;
        std::function<void(SetupInputs&)> change;
        bool label, window;
    } cases[] = {
        {"all well", [](SetupInputs&) {}, false, false},
        {"setup not completed", [](SetupInputs& i) { i.hasCompletedOnboarding = false; }, true, false},
        {"accessibility missing", [](SetupInputs& i) { i.accessibility = D; }, true, true},
        {"no model cached",
         [](SetupInputs& i) {
             // A model listed as not cached counts the same as an empty cache map.
             i.modelLocalCache = {{"0.6B-8bit", false}};
         },
         true, true},
        {"empty cache map", [](SetupInputs& i) { i.modelLocalCache.clear(); }, true, true},
        {"engine error", [](SetupInputs& i) { i.engineState = EngineState::error; }, true, true},
        {"status begins with Failed", [](SetupInputs& i) { i.statusMessage = "FAILED to load"; }, true, true},
        {"status begins with error", [](SetupInputs& i) { i.statusMessage = "Error: x"; }, true, true},
        {"failure further on", [](SetupInputs& i) { i.statusMessage = "Retry 1/3... failed"; }, false, false},
        {"loading", [](SetupInputs& i) { i.engineState = EngineState::loading; }, false, false},
    };
    // Each case works on its own copy of ok, so no change carries over to the next case.
    for (const auto& c : cases) {
        SetupInputs in = ok;
        c.change(in);
        EXPECT_EQ(labelShouldOpenSetup(in), c.label) << c.what;
        EXPECT_EQ(windowShouldOpenSetup(in), c.window) << c.what;
    }
}

// With a 0.2 s delay, 0.19 s opens nothing and 0.21 s opens it once.
TEST(SetupOpener, OpensOncePerProblemAfterItsDelay) {
    ManualClock clock;
    int opened = 0;
    SetupOpener opener(clock, 0.2, [&] { ++opened; });
    opener.evaluate(true);
    clock.advance(0.19);
    EXPECT_EQ(opened, 0);
    clock.advance(0.02);
    EXPECT_EQ(opened, 1);
    opener.evaluate(true);
    clock.advance(1);
    EXPECT_EQ(opened, 1) << "the same problem opens it once";
    // A false evaluation clears the flag, so the next true counts as a new problem and opens again
    // after its own delay.
    opener.evaluate(false);
    EXPECT_FALSE(opener.presentedForCurrentIssue());
    opener.evaluate(true);
    clock.advance(0.2);
    EXPECT_EQ(opened, 2) << "a new problem opens it again";
}

TEST(RecentsLayout, HeightsAndTextStyles) {
    // The rows' own height, within 50…600, and within a lower limit the window's room sets.
    struct Case {
        // rows is the rows' own height; with 2400 and limit 380 the result is 380, but with limit
        // 20 the floor of 50 wins over the limit.
        int rows, limit, height;
    } cases[] = {{0, 600, 50}, {130, 600, 130}, {2400, 600, 600}, {2400, 380, 380}, {2400, 20, 50}};
    for (const Case& c : cases) EXPECT_EQ(recentsAreaHeight(c.rows, c.limit), c.height) << c.rows << " " << c.limit;
    // The thresholds read from these cases are: up to 110 body, 111 to 220 callout, above 220
    // subheadline.
    EXPECT_EQ(recentsRowTextStyle(110), TextStyle::body);
    EXPECT_EQ(recentsRowTextStyle(111), TextStyle::callout);
    EXPECT_EQ(recentsRowTextStyle(220), TextStyle::callout);
    EXPECT_EQ(recentsRowTextStyle(221), TextStyle::subheadline);
}

TEST(RecentsLayout, OnlyARunTooWideForTheColumnBreaksAnywhere) {
    const QFontMetrics metrics(QGuiApplication::font());
    const QChar zwsp(0x200B);
    const QString sentence = "Send the report by Friday.";
    EXPECT_EQ(breakableText(sentence, metrics, 200), sentence) << "words that fit wrap at blanks";
    const QString run = QString("owed").repeated(50);
    const QString broken = breakableText("See " + run + " now", metrics, 200);
    EXPECT_TRUE(broken.startsWith("See o") && broken.endsWith("d now")) << broken.toStdString();
    // The run is 200 characters, so 199 zero-width spaces; the words around it gain none.
    EXPECT_EQ(broken.count(zwsp), run.size() - 1) << "a break between each two characters of the run";
    EXPECT_EQ(QString(broken).remove(zwsp), "See " + run + " now") << "nothing else changes";
    // Never inside a user-perceived character: a letter with its combining mark stays whole.
    const QString marked = QString("e\u0301").repeated(80);
    // Eighty letter-plus-mark pairs give 79 breaks, each between pairs, never before a combining
    // mark.
    const QString markedBroken = breakableText(marked, metrics, 50);
    EXPECT_EQ(markedBroken.count(zwsp), 79);
    EXPECT_FALSE(markedBroken.contains(QString(zwsp) + QChar(0x0301)));
}

TEST(RecentsLayout, RowsFromAnotherDayShowTheirDate) {
    const QLocale locale(QLocale::English, QLocale::UnitedKingdom);
    // With now at noon, a row from the same day shows only its time and a row from the day before
    // shows the date as well, in the UK locale's format.
    const QDateTime now(QDate(2026, 12, 15), QTime(12, 0));
    const double today = QDateTime(QDate(2026, 12, 15), QTime(9, 5)).toMSecsSinceEpoch() / 1000.0;
    const double earlier = QDateTime(QDate(2026, 12, 14), QTime(9, 5)).toMSecsSinceEpoch() / 1000.0;
    EXPECT_EQ(recentsRowTime(today, now, locale), "09:05");
    EXPECT_EQ(recentsRowTime(earlier, now, locale), "14/12/2026 09:05");
}

TEST(PopupPlacement, NextToTheIconOrAtThePointerInsideTheScreen) {
    const QRect screen(0, 0, 1280, 800);
    const QSize popup(360, 400);
    // A tray in a bottom panel: above the icon, centred on it.
    QRect r = popupGeometry(QRect(1200, 776, 24, 24), {}, popup, screen);
    // The icon's top is 776; with a 4 px gap and QRect's inclusive bottom, the popup's bottom is
    // 771.
    EXPECT_EQ(r.bottom(), 776 - 4 - 1);
    // Centred on an icon at x 1200 to 1223, the popup would pass x 1279, so it is pushed left to
    // end there.
    EXPECT_EQ(r.right(), 1279) << "kept inside the screen";
    // A top panel: below the icon.
    r = popupGeometry(QRect(600, 0, 24, 24), {}, popup, screen);
    // The icon's inclusive bottom is 23, so the popup starts 4 px lower, at 27.
    EXPECT_EQ(r.top(), 23 + 4);
    // The icon's centre x is 611, and the popup's centre must lie within 1 px of it.
    EXPECT_LE(std::abs(r.center().x() - 611), 1);
    // No geometry from the tray: at the pointer.
    r = popupGeometry(QRect(), QPoint(100, 700), popup, screen);
    EXPECT_EQ(r.bottom(), 700 - 4 - 1);
    // Centred on x 100, a 360 px popup would begin left of the screen, so it starts at 0.
    EXPECT_EQ(r.left(), 0);
}

} // namespace
} // namespace talvora::ui
