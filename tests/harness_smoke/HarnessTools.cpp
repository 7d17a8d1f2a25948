/*
 * Runs helper programs to completion with QProcess, collecting the exit code, stdout and stderr,
 * and builds paths to harness scripts in the source tree and to fifo-feed in the build tree from
 * build-time directory macros.
 */
#include "HarnessTools.h"

#include <QProcess>

namespace talvora::test {

ToolResult runTool(const QString& program, const QStringList& args, double timeoutSeconds) {
    ToolResult r;
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(5000)) return r;
    p.closeWriteChannel();
    if (!p.waitForFinished(int(timeoutSeconds * 1000))) {
        p.kill();
        p.waitForFinished(2000);
        r.err = p.readAllStandardError();
        return r;
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    // A crash also reports -1.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

QString harnessScript(const char* name) {
    return QStringLiteral(TALVORA_SOURCE_DIR "/tests/harness/") + QString::fromUtf8(name);
}

QString fifoFeedPath() { return QStringLiteral(TALVORA_BINARY_DIR "/tests/harness/bin/fifo-feed"); }

} // namespace talvora::test
