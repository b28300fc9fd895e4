// The process-wide message helper: texts sent to it appear as pop-ups.
#pragma once

#include <QObject>
#include <QString>

class window_main;

class Model_MsgHelper : public QObject
{
    Q_OBJECT
public:
    // The main window creates the helper as its child; while it lives, Msg()
    // returns it.
    explicit Model_MsgHelper(QObject* parent = nullptr);
    ~Model_MsgHelper() override;

    // A plain message (kind 0).
    Model_MsgHelper& operator<<(const QString& text);
    // Shows a new pop-up: kind 0 plain text, 1 a snapshot path, 2 a recording
    // path, 3 another path; an empty text or another kind shows nothing.
    void Popup(const QString& text, int kind);
    void WriteLine(const QString& text);
    void setWinMain(window_main* window) { m_winMain = window; }

    // The live helper, or nullptr.
    static Model_MsgHelper* current();

signals:
    void writeLineRequest(const QString& text);

private:
    window_main* m_winMain = nullptr;
};

// The process-wide helper. Before the main window has made its own, a helper
// without parent is made on first use, so a message is never lost to a null
// pointer.
Model_MsgHelper* Msg();
