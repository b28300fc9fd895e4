/*
 * AVI files that carry frame records without loss: every video chunk and every sound
 * chunk is followed by its frame header, and the file ends with a table of the frame
 * times after the index. Besides plain AVI writing and reading, the functions give the
 * frame headers back, seek by time (handing out the I frame a V frame needs first) and
 * repair files whose writer was interrupted.
 *
 * One handle belongs to one thread. Errors are reported through AVI_errno, which every
 * thread has for itself.
 */
#ifndef VQ_AVILIB_H
#define VQ_AVILIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct avi_t avi_t;

enum {
    AVI_MODE_WRITE = 0,
    AVI_MODE_READ = 1,
    AVI_MODE_REPAIR = 2
};

enum {
    AVI_ERR_NONE = 0,
    AVI_ERR_SIZELIM = 1,  /* the 2 GB limit would be passed */
    AVI_ERR_OPEN = 2,
    AVI_ERR_READ = 3,
    AVI_ERR_WRITE = 4,
    AVI_ERR_WRITE_INDEX = 5,
    AVI_ERR_CLOSE = 6,
    AVI_ERR_NOT_PERM = 7, /* write on a reading handle, or the reverse */
    AVI_ERR_NO_MEM = 8,
    AVI_ERR_NO_AVI = 9,
    AVI_ERR_NO_HDRL = 10,
    AVI_ERR_NO_MOVI = 11,
    AVI_ERR_NO_VIDS = 12,
    AVI_ERR_NO_IDX = 13
};

/* Results of AVI_read_data. */
enum {
    AVI_DATA_END = 0,
    AVI_DATA_VIDEO = 1,
    AVI_DATA_AUDIO = 2,
    AVI_DATA_VIDEO_TOO_BIG = -1, /* video chunk skipped: it does not fit the buffer, or is damaged */
    AVI_DATA_AUDIO_TOO_BIG = -2, /* sound chunk skipped likewise */
    AVI_DATA_FOREIGN = -8        /* a video chunk without a frame header behind it */
};

/* Size limit of a written file, index included. */
#define AVI_MAX_LEN 2000000000LL
#define AVI_HEADERBYTES 2048

/* The error number of the calling thread, used like errno. */
int* AVI_errno_location(void);
#define AVI_errno (*AVI_errno_location())

/* Writing. */
avi_t* AVI_open_output_file(const char* filename);
void AVI_set_video(avi_t* avi, int width, int height, const char* compressor, int bitCount, double fps);
void AVI_set_audio(avi_t* avi, int channels, long rate, int bits, int blockSize, long bitRate, int formatTag);
/* The video rate as the fraction rate / scale frames a second (25 / 2 for 12.5), in place of
   the one AVI_set_video's fps and the frame times give. */
void AVI_set_video_rate(avi_t* avi, uint32_t rate, uint32_t scale);
/* Sound of whole coded frames, one frame a chunk, each `samplesPerFrame` samples long
   (AAC: 1024), described by the decoder configuration `config` (at most 64 bytes) after
   the format of AVI_set_audio, as other AVI writers lay it out. */
void AVI_set_audio_frames(avi_t* avi, int samplesPerFrame, const unsigned char* config, int configLength);
/* Where each stream starts, in microseconds from the file's start: the stream headers'
   start fields (dwStart, in each stream's own units), by which other programs read a stream
   that starts later than the other as starting that much later. */
void AVI_set_stream_starts(avi_t* avi, uint64_t videoUs, uint64_t audioUs);
/* Writes the header for what is set so far, as the first chunk would (a writer that holds
   its first frames back learns at once that the file cannot be written). */
int AVI_write_header(avi_t* avi);
int AVI_write_frame(avi_t* avi, const unsigned char* data, long bytes, int keyframe, const unsigned char* record,
                    long recordLength);
int AVI_write_audio(avi_t* avi, const unsigned char* data, long bytes, const unsigned char* record,
                    long recordLength);
int AVI_dup_frame(avi_t* avi);
/* A video chunk of no data: the picture of the previous frame is held for one more frame
   time, as other AVI writers hold a picture a variable-rate source did not send. */
int AVI_write_empty_frame(avi_t* avi);
long long AVI_bytes_remain(avi_t* avi);
int AVI_close(avi_t* avi);

/* Reading. */
avi_t* AVI_open_input_file(const char* filename, int getIndex);
void AVI_read_ref_frame_info(avi_t* avi);
int AVI_read_data(avi_t* avi, unsigned char* frame, long capacity);
void AVI_seek_by_time(avi_t* avi, unsigned long long time);
void AVI_get_time_range(avi_t* avi, unsigned long long* begin, unsigned long long* end);
unsigned long long AVI_get_first_frame_time(avi_t* avi);

long AVI_video_frames(avi_t* avi);
int AVI_video_width(avi_t* avi);
int AVI_video_height(avi_t* avi);
double AVI_video_frame_rate(avi_t* avi);
const char* AVI_video_compressor(avi_t* avi);
int AVI_audio_channels(avi_t* avi);
int AVI_audio_bits(avi_t* avi);
int AVI_audio_format(avi_t* avi);
long AVI_audio_rate(avi_t* avi);
long long AVI_audio_bytes(avi_t* avi);
long AVI_frame_size(avi_t* avi, long frame);
int AVI_seek_start(avi_t* avi);
int AVI_set_video_position(avi_t* avi, long frame, long* frameLength);
/* Reads the current video frame's data (at most capacity bytes) and advances. */
long AVI_read_frame(avi_t* avi, unsigned char* buffer, long capacity);
int AVI_set_audio_position(avi_t* avi, long long byte);
int AVI_set_audio_frame(avi_t* avi, long frame, long* frameLength);
long AVI_read_audio(avi_t* avi, unsigned char* buffer, long bytes);

/* Errors and repair. */
void AVI_print_error(const char* text);
const char* AVI_strerror(void);
int AVI_repair(const char* filename);

#ifdef __cplusplus
}
#endif

#endif
