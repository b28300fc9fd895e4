// One play window of the grid: plays one recording at a time into its VideoScreen
// through the adapter, takes the play commands, polls the play position every 500 ms,
// reacts to the play's status events and goes on along the file list by the file play
// mode. Zoom, snapshots, local recording, proportion, file information and drops are
// the tools of PreviewVideoFrameTools.cpp. Qt main thread only.
#pragma once

#include "VQPlayTypes.h"

#include <QFrame>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>

class RecordFileObject;
class VideoScreen;

class PreviewVideoFrame : public QFrame
{
    Q_OBJECT
public:
    static constexpr int kStatusPollMs = 500;
    static constexpr int kSliderScale = 10000;

    explicit PreviewVideoFrame(QWidget* parent = nullptr);
    ~PreviewVideoFrame() override;

    QString getCurrentTime() const { return mCurTime; }
    QString getTotalTime() const { return mTotalTime; }
    int getSliderValue() const { return mSliderValue; }

    // Tools (zoom, snapshots, recording, proportion, file information).
    void Zoom();
    void Capture();
    void Record();
    void renderProportion();
    VQPlayGetFileInfoParam ShowFileInfo();
    // The recording suffix for the setting "RecordFileTypeFlag".
    static QString getFileSuffix();

    // Read-only views for the grid and for tests.
    void* handle() const { return mHandle; }
    unsigned long long playInstance() const { return mPlayInstance; }
    int playMode() const { return mPlayMode; }
    bool isPlaying() const { return mIsPlaying; }
    bool isPaused() const { return mIsPaused; }
    bool isZooming() const { return mIsZooming; }
    bool isRecording() const { return mIsRecording; }
    bool isSoundOpen() const { return mSoundOpen; }
    // The sound switch as last set by the user, and the volume (0 to 100).
    bool soundOn() const { return mSoundOn; }
    int volume() const { return mVolume; }
    int filePlayMode() const { return mFilePlayMode; }
    int proportion() const { return mProportion; }
    int curIndex() const { return mCurIndex; }
    const QString& filePath() const { return mFilePath; }
    const QString& recordFileName() const { return mRecordFileName; }
    const QStringList& fileList() const { return mFileList; }
    const QRect& zoomRect() const { return mZoomRect; }
    VideoScreen* videoScreen() const { return mVideoScreen; }
    const QTimer& statusTimer() const { return mTimer; }
    unsigned long long totalUs() const { return mTotalUs; }
    unsigned long long startUs() const { return mStartUs; }

public slots:
    void Play(QString path, unsigned long long startTime, QString password);
    void Stop();
    void Pause();
    void Fast();
    void Slow();
    void SingleFrameFoward();
    void SoundBtnClicked(bool on);
    void SoundValueChanged(int volume);
    void setMute(int on);
    void videoSliderPressed();
    void videoSliderReleased(int value);
    void SetFilePlayMode(int mode);
    void UpdateFileList(QStringList paths);
    void updateFileObjList(QList<RecordFileObject*> entries);
    void PlayFileList();
    void OnTimer();

signals:
    void changeBtnStatus(int playMode);
    void playTimeChanged(QString startT, QString totalT, int value, unsigned long long position);
    void PlayOrStopSignal(int change);
    void dropFileToScreen(QString fileName);
    void dropFileToScreen(QObject* window, QString fileName);

protected:
    void customEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Sends a speed state to the play and tells the main window.
    void sendPlayMode(int mode);
    void openSound();
    void closeSound();
    void playEntry(int index);
    void onStatus(int status);
    void zoomRelease();
    unsigned long play() const { return static_cast<unsigned long>(mPlayInstance); }

    QString mFilePath;
    QRect mZoomRect;
    int mFilePlayMode = 0;
    int mCurIndex = 0;
    QStringList mFileList;
    QList<RecordFileObject*> mFileObjList;
    VideoScreen* mVideoScreen = nullptr;
    QString mCurTime;
    QString mTotalTime;
    QString mRecordFileName;
    int mSliderValue = 0;
    int mVolume = 15;
    bool mIsPlaying = false;
    bool mIsRecording = false;
    bool mIsZooming = false;
    bool mSoundOpen = false;
    bool mIsDragging = false;
    bool mSoundOn = false;
    bool mMuted = false;
    int mProportion = 0;
    QPoint mPressPoint;
    QPoint mMovePoint;
    QTimer mTimer;
    void* mHandle = nullptr;
    unsigned long long mPlayInstance = 0;
    int mPlayMode = 2;
    unsigned long long mTotalUs = 0;
    unsigned long long mStartUs = 0;
    unsigned long long mEndUs = 0;
    bool mIsPaused = false;
    // The password the open file was opened with, for single circle when the file is
    // no longer in the list. Kept in memory only.
    QString mFilePassword;
};
