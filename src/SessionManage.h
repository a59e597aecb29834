// TEMPORARY STAND-IN, until the appliance-access session cache lands and replaces this file.
// It gives only what plug-in start needs of SessionManage::InitTORV: the session file is created
// when missing (its directory must exist already); the key library is NOT initialised yet.
#ifndef VELMORA_SESSION_MANAGE_H
#define VELMORA_SESSION_MANAGE_H

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Log.h"

class SessionManage {
public:
    // 0 when the session file exists or was created empty, else -1.
    static int InitTORV()
    {
        // Owner-only: the file will hold the appliance sessions.
        int fd = open(sessionFilePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            LOGGER_ERR("Create session file failed!");
            return -1;
        }
        close(fd);
        return 0;
    }

    static inline const std::string sessionFilePath = "/opt/Velmora/torv/token.ini";
};

#endif  // VELMORA_SESSION_MANAGE_H
