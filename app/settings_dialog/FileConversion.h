// One conversion of a recording into another container through the adapter. Each
// conversion owns its adapter handle and play instance, so that its end stops it and
// no other. The play library writes a temporary file beside the target; the target
// appears only when the whole source was converted.
#pragma once

#include <QString>

#include <atomic>
#include <functional>

class QObject;

class FileConversion
{
public:
    enum class StartResult {
        Started,
        PathTooLong,   // a path does not fit the play library's fields
        OpenFailed,    // the source could not be opened (damaged, locked, no library)
        StartRefused,  // the play library did not start the copy
    };

    // Called once per conversion from the play library's worker thread when the copy
    // has ended: true when it reported the whole source written.
    using EndNotice = std::function<void(quint64 id, bool complete)>;

    FileConversion(quint64 id, const QString& source, const QString& target, EndNotice notice);
    // Stops a copy still running, releases the handles and removes an unfinished
    // temporary file.
    ~FileConversion();

    FileConversion(const FileConversion&) = delete;
    FileConversion& operator=(const FileConversion&) = delete;

    // Opens the source (without a window) and starts the copy into the temporary file.
    StartResult start(bool hardwareDecode, QObject* receiver);

    // After the end notice: waits until the play library has closed both files, then,
    // when the copy was complete, puts the temporary file in the target's place.
    // True when the target now holds the whole conversion.
    bool finish(bool reportedComplete);

    quint64 id() const { return m_id; }
    const QString& target() const { return m_target; }
    const QString& temporaryPath() const { return m_temporary; }
    void* adapterHandle() const { return m_handle; }
    unsigned long playInstance() const { return m_play; }

    // The progress callback given to the play library: 100 once the copy has ended
    // with the whole source written, a negative code when it failed; other codes are
    // progress and ignored.
    static int ProgressCallback(int code, void* user);

private:
    void stopAndRelease();

    const quint64 m_id;
    const QString m_source;
    const QString m_target;
    QString m_temporary;
    EndNotice m_notice;
    void* m_handle = nullptr;
    unsigned long m_play = 0;
    bool m_started = false;
    std::atomic<bool> m_ended{false};
};
