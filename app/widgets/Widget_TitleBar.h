// The frameless main window's title strip: logo and title, a menu button (language
// submenu, settings dialog, about box) and the window buttons. Drags and double
// clicks on it become requests to the main window. It owns the settings dialog and
// the about box.
#pragma once

#include <QFrame>
#include <QImage>
#include <QList>
#include <QPoint>

class LogoLoader;
class QAction;
class QLabel;
class QMenu;
class QThread;
class QToolButton;
class Widget_About;
class Widget_Settings;

class Widget_TitleBar : public QFrame
{
    Q_OBJECT
public:
    explicit Widget_TitleBar(QWidget* parent = nullptr);
    // Stops the loader thread (waiting at most 500 ms) and deletes the secondary
    // windows.
    ~Widget_TitleBar() override;

    // Texts of the three entries and of the language actions; then the settings
    // dialog's texts when it exists.
    void SetUiText();

    // The window buttons, for the owner to connect.
    QToolButton* minButton() const { return m_pBtnMin; }
    QToolButton* maxButton() const { return m_pBtnMax; }
    QToolButton* closeButton() const { return m_pBtnClose; }
    QToolButton* menuButton() const { return m_pBtnMenu; }
    QLabel* logoLabel() const { return m_pLabLogo; }
    QLabel* titleLabel() const { return m_pLabTitle; }
    QMenu* languageMenu() const { return m_pLanguageMenu; }
    QAction* languageEntry() const { return m_pActLanguage; }
    QAction* settingsEntry() const { return m_pActSettings; }
    QAction* aboutEntry() const { return m_pActAbout; }
    const QList<QAction*>& languageActions() const { return m_languageActions; }
    QMenu* popupMenu() const { return m_pPopupMenu; }
    Widget_Settings* settingsDialog() const { return m_pSettings; }
    Widget_About* aboutBox() const { return m_pAbout; }

signals:
    void moveWindowRequest(QPoint point);
    void maxWindowRequest();
    void refreshSettings();
    void ChangeLanguageRequest(int i);
    // The decoded logo, sent from the loader thread.
    void setPixmap(const QImage& picture);

public slots:
    void OnMenuBtnClicked();
    void ChangeLanguage(QAction* action);
    void ShowSettingsWindow();
    void ShowAboutWindow();
    void setPixmapSlot(const QImage& picture);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void CreateWidget();
    void CreateLayout();
    void SetStyle();
    void CreateConnection();

    QLabel* m_pLabLogo = nullptr;
    QLabel* m_pLabTitle = nullptr;
    QToolButton* m_pBtnMin = nullptr;
    QToolButton* m_pBtnMax = nullptr;
    QToolButton* m_pBtnClose = nullptr;
    QToolButton* m_pBtnMenu = nullptr;
    QMenu* m_pLanguageMenu = nullptr;
    QAction* m_pActLanguage = nullptr;
    QAction* m_pActSettings = nullptr;
    QAction* m_pActAbout = nullptr;
    QList<QAction*> m_languageActions;
    QMenu* m_pPopupMenu = nullptr;
    QThread* m_pLoaderThread = nullptr;
    LogoLoader* m_pLoader = nullptr;
    Widget_Settings* m_pSettings = nullptr;
    Widget_About* m_pAbout = nullptr;
    bool m_dragging = false;
    QPoint m_lastGlobal;
};
