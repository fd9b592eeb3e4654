// com.quorvane.cacheDaemon: wires the components together and runs the main loop.
#include "platform/Log.h"
#include "platform/MainQueue.h"

int main() {
    qv::log("com.quorvane.cacheDaemon starting");
    qv::MainQueue::shared().run();
    return 0;
}
