#include "host/Host.h"
#include "host/Platform.h"
#include "host/StartLog.h"

int main(int, char**) {
    prepareProcess();
    startLog(plog::none);
    return runMessageLoop();
}
