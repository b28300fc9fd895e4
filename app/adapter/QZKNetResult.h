// How the adapter reads the truth-valued answers of the network library: 1 is done; 2
// (refused for lack of rights) and 0 are failures alike.
#pragma once

constexpr int kZKNetDone = 1;

inline bool QZKNetSucceeded(int result)
{
    return result == kZKNetDone;
}
