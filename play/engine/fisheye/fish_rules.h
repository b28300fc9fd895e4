// Rules that keep a parameter record sound, and the animated switch between two
// single-window layouts. Pure functions of the record, so they run without GL.
#pragma once

#include "fisheye/fish_attr.h"

namespace vqfish {

constexpr float kFishZoomMin = 1.0f;
constexpr float kFishZoomMax = 4.0f;
constexpr float kFishPtzLimit = 55.0f;       // tilt or radius of a PTZ view
constexpr float kFishCylinderTiltMin = -40.0f;
constexpr float kFishTransitionStep = 0.02f;  // per frame: 50 frames

// Number of channels of a record that may be indexed (its count, at most 9).
int fishUsableChn(const vqFISHEYE_ATTR_S& a);

// Whether a record from outside (the stored settings) is one the engine could have made for
// its layout: layout, mount mode, channel count and channel models as the layout has them,
// every channel index inside the layout, finite numbers and terminated snapshot paths.
// Anything else is replaced by the layout's defaults before use.
bool fishAttrIsSound(const vqFISHEYE_ATTR_S& a);

// Elevation limit of a stretched-sphere view at a zoom: 30 + 25 (zoom - 1) / divisor.
float fishSphereLimit(float zoom, float divisor);

// Clamps every channel of a record that was found valid; the window size bounds how far a
// zoomed hemisphere view may be shifted. A stretched-sphere channel with its full-view flag
// set starts the animated zoom from channel 0's values.
void fishClampChannels(vqFISHEYE_ATTR_S& a, int windowWidth, int windowHeight);

// Whether switching from layout `from` to layout `to` is animated: same mount mode, one
// channel each, different channel-0 models, neither of the two-half panoramas.
bool fishTransitionWanted(const vqFISHEYE_ATTR_S& from, const vqFISHEYE_ATTR_S& to);

// Starts the animation in `to`: from channel 0 of `from` to channel 0 of `to` with pan and
// tilt 0 and zoom 1.
void fishStartTransition(const vqFISHEYE_ATTR_S& from, vqFISHEYE_ATTR_S& to);

// The per-channel step of a drawn frame: a running transition advances by 0.02 (and ends by
// making its target channel 0); otherwise channel `chn` becomes both source and target of
// the matrices. Returns false when `chn` is not a usable channel.
bool fishStepTransition(vqFISHEYE_ATTR_S& a, int chn);

}  // namespace vqfish
