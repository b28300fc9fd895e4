// The stream handle of a device record play's context is shared by two threads: the
// Qt main thread starts and stops the stream, and the play library's render thread asks
// it for more data (status 1). These functions hand it over under one lock, so that a
// request for more data never reaches a stream that its stop has already freed.
#pragma once

#include "adapter/QZKAdapterTypes.h"

// Main thread: the stream's handle, once the network library has started it.
void QZKPublishStream(_ZK_PREVIEW_* context, void* stream);
// Main thread: takes the handle out of the context (NULL from then on) for the stop;
// a request under way has ended when this returns.
void* QZKWithdrawStream(_ZK_PREVIEW_* context);
// Any thread: asks the context's stream for more data, when it has one.
void QZKAskStreamForMore(const _ZK_PREVIEW_* context);
