// The video area of the main window: sixteen play windows shown 1, 4, 9 or 16 at
// a time, one of them selected. The grid forwards the main window's play commands
// to the selected window, asks for the password of a locked file before playing
// it, carries the right-click menu of the video area, enlarges one window inside
// the grid and takes the whole screen with a control bar that the pointer brings.
#pragma once

#include "VQPlayTypes.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

class PasswordDialog;
class PreviewVideoFrame;
class QAction;
class QGridLayout;
class QMenu;
class QStackedWidget;
class QVBoxLayout;
class RecordFileObject;
class Slider;
class Widget_ControlBar;

class VQVideoScreen : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kWindowCount = 16;
    static constexpr int kMaxPerSide = 4;
    static constexpr int kControlBarHeight = 80;
    // Entries of the play-control submenu, in menu order (`mPlayCtrlActions`).
    enum PlayCtrlEntry { kEntryPlayPause, kEntryStop, kEntrySingleFrame, kEntryFast, kEntrySlow, kPlayCtrlEntries };
    // The text of an entry; the main window's button for the same command shows it
    // as its tooltip.
    static QString playCtrlText(int entry);

    explicit VQVideoScreen(QWidget* parent = nullptr);
    ~VQVideoScreen() override;

    void Play(RecordFileObject* file, unsigned long long unused = 0);
    void Pause();
    void Stop();
    void Fast();
    void Slow();
    void SingleFrameFoward();
    void Capture();
    void Record();
    void Zoom();
    void SoundBtnClicked(bool on);
    VQPlayGetFileInfoParam ShowFileInfo(bool unused = false);
    void videoSliderPressed();
    void SoundValueChanged(int volume);
    void videoSliderReleased(int value);
    void StopAll();
    void PlayAllFile(QStringList paths);
    void FileDeleteStopPlay(QString path);
    void ChangeLayout(int perSide);
    void MaxmizeOrMinmize();
    void EnterFullScreen();
    void SetFilePlayMode(int mode);
    void UpdateFileList(QStringList paths);
    void updateFileObjList(QList<RecordFileObject*> entries);
    void RestoreState();
    bool getCurrentWindowPlayStatus() const;
    void setUiText();

    // Read-only views for the main window and tests.
    PreviewVideoFrame* window(int index) const { return mWindows.at(size_t(index)); }
    PreviewVideoFrame* selected() const { return mSelected; }
    int selectedIndex() const;
    int layoutCount() const { return mLayoutCount; }
    bool isMaximized() const { return mMaximized; }
    int playingCount() const { return mPlayingCount; }
    Widget_ControlBar* controlBar() const { return mControlBar; }
    PasswordDialog* passwordDialog() const { return mPasswordDialog; }
    QMenu* menu() const { return mMenu; }
    QMenu* stickMenu() const { return mStickMenu; }
    QMenu* playCtrlMenu() const { return mPlayCtrlMenu; }
    QMenu* playModeMenu() const { return mPlayModeMenu; }
    QMenu* layoutMenu() const { return mLayoutMenu; }

    // Style of the selected window and of the others.
    static const char* selectedStyle();
    static const char* unselectedStyle();

    QAction* mActFullScreen = nullptr;
    QAction* mActStick = nullptr;
    QAction* mActPlayCtrl = nullptr;
    QAction* mActPlayMode = nullptr;
    QAction* mActSound = nullptr;
    QAction* mActFileInfo = nullptr;
    QAction* mActLayout = nullptr;
    QAction* mActCapture = nullptr;
    QAction* mActRecord = nullptr;
    QAction* mActZoom = nullptr;
    QAction* mActSettings = nullptr;
    QAction* mActProportion = nullptr;
    // Entries of the submenus, in menu order.
    QList<QAction*> mStickActions;
    QList<QAction*> mPlayCtrlActions;
    QList<QAction*> mPlayModeActions;
    QList<QAction*> mLayoutActions;

signals:
    void DropFileToVideoScreen(QString fileName);
    void curVideoStatusChanged(PreviewVideoFrame* window);
    void NoVideoIsPlaying(int count);
    void ChangeWindowFlags();
    void PlayModeChanged(int mode);
    void dropFileToPlayView(QString fileName);

public slots:
    void setSelectedVideo(PreviewVideoFrame* window);
    void OnMenuStickTriggered(QAction* action);
    void OnMenuPlayModeTriggered(QAction* action);
    void OnMenuLayoutTriggered(QAction* action);
    void OnPlayOrStop(int change);
    void OnDropFileToScreen(QObject* window, QString path);
    void enterPassword(QString password, void* context);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void buildMenus();
    // Replaces the grid's layout by a grid of the given windows (row by row,
    // `perSide` to a row) above the control bar.
    void setWindowLayout(const std::vector<PreviewVideoFrame*>& windows, int perSide, int spacing);
    void playInSelected(const QString& path, const QString& password);
    void showSelected();
    // Every forward of a command to the selected window goes through here.
    void onSelected(void (PreviewVideoFrame::*command)());
    template <typename Call> void onEveryWindow(Call call)
    {
        for (PreviewVideoFrame* frame : mWindows)
            call(frame);
    }
    // In full screen the bar's slider stands for the main window's.
    int fromBarInFullScreen(const Slider* barSlider, int value) const;
    bool soundSwitchOn(int index) const { return mSoundOn.at(size_t(index)); }

    QMenu* mMenu = nullptr;
    QMenu* mStickMenu = nullptr;
    QMenu* mPlayCtrlMenu = nullptr;
    QMenu* mPlayModeMenu = nullptr;
    QMenu* mLayoutMenu = nullptr;
    Widget_ControlBar* mControlBar = nullptr;
    PasswordDialog* mPasswordDialog = nullptr;
    PreviewVideoFrame* mSelected = nullptr;
    QStackedWidget* mStack = nullptr;
    int mLayoutCount = 1;
    bool mMaximized = false;
    std::vector<PreviewVideoFrame*> mWindows;
    int mPlayingCount = 0;
    // Each window's own sound switch, as last set through the grid (the only way
    // it is set).
    std::vector<bool> mSoundOn;
};
