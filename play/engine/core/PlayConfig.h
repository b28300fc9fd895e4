// The play library's single configuration object. The plain fields are written while
// the library is set up (VQPlayInitPlayLib, VQPlayRegisterPlayInfo, VQPlayInitMoreInfo)
// and read afterwards without a lock; the lock guards only the fisheye settings.
#pragma once

#include <mutex>
#include <string>

#include <json/value.h>

class CPlayConfig {
public:
    static CPlayConfig& Instance();

    int m_nRenderKind = 0;          // 4: CAppleRender, otherwise CSafariRender
    std::string m_registeredText[3]; // stored, not read
    int m_nRegisteredValue = 1;     // stored, not read
    bool m_bHardwareDecode = false;
    std::string m_fisheyeFolder;    // folder of the fisheye settings file

    std::mutex m_lock;
    Json::Value m_fisheyeSettings;  // contents of the fisheye settings file once read

private:
    CPlayConfig() = default;
};
