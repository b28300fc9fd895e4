// One message pop-up at the lower right of the screen. It closes itself 4000 ms
// after it was shown; the count stops while the pointer rests on it and starts
// again from the full time when the pointer leaves. Kinds 1 to 3 show a file
// path as a link, and a press on it reveals that file in the file manager.
#pragma once

#include <QString>
#include <QWidget>

class QTimer;
class Picture_label;

class Widget_Popup : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kWidth = 200;
    static constexpr int kHeight = 150;
    static constexpr int kCloseAfterMs = 4000;
    // Width in pixels of the link text shown for a path.
    static constexpr int kLinkTextWidth = 160;

    explicit Widget_Popup(QWidget* parent = nullptr);

    // Kind 0 shows the text as it is, kinds 1 to 3 as a link to the file;
    // returns false (and starts nothing) for any other kind.
    bool setText(const QString& text, int kind);

    QSize sizeHint() const override;

    const QString& text() const { return m_text; }
    int kind() const { return m_kind; }
    Picture_label* label() const { return m_label; }
    QTimer* timer() const { return m_timer; }

public slots:
    void closeResponse();
    void openFolder();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer* m_timer = nullptr;
    QString m_text;
    int m_kind = 0;
    Picture_label* m_label = nullptr;
};

// True for the kinds that carry a file path.
bool PopupKindHasPath(int kind);
