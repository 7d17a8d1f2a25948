// A stand-in for the application in front: one text field; every change of its contents is
// written (whole, UTF-8) to the file given with --out. With --paste-delay MS a paste reads the
// clipboard only MS milliseconds after Ctrl+V, like a slow application. With --second-out PATH a
// second window of the same process (shown after the first) writes to PATH, as one process that
// owns many windows. Prints "ready <pid>" on stdout once its windows are shown.
#include <QApplication>
#include <QClipboard>
#include <QCommandLineParser>
#include <QFile>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

namespace {

class Field : public QPlainTextEdit {
public:
    int pasteDelayMs = 0;

protected:
    void keyPressEvent(QKeyEvent* e) override {
        if (pasteDelayMs > 0 && e->matches(QKeySequence::Paste)) {
            QTimer::singleShot(pasteDelayMs, this,
                               [this] { insertPlainText(QGuiApplication::clipboard()->text(QClipboard::Clipboard)); });
            return;
        }
        QPlainTextEdit::keyPressEvent(e);
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName("talvora-front-app");
    QCommandLineParser parser;
    QCommandLineOption out("out", "file that receives the contents", "path");
    QCommandLineOption delay("paste-delay", "milliseconds before a paste reads the clipboard", "ms", "0");
    QCommandLineOption title("title", "window title", "text", "Front application");
    QCommandLineOption secondOut("second-out", "file that receives a second window's contents", "path");
    parser.addOptions({out, delay, title, secondOut});
    parser.process(app);

    auto open = [&](Field& field, const QString& path, const QString& windowTitle, QPoint at) {
        field.pasteDelayMs = parser.value(delay).toInt();
        field.setWindowTitle(windowTitle);
        field.resize(500, 300);
        QObject::connect(&field, &QPlainTextEdit::textChanged, &field, [&field, path] {
            if (path.isEmpty()) return;
            QSaveFile file(path);
            if (file.open(QIODevice::WriteOnly)) {
                file.write(field.toPlainText().toUtf8());
                file.commit();
            }
        });
        field.move(at);
        field.show();
        field.activateWindow();
        field.setFocus();
    };
    Field field;
    open(field, parser.value(out), parser.value(title), QPoint(60, 60));
    Field second;
    if (parser.isSet(secondOut)) open(second, parser.value(secondOut), parser.value(title) + " 2", QPoint(620, 60));
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    return app.exec();
}
