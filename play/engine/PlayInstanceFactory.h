// Builds the play instance of a kind of VQPlayCreatePlayInstance. Each instance class
// adds its kind here when it is built in; every other kind gives null.
#pragma once

class CPlayInstance;

namespace vq {

CPlayInstance* CreatePlayInstanceOfKind(unsigned int kind);

} // namespace vq
