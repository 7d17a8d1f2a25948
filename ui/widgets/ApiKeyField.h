#pragma once
// The masked field of the rewrite service's API key with its "Clear" button, as both the setup
// window and the Scenes tab show it. The key is stored when the edit ends (Return or leaving the
// field), never keystroke by keystroke, off the main thread: while the secret store works (a locked
// keyring waits for the user at its unlock prompt) the field says "Saving…" and holds still. A key the secret store refuses stays typed in the field, so
// that the user can try again, until the stored key changes or the user saves or clears. Emptying
// the field deletes nothing: removing the stored key is the Clear button's one job.

#include "platform/SecretStore.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace talvora {
class AppState;
}

namespace talvora::ui {

class ApiKeyField : public QWidget {
    Q_OBJECT
public:
    explicit ApiKeyField(AppState& app, QWidget* parent = nullptr);

    QLineEdit* field() const { return field_; }
    QPushButton* clearButton() const { return clear_; }
    // A key the store refused is waiting in the field.
    bool holdsRefusedKey() const { return refused_; }
    // A save or removal is out.
    bool isWriting() const { return writing_; }

    // Shows the stored key, unless the user is typing or a refused key waits in the field; the
    // Clear button only while a key is stored.
    void showStored();

    // What a failed change of the stored key says (never the key itself).
    static QString failureText(const SecretResult& result, bool removing);
    // Why a key that is stored could not be read at start (the keyring stayed locked, its unlock
    // prompt was cancelled); empty when the read found no key or found one.
    static QString unreadKeyText(SecretStatus readStatus);

signals:
    // A save (removing false) or a removal was asked of the store, with its outcome.
    void keyWritten(const talvora::SecretResult& result, bool removing);

private:
    void commit();
    void clearStored();
    void write(const std::string& key);
    void setWriting(bool on);
    void showWritten();

    AppState& app_;
    QLineEdit* field_;
    QPushButton* clear_;
    QLabel* status_;
    bool refused_ = false;
    bool writing_ = false;
};

} // namespace talvora::ui
