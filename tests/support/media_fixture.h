// Media fixtures made on first use with the ffmpeg command line
// (tests/fixtures/make_media.sh), cached in the build tree's fixture folder.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vqtest {

// Path of a fixture with the given video ("h264", "h265", "mjpeg", "none") and sound
// ("alaw", "mulaw", "pcm", "g726_16".."g726_40", "aac", "aac_<rate>", "none") in a container
// named by `ext` ("mkv", "avi", "mp4", "h264", "hevc", "aac", ...). Empty on failure.
std::string MediaFixture(const std::string& video, const std::string& audio, const std::string& ext,
                         int seconds = 2, const std::string& size = "352x288", int fps = 25);

// Folder for fixtures and scratch files of the build tree.
std::string FixtureDir();

// The fixture `name` in FixtureDir(), made once by `ffmpeg <args> <output>` if it is not
// there yet. Test programs run side by side and share that folder, so ffmpeg writes a
// name of this process's own (same extension) that is then renamed into place: no process
// ever reads a file another one is writing. Empty when ffmpeg fails.
std::string FfmpegFixture(const std::string& name, const std::vector<std::string>& args);

// Four seconds of H.265 at 25 frames a second in open groups of pictures (x265's open GOP,
// a key picture every 2 s, 4 B-frames): the key picture at 2 s has leading pictures that
// refer to the group before it.
std::string OpenGopH265Fixture();

// A fresh empty folder for one test's files, removed by the caller's TempDir.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Runs a program with arguments (no shell) and returns its standard output; `status`
// gets the exit status (-1 when it could not run).
std::string RunCapture(const std::vector<std::string>& argv, int* status = nullptr);

bool HaveProgram(const std::string& name);

// Span from the first to the last video packet time that ffprobe reports (presentation
// time, or decoding time where a container has none), in microseconds; false when
// ffprobe cannot read the file or finds fewer than two times.
bool FfprobeVideoSpan(const std::string& path, long long* span);

// The timing of the first video stream as other programs read it (ffprobe's texts): the
// container's duration, the stream's two frame rates, and every packet's presentation
// time (its decoding time where a container has none), in the file's order.
struct VideoTiming {
    std::string duration;
    std::string rFrameRate;
    std::string avgFrameRate;
    std::vector<std::string> packetTimes;

    bool operator==(const VideoTiming& other) const
    {
        return duration == other.duration && rFrameRate == other.rFrameRate && avgFrameRate == other.avgFrameRate &&
               packetTimes == other.packetTimes;
    }
};

// For test failure messages.
void PrintTo(const VideoTiming& timing, std::ostream* out);

// False when ffprobe cannot read the file.
bool FfprobeVideoTiming(const std::string& path, VideoTiming* timing);

// The presentation time of every picture ffmpeg decodes from the first video stream (its
// best-effort time, as players show it), in the order shown, in microseconds; false when
// ffprobe cannot read the file.
bool FfprobePictureTimes(const std::string& path, std::vector<long long>* times);

// Each time less the first one.
std::vector<long long> TimesFromFirst(std::vector<long long> times);

// Where two lists of times differ (their lengths, and at most ten places), empty when
// they are equal: for test failure messages that show the places, not the lists' heads.
std::string TimeDifferences(const std::vector<long long>& got, const std::vector<long long>& want);

// One stream ("v:0", "a:0") as other programs read it: its start time and duration
// (ffprobe's texts) and every packet's presentation time in microseconds (its decoding
// time where a container has none), in the file's order. False when ffprobe cannot read
// the file or it has no such stream.
struct StreamTiming {
    std::string start;
    std::string duration;
    std::vector<long long> packetTimes;
};
bool FfprobeStreamTiming(const std::string& path, const std::string& stream, StreamTiming* timing);
// Where a stream starts as players place it: its first packet time (an AVI reader gives
// every stream the start time 0 and places a later stream by its packets), or its start
// time when it has no packet; -1 when neither is known.
long long StreamFirstTime(const StreamTiming& timing);

// Everything `ffmpeg -v error` says while decoding the whole file (empty: it decodes clean),
// but for its command line's complaint that two pictures got one time: it gives the last
// two pictures of any B-frame AVI the same time (ffmpeg's own AVI of the same source
// included), which says nothing of the file. Whether every picture decodes is counted
// apart.
std::string FfmpegDecodeComplaints(const std::string& path);

// Samples (per channel) ffmpeg decodes from the first sound stream, -1 when it cannot.
long long FfmpegDecodedSamples(const std::string& path);

// Presentation times of the key packets of the first video stream as ffprobe lists them
// (decoding times where the container has none), in microseconds rounded up (a time
// between two microseconds is not reached before the later one), in order; empty when
// ffprobe cannot read the file.
std::vector<unsigned long long> FfprobeKeyTimes(const std::string& path);

// MD5 of every picture ffmpeg decodes from the first video stream of `path`, in decoding
// order, without the timestamps; empty when ffmpeg cannot read it.
std::vector<std::string> PictureSums(const std::string& path);

} // namespace vqtest
