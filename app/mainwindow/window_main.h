// The application's only top-level window: a frameless frame with its own title
// bar, the file list at the left, the welcome page or the play-window grid, a
// time bar and a control bar. Its buttons drive the selected play window through
// the grid and mirror that window's state; it moves, resizes and keeps itself on
// top by itself. The opening logic lives in FileOpening and reaches the widgets
// through the FileOpeningView methods below. Qt main thread only.
#pragma once

#include "opening/FileOpening.h"
#include "opening/FileOpeningView.h"
#include "playwindow/PlaySpeedLadder.h"

#include <QFrame>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>

#include <vector>

class FileInfoFrame;
class Model_MsgHelper;
class PreviewVideoFrame;
class QAction;
class QMenu;
class QTimer;
class QToolButton;
class Ui_window_main;
class VQVideoScreen;
class Widget_LayoutMenu;

class window_main : public QFrame, private FileOpeningView
{
    Q_OBJECT
public:
    // Play status shown on the play button (the selected window's speed state).
    static constexpr int kStatusPlaying = kPlayNormal;
    static constexpr int kStatusStopped = kPlayStopped;
    static constexpr int kStatusPaused = kPlayPaused;
    static constexpr int kStatusStep = kPlaySingleFrame;
    static constexpr int kPlayTimerMs = 500;
    static constexpr int kRepaintTimerMs = 20;
    // The edge band (pixels) of the window whose bottom-right corner resizes it.
    static constexpr int kResizeBand = 10;
    static constexpr int kResizeCorner = 33;

    explicit window_main(QWidget* parent = nullptr);
    ~window_main() override;

    // Reloads the saved file list; called once before the window is first shown.
    void InitFiles();
    static Model_MsgHelper* getMsgHelper();

    // Read-only views for start-up and tests.
    const FileOpening& opening() const { return m_opening; }
    FileOpening& openingLogic() { return m_opening; }
    Ui_window_main* ui() const { return m_pUi; }
    VQVideoScreen* videoScreen() const { return m_pVideoScreen; }
    PreviewVideoFrame* currentVideo() const { return m_pCurVideo; }
    int playStatus() const { return m_nPlayStatus; }
    int windowFlagMode() const { return m_nWindowFlag; }
    bool isMaximizedByButton() const { return m_bMaximized; }
    bool userStopped() const { return m_bUserStopped; }
    Widget_LayoutMenu* layoutMenu() const { return m_pLayoutMenu; }
    FileInfoFrame* fileInfoFrame() const { return m_pFileInfoFrame; }
    QMenu* playModeMenu() const { return m_pPlayModeMenu; }
    QMenu* openMenu() const { return m_pOpenMenu; }
    QAction* playModeAction(int mode) const;
    const QTimer* playTimer() const { return m_pPlayTimer; }
    // The zone code (11 to 33) of a point of the window.
    int resizeZone(const QPoint& local) const;

public slots:
    void handleMessage(QString path);
    void showtimeout();

private slots:
    void showMinResponse();
    void MaxButtonClicked();
    void CloseButtonClicked();
    void refreshSettingsResponse();
    void MoveWindow(QPoint point);
    void PlayRecordResponse(int index);
    void DropFileAddToList(QString file);
    void DropFileToScreenResponse(QString file);
    void OnDropFileToPlayView(QString file);
    void DeleteRecordFile(int index);
    void OnCurVideoStatusChanged(PreviewVideoFrame* video);
    void ResetPlayInfo(QString current, QString total, int slider, unsigned long long time);
    void DropFIleToWelcomeResponse(QString file);
    void Play();
    void PlayOrPause();
    void Stop();
    void SoundBtnClicked(bool en);
    void SoundValueChanged(int value);
    void Fast();
    void Slow();
    void SingleFrameFoward();
    void PlayAll();
    void StopAll();
    void videoSliderPressed();
    void videoSliderReleased();
    void ShowOrHideFiles();
    void OnBtnFullScreenClicked();
    void OnBtnTopOrNotClicked();
    void OnBtnRecordClicked();
    void OnBtnCaptureClicked();
    void OnZoomClicked();
    void OnRenderClicked();
    void ShowFileInfo(bool show);
    void OpenFileDialog();
    void OpenDirDialog();
    void PostOpenFile();
    void PostOpenDir();
    void ClearFileList(bool clearall = true);
    void OnPlayModeBtnClicked();
    void OnSearchBtnClicked();
    void SearchFileByName(QString file);
    void switchScreenLayout(int index);
    void showLayoutMenu();
    void SinglePlayTriggered();
    void ListPlayTriggered();
    void SingleCircleTriggered();
    void ListCircleTriggered();
    void ShowOpenFileMenu();
    void OnChangeBtnStatus(int playMode);
    void OnNoVideoIsPlaying(int count);
    void ChangeLanguageResponse(int index);
    void OnPlayModeChanged(int mode);
    void OnTimerOut();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void customEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Construction steps.
    void Init();
    void setUiText();
    void CreateConnection();
    void CreateMenuConnection();
    void CreateControlBarConnection();
    void setUiObjectName();

    // The play controls, one row per command (window_main_controls.cpp).
    struct PlayControl {
        QToolButton* button;      // the window's button, or null
        QToolButton* barButton;   // its twin on the grid's full-screen bar, or null
        int playCtrlEntry;        // entry of the grid's play-control submenu, or -1
        QList<QAction*> actions;  // the other menu entries that give the command
        void (*run)(window_main& window, bool checked); // null: no command yet
        bool followsStatus;       // enabled by the selected window's play status
    };
    // Which controls a play status enables: all but `except`, or only `only`.
    struct ControlRule {
        QWidget* except = nullptr;
        QWidget* only = nullptr;
        void apply(QWidget* control) const;
    };
    std::vector<PlayControl> playControls() const;
    void connectPlayControls();
    void setPlayControlTips();
    // The buttons that follow the play status and the time slider; the bar's
    // twins only when `barToo`.
    void enablePlayControls(ControlRule mainRule, bool barToo, ControlRule barRule);

    // Status display: each shown state is set in one place.
    void setPlayOrPauseState(bool playing, int status);
    void showPlayIcon(bool playing);
    void showSoundState(bool on, bool onBarToo);
    void showPlayTimes(const QString& current, const QString& total, int slider);
    void showNothingPlaying();
    // Brings the grid page forward laid out with `perSide` windows to a side.
    void showGridAs(int perSide);
    void bringGridForwardAsOneWindow();
    // Closes the layout pop-up and hands it over for deletion (null when none).
    Widget_LayoutMenu* takeLayoutMenu();
    void placeFileInfoFrame();
    bool gridFullScreen() const;

    // Window frame and stay-on-top.
    void setWindowStayOnTop(int mode);
    void applyTopLevelFlags(Qt::WindowFlags flags);
    void setStickIcon(int mode);
    void resizeStep(const QPoint& global);
    void setResizeCursor(const QPoint& local);

    // FileOpeningView over this window's widgets.
    void addListItems(const QStringList& paths) override;
    void deleteAllListItems() override;
    void setListSelectedIndex(int index) override;
    QStringList listRowPaths() const override;
    void updateGridLists(const QStringList& paths) override;
    void playRowInGrid(int row) override;
    void stopGridPlaying(const QString& path) override;
    void restoreGrid() override;
    void changeGridLayout(int windows) override;
    void showPage(int page) override;
    void clearPlayingName() override;

    static Model_MsgHelper* msg;

    Ui_window_main* m_pUi = nullptr;
    bool m_bMaximized = false;
    bool m_bLeftPressed = false;
    int m_nResizeZone = 0;
    PreviewVideoFrame* m_pCurVideo = nullptr;
    QPoint m_lastGlobalPos;
    VQVideoScreen* m_pVideoScreen = nullptr;
    Widget_LayoutMenu* m_pLayoutMenu = nullptr;
    QRect m_normalGeometry;
    int m_nWindowFlag = 0;
    QTimer* m_pPlayTimer = nullptr;
    FileInfoFrame* m_pFileInfoFrame = nullptr;
    int m_nPlayStatus = kStatusStopped;
    // The path lists and the grid-shown flag are kept by the opening logic.
    FileOpening m_opening;
    QMenu* m_pPlayModeMenu = nullptr;
    QAction* m_pActSinglePlay = nullptr;
    QAction* m_pActListPlay = nullptr;
    QAction* m_pActSingleCircle = nullptr;
    QAction* m_pActListCircle = nullptr;
    QMenu* m_pOpenMenu = nullptr;
    QAction* m_pActOpenFile = nullptr;
    QAction* m_pActOpenDir = nullptr;
    bool m_bUserStopped = false;
    QTimer* m_pRepaintTimer = nullptr;
    std::vector<PlayControl> m_playControls;
};
