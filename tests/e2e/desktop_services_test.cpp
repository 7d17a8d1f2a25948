// A desktop without a sound server or a Secret Service of its own: the application starts all the
// same and says what is missing, one line for each, in its log and on the terminal it was started
// from, however often it checks again.

#include "e2e/AppSession.h"

#include <QProcessEnvironment>

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

using namespace talvora::test;

namespace {

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

} // namespace

TEST(DesktopServicesEndToEnd, AMissingSoundServerAndSecretServiceAreSaidInOneLineEach) {
    TALVORA_REQUIRE(x11);
    AppSession session;
    session.installTinyModel();
    session.setPreferences({{"hasCompletedOnboarding", true}, {"asrModel", "0.6B-8bit"}});
    const auto root = session.folders().root();
    QProcessEnvironment extra;
    extra.insert("PULSE_SERVER", QString::fromStdString("unix:" + (root / "no-sound-server").string()));
    extra.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString("unix:path=" + (root / "no-bus").string()));
    ASSERT_TRUE(session.start(extra));

    const std::string sound = "No sound server answers";
    const std::string secrets = "No Secret Service answers";
    ASSERT_TRUE(session.waitForLog(sound, 30)) << session.log();
    ASSERT_TRUE(session.waitForLog(secrets, 30)) << session.log();
    spinFor(5.0); // the setup window's polling checks the microphone again meanwhile
    AppSession::screenshot("desktop-without-sound-server-and-secret-service");
    EXPECT_EQ(session.process().state(), QProcess::Running);
    EXPECT_EQ(session.countInLog(sound), 1);
    EXPECT_EQ(session.countInLog(secrets), 1);
    EXPECT_TRUE(session.terminate());

    std::ifstream in(root / "talvora.out", std::ios::binary);
    const std::string terminal((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(occurrences(terminal, "talvora: " + sound), 1) << terminal;
    EXPECT_EQ(occurrences(terminal, "talvora: " + secrets), 1) << terminal;
}
