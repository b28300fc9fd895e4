/*
 * Makes media files with external programs and reads them back through ffprobe and ffmpeg, so that
 * tests can check a file with tools other than the code under test. The helpers start those
 * programs with RunCapture and parse the text it returns line by line. Finished fixtures stay in
 * FixtureDir and are found again by name alone, so a changed recipe under an old name takes effect
 * only once the old file is gone. A time that ffprobe does not know appears as "N/A" or an empty
 * text and has to be sorted out before it is converted to a number.
 */
#include "media_fixture.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace vqtest {
namespace fs = std::filesystem;

std::string FixtureDir()
{
    const char* env = std::getenv("VQ_FIXTURE_DIR");
    // An environment variable that is set but empty counts as unset. The folder is created on each
    // call, which does nothing when it exists.
    std::string dir = env && *env ? env : std::string(VQ_BINARY_DIR) + "/fixtures";
    fs::create_directories(dir);
    return dir;
}

// Forks, runs argv[0] as found through PATH with its standard output tied to a pipe, reads that
// pipe to its end and then reaps the child. Standard error stays the caller's. The status is the
// child's exit code, 127 when the program could not be executed, and -1 when no child was started
// or a signal ended it.
std::string RunCapture(const std::vector<std::string>& argv, int* status)
{
    if (status)
        *status = -1;
    int fds[2];
    if (argv.empty() || pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer. The others point into argv's
        // strings, which outlive the call.
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit leaves out the exit handlers and the stdio buffers copied from the parent; a plain
        // exit could write the parent's pending output a second time.
        _exit(127);
    }
    // As long as the parent kept its own write end open, read would never report the end of the
    // output.
    close(fds[1]);
    std::string out;
    char buf[65536];
    ssize_t n;
    // The output is drained before waitpid, because a child that fills the pipe blocks until
    // someone reads and would never exit. A read broken off by a signal is tried again.
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

bool HaveProgram(const std::string& name)
{
    int status = -1;
    // The name is passed as $0 and quoted, so the shell does not split it or read it as code.
    RunCapture({"sh", "-c", "command -v \"$0\" >/dev/null", name}, &status);
    return status == 0;
}

std::string MediaFixture(const std::string& video, const std::string& audio, const std::string& ext, int seconds,
                         const std::string& size, int fps)
{
    // Each parameter goes into the name, which serves as the cache key: h264, aac, 2 seconds,
    // 352x288 and 25 frames in mp4 give "h264_aac_2s_352x288_25.mp4".
    const std::string name = video + "_" + audio + "_" + std::to_string(seconds) + "s_" + size + "_" +
                             std::to_string(fps) + "." + ext;
    const std::string path = FixtureDir() + "/" + name;
    if (fs::exists(path))
        return path;
    int status = -1;
    RunCapture({std::string(VQ_SOURCE_DIR) + "/tests/fixtures/make_media.sh", path, video, audio,
                std::to_string(seconds), size, std::to_string(fps)},
               &status);
    return status == 0 && fs::exists(path) ? path : std::string();
}

std::string FfmpegFixture(const std::string& name, const std::vector<std::string>& args)
{
    const std::string path = FixtureDir() + "/" + name;
    if (fs::exists(path))
        return path;
    const std::string::size_type dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    // In process 42, "a.mp4" is first written as "a.part42.mp4". The extension stays last because
    // ffmpeg picks the container by it, and the folder stays the same so that rename can replace
    // the target in one step.
    const std::string mine = FixtureDir() + "/" + stem + ".part" + std::to_string(getpid()) + ext;
    std::vector<std::string> command{"ffmpeg", "-v", "error", "-nostdin", "-y"};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(mine);
    int status = -1;
    RunCapture(command, &status);
    if (status != 0 || std::rename(mine.c_str(), path.c_str()) != 0) {
        std::remove(mine.c_str());
        return std::string();
    }
    return path;
}

TempDir::TempDir()
{
    std::string templ = FixtureDir() + "/tmp-XXXXXX"; // no dot: file names without an extension stay so;
    // mkdtemp writes the final name over the X characters in place. If it fails, m_path stays
    // empty and the destructor removes nothing.
    if (char* made = mkdtemp(templ.data()))
        m_path = made;
}

TempDir::~TempDir()
{
    // With an error code remove_all reports a failure instead of throwing out of the destructor.
    std::error_code ec;
    if (!m_path.empty())
        fs::remove_all(m_path, ec);
}

namespace {

// Every packet's presentation time of a stream as ffprobe writes it (its decoding time
// where the container has none); false when ffprobe cannot read the file.
bool ProbePacketTimes(const std::string& path, std::vector<std::string>* times, const std::string& stream = "v:0")
{
    int status = -1;
    const std::string out = RunCapture({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                        "packet=pts_time,dts_time", "-of", "csv=p=0", path},
                                       &status);
    if (status != 0)
        return false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // A line holds the presentation time and then the decoding time: "N/A,0.040000" yields
        // "0.040000". A line without a comma is kept as it is.
        const size_t comma = line.find(',');
        const std::string pts = line.substr(0, comma);
        const bool hasPts = !pts.empty() && pts != "N/A";
        times->push_back(hasPts || comma == std::string::npos ? pts : line.substr(comma + 1));
    }
    return true;
}

// The fields ffprobe shows of a stream ("stream=...:format=..." entries) by name; false
// when ffprobe cannot read the file or shows none.
bool ProbeFields(const std::string& path, const std::string& stream, const std::string& entries,
                 std::map<std::string, std::string>* fields)
{
    int status = -1;
    const std::string text = RunCapture(
        {"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entries, "-of", "default=nw=1", path},
        &status);
    if (status != 0 || text.empty())
        return false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        (*fields)[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    return true;
}

} // namespace

bool FfprobeVideoSpan(const std::string& path, long long* span)
{
    std::vector<std::string> texts;
    if (!ProbePacketTimes(path, &texts))
        return false;
    std::vector<double> times;
    for (const std::string& t : texts)
        if (!t.empty() && t != "N/A")
            times.push_back(std::stod(t));
    if (times.size() < 2)
        return false;
    // The extremes are searched for, since with B-frames the presentation times do not rise in
    // file order. Adding 0.5 rounds the span to the nearest microsecond.
    const auto range = std::minmax_element(times.begin(), times.end());
    *span = static_cast<long long>((*range.second - *range.first) * 1e6 + 0.5);
    return true;
}

bool FfprobeVideoTiming(const std::string& path, VideoTiming* timing)
{
    std::map<std::string, std::string> fields;
    if (!ProbeFields(path, "v:0", "stream=r_frame_rate,avg_frame_rate:format=duration", &fields))
        return false;
    *timing = VideoTiming();
    // A field that ffprobe did not print comes out of the map as an empty text.
    timing->duration = fields["duration"];
    timing->rFrameRate = fields["r_frame_rate"];
    timing->avgFrameRate = fields["avg_frame_rate"];
    return ProbePacketTimes(path, &timing->packetTimes);
}

void PrintTo(const VideoTiming& timing, std::ostream* out)
{
    *out << "duration " << timing.duration << ", r_frame_rate " << timing.rFrameRate << ", avg_frame_rate "
         << timing.avgFrameRate << ", " << timing.packetTimes.size() << " packets at";
    for (const std::string& t : timing.packetTimes)
        *out << ' ' << t;
}

namespace {

// A time text of ffprobe in microseconds; false for "N/A" and empty texts.
bool TimeText(const std::string& text, long long* us)
{
    if (text.empty() || text == "N/A")
        return false;
    *us = std::llround(std::stod(text) * 1e6);
    return true;
}

} // namespace

bool FfprobePictureTimes(const std::string& path, std::vector<long long>* times)
{
    int status = -1;
    const std::string out = RunCapture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "frame=best_effort_timestamp_time", "-of", "csv=p=0", path},
                                       &status);
    if (status != 0)
        return false;
    times->clear();
    std::istringstream lines(out);
    long long us = 0;
    // Pictures without a time are left out, so the list can be shorter than the number of
    // pictures.
    for (std::string line; std::getline(lines, line);)
        if (TimeText(line.substr(0, line.find(',')), &us))
            times->push_back(us);
    return true;
}

std::string FfmpegDecodeComplaints(const std::string& path)
{
    // RunCapture collects standard output only, so the shell joins ffmpeg's error stream to it;
    // the null muxer throws the decoded pictures away.
    const std::string out = RunCapture({"sh", "-c", "ffmpeg -nostdin -v error -i \"$0\" -f null - 2>&1", path});
    std::istringstream lines(out);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.find("non monotonically increasing dts to muxer") == std::string::npos)
            kept += line + "\n";
    return kept;
}

// Equal keyint and min-keyint with scene cuts off put a key picture exactly every 50 frames, so
// the 100 frames hold two groups.
std::string OpenGopH265Fixture()
{
    return FfmpegFixture("record_open_gop_h265.mp4",
                         {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-c:v", "libx265", "-preset",
                          "ultrafast", "-x265-params",
                          "keyint=50:min-keyint=50:scenecut=0:open-gop=1:bframes=4:log-level=error", "-pix_fmt",
                          "yuv420p", "-fflags", "+bitexact"});
}

long long FfmpegDecodedSamples(const std::string& path)
{
    int status = -1;
    const std::string out = RunCapture(
        {"sh", "-c", "ffmpeg -nostdin -v error -i \"$0\" -map 0:a:0 -ac 1 -f s16le - | wc -c", path}, &status);
    // The sound is mixed down to one channel of 16-bit samples, so two bytes make one sample:
    // 96000 bytes are 48000 samples.
    return status == 0 && !out.empty() ? std::atoll(out.c_str()) / 2 : -1;
}

long long StreamFirstTime(const StreamTiming& timing)
{
    // The smallest time, not the first in the file, because packets are stored in decoding order.
    if (!timing.packetTimes.empty())
        return *std::min_element(timing.packetTimes.begin(), timing.packetTimes.end());
    long long us = -1;
    return TimeText(timing.start, &us) ? us : -1;
}

std::vector<long long> TimesFromFirst(std::vector<long long> times)
{
    // Runs from the back so that the first time is still intact while the others are reduced, and
    // becomes 0 last: 40, 80, 120 turn into 0, 40, 80. An empty list skips the loop.
    for (size_t i = times.size(); i-- > 0;)
        times[i] -= times.front();
    return times;
}

std::string TimeDifferences(const std::vector<long long>& got, const std::vector<long long>& want)
{
    std::ostringstream out;
    if (got.size() != want.size())
        out << got.size() << " times for " << want.size() << "; ";
    int named = 0;
    // Only the places both lists have are compared; a difference in length has already been noted
    // above.
    for (size_t i = 0; i < std::min(got.size(), want.size()) && named < 10; ++i)
        if (got[i] != want[i]) {
            out << "time " << i << ": " << got[i] << " for " << want[i] << "; ";
            ++named;
        }
    return out.str();
}

bool FfprobeStreamTiming(const std::string& path, const std::string& stream, StreamTiming* timing)
{
    std::map<std::string, std::string> fields;
    std::vector<std::string> texts;
    if (!ProbeFields(path, stream, "stream=start_time,duration", &fields) || !ProbePacketTimes(path, &texts, stream))
        return false;
    *timing = StreamTiming();
    timing->start = fields["start_time"];
    timing->duration = fields["duration"];
    long long us = 0;
    // Packets without a usable time are skipped, so the list may hold fewer entries than the
    // stream has packets.
    for (const std::string& t : texts)
        if (TimeText(t, &us))
            timing->packetTimes.push_back(us);
    return true;
}

// Reads the times as whole ticks and converts them with the stream's time base, because ffprobe's
// times in seconds are already rounded to six decimals and could not be rounded up reliably.
std::vector<unsigned long long> FfprobeKeyTimes(const std::string& path)
{
    int status = -1;
    const std::string out = RunCapture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=time_base:packet=pts,dts,flags", "-of", "csv=p=0", path},
                                       &status);
    std::vector<unsigned long long> keys;
    if (status != 0)
        return keys;
    long long num = 0, den = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string f; std::getline(split, f, ',');)
            fields.push_back(f);
        // The stream's line has a single field such as "1/90000", a packet's line has three. The
        // time base may come after the packets, so the conversion waits until all lines are read.
        if (fields.size() == 1 && std::sscanf(fields[0].c_str(), "%lld/%lld", &num, &den) == 2)
            continue;
        if (fields.size() != 3 || fields[2].find('K') == std::string::npos)
            continue;
        const std::string& ts = fields[0] != "N/A" ? fields[0] : fields[1];
        long long ticks = -1;
        // Negative times are left out, as the result is unsigned.
        if (std::sscanf(ts.c_str(), "%lld", &ticks) == 1 && ticks >= 0)
            keys.push_back(static_cast<unsigned long long>(ticks)); // in ticks until the time base is read
    }
    if (num <= 0 || den <= 0)
        return {};
    using Wide = unsigned __int128;
    for (unsigned long long& k : keys) {
        // 128 bits, because ticks times a million can exceed 64. Adding den - 1 before the
        // division rounds up: one tick of 1/90000 s is 11.1 microseconds and becomes 12.
        const Wide scaled = Wide(k) * Wide(num) * 1000000u;
        k = static_cast<unsigned long long>((scaled + Wide(den) - 1) / Wide(den));
    }
    // Packets come in file order, which need not be the order of their times.
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::vector<std::string> PictureSums(const std::string& path)
{
    int status = -1;
    const std::string text =
        RunCapture({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-f", "framemd5", "-"}, &status);
    std::vector<std::string> sums;
    if (status != 0)
        return sums;
    std::istringstream lines(text);
    // Lines starting with '#' are the header of framemd5. Of the others only the text after the
    // last comma is kept, the picture's hash, so differing timestamps do not make two files
    // unequal.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            sums.push_back(line.substr(line.rfind(',') + 1));
    return sums;
}

} // namespace vqtest
