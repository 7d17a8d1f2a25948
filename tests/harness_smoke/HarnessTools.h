#pragma once
// Runs the harness's helper programs (tests/harness/*-ctl, fifo-feed) from the smoke tests.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace talvora::test {

struct ToolResult {
    int exitCode = -1; // -1: did not start or did not finish in time
    QByteArray out;
    QByteArray err;
};

// Runs program with args, waiting at most timeoutSeconds; kills it when it overruns.
ToolResult runTool(const QString& program, const QStringList& args, double timeoutSeconds = 15);

QString harnessScript(const char* name); // tests/harness/<name> in the source tree
QString fifoFeedPath();                  // the built fifo-feed

} // namespace talvora::test
