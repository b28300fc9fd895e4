// Callbacks the adapter gives the play library. They run on library threads, read only
// the records they are given and post custom events (QCoreApplication::postEvent is
// thread-safe), so that the windows handle every report on the Qt main thread.
#pragma once

#include "VQPlayTypes.h"

class QObject;

// Status of a play; user data is its _ZK_PREVIEW_. Needs context, receiver and user.
// Message 1 (input queue low again) asks a device record play for more data and posts
// nothing; every other message posts QConnectEvent 1005 carrying the play instance and
// serial.
void playbackInfo(unsigned message, void* context);
// Day change of a stream: QCrossDayEvent 1012 with the context pointer as user.
void CrossDayCallback(unsigned message, void* context);
// Message 303 only: QConnectEvent 1005 (303, context's user).
void RecordStatusCallback(unsigned message, void* context);

// Picture road: the size callback makes a 1009 event holding an empty picture and
// returns the buffer to fill (owned by the event); the done callback posts that event.
ImageHandle* ImageSizeCallback(int width, int height, void* receiver);
void ImageEvent(void* event, unsigned value, char* text, void* data);

// The record handed to the picture-callback entry of a play with a window.
struct QZKImageCallbackRecord {
    ImageHandle* (*sizeCallback)(int width, int height, void* receiver);
    void (*doneCallback)(void* event, unsigned value, char* text, void* data);
    int flags;
    void* user;
    QObject* receiver;
};

// Picture into a file: the size callback makes a QImage, stores it into the QImage*
// that out points to and returns a new handle on its pixels (the caller deletes the
// handle and the picture). FileImage saves 32-bit pixels: kind 2 as BMP, kind 1 as
// JPEG (".png" in the path replaced), any other kind as PNG under the path.
ImageHandle* FileImageSizeCallback(int width, int height, void* out);
void FileImage(unsigned kind, int width, int height, long length, unsigned char* pixels, char* path, void*);
