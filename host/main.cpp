#include "Host.h"
#include "StartLog.h"

int main(int, char**) {
    startLog(plog::none);
    return runMessageLoop();
}
