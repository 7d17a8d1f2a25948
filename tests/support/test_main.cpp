// Test entry for the Qt-side tests: one QApplication for the whole run, on the harness's X server
// when there is one, else offscreen. Each test process gets a log folder of its own, so cases that
// read the application's log never see lines of another process running beside them.
#include "core/AppLogger.h"

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* display = std::getenv("DISPLAY");
    if ((!display || !*display) && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

    std::string stateTemplate = (std::filesystem::temp_directory_path() / "talvora-test-state-XXXXXX").string();
    const char* stateDir = mkdtemp(stateTemplate.data());
    if (stateDir) setenv("XDG_STATE_HOME", stateDir, 1);
    talvora::AppLogger::shared(); // fixed to that folder before any case moves XDG_STATE_HOME

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName("Talvora");
    int rc = RUN_ALL_TESTS();
    talvora::AppLogger::shared().flush();
    if (stateDir) {
        std::error_code ec;
        std::filesystem::remove_all(stateDir, ec);
    }
    return rc;
}
