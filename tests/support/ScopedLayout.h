#pragma once
// The harness display's keyboard layout for the length of a test, put back as it was at its end
// (also when an assertion ends the test early).

#include <QProcess>
#include <QString>
#include <QStringList>

namespace talvora::test {

class ScopedLayout {
public:
    explicit ScopedLayout(const QString& layout) {
        QProcess query;
        query.start("setxkbmap", {"-query"});
        query.waitForFinished(5000);
        for (const QString& line : QString::fromUtf8(query.readAllStandardOutput()).split('\n')) {
            const QStringList parts = line.split(':');
            if (parts.size() == 2 && parts[0].trimmed() == "layout") previous_ = parts[1].trimmed();
            if (parts.size() == 2 && parts[0].trimmed() == "variant") variant_ = parts[1].trimmed();
        }
        ok_ = !previous_.isEmpty() && run({"-layout", layout});
    }
    ~ScopedLayout() {
        if (previous_.isEmpty()) return;
        QStringList args{"-layout", previous_};
        if (!variant_.isEmpty()) args << "-variant" << variant_;
        run(args);
    }
    ScopedLayout(const ScopedLayout&) = delete;
    ScopedLayout& operator=(const ScopedLayout&) = delete;
    bool ok() const { return ok_; }

private:
    static bool run(const QStringList& args) {
        QProcess p;
        p.start("setxkbmap", args);
        return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    QString previous_, variant_;
    bool ok_ = false;
};

} // namespace talvora::test
